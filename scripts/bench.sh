#!/usr/bin/env bash
# Builds the benchmarks optimised and runs each of them. Extra arguments go
# to every benchmark (e.g. --benchmark_repetitions=5
# --benchmark_report_aggregates_only=true). Figures are ratios against a
# baseline measured in the same run; a busy machine moves both.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${NVRAM_JOBS:-$(nproc)}
dir=${NVRAM_BUILD_PREFIX:-build}-bench

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNVRAM_BENCH=ON
cmake --build "$dir" -j "$jobs"
for bench in $(find "$dir/bench" -type f -executable -name '*_bench' | sort); do
  echo "== $(basename "$bench")"
  "$bench" "$@"
done
