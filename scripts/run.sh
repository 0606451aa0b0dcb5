#!/usr/bin/env bash
# Builds and runs the presentation.
#
#   scripts/run.sh [--record | --no-record] [--] [program arguments, e.g. --device NAME]
#
# With a reachable X server in DISPLAY it runs there; --record also records that screen,
# with the sound of the default PulseAudio sink when a PulseAudio server is reachable.
# Without one it starts a private X server (1920x1080) with a window manager and a private
# PulseAudio server (when recording, or when ALSA's "default" device cannot be opened),
# runs the program there and, unless --no-record, records the run with its sound. The
# video, a contact sheet, a picture of the sound, screenshots and the program's output go
# into a folder under out/ that it names at the end; it stops everything it started.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/record-lib.sh"

record=""
while [ $# -gt 0 ]; do
  case $1 in
    --record) record=yes ;;
    --no-record) record=no ;;
    --) shift; break ;;
    *) break ;;
  esac
  shift
done

ensure_packages "${BUILD_PACKAGES[@]}" || exit 1
say "building (the first build makes the pictures and the song)"
build_tolvane RelWithDebInfo || exit 1
program="$TOLVANE_BUILD/tolvane"
tailer="" shooter=""

folder=""

# Stops, in this order, the helpers of this script, the recording and the servers.
stop_everything() {
  local p
  for p in $shooter $tailer; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  stop_recording
  stop_servers
}

on_interrupt() {
  echo
  say "interrupted"
  [ -n "$folder" ] && say "what was recorded so far and the program's output are in $folder"
  exit 130
}

if [ -n "${DISPLAY:-}" ] && command -v xdpyinfo >/dev/null && xdpyinfo >/dev/null 2>&1; then
  if [ "$record" != yes ]; then
    say "running on your display $DISPLAY"
    run_passing_signals "$program" "$@"
    code=$?
    say "tolvane ended with exit code $code"
    exit "$code"
  fi
  ensure_packages "${RECORD_PACKAGES[@]}" || exit 1
  trap stop_everything EXIT
  trap on_interrupt INT TERM
  say "running on your display $DISPLAY and recording it"
  sound_source=$(default_monitor) || say "no PulseAudio server with a default sink is reachable: recording without sound"
  headless=no
else
  [ "$record" = no ] || record=yes
  packages=("${SERVER_PACKAGES[@]}")
  [ "$record" = yes ] && packages+=("${RECORD_PACKAGES[@]}")
  ensure_packages "${packages[@]}" || exit 1
  trap stop_everything EXIT
  trap on_interrupt INT TERM
  start_xvfb || exit 1
  export DISPLAY=":$XVFB_NUMBER"
  start_openbox || exit 1
  # A recording needs a PulseAudio monitor to take the sound from; ALSA's "default"
  # plays into PulseAudio whenever a server runs.
  if [ "$record" = yes ]; then
    start_pulseaudio || exit 1
    say "playing into a private PulseAudio null sink, whose monitor is recorded"
  elif ! alsa_default_works; then
    start_pulseaudio || exit 1
    say "no sound card: playing into a private PulseAudio null sink"
  fi
  sound_source=""
  [ "$record" = yes ] && sound_source=demo.monitor
  say "no display: running on a private X server $DISPLAY"
  headless=yes
fi

folder="$TOLVANE_ROOT/out/run-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$folder" || exit 1
log="$folder/tolvane.log"
if [ "$record" = yes ]; then
  choose_record_size "$(screen_size)"
  start_recording "$folder" "$sound_source" || record=no
fi

"$program" "$@" >"$log" 2>&1 &
pid=$!
STARTED_PIDS+=("$pid")
tail -f --pid="$pid" "$log" 2>/dev/null &
tailer=$!

# A screenshot every ten seconds while the program runs on the private server.
if [ "$headless" = yes ]; then
  (
    n=0
    sleep 3
    while kill -0 "$pid" 2>/dev/null; do
      import -window root "$folder/shot-$(printf %02d "$n").png" 2>/dev/null
      n=$((n + 10))
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || exit 0; sleep 0.1; done
    done
  ) &
  shooter=$!
fi

wait "$pid"
code=$?
ended=$(date +%s.%N)
wait "$tailer" 2>/dev/null
echo
stop_everything
tailer="" shooter=""

if [ "$record" = yes ] && finish_recording "$ended"; then
  [ -n "$sound_source" ] && "$TOLVANE_ROOT/scripts/record-check.sh" "$folder/tolvane.mp4" "$TOLVANE_BUILD/assets/SONG"
  if [ -n "$sound_source" ]; then
    say "the video with its sound: $folder/tolvane.mp4"
  else
    say "the video, without sound: $folder/tolvane.mp4"
  fi
  say "  play it with: mpv $folder/tolvane.mp4   (or ffplay, or vlc)"
  say "a frame every five seconds: $folder/contact-sheet.png"
  [ -n "$sound_source" ] && say "the recorded sound, waveform above spectrogram: $folder/sound.png"
  if [ "$headless" = yes ]; then
    say "this recording shows the screen as this machine drew it, at its speed and size;"
    say "  for the full-quality video, every frame at its time and full size: scripts/capture.sh"
  fi
fi
if [ "$headless" = yes ]; then
  say "screenshots and the program's output are in $folder"
else
  say "the program's output is in $folder"
fi
say "the program's last lines:"
tr '\r' '\n' <"$log" | grep -v '^$' | tail -n 5 >&2
say "tolvane ended with exit code $code"
exit "$code"
