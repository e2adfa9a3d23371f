#!/usr/bin/env bash
# Sets up a Debian 12 machine to build Tiltora: Debian packages, ONNX Runtime in .deps/.
# Usage: scripts/setup.sh [--tests]   (--tests adds what the test suite needs)
# Idempotent: installs only what is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/common.sh"

packages=(build-essential cmake ninja-build pkg-config git ca-certificates
          qt6-base-dev libturbojpeg0-dev libjpeg62-turbo-dev libcurl4-openssl-dev
          libpng-dev libtiff-dev zlib1g-dev libssl-dev)
if [ "${1:-}" = "--tests" ]; then
    packages+=(libgtest-dev python3 python3-onnx python3-pil python3-numpy python3-tifffile
               libimage-exiftool-perl qt6-image-formats-plugins openssl
               libjpeg-turbo-progs g++-mingw-w64-x86-64-posix clang-14 libclang-rt-14-dev
               clang-format xvfb xauth valgrind dosfstools exiv2 imagemagick
               slurm-wlm munge fonts-dejavu-core)
fi
command -v npm >/dev/null 2>&1 || packages+=(npm)

ensure_packages "${packages[@]}"

"$top/scripts/fetch-onnxruntime.sh"
