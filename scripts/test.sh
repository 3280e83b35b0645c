#!/bin/sh
# Builds tilesmooth and runs the whole test suite, first in the normal build
# (build/), then again with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-sanitize/), then with only the portable forms of the kernels
# (build-portable/), which machines without AVX2 run. Installs missing
# packages when run as root.
set -eu
cd "$(dirname "$0")/.."
. scripts/common.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTILESMOOTH_SANITIZE=ON -DTILESMOOTH_BENCH=OFF
cmake --build build-sanitize -j "$jobs"
(cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs")

cmake -S . -B build-portable -DCMAKE_BUILD_TYPE=Release -DTILESMOOTH_PORTABLE_KERNELS=ON -DTILESMOOTH_BENCH=OFF
cmake --build build-portable -j "$jobs"
(cd build-portable && ctest --output-on-failure -j "$jobs")
echo "All tests passed (normal, sanitizer and portable-kernel builds)."
