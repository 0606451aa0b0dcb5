#!/usr/bin/env bash
# Makes the pictures at the top of the README from a capture of the show: a still of the
# ship before the sun, a short animated preview and a strip of four moments. Run it again
# after the art changes, and commit the three files (they are the only generated files
# kept in git, so they stay small: a few hundred KB together).
#
#   scripts/readme-picture.sh [VIDEO]
#
# VIDEO is a whole-show capture (scripts/capture.sh); without one, the script captures
# the show first (a few minutes).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

# The moments, in seconds of the show: the still and the preview while the ship crosses
# the sun, the strip from its entry to the end.
STILL_AT=40
PREVIEW_AT=39
PREVIEW_SECONDS=3
STRIP_AT=(14 28 40 54)
out=$TOLVANE_ROOT/docs/pictures

ensure_packages ffmpeg
video=${1:-}
scratch=$(mktemp -d /tmp/tolvane-readme.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
if [ -z "$video" ]; then
  video=$scratch/show.mp4
  bash "$TOLVANE_ROOT/scripts/capture.sh" --out "$video"
fi
[ -f "$video" ] || { say "no video at $video"; exit 1; }
mkdir -p "$out"

# Area averaging keeps the stars and the crests from flickering at a quarter of the size.
still_filter="scale=960:540:flags=area"
say "still at ${STILL_AT} s"
ffmpeg -v error -y -ss "$STILL_AT" -i "$video" -frames:v 1 -vf "$still_filter" -q:v 3 "$out/show.jpg"

say "preview from ${PREVIEW_AT} s, ${PREVIEW_SECONDS} s long"
ffmpeg -v error -y -ss "$PREVIEW_AT" -t "$PREVIEW_SECONDS" -i "$video" -an \
  -vf "fps=10,scale=480:270:flags=area" -c:v libwebp_anim -lossless 0 -quality 50 \
  -compression_level 6 -loop 0 "$out/show.webp"

say "strip at ${STRIP_AT[*]} s"
inputs=()
for at in "${STRIP_AT[@]}"; do inputs+=(-ss "$at" -i "$video"); done
ffmpeg -v error -y "${inputs[@]}" -filter_complex \
  "[0:v]scale=480:270:flags=area[a];[1:v]scale=480:270:flags=area[b];[2:v]scale=480:270:flags=area[c];[3:v]scale=480:270:flags=area[d];[a][b][c][d]hstack=inputs=4" \
  -frames:v 1 -q:v 4 "$out/strip.jpg"

du -k "$out"/show.jpg "$out"/show.webp "$out"/strip.jpg >&2
say "done: $out"
