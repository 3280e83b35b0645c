#!/bin/sh
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan,
# LeakSanitizer), seeds them with valid inputs made by the project and runs
# each for a bounded time (FUZZ_SECONDS, default 60; FUZZ_JOBS targets at
# once, default 5). Crashes, hangs, leaks and sanitizer reports land in
# build-fuzz/findings/ and make the script fail. Not part of CI.
#
#   sh fuzz/run-fuzz.sh                 # all targets
#   FUZZ_SECONDS=20 sh fuzz/run-fuzz.sh fuzz_png
#
# A finding is reproduced with  build-fuzz/fuzz/<target> <finding file>
# (messages of the tool and the libraries are then shown).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build-fuzz
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-5}
targets=${*:-fuzz_tiff fuzz_jpg fuzz_png fuzz_description fuzz_text}

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTILESMOOTH_FUZZ=ON -DTILESMOOTH_SANITIZE=ON -DTILESMOOTH_TESTS=OFF -DTILESMOOTH_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target $targets fuzz_make_seeds >/dev/null
seeds=$build/seeds
rm -rf "$seeds" && "$build/fuzz/fuzz_make_seeds" "$seeds"
mkdir -p "$build/findings" "$build/corpus"

# Every path is absolute: the targets move into a scratch directory of their
# own on their first input, before the fuzzer has read its corpus.
# -close_fd_mask=2 silences the messages of every refused input but keeps
# the fuzzer's and the sanitizers' reports. -rss_limit_mb and
# -malloc_limit_mb turn an allocation far beyond any tile into a finding.
runTarget() {
    target=$1
    corpus=$build/corpus/$target
    mkdir -p "$corpus"
    ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
    "$build/fuzz/$target" "$corpus" "$seeds/$target" -max_total_time="$seconds" -max_len=65536 \
        -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 -close_fd_mask=2 \
        -artifact_prefix="$build/findings/$target-" -print_final_stats=1 >"$build/$target.log" 2>&1
}

status=0
pids=""
running=0
for target in $targets; do
    echo "== $target, $seconds s"
    ( if runTarget "$target"; then echo ok >"$build/$target.result"; else echo FINDING >"$build/$target.result"; fi ) &
    pids="$pids $!"
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait
        running=0
    fi
done
wait
for target in $targets; do
    result=$(cat "$build/$target.result")
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$target.log")
    echo "$target: $result (${runs:-?} inputs)"
    if [ "$result" != ok ]; then
        grep -E '^(==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)' "$build/$target.log" | head -n 5
        status=1
    fi
done
exit $status
