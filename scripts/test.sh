#!/usr/bin/env bash
# Builds and runs every test: the plain g++ build (with the firmware link and
# LLP64 checks), the sanitized clang build, and the fuzz targets briefly on
# their corpora. Warnings are errors here.
#
# NVRAM_BUILD_PREFIX (default "build") names the three build directories
# (<prefix>, <prefix>-asan, <prefix>-fuzz); NVRAM_JOBS overrides the job count,
# NVRAM_TEST_TIMEOUT the seconds one test may take (default 1500).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${NVRAM_JOBS:-$(nproc)}
prefix=${NVRAM_BUILD_PREFIX:-build}
# A test that hangs (a loaded image reset gone wrong, a recovery loop) fails
# after this many seconds instead of holding the run; the slowest, the
# sanitized power-loss harness, takes a few minutes on two cores.
timeout=${NVRAM_TEST_TIMEOUT:-1500}

cmake -S . -B "$prefix" -G Ninja -DNVRAM_WERROR=ON
cmake --build "$prefix" -j "$jobs"
ctest --test-dir "$prefix" -j "$jobs" --timeout "$timeout" --output-on-failure

# The sanitized build uses clang, so that both compilers build the whole tree
# warning-free on every run.
cmake -S . -B "$prefix-asan" -G Ninja -DNVRAM_WERROR=ON -DNVRAM_SANITIZE=ON -DNVRAM_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
cmake --build "$prefix-asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$prefix-asan" -j "$jobs" --timeout "$timeout" --output-on-failure

cmake -S . -B "$prefix-fuzz" -G Ninja -DNVRAM_WERROR=ON -DNVRAM_SANITIZE=ON -DNVRAM_FUZZ=ON \
  -DNVRAM_BENCH=OFF -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
cmake --build "$prefix-fuzz" -j "$jobs" --target fuzzers
ctest --test-dir "$prefix-fuzz" -L fuzz -j "$jobs" --timeout "$timeout" --output-on-failure
