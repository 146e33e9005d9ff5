// Command registry of nvramctl: each cmd_*.cpp adds its subcommands to the
// app through a static Registrar, so commands are independent files.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>

namespace nvramctl {

// Exit codes shared by all commands.
constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;   // the firmware would refuse / not found
constexpr int kExitUnusable = 2;  // unusable input: bad file, bad arguments
constexpr int kExitPowerCut = 3;  // a write's power cut was asked for and happened

// A command's setup: add options to `app` and a callback that returns the
// exit code (stored through SetExitCode).
using RegisterFn = std::function<void(CLI::App& app)>;

struct Registrar {
  Registrar(const char* order_key, RegisterFn fn);
};

// Commands report their exit code here from their callbacks.
void SetExitCode(int code);

}  // namespace nvramctl
