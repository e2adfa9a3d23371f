#!/usr/bin/env bash
# Assembles ONNX Runtime (library from the official CPU build shipped in the npm package
# onnxruntime-node, C/C++ headers and the copyright file from Debian 13's libonnxruntime-dev)
# into .deps/onnxruntime. The Debian package of Tiltora ships that copyright file with the
# library. Idempotent: does nothing when the folder is complete; a folder made before the
# copyright file was kept only gets that file.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
ORT_VERSION=1.30.0
dest="$top/.deps/onnxruntime"
if [ -f "$dest/lib/libonnxruntime.so.1" ] && [ -f "$dest/include/onnxruntime_cxx_api.h" ] \
   && [ "$(cat "$dest/VERSION" 2>/dev/null)" = "$ORT_VERSION" ]; then
  [ -f "$dest/copyright" ] && exit 0
  only_copyright=true
else
  only_copyright=false
fi
work="$top/.deps/onnxruntime-work"
rm -rf "$work"
if ! $only_copyright; then
  rm -rf "$dest"
  mkdir -p "$work" "$dest/lib" "$dest/include"

  echo "Fetching ONNX Runtime $ORT_VERSION library (npm package onnxruntime-node)…"
  (cd "$work" && npm pack --silent "onnxruntime-node@$ORT_VERSION" >/dev/null)
  tar -xzf "$work/onnxruntime-node-$ORT_VERSION.tgz" -C "$work" \
      package/bin/napi-v6/linux/x64/libonnxruntime.so.1
  cp "$work/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$dest/lib/"
  ln -sf libonnxruntime.so.1 "$dest/lib/libonnxruntime.so"
fi

echo "Fetching ONNX Runtime headers (Debian 13 libonnxruntime-dev, private apt configuration)…"
uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
[ -n "$uri" ] || uri=http://deb.debian.org/debian
mkdir -p "$work/apt/lists/partial" "$work/apt/archives/partial"
cat > "$work/apt/trixie.sources" <<SRC
Types: deb
URIs: $uri
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
apt_opts=(-o "Dir::Etc::SourceList=$work/apt/trixie.sources" -o Dir::Etc::SourceParts=/nonexistent
          -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache::Archives=$work/apt/archives"
          -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
          -o Acquire::IndexTargets::deb::Contents-deb::DefaultEnabled=false
          -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" -qq update
(cd "$work" && apt-get "${apt_opts[@]}" -qq download libonnxruntime-dev)
dpkg-deb -x "$work"/libonnxruntime-dev_*.deb "$work/deb"
# Written under another name and renamed, so that a build reading the folder meanwhile never
# sees half a file.
cp "$work/deb/usr/share/doc/libonnxruntime-dev/copyright" "$dest/copyright.new"
mv -f "$dest/copyright.new" "$dest/copyright"
if ! $only_copyright; then
  cp -r "$work/deb/usr/include/onnxruntime/." "$dest/include/"
  echo "$ORT_VERSION" > "$dest/VERSION"
fi
rm -rf "$work"
echo "ONNX Runtime ready in $dest"
