// The image nvramctl uses when no --image is given: a flash image of two
// areas built by the same store builder the tests use. The active area has
// both defaults containers (each with a variable only it holds), update
// chains, full-size Setup and SaSetup variables (so every setup field can be
// read), the setup's Secure Boot configuration "SecureBootSetup" (so the
// driver finds its crypto service and signed writes work), a deleted and a
// torn record; the other area is the store the last
// rewrite gave up.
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
