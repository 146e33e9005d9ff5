#!/usr/bin/env bash
# Builds nvramctl and runs it on its embedded default image.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target nvramctl
exec build/tools/nvramctl/nvramctl "${@:-list}"
