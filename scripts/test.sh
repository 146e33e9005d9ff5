#!/usr/bin/env bash
# Builds and runs every test: the plain build (with the firmware link and
# LLP64 checks), the sanitized build, and the fuzz targets briefly on their
# corpora. Warnings are errors here.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build -G Ninja -DNVRAM_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure

cmake -S . -B build-asan -G Ninja -DNVRAM_WERROR=ON -DNVRAM_SANITIZE=ON -DNVRAM_BENCH=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan -j "$jobs" --output-on-failure

cmake -S . -B build-fuzz -G Ninja -DNVRAM_WERROR=ON -DNVRAM_SANITIZE=ON -DNVRAM_FUZZ=ON \
  -DNVRAM_BENCH=OFF -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
cmake --build build-fuzz -j "$jobs" --target fuzzers
ctest --test-dir build-fuzz -L fuzz -j "$jobs" --output-on-failure
