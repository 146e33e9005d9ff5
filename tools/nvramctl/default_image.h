// The image nvramctl uses when no --image is given: a flash area built by
// the same store builder the tests use, with both defaults containers,
// update chains, a deleted and a torn record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nvramctl {

std::vector<uint8_t> BuildDefaultImage();

// $XDG_CACHE_HOME/nvramctl/default.img, else $HOME/.cache/nvramctl/default.img;
// empty when neither variable is set.
std::string DefaultImagePath();

}  // namespace nvramctl
