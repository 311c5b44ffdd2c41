#!/usr/bin/env bash
# Builds and runs every test: the normal build, a Release build (-O3, where
# the compiler warns about more), the AddressSanitizer and
# UndefinedBehaviorSanitizer build, and the fuzz targets for 60 seconds each.
# Every build treats warnings as errors.
#   tools/run-tests.sh           everything
#   tools/run-tests.sh --quick   the normal build's tests only
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
[ "${1:-}" = "--quick" ] && exit 0

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQV_WERROR=ON
cmake --build build-release -j"$jobs"
ctest --test-dir build-release --output-on-failure -j"$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_BENCH=OFF -DQV_WERROR=ON
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

bash fuzz/run.sh 60
