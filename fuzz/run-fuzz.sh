#!/bin/sh
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan),
# seeds them with valid inputs made by the project and runs each for a bounded
# time (FUZZ_SECONDS, default 60). Crashes land in build-fuzz/findings/.
# Not part of CI.
set -eu
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTILESMOOTH_FUZZ=ON -DTILESMOOTH_SANITIZE=ON -DTILESMOOTH_TESTS=OFF -DTILESMOOTH_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_tiff fuzz_jpg fuzz_png fuzz_description fuzz_text fuzz_make_seeds
seeds=build-fuzz/seeds
rm -rf "$seeds" && build-fuzz/fuzz/fuzz_make_seeds "$seeds"
mkdir -p build-fuzz/findings build-fuzz/corpus
status=0
for target in fuzz_tiff fuzz_jpg fuzz_png fuzz_description fuzz_text; do
    corpus=build-fuzz/corpus/$target
    mkdir -p "$corpus"
    echo "== $target, $seconds s"
    if ! build-fuzz/fuzz/$target "$corpus" "$seeds/$target" -max_total_time="$seconds" -rss_limit_mb=2048 \
        -timeout=10 -artifact_prefix=build-fuzz/findings/$target- -print_final_stats=1 2>build-fuzz/$target.log; then
        echo "   FINDING: see build-fuzz/$target.log and build-fuzz/findings/"
        status=1
    fi
    tail -n 3 build-fuzz/$target.log
done
exit $status
