// nvramctl run as a user runs it: the built binary in a fresh directory
// with its own cache, its exit code and both output streams captured.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace nvramctl_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct Result {
  int code = -1;
  std::string out, err;
};

inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class NvramctlTest : public ::testing::Test {
 protected:
  fs::path dir;

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "nvramctl_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs the tool with the cache in the test's directory, or with the
  // environment changes `env` gives instead.
  // `input` (when not empty) is its standard input.
  Result Run(const std::string& args, const std::string& env = "", const std::string& input = "") {
    std::string vars = env.empty() ? "XDG_CACHE_HOME='" + (dir / "cache").string() + "'" : env;
    std::string in;
    if (!input.empty()) {
      std::ofstream(dir / "in", std::ios::binary) << input;
      in = " <'" + (dir / "in").string() + "'";
    }
    // No command may hang: timeout's 124 fails the test instead.
    std::string cmd = "env " + vars + " timeout 60 '" NVRAMCTL_PATH "' " + args + in + " >'" +
                      (dir / "out").string() + "' 2>'" + (dir / "err").string() + "'";
    int status = std::system(cmd.c_str());
    Result r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Slurp(dir / "out");
    r.err = Slurp(dir / "err");
    return r;
  }

  // A file of `size` bytes that takes no room (zeros).
  std::string Sparse(const std::string& name, uintmax_t size) {
    fs::path p = dir / name;
    std::ofstream{p};
    fs::resize_file(p, size);
    return "'" + p.string() + "'";
  }

  std::string Write(const std::string& name, const Bytes& bytes) {
    fs::path p = dir / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    return "'" + p.string() + "'";
  }
};

}  // namespace nvramctl_test
