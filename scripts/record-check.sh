#!/usr/bin/env bash
# Checks that a recorded video carries the song: compares the loudness of its sound with
# the song's in 10 ms blocks and passes when the best correlation over all lags reaches
# 0.9. Prints one line; exits 0 when it matches, 1 when not, 2 when it cannot compare.
#
#   scripts/record-check.sh VIDEO [SONG]    (SONG: default $TOLVANE_BUILD/assets/SONG)
set -uo pipefail
source "$(dirname "$0")/lib.sh"

video=${1:?usage: record-check.sh VIDEO [SONG]}
song=${2:-$TOLVANE_BUILD/assets/SONG}
for f in "$video" "$song"; do
  [ -f "$f" ] || { say "no such file: $f"; exit 2; }
done
work=$(mktemp -d /tmp/tolvane-record-check.XXXXXX) || exit 2
trap 'rm -rf "$work"' EXIT

raw() { ffmpeg -nostdin -v error -i "$1" -map 0:a:0 -ac 1 -ar 44100 -f s16le -acodec pcm_s16le "$2"; }
raw "$video" "$work/recorded.raw" || { say "the video has no sound that ffmpeg can read"; exit 2; }
raw "$song" "$work/song.raw" || { say "cannot read the song $song"; exit 2; }
result=$(python3 "$TOLVANE_ROOT/tools/recordcheck/envelope-correlation.py" "$work/recorded.raw" "$work/song.raw")
code=$?
say "sound check: $result"
exit "$code"
