#!/bin/sh
# Builds the Debian package (cpack -G DEB), unpacks it into a scratch root
# with dpkg -x (no root needed, nothing installed on the machine) and runs
# the sample through the unpacked programs: tilesmooth-makevolume makes it,
# tilesmooth smooths it, tilesmooth-preview draws it. Checks that the package
# declares the image libraries, holds the manual page, and that its tilesmooth
# writes the same tiles as the build tree's.
#
#   sh scripts/package-test.sh [BUILD_DIR]
#
# With BUILD_DIR (configured and built) that tree is packaged; without, a
# release tree build-package/ is configured and built first.
set -eu
cd "$(dirname "$0")/.."
if [ $# -ge 1 ]; then
    build=$(cd "$1" && pwd)
else
    . scripts/common.sh
    cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DTILESMOOTH_TESTS=OFF -DTILESMOOTH_BENCH=OFF
    cmake --build build-package -j "$jobs"
    build=$(cd build-package && pwd)
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tilesmooth-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "package test: $*" >&2
    exit 1
}

(cd "$build" && cpack -G DEB -B "$scratch/package" >"$scratch/cpack.log" 2>&1) ||
    { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB failed"; }
deb=$(ls "$scratch"/package/tilesmooth_*.deb)
version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
for library in libtiff6 libjpeg62-turbo libpng16-16 libtbb12 libstdc++6; do
    case "$depends" in
    *"$library"*) ;;
    *) fail "the package does not declare $library: $depends" ;;
    esac
done

dpkg -x "$deb" "$scratch/root"
bin=$scratch/root/usr/bin
for file in usr/bin/tilesmooth usr/bin/tilesmooth-preview usr/bin/tilesmooth-makevolume \
    usr/share/man/man1/tilesmooth.1.gz usr/share/doc/tilesmooth/README.md; do
    [ -f "$scratch/root/$file" ] || fail "missing from the package: /$file"
done
gzip -dc "$scratch/root/usr/share/man/man1/tilesmooth.1.gz" | grep -q "^\.TH TILESMOOTH 1 .*tilesmooth $version" ||
    fail "the manual page is not tilesmooth(1) of version $version"
[ "$("$bin/tilesmooth" --version)" = "tilesmooth $version" ] || fail "tilesmooth --version is not $version"

# The sample of scripts/run-sample.sh, through the unpacked programs.
"$bin/tilesmooth-makevolume" --dir "$scratch/sample" --width 700 --height 600 --slices 24 --tile 256 >/dev/null
cp -R "$scratch/sample" "$scratch/reference"
run() {
    (cd "$2" && mkdir smoothed &&
        "$1" --in volume.txt --out smoothed.txt --header smoothed/out \
            --xySigma 2 --zSigma 1 --zReject 2 --noBlack --threads 2 >/dev/null)
}
run "$bin/tilesmooth" "$scratch/sample" || fail "the unpacked tilesmooth failed on the sample"
(cd "$scratch/sample" &&
    "$bin/tilesmooth-preview" --in volume.txt --beside smoothed.txt --row 300 --out preview.png >/dev/null) ||
    fail "the unpacked tilesmooth-preview failed on the sample"
[ -s "$scratch/sample/preview.png" ] || fail "no preview.png"
run "$build/tilesmooth" "$scratch/reference" || fail "the build tree's tilesmooth failed on the sample"
diff -r "$scratch/sample/smoothed" "$scratch/reference/smoothed" >/dev/null ||
    fail "the unpacked tilesmooth wrote other tiles than the build tree's"
cmp -s "$scratch/sample/smoothed.txt" "$scratch/reference/smoothed.txt" || fail "the output descriptions differ"
echo "package test passed: $(basename "$deb") unpacked, the sample smoothed and drawn"
