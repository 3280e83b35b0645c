#!/bin/sh
# Bookkeeping benchmark: the peak memory of loading a volume of very many
# tiny tiles (1000 x 1000 tiles in one slice by default), per tile, on a
# fresh run and on a rerun whose output tile names are there already. The
# load is the description, every tile's size and the checks made before any
# work; the figure is the growth of the peak over a 100 x 100 tile volume,
# divided by the tiles added, next to the average length of their names.
# The run then stops where the in-slice pass refuses its kernel (radius 3 on
# 2 x 2 tiles), before reading a tile. It reports figures only.
#
#   sh bench/run-manytiles.sh                (BENCH_COLUMNS=1000 BENCH_ROWS=1000 BENCH_SLICES=1)
#   BENCH_WHOLE=1 sh bench/run-manytiles.sh  also a whole fresh run (writes two files a tile)
#   BENCH_PATHS=1 sh bench/run-manytiles.sh  also whole runs of each path over many slices
#                                           (BENCH_PATH_SLICES=5000 of 10 x 10 tiles): the growth of
#                                           the peak over a run of a fiftieth of the slices, per tile
#   BENCH_THREADS=4 sh bench/run-manytiles.sh   workers of the runs (every processor by default)
#   BENCH_BUILD=build-mine sh bench/run-manytiles.sh
set -eu
cd "$(dirname "$0")/.."
columns=${BENCH_COLUMNS:-1000}
rows=${BENCH_ROWS:-1000}
slices=${BENCH_SLICES:-1}
threads=${BENCH_THREADS:-$(nproc)}
build=${BENCH_BUILD:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target tilesmooth tilesmooth_manytiles >/dev/null
case $build in /*) bin=$build ;; *) bin=$(pwd)/$build ;; esac
work=$(mktemp -d "${TMPDIR:-/tmp}/tilesmooth-manytiles-XXXXXX")
trap 'rm -rf "$work"' EXIT

# peak_of <dir> <tilesmooth arguments...>: the peak memory line's figure
# (MB) of a verbose run in <dir>.
peak_of() {
    dir=$1
    shift
    (cd "$dir" && "$bin/tilesmooth" --in in.txt --out out.txt --verbose --threads "$threads" "$@" 2>&1 || true) |
        awk '/Peak Memory \(MB\):/ { peak = $NF } END { print peak + 0 }'
}

# load_case <label> <generator flags...>
load_case() {
    label=$1
    shift
    rm -rf "$work/small" "$work/large"
    mkdir "$work/small" "$work/large"
    "$bin/tilesmooth_manytiles" --dir "$work/small" --columns 100 --rows 100 --slices 1 "$@"
    "$bin/tilesmooth_manytiles" --dir "$work/large" --columns "$columns" --rows "$rows" --slices "$slices" "$@"
    small=$(peak_of "$work/small" --xySigma 1)
    large=$(peak_of "$work/large" --xySigma 1)
    tiles=$((columns * rows * slices))
    name=$(awk 'NR > 3 { bytes += length($0); count++ } END { printf "%.1f", bytes / count }' "$work/large/in.txt")
    awk -v label="$label" -v small="$small" -v large="$large" -v tiles="$tiles" -v name="$name" 'BEGIN {
        printf "%-28s %6d MB for %9d tiles, %4d MB for 10000: %5.1f bytes a tile (names %s bytes)\n",
            label, large, tiles, small, (large - small) * 1048576 / (tiles - 10000), name }'
}

echo "load of ${columns} x ${rows} x ${slices} tiles, ${threads} workers"
load_case "fresh run"
load_case "rerun, output names there" --outputs
if [ "${BENCH_WHOLE:-}" = 1 ]; then
    rm -rf "$work/large"
    mkdir "$work/large"
    "$bin/tilesmooth_manytiles" --dir "$work/large" --columns "$columns" --rows "$rows" --slices "$slices"
    echo "whole fresh run: peak $(peak_of "$work/large" --xySigma 0.3 --zSigma 0.5) MB"
fi
if [ "${BENCH_PATHS:-}" = 1 ]; then
    deep=${BENCH_PATH_SLICES:-5000}
    shallow=$((deep / 50))
    for depth in "$shallow" "$deep"; do
        rm -rf "$work/d$depth"
        mkdir "$work/d$depth"
        "$bin/tilesmooth_manytiles" --dir "$work/d$depth" --columns 10 --rows 10 --slices "$depth"
    done
    name=$(awk 'NR > 3 { bytes += length($0); count++ } END { printf "%.1f", bytes / count }' "$work/d$deep/in.txt")
    for path in "one pass" "two passes"; do
        budget=
        [ "$path" = "two passes" ] && budget=1
        peaks=
        for depth in "$shallow" "$deep"; do
            peak=$(cd "$work/d$depth" && TILESMOOTH_MEMORY_BUDGET=${budget:-${TILESMOOTH_MEMORY_BUDGET:-}} \
                "$bin/tilesmooth" --in in.txt --out out.txt --verbose --threads "$threads" --xySigma 0.3 \
                --zSigma 0.5 2>&1 | awk '/Peak Memory \(MB\):/ { peak = $NF } END { print peak + 0 }')
            find "$work/d$depth" -maxdepth 1 -name '_*' -delete
            peaks="$peaks $peak"
        done
        echo "$peaks" | awk -v label="whole run, $path" -v tiles=$(((deep - shallow) * 100)) -v name="$name" \
            -v deep="$deep" '{ printf "%-28s %6d MB at %d slices, %4d MB at a fiftieth: %5.1f bytes a tile (input names %s bytes)\n",
                label, $2, deep, $1, ($2 - $1) * 1048576 / tiles, name }'
    done
fi
