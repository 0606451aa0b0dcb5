#!/usr/bin/env bash
# Saves PNG previews of the pictures the build makes: the four the scene draws,
# the scene put together as the program places its layers, and a contact sheet
# of every picture. Prints the folder.
#
#   scripts/preview-assets.sh [FOLDER]     (default: $TOLVANE_BUILD/previews)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

ensure_packages "${BUILD_PACKAGES[@]}" imagemagick
build_tolvane RelWithDebInfo
assets=$TOLVANE_BUILD/assets
out=${1:-$TOLVANE_BUILD/previews}
mkdir -p "$out"

# ImageMagick takes the bytes after a 56-byte BMP header for gamma figures;
# leaving those chunks out keeps the PNGs readable.
to_png() { convert "$assets/$1" -define png:exclude-chunks=gAMA,cHRM "$2"; }

for name in BACKGROUND SUN BOAT WATER; do
  to_png "TEX_$name" "$out/$(tr '[:upper:]' '[:lower:]' <<<"$name").png"
done

# The scene at rest, in the design space of 1920 x 1080 (y from the top here):
# the sun's black silhouette raised by 300 and the sun, both 676 x 540 from
# x 1376; the boat at half size with its lower edge at 369 from the bottom and
# its left edge at -1060; the water stretched to 1350 high from the bottom.
convert "$out/background.png" \
  \( "$out/sun.png" -resize '676x540!' -fill black -colorize 100 \) -geometry +1376-480 -composite \
  \( "$out/sun.png" -resize '676x540!' \) -geometry +1376-30 -composite \
  \( "$out/boat.png" -resize '2928x556!' \) -geometry -1060+155 -composite \
  \( "$out/water.png" -resize '1920x1350!' \) -geometry +0-270 -composite \
  -define png:exclude-chunks=gAMA,cHRM "$out/scene.png"

# Every picture on one sheet, transparent parts over grey, the tiny ones enlarged.
sheet=$(mktemp -d)
trap 'rm -rf "$sheet"' EXIT
for file in "$assets"/TEX_*; do
  name=$(basename "$file")
  size=(-resize '480x480>')
  [ "$(identify -format '%w' "$file" 2>/dev/null)" -lt 64 ] && size=(-filter point -resize 128x128)
  convert "$file" "${size[@]}" -background '#8a8a8a' -alpha remove -alpha off \
    -define png:exclude-chunks=gAMA,cHRM "$sheet/$name.png"
done
montage -label '%t' -pointsize 14 -background '#2a2a30' -fill '#e0e0e0' \
  -geometry '480x480>+10+10' -tile 6x "$sheet"/TEX_*.png "$out/contact-sheet.png"

echo "$out"
