#!/usr/bin/env bash
# Writes a frame-exact video of the show: every frame at its intended time, at full
# size, with the song in sync, however slow the machine.
#
#   scripts/capture.sh [--fps N] [--size WxH] [--out FILE] [--seconds S]
#
# --fps N      frames per second, 1 to 240 (default: a frame every 16 ms, 62.5 per
#              second, the pace of the program's own loop on a fast machine)
# --size WxH   the picture's size, even numbers (default 1920x1080)
# --out FILE   the video (default out/capture-<date>-<time>.mp4)
# --seconds S  only the first S seconds (for previews)
#
# Builds the program and its capture tool, and runs the capture on the X server in
# DISPLAY, drawing offscreen (no window is shown); without a reachable X server it
# starts a private one and stops it at the end. The program's own messages go to a log
# that is shown when the capture fails.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

# The output the capture writes; the default only when --out is not given at all (an
# --out without a value is the capture's to report).
out=""
out_given=no
previous=""
for argument in "$@"; do
  [ "$previous" = --out ] && out=$argument
  [ "$argument" = --out ] && out_given=yes
  previous=$argument
done
extra=()
if [ "$out_given" = no ]; then
  out="$TOLVANE_ROOT/out/capture-$(date +%Y%m%d-%H%M%S).mp4"
  mkdir -p "$TOLVANE_ROOT/out" || exit 1
  extra=(--out "$out")
fi

packages=("${BUILD_PACKAGES[@]}" ffmpeg)
reachable=no
if [ -n "${DISPLAY:-}" ] && command -v xdpyinfo >/dev/null && xdpyinfo >/dev/null 2>&1; then
  reachable=yes
else
  packages+=(xvfb x11-utils)
fi
ensure_packages "${packages[@]}" || exit 1
say "building"
build_tolvane RelWithDebInfo || exit 1

log=$(mktemp /tmp/tolvane-capture.XXXXXX.log) || exit 1
cleanup() {
  stop_servers
  rm -f "$log"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ "$reachable" = yes ]; then
  say "drawing offscreen with the X server of $DISPLAY (no window is shown)"
else
  start_xvfb || exit 1
  export DISPLAY=":$XVFB_NUMBER"
  say "no display: drawing offscreen with a private X server $DISPLAY"
fi

# A signal to this script alone ends the capture at once, as Ctrl-C to the whole group
# does, and the old output stays.
run_passing_signals "$TOLVANE_BUILD/capture/tolvane-capture" "$@" "${extra[@]}" >"$log"
code=$?
if [ "$code" -ne 0 ] && [ "$code" -ne 2 ] && [ "$code" -ne 130 ]; then
  say "the program's last lines:"
  tr '\r' '\n' <"$log" | grep -v '^$' | tail -n 5 >&2
fi
if [ "$code" -eq 0 ]; then
  say "play it with: mpv $out   (or ffplay, or vlc)"
fi
exit "$code"
