// nvramctl: boots the firmware's variable code against a flash or store
// image and reads, writes and inspects variables through it.
#include <algorithm>
#include <cstdio>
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
  auto& commands = nvramctl::Commands();
  std::sort(commands.begin(), commands.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [key, fn] : commands) fn(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? 0 : nvramctl::kExitUnusable;
  }
  return nvramctl::g_exit_code;
}
