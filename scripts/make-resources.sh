#!/usr/bin/env bash
# Renders the window's artwork from resources/art/*.svg into the files the program ships:
# resources/brennick_mark.png (4 × its 84 × 60 place, sharp up to 400 % scaling) and
# resources/brennick_icon.ico (16, 20, 24, 32, 40, 48, 64 and 256 pixels), and the icon of the
# Linux package in the desktop's icon theme, resources/hicolor/SIZE/apps/ICON.png (16 to 512
# pixels; the package installs the SVG itself as the scalable one).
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

theme_icon=example.brennick.Tiltora
for size in 16 22 24 32 48 64 128 256 512; do
    mkdir -p "$out/hicolor/${size}x${size}/apps"
    rsvg-convert -w "$size" -h "$size" "$art/brennick_icon.svg" -o "$tmp/theme-$size.png"
    "$magick" "$tmp/theme-$size.png" -strip "PNG32:$out/hicolor/${size}x${size}/apps/$theme_icon.png"
done
echo "Wrote $out/brennick_mark.png, $out/brennick_icon.ico and $out/hicolor/"
