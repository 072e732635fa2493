#!/usr/bin/env bash
# Draws the programs' icon, a camera lens seen from the front (a dark barrel,
# its ring, the glass and a reflection), and packs it into vorn-cam.ico
# beside this script at 256 (kept as PNG, as Windows reads that size), 48,
# 32 and 16 pixels. The icon is committed; run this again (ImageMagick and
# icoutils' icotool) only to change it.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert=/usr/bin/convert
[ -x "$convert" ] || convert=convert
"$convert" -size 256x256 xc:none \
  -fill '#23272e' -draw 'circle 128,128 128,6' \
  -fill '#8a929e' -draw 'circle 128,128 128,30' \
  -fill '#23272e' -draw 'circle 128,128 128,40' \
  -fill '#1d4f91' -draw 'circle 128,128 128,54' \
  -fill '#3f8fd8' -draw 'circle 128,128 128,82' \
  -fill '#0b1a2e' -draw 'circle 128,128 128,104' \
  -fill '#ffffffc0' -draw 'ellipse 98,96 22,14 0,360' \
  -fill '#ffffff70' -draw 'circle 160,162 160,154' \
  -strip -define png:compression-level=9 "PNG32:$work/256.png"
for size in 48 32 16; do
  "$convert" "$work/256.png" -resize ${size}x$size -strip "PNG32:$work/$size.png"
done
icotool -c -o vorn-cam.ico --raw="$work/256.png" "$work/48.png" "$work/32.png" "$work/16.png"
