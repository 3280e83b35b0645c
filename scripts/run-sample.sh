#!/bin/sh
# Builds tilesmooth, makes a synthetic sample volume (sample/volume.txt:
# 700 x 600 pixels x 24 slices of gray TIFF tiles, 3 x 3 tiles a slice with a
# smaller last column and row), smooths it and writes sample/preview.png: the
# middle slice before and after, each with the xz section through row 300.
# Installs missing packages when run as root.
set -eu
cd "$(dirname "$0")/.."
. scripts/common.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs" --target tilesmooth tilesmooth_makevolume tilesmooth-preview

rm -rf sample
build/tilesmooth_makevolume --dir sample --width 700 --height 600 --slices 24 --tile 256
mkdir -p sample/smoothed
cd sample
../build/tilesmooth --in volume.txt --out smoothed.txt --header smoothed/out \
    --xySigma 2 --zSigma 1 --zReject 2 --noBlack --threads "$jobs" --progress --verbose
../build/tilesmooth-preview --in volume.txt --beside smoothed.txt --row 300 --out preview.png
echo
echo "Input tiles:   sample/tiles/ (listed in sample/volume.txt)"
echo "Output tiles:  sample/smoothed/out_z<slice>_y<row>_x<column>.tiff"
echo "Output grid description: sample/smoothed.txt (a valid --in for another run from sample/)"
echo "Preview:       sample/preview.png (slice 12 before and after, xz sections through row 300 below)"
