#!/usr/bin/env bash
# Builds nvramctl and runs it on its embedded default image. The build says
# nothing on standard output, so `run.sh get ... --raw | xxd` sees only the
# tool's bytes; its messages (and errors) go to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
{
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build -j "$(nproc)" --target nvramctl
} 1>&2
exec build/tools/nvramctl/nvramctl "${@:-list}"
