#!/usr/bin/env bash
# Compiles the Windows implementation of the platform layer with mingw-w64, so it cannot rot.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
x86_64-w64-mingw32-g++-posix -std=c++20 -Wall -Wextra -Wpedantic -Werror -I"$top" \
    -c "$top/engine/platform_windows.cpp" -o "$out/platform_windows.o"
echo "engine/platform_windows.cpp compiles for Windows."
