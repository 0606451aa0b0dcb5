#!/usr/bin/env bash
# Saves PNG previews of the pictures the build makes and of the show as it is drawn:
# the four pictures the scene draws, stills of a real capture every 5 seconds with
# 1:1 crops of the sun, the top edge above it, the ship, the water's edge and the
# text, and a contact sheet of every picture; prints the figures of the frames and
# the song (scripts/measure-assets.py) and the folder.
#
#   scripts/preview-assets.sh [FOLDER] [--seconds S]
#
# FOLDER       default: $TOLVANE_BUILD/previews
# --seconds S  how much of the show to capture (default 50: the ship crosses the sun
#              from about 38 s to 55 s)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

out=""
seconds=50
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=${2:?--seconds needs a number}; shift 2 ;;
    *) out=$1; shift ;;
  esac
done
out=${out:-$TOLVANE_BUILD/previews}

ensure_packages "${BUILD_PACKAGES[@]}" imagemagick ffmpeg python3 python3-numpy python3-scipy python3-matplotlib
build_tolvane RelWithDebInfo
assets=$TOLVANE_BUILD/assets
mkdir -p "$out"

# ImageMagick takes the bytes after a 56-byte BMP header for gamma figures;
# leaving those chunks out keeps the PNGs readable.
to_png() { convert "$assets/$1" -define png:exclude-chunks=gAMA,cHRM "$2"; }

for name in BACKGROUND SUN BOAT WATER; do
  to_png "TEX_$name" "$out/$(tr '[:upper:]' '[:lower:]' <<<"$name").png"
done

# The show as the program draws it: a frame-exact capture of its first seconds,
# measured and cut into stills and crops.
"$TOLVANE_ROOT/scripts/capture.sh" --seconds "$seconds" --out "$out/capture.mp4"
/usr/bin/python3 "$TOLVANE_ROOT/scripts/measure-assets.py" "$assets" --capture "$out/capture.mp4" --frames "$out"

frames=$(mktemp -d)
trap 'rm -rf "$frames"' EXIT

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
