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
mkdir -p "$dist"
deb=$(find "$build/package" -maxdepth 1 -name 'tiltora_*.deb' -print -quit)
cp -f "$deb" "$dist/"
echo "Wrote $dist/$(basename "$deb") ($(du -h "$deb" | cut -f1))"
