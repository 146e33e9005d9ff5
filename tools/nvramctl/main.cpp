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
#include "tools/nvramctl/firmware_session.h"

namespace nvramctl {
namespace {

std::vector<std::pair<std::string, RegisterFn>>& Commands() {
  static std::vector<std::pair<std::string, RegisterFn>> commands;
  return commands;
}

int g_exit_code = kExitOk;

// Commands that never start nvram_smm, and why: --driver would be ignored
// there and the built-in code would answer, so it is refused instead. Every
// other command boots through FirmwareSession and runs the image.
constexpr struct {
  const char* path;
  const char* why;
} kNoDriver[] = {
    {"cert", "it checks a file with the certificate walker alone"},
    {"esl", "it checks a file with the signature-list parser alone"},
    {"dump", "it shows the records as they lie on the flash"},
    {"health", "it reports the flash layout as the image holds it"},
    {"export", "it exports what the image stores"},
    {"diff", "it compares what the images store"},
    {"setup-map", "it runs setup_map_smm, not nvram_smm"},
    {"setup get", "it reads the setup variable as the image stores it"},
    {"explain", "it asks the write steps of the firmware built into the tool, which a loaded image does not show"},
};

// "setup get" for nvramctl setup get ...
std::string CommandPath(const CLI::App& app) {
  std::string path;
  for (const CLI::App* at = &app; !at->get_subcommands().empty();) {
    at = at->get_subcommands().front();
    path += (path.empty() ? "" : " ") + at->get_name();
  }
  return path;
}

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
             "1 the firmware refuses or does not find it, 2 unusable input or arguments, 3 a power cut "
             "asked for happened. Every command "
             "takes --json.");
  std::string driver;
  app.add_option("--driver", driver,
                 "boot this nvram_smm image (PE32+, e.g. build/images/nvram_smm.efi) instead of the driver "
                 "built into the tool, for every command that starts the driver; give it before the command. "
                 "Commands that do not start the driver (cert, esl, dump, health, export, diff, setup-map, "
                 "setup get) and explain, which asks the built-in write's steps, refuse it")
      ->type_name("PATH.efi");
  // Before any command runs: a bad image or a command that would not use it
  // stops the run with nothing done.
  app.parse_complete_callback([&app, &driver] {
    if (driver.empty()) return;
    const std::string path = nvramctl::CommandPath(app);
    for (const auto& entry : nvramctl::kNoDriver) {
      if (path == entry.path) {
        throw nvramctl::ToolError("--driver does not apply to '" + path + "': " + entry.why +
                                      ", without starting the driver",
                                  nvramctl::kExitUnusable);
      }
    }
    nvramctl::UseDriverImage(driver);
  });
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
  } catch (const nvramctl::ToolError& e) {  // --driver refused
    std::fprintf(stderr, "nvramctl: error: %s\n", e.what());
    return e.exit_code();
  }
  // Output is buffered: a full disk or a closed pipe shows only here, and a
  // value that did not get out is not a success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "nvramctl: error: cannot write to standard output: %s\n", std::strerror(errno));
    return nvramctl::kExitUnusable;
  }
  return nvramctl::g_exit_code;
}
