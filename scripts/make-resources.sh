#!/usr/bin/env bash
# Renders the window's artwork from resources/art/*.svg into the files the program ships:
# resources/brennick_mark.png (4 × its 84 × 60 place, sharp up to 400 % scaling) and
# resources/brennick_icon.ico (16, 20, 24, 32, 40, 48, 64 and 256 pixels).
# Needs rsvg-convert (librsvg2-bin) and ImageMagick (imagemagick). Run it after changing the art.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
art=$top/resources/art
out=$top/resources
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Debian's own ImageMagick, whatever else is first on PATH.
magick=/usr/bin/convert
[ -x "$magick" ] || magick=convert

rsvg-convert -w 336 -h 240 "$art/brennick_mark.svg" -o "$tmp/mark.png"
"$magick" "$tmp/mark.png" -strip "PNG32:$out/brennick_mark.png"

icons=()
for size in 16 20 24 32 40 48 64 256; do
    rsvg-convert -w "$size" -h "$size" "$art/brennick_icon.svg" -o "$tmp/icon-$size.png"
    icons+=("$tmp/icon-$size.png")
done
"$magick" "${icons[@]}" "$out/brennick_icon.ico"
echo "Wrote $out/brennick_mark.png and $out/brennick_icon.ico"
