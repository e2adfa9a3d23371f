#!/usr/bin/env bash
# Builds the Debian package dist/tiltora_VERSION_amd64.deb with CPack: the window and
# tiltora-cli in /usr/bin, ONNX Runtime privately in /usr/lib/tiltora (found through the
# programs' run path), the desktop entry, icons, metainfo, manual pages and bash completion
# (packaging/linux). Every other library becomes a dependency on Debian 12's packages, as
# dpkg-shlibdeps computes it. Idempotent; the build folder is build/deb.
# Usage: scripts/build-deb.sh        (scripts/test-deb.sh installs the package and checks it)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/common.sh"
build="$top/build/deb"
dist="$top/dist"

"$top/scripts/setup.sh"
# dpkg-shlibdeps computes the dependencies; CPack asks file(1) which files are programs.
ensure_packages dpkg-dev file

cmake -S "$top" -B "$build" -G Ninja -DONNXRUNTIME_ROOT="$top/.deps/onnxruntime" \
    -DCMAKE_BUILD_TYPE=Release -DTILTORA_BUILD_TESTS=OFF -DTILTORA_BUILD_BENCH=OFF > /dev/null
cmake --build "$build"
rm -rf "$build/package"
(cd "$build" && cpack -G DEB -B "$build/package" > "$build/cpack.log" 2>&1) || {
    cat "$build/cpack.log" >&2
    exit 1
}
made=$(find "$build/package" -maxdepth 1 -name 'tiltora_*.deb' -print -quit)
# CPack adds maintainer scripts that call ldconfig for any library under /usr/lib/*/: needless
# for a private folder that ldconfig never reads, and a postrm would keep the package's record
# (and the script) after `apt-get remove` until a purge. The package is made again without.
tree="$build/package/tree"
dpkg-deb -R "$made" "$tree"
rm -f "$tree/DEBIAN/postinst" "$tree/DEBIAN/postrm"
mkdir -p "$dist"
deb="$dist/$(basename "$made")"
dpkg-deb --root-owner-group -Zxz --build "$tree" "$deb" > /dev/null
rm -rf "$tree"
echo "Wrote $deb ($(du -h "$deb" | cut -f1))"
