#!/bin/sh
# Builds tilesmooth and runs the whole test suite, first in the normal build
# (build/), then again with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-sanitize/). Installs missing packages when run as root.
set -eu
cd "$(dirname "$0")/.."
. scripts/common.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTILESMOOTH_SANITIZE=ON -DTILESMOOTH_BENCH=OFF
cmake --build build-sanitize -j "$jobs"
(cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs")
echo "All tests passed (normal and sanitizer builds)."
