#!/usr/bin/env bash
# Builds and runs the presentation. Arguments go to the program (--device NAME).
#
# With a reachable X server in DISPLAY it runs there. Without one it starts a private
# X server (1920x1080) with a window manager and, when ALSA's "default" device cannot
# be opened, a private PulseAudio server, runs the program there, saves screenshots
# taken during the run into a folder it names at the end, and stops what it started.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

ensure_packages "${BUILD_PACKAGES[@]}" || exit 1
say "building (the first build makes the pictures and the song)"
build_tolvane RelWithDebInfo || exit 1
program="$TOLVANE_BUILD/tolvane"

if [ -n "${DISPLAY:-}" ] && command -v xdpyinfo >/dev/null && xdpyinfo >/dev/null 2>&1; then
  say "running on your display $DISPLAY"
  "$program" "$@"
  code=$?
  say "tolvane ended with exit code $code"
  exit "$code"
fi

ensure_packages "${SERVER_PACKAGES[@]}" || exit 1
trap stop_servers EXIT
trap 'exit 130' INT TERM
start_xvfb || exit 1
export DISPLAY=":$XVFB_NUMBER"
start_openbox || exit 1
if ! alsa_default_works; then
  start_pulseaudio || exit 1
  say "no sound card: playing into a private PulseAudio null sink"
fi
say "no display: running on a private X server $DISPLAY"

shots="$TOLVANE_ROOT/out/run-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$shots"
log="$shots/tolvane.log"
"$program" "$@" >"$log" 2>&1 &
pid=$!
STARTED_PIDS+=("$pid")
tail -f --pid="$pid" "$log" 2>/dev/null &
tailer=$!

# A screenshot every ten seconds while the program runs.
(
  n=0
  sleep 3
  while kill -0 "$pid" 2>/dev/null; do
    import -window root "$shots/shot-$(printf %02d "$n").png" 2>/dev/null
    n=$((n + 10))
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || exit 0; sleep 0.1; done
  done
) &
shooter=$!

wait "$pid"
code=$?
wait "$tailer" 2>/dev/null
kill "$shooter" 2>/dev/null
wait "$shooter" 2>/dev/null
echo
say "the program's last lines:"
tr '\r' '\n' <"$log" | grep -v '^$' | tail -n 5 >&2
say "tolvane ended with exit code $code"
say "screenshots and the program's output are in $shots"
exit "$code"
