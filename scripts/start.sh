#!/usr/bin/env bash
# Sets everything up on a Debian 12 machine, builds Tiltora and starts it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build/release" -DCMAKE_BUILD_TYPE=Release -DTILTORA_BUILD_TESTS=OFF \
    -DTILTORA_BUILD_BENCH=OFF
exec "$top/build/release/app/tiltora"
