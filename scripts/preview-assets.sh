#!/usr/bin/env bash
# Saves PNG previews of the pictures the build makes: the four the scene draws,
# the scene put together as the program places its layers, crops where they
# meet, and a contact sheet of every picture; prints the figures of the pictures
# and the song (scripts/measure-assets.py) and the folder.
#
#   scripts/preview-assets.sh [FOLDER]     (default: $TOLVANE_BUILD/previews)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

ensure_packages "${BUILD_PACKAGES[@]}" imagemagick ffmpeg python3 python3-numpy
build_tolvane RelWithDebInfo
assets=$TOLVANE_BUILD/assets
FONT_FILE=/usr/share/fonts/truetype/quicksand/Quicksand-Regular.ttf
out=${1:-$TOLVANE_BUILD/previews}
mkdir -p "$out"

# ImageMagick takes the bytes after a 56-byte BMP header for gamma figures;
# leaving those chunks out keeps the PNGs readable.
to_png() { convert "$assets/$1" -define png:exclude-chunks=gAMA,cHRM "$2"; }

for name in BACKGROUND SUN BOAT WATER; do
  to_png "TEX_$name" "$out/$(tr '[:upper:]' '[:lower:]' <<<"$name").png"
done

# The scene as the program draws it, in the design space of 1920 x 1080, with
# the ship where it is seen whole: the water at rest, at its highest and at its
# lowest (with the bow rocked up), and the figures the measuring script takes.
frames=$(mktemp -d)
trap 'rm -rf "$frames"' EXIT
/usr/bin/python3 "$TOLVANE_ROOT/scripts/measure-assets.py" "$assets" --frames "$frames"
for name in rest highest lowest; do
  convert "$frames/scene-$name.ppm" -define png:exclude-chunks=gAMA,cHRM "$out/scene-$name.png"
done
# A line of the scroller's red text on its baseline, 100 above the bottom, at
# 240 pixels to the em, and crops where the layers meet.
convert "$out/scene-rest.png" -font "$FONT_FILE" -pointsize 240 -fill 'rgb(180,0,0)' \
  -annotate +120+980 'Tolvane greets' -define png:exclude-chunks=gAMA,cHRM "$out/scene-text.png"
crop() { convert "$out/scene-$1.png" -crop "$2" +repage -define png:exclude-chunks=gAMA,cHRM "$out/crop-$1-$3.png"; }
crop rest 960x360+960+250 horizon
crop highest 960x360+960+250 horizon
crop lowest 960x360+960+250 horizon
crop lowest 960x400+0+250 waterline-stern
crop lowest 960x400+960+250 waterline-bow

# Every picture on one sheet, transparent parts over grey, the tiny ones enlarged.
sheet=$frames/sheet
mkdir "$sheet"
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
