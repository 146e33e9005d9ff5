// nvramctl: boots the firmware's variable code against a flash or store
// image and reads, writes and inspects variables through it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tools/nvramctl/command.h"

namespace nvramctl {
namespace {

std::vector<std::pair<std::string, RegisterFn>>& Commands() {
  static std::vector<std::pair<std::string, RegisterFn>> commands;
  return commands;
}

int g_exit_code = kExitOk;

}  // namespace

Registrar::Registrar(const char* order_key, RegisterFn fn) {
  Commands().emplace_back(order_key, std::move(fn));
}

void SetExitCode(int code) { g_exit_code = code; }

}  // namespace nvramctl

int main(int argc, char** argv) {
  CLI::App app{"nvramctl - run the SMM variable service on an image and work with its variables"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "nvramctl " NVRAMCTL_VERSION);
  app.footer("Errors are one line on standard error, \"nvramctl: error: ...\". Exit status: 0 done, "
             "1 the firmware refuses or does not find it, 2 unusable input or arguments. Every command "
             "takes --json.");
  auto& commands = nvramctl::Commands();
  std::sort(commands.begin(), commands.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [key, fn] : commands) fn(app);
  // A first word that is neither an option nor a command would otherwise be
  // reported as a missing command.
  if (argc > 1 && argv[1][0] != '-') {
    try {
      app.get_subcommand(argv[1]);
    } catch (const CLI::OptionNotFound&) {
      std::fprintf(stderr, "nvramctl: error: unknown subcommand '%s' (see --help)\n", argv[1]);
      return nvramctl::kExitUnusable;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // A usage mistake is bad input like any other: one line, non-zero exit.
    std::fprintf(stderr, "nvramctl: error: %s (see --help)\n", e.what());
    return nvramctl::kExitUnusable;
  }
  // Output is buffered: a full disk or a closed pipe shows only here, and a
  // value that did not get out is not a success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "nvramctl: error: cannot write to standard output: %s\n", std::strerror(errno));
    return nvramctl::kExitUnusable;
  }
  return nvramctl::g_exit_code;
}
