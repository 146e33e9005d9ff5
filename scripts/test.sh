#!/usr/bin/env bash
# Builds and runs every test: the plain g++ build (with the firmware link and
# LLP64 checks), the sanitized clang build, and the fuzz targets briefly on
# their corpora. Warnings are errors here.
#
# NVRAM_BUILD_PREFIX (default "build") names the three build directories
# (<prefix>, <prefix>-asan, <prefix>-fuzz); NVRAM_JOBS overrides the job count.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${NVRAM_JOBS:-$(nproc)}
prefix=${NVRAM_BUILD_PREFIX:-build}

cmake -S . -B "$prefix" -G Ninja -DNVRAM_WERROR=ON
cmake --build "$prefix" -j "$jobs"
ctest --test-dir "$prefix" -j "$jobs" --output-on-failure

# The sanitized build uses clang, so that both compilers build the whole tree
# warning-free on every run.
cmake -S . -B "$prefix-asan" -G Ninja -DNVRAM_WERROR=ON -DNVRAM_SANITIZE=ON -DNVRAM_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
cmake --build "$prefix-asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$prefix-asan" -j "$jobs" --output-on-failure

cmake -S . -B "$prefix-fuzz" -G Ninja -DNVRAM_WERROR=ON -DNVRAM_SANITIZE=ON -DNVRAM_FUZZ=ON \
  -DNVRAM_BENCH=OFF -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
cmake --build "$prefix-fuzz" -j "$jobs" --target fuzzers
ctest --test-dir "$prefix-fuzz" -L fuzz -j "$jobs" --output-on-failure
