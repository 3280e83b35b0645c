#!/bin/sh
# Builds the Debian package (cpack -G DEB), unpacks it into a scratch root
# with dpkg -x (no root needed, nothing installed on the machine) and runs
# the sample through the unpacked programs: tilesmooth-makevolume makes it,
# tilesmooth smooths it, tilesmooth-preview draws it. Checks that the package
# declares the libraries its programs link, holds the manual pages of the
# three programs, the licence, the copyright file in Debian's format and the
# documentation with the files its README links, and that its tilesmooth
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
doc=$scratch/root/usr/share/doc/tilesmooth
for file in usr/bin/tilesmooth usr/bin/tilesmooth-preview usr/bin/tilesmooth-makevolume \
    usr/share/doc/tilesmooth/README.md usr/share/doc/tilesmooth/NEWS.md usr/share/doc/tilesmooth/LICENSE \
    usr/share/doc/tilesmooth/copyright usr/share/doc/tilesmooth/docs/tilesmooth.sbatch; do
    [ -f "$scratch/root/$file" ] || fail "missing from the package: /$file"
done
if readelf -d "$bin/tilesmooth" | grep -q 'NEEDED.*libmpi\.so'; then
    case "$depends" in
    *libopenmpi3*) ;;
    *) fail "tilesmooth links Open MPI, and the package does not declare libopenmpi3: $depends" ;;
    esac
fi

# The manual pages: one per program, of this version, that man reads
# without a warning.
for page in tilesmooth tilesmooth-preview tilesmooth-makevolume; do
    file=$scratch/root/usr/share/man/man1/$page.1.gz
    [ -f "$file" ] || fail "missing from the package: the manual page $page(1)"
    title=$(echo "$page" | tr 'a-z' 'A-Z')
    gzip -dc "$file" | grep -q "^\.TH $title 1 .*tilesmooth $version" ||
        fail "the manual page $page.1.gz is not $page(1) of version $version"
    if command -v man >/dev/null 2>&1; then
        gzip -dc "$file" >"$scratch/$page.1"
        warnings=$(MANWIDTH=80 man --warnings -l "$scratch/$page.1" 2>&1 >/dev/null) || fail "man cannot read $page(1)"
        [ -z "$warnings" ] || fail "man warns about $page(1): $warnings"
    fi
done

# The licence, and the copyright file in Debian's machine-readable format
# with the licence's text as its paragraph.
grep -q "^BSD 3-Clause License" "$doc/LICENSE" || fail "the packaged LICENSE is not the BSD 3-Clause licence"
cmp -s "$doc/LICENSE" LICENSE || fail "the packaged LICENSE is not the tree's"
head -n 1 "$doc/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' ||
    fail "the copyright file does not name Debian's copyright format"
grep -q '^Files: \*$' "$doc/copyright" || fail "the copyright file has no Files: * paragraph"
[ "$(grep -c '^License: BSD-3-Clause$' "$doc/copyright")" -eq 2 ] ||
    fail "the copyright file does not license the files under BSD-3-Clause with the licence's text"
awk 'seen == 2 { sub(/^ /, ""); if ($0 == ".") $0 = ""; print } /^License: BSD-3-Clause$/ { ++seen }' \
    "$doc/copyright" >"$scratch/licence-text"
cmp -s "$scratch/licence-text" LICENSE || fail "the licence text of the copyright file is not LICENSE"

# Every picture and file that the installed README links is installed
# beside it.
grep -o '](\([^)#]*\))' "$doc/README.md" | sed 's/^](//; s/)$//' | grep -v '^[a-z]*://' >"$scratch/links" || true
grep -qx 'docs/sample-preview.png' "$scratch/links" || fail "the installed README no longer shows its picture"
while read -r link; do
    [ -f "$doc/$link" ] || fail "the installed README links $link, which is not installed beside it"
done <"$scratch/links"
grep -q "^## $version\$" "$doc/NEWS.md" || fail "NEWS.md has no entry for $version"
for program in tilesmooth tilesmooth-preview tilesmooth-makevolume; do
    [ "$("$bin/$program" --version)" = "$program $version" ] || fail "$program --version is not $version"
done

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
