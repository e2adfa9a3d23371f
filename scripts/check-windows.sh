#!/usr/bin/env bash
# Compiles the Windows implementation of the platform layer (and the program folders built on it)
# with mingw-w64, so it cannot rot.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for source in engine/platform_windows.cpp engine/paths.cpp; do
    x86_64-w64-mingw32-g++-posix -std=c++20 -Wall -Wextra -Wpedantic -Wshadow -Wold-style-cast \
        -Werror -I"$top" -c "$top/$source" -o "$out/$(basename "$source" .cpp).o"
done
echo "engine/platform_windows.cpp and engine/paths.cpp compile for Windows."
