#!/usr/bin/env bash
# Runs the show for about ten seconds under each window manager and sound server people
# use, on private servers, and prints one table: the window's size and fullscreen state,
# whether the pointer was hidden, whether Escape ended the show with exit code 0,
# whether the song reached the sink (its monitor compared with the song, as the tests
# do) and the exit code (143 where the script had to end the show). Exits 0 when every
# row came out as it should (see below).
#
#   scripts/desktops.sh           window managers openbox xfwm4 fluxbox icewm none, each
#                                 with PulseAudio, PipeWire through its PulseAudio
#                                 server, and PipeWire through its ALSA plugin
#   scripts/desktops.sh --short   icewm with PulseAudio, and openbox with PipeWire
#                                 through its ALSA plugin (the test command runs this)
#   scripts/desktops.sh WM:SOUND...   the combinations named, e.g. icewm:pipewire
#
# Sound, as the program meets it through ALSA's "default" device:
#   pulseaudio     a PulseAudio server; "default" is PulseAudio's ALSA plugin.
#   pipewire       PipeWire with WirePlumber and pipewire-pulse; "default" is again
#                  PulseAudio's ALSA plugin, now talking to pipewire-pulse: so it is on
#                  Debian whenever libasound2-plugins is installed, pipewire-alsa or not.
#   pipewire-alsa  the same servers; "default" is pipewire-alsa's plugin, as on a
#                  desktop without libasound2-plugins.
# Debian 12's pipewire-alsa package conflicts with pulseaudio: installing it would take
# away the PulseAudio the tests run on. So it is not installed: its files are unpacked
# into the build tree and handed to the program alone, through ALSA_CONFIG_PATH.
#
# Without a window manager the window stays 1 x 1 pixel and Escape does not reach it
# (the X server sends keys to the window under the pointer): that row only has to hide
# the pointer and play the song. Every other row has to show all five.
# The rows' files (the program's output, the servers' logs) go to out/desktops-<date>/.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

PIPEWIRE_PACKAGES=(pipewire wireplumber pipewire-pulse dbus)
CHECK_PACKAGES=(ffmpeg python3 imagemagick xdotool x11-utils pulseaudio-utils)

if [ "${1:-}" = --short ]; then
  COMBINATIONS=("icewm pulseaudio" "openbox pipewire-alsa")
elif [ $# -gt 0 ]; then
  COMBINATIONS=("${@//:/ }")
else
  COMBINATIONS=()
  for wm in openbox xfwm4 fluxbox icewm none; do
    for sound in pulseaudio pipewire pipewire-alsa; do COMBINATIONS+=("$wm $sound"); done
  done
fi

packages=("${BUILD_PACKAGES[@]}" "${SERVER_PACKAGES[@]}" "${CHECK_PACKAGES[@]}")
for combination in "${COMBINATIONS[@]}"; do
  read -r wm sound <<<"$combination"
  if [[ ! " openbox xfwm4 fluxbox icewm none " == *" $wm "* ]] ||
    [[ ! " pulseaudio pipewire pipewire-alsa " == *" ${sound:-?} "* ]]; then
    say "unknown combination \"$combination\": window managers openbox xfwm4 fluxbox icewm none,"
    say "sound pulseaudio pipewire pipewire-alsa, e.g. scripts/desktops.sh icewm:pipewire"
    exit 2
  fi
  case $wm in openbox | none) ;; *) packages+=("$wm") ;; esac
  [[ $sound == pipewire* ]] && packages+=("${PIPEWIRE_PACKAGES[@]}")
done
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)
ensure_packages "${packages[@]}" || exit 1
build_tolvane RelWithDebInfo || exit 1
PROGRAM=$TOLVANE_BUILD/tolvane
PIPEWIRE_ALSA=$TOLVANE_BUILD/pipewire-alsa

# Unpacks pipewire-alsa, of the same version as the installed PipeWire library, into
# PIPEWIRE_ALSA.
unpack_pipewire_alsa() {
  local version download
  version=$(dpkg-query -W -f='${Version}' libpipewire-0.3-0) || return 1
  [ "$(cat "$PIPEWIRE_ALSA/version" 2>/dev/null)" = "$version" ] && return 0
  download=$(mktemp -d /tmp/tolvane-pipewire-alsa.XXXXXX)
  (cd "$download" && { apt-get download "pipewire-alsa=$version" ||
    { apt-get update && apt-get download "pipewire-alsa=$version"; }; }) >>/tmp/tolvane-apt.log 2>&1 ||
    { say "pipewire-alsa $version could not be downloaded; see /tmp/tolvane-apt.log"; rm -rf "$download"; return 1; }
  rm -rf "$PIPEWIRE_ALSA"
  dpkg-deb -x "$download"/pipewire-alsa_*.deb "$PIPEWIRE_ALSA" && echo "$version" >"$PIPEWIRE_ALSA/version"
  local code=$?
  rm -rf "$download"
  return "$code"
}

# Writes DIR/alsa.conf: the machine's ALSA configuration without the hook that sends
# "default" to a running PulseAudio server, with pipewire-alsa's files added, as on a
# desktop that has pipewire-alsa and not libasound2-plugins.
write_pipewire_alsa_config() {
  local dir=$1 file plugin
  mkdir -p "$dir/conf.d"
  for file in /etc/alsa/conf.d/*.conf; do
    grep -q pulse_load_if_running "$file" || ln -s "$(readlink -f "$file")" "$dir/conf.d/$(basename "$file")"
  done
  ln -s "$PIPEWIRE_ALSA"/usr/share/alsa/alsa.conf.d/*pipewire*.conf "$dir/conf.d/"
  sed "s|\"/etc/alsa/conf.d\"|\"$dir/conf.d\"|" /usr/share/alsa/alsa.conf >"$dir/alsa.conf"
  for plugin in pcm ctl; do
    file=$(find "$PIPEWIRE_ALSA" -name "libasound_module_${plugin}_pipewire.so" | head -n 1)
    [ -n "$file" ] || { say "pipewire-alsa has no $plugin plugin in $PIPEWIRE_ALSA"; return 1; }
    echo "${plugin}_type.pipewire { lib \"$file\" }" >>"$dir/alsa.conf"
  done
}

# A private session bus, as a desktop session has one.
start_session_bus() {
  server_runtime
  local log="$SERVER_RUNTIME/dbus.log" pid
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$SERVER_RUNTIME/bus"
  dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" >"$log" 2>&1 &
  pid=$!
  STARTED_PIDS+=("$pid")
  for _ in $(seq 50); do
    [ -S "$SERVER_RUNTIME/bus" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  server_failed "the session bus did not start" "$log" "$pid"
}

# Starts PipeWire, WirePlumber and pipewire-pulse on the session bus, with a null sink
# "demo" as the default sink.
try_pipewire() {
  server_runtime
  export XDG_RUNTIME_DIR="$SERVER_RUNTIME/xdg"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  local name pids=()
  for name in pipewire wireplumber pipewire-pulse; do
    "$name" >"$SERVER_RUNTIME/$name.log" 2>&1 &
    pids+=($!)
    STARTED_PIDS+=($!)
    if [ "$name" = pipewire ]; then
      for _ in $(seq 50); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
    fi
  done
  for _ in $(seq 50); do
    if pactl info 2>/dev/null | grep -q 'on PipeWire'; then
      pactl load-module module-null-sink sink_name=demo >/dev/null && pactl set-default-sink demo && return 0
      break
    fi
    sleep 0.1
  done
  say "PipeWire did not start"
  for name in pipewire wireplumber pipewire-pulse; do
    say "the end of the $name log:"
    tail -n 20 "$SERVER_RUNTIME/$name.log" | sed 's/^/    /' >&2
  done
  for name in "${pids[@]}"; do stop_process "$name"; done
  return 1
}

# The windows the window manager lists as its clients, or without one the root
# window's children, one a line.
top_windows() {
  if [ "$1" = none ]; then
    xwininfo -root -children | awk '$1 ~ /^0x/ { print $1 }'
  else
    xprop -root _NET_CLIENT_LIST | grep -o '0x[0-9a-f]*'
  fi
}

# Prints how many pixels differ around the two points the pointer is moved between.
pointer_pixels() {
  local area=264x64+368+268 count
  count=$(compare -metric AE "$1[$area]" "$2[$area]" null: 2>&1)
  [[ $count =~ ^[0-9]+$ ]] && echo "$count"
}

# Prints whether the pointer shows (yes, no, or ? when the pictures cannot be compared):
# the framebuffer FB is copied with the pointer at one point and then at another, while
# PID (when given) is stopped, so that nothing but the pointer changes around them.
pointer_shows() {
  local fb=$1 pid=${2:-} pixels
  [ -n "$pid" ] && kill -STOP "$pid"
  xdotool mousemove 400 300 && sleep 0.3 && cp "$fb" "$SERVER_RUNTIME/before.xwd" &&
    xdotool mousemove 600 300 && sleep 0.3 && cp "$fb" "$SERVER_RUNTIME/after.xwd"
  local copied=$?
  [ -n "$pid" ] && kill -CONT "$pid"
  if [ "$copied" -ne 0 ] || ! pixels=$(pointer_pixels "$SERVER_RUNTIME/before.xwd" "$SERVER_RUNTIME/after.xwd"); then
    echo "?"
  elif [ "$pixels" -gt 0 ]; then
    echo yes
  else
    echo no
  fi
}

# Compares what the sink's monitor heard from the first sound on for five seconds with
# the song, and prints the verdict of tools/recordcheck/envelope-correlation.py. The song
# is loud from its first sample, and on a busy machine the recorder may connect after it
# has begun: ffmpeg's silenceremove then keeps nothing at all, so a tenth of a second of
# silence goes in front of the recording first.
compare_sound() {
  local dir=$1
  if ! ffmpeg -nostdin -v error -y -f s16le -ar 44100 -ac 1 -i "$dir/monitor.raw" \
    -af adelay=100,silenceremove=start_periods=1:start_threshold=-50dB -t 5 -f s16le "$dir/heard.raw" ||
    ! ffmpeg -nostdin -v error -y -i "$TOLVANE_BUILD/assets/SONG" -ac 1 -ar 44100 -f s16le "$dir/song.raw"; then
    echo "the recording or the song cannot be read"
    return 2
  fi
  python3 "$TOLVANE_ROOT/tools/recordcheck/envelope-correlation.py" "$dir/heard.raw" "$dir/song.raw"
}

servers_failed() {
  printf '%s\t%s\tthe servers did not start\t-\t-\t-\t-\t-\tFAILED\n' "$1" "$2" >>"$ROWS"
}

# Runs the show under one window manager (or none) with one sound server and appends
# its row to ROWS. Runs in a subshell of its own: its servers and settings end with it.
run_combination() {
  local wm=$1 sound=$2 dir="$OUT/$1-$2" before after window="" fullscreen=no pointer=no escape=no
  local song=no code="" program recorder mapped="" state size heard
  mkdir -p "$dir"
  trap stop_servers EXIT
  trap 'exit 130' INT TERM
  server_runtime
  export HOME="$SERVER_RUNTIME/home"
  mkdir -p "$HOME"
  # Servers of the caller (the test command's PulseAudio) are not this row's.
  unset XDG_CONFIG_HOME XDG_STATE_HOME XDG_DATA_HOME XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS \
    PULSE_SERVER PULSE_RUNTIME_PATH PULSE_STATE_PATH PULSE_CONFIG_PATH PULSE_COOKIE ALSA_CONFIG_PATH

  # -retro gives the root window a cursor; -fbdir makes the framebuffer, pointer
  # included, readable as a file.
  start_xvfb -retro -fbdir "$SERVER_RUNTIME" || { servers_failed "$wm" "$sound"; return 1; }
  export DISPLAY=":$XVFB_NUMBER"
  local fb="$SERVER_RUNTIME/Xvfb_screen0"
  start_session_bus || { servers_failed "$wm" "$sound"; return 1; }
  case $wm in
    none) ;;
    openbox) start_openbox ;;
    *) start_window_manager "$wm" ;;
  esac || { servers_failed "$wm" "$sound"; return 1; }
  local environment=()
  case $sound in
    pulseaudio) start_pulseaudio ;;
    pipewire) start_with_retry try_pipewire ;;
    pipewire-alsa)
      write_pipewire_alsa_config "$SERVER_RUNTIME/alsa" && environment=(ALSA_CONFIG_PATH="$SERVER_RUNTIME/alsa/alsa.conf") &&
        start_with_retry try_pipewire ;;
  esac || { servers_failed "$wm" "$sound"; return 1; }

  local seen
  seen=$(pointer_shows "$fb")
  [ "$seen" = yes ] || say "$wm with $sound: the pointer cannot be seen even before the program starts ($seen)"
  before=$(top_windows "$wm")
  parec -d demo.monitor --format=s16le --rate=44100 --channels=1 --raw >"$dir/monitor.raw" 2>"$dir/parec.log" &
  recorder=$!
  STARTED_PIDS+=("$recorder")
  env "${environment[@]}" "$PROGRAM" >"$dir/tolvane.log" 2>&1 &
  program=$!
  STARTED_PIDS+=("$program")

  for _ in $(seq 600); do
    grep -q 'INFO: Mapped Window' "$dir/tolvane.log" && { mapped=yes; break; }
    kill -0 "$program" 2>/dev/null || break
    sleep 0.1
  done
  if [ -n "$mapped" ]; then
    sleep 1.5
    after=$(top_windows "$wm")
    window=$(comm -13 <(sort <<<"$before") <(sort <<<"$after") | head -n 1)
    if [ -n "$window" ]; then
      size=$(xwininfo -id "$window" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
        /Width:/ { w = $2 } /Height:/ { h = $2 } END { printf "%sx%s+%s+%s", w, h, x, y }')
      state=$(xprop -id "$window" _NET_WM_STATE 2>/dev/null)
      window=$size
      [ "$size" = 1920x1080+0+0 ] && [[ $state == *_NET_WM_STATE_FULLSCREEN* ]] && fullscreen=yes
      echo "window $window; $state" >"$dir/window.txt"
    fi
    # Which way the song takes to the server: the stream's client names its API.
    pactl list sink-inputs >"$dir/streams.txt" 2>&1
    # The sound is compared over its first five seconds: the pointer is looked at after
    # them, since the program stands still meanwhile.
    sleep 4.5
    case $seen$(pointer_shows "$fb" "$program") in yesyes) pointer=no ;; yesno) pointer=yes ;; *) pointer="?" ;; esac
    sleep 1.5
    xdotool key Escape
    for _ in $(seq 50); do kill -0 "$program" 2>/dev/null || break; sleep 0.1; done
  fi
  if kill -0 "$program" 2>/dev/null; then
    stop_process "$program"
    wait "$program"
    code=$?
  else
    wait "$program"
    code=$?
    forget_process "$program"
    [ -n "$mapped" ] && [ "$code" -eq 0 ] && escape=yes
  fi
  stop_process "$recorder"
  heard=$(compare_sound "$dir") && song=yes
  echo "$heard" >"$dir/sound.txt"
  heard=$(grep -o 'correlation [0-9.-]*' <<<"$heard")
  cp "$SERVER_RUNTIME"/*.log "$dir/" 2>/dev/null
  rm -f "$dir"/*.raw

  local verdict=ok
  if [ "$wm" = none ]; then
    [ "$pointer" = yes ] && [ "$song" = yes ] || verdict=FAILED
  else
    [ "$fullscreen" = yes ] && [ "$pointer" = yes ] && [ "$escape" = yes ] && [ "$song" = yes ] &&
      [ "$code" -eq 0 ] || verdict=FAILED
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$wm" "$sound" "${window:-not seen}" "$fullscreen" "$pointer" \
    "$escape" "$song${heard:+ (${heard#correlation })}" "$code" "$verdict" >>"$ROWS"
}

OUT="$TOLVANE_ROOT/out/desktops-$(date +%Y%m%d-%H%M%S)"
ROWS="$OUT/rows.tsv"
mkdir -p "$OUT" || exit 1
: >"$ROWS"
if [[ "${COMBINATIONS[*]}" == *pipewire-alsa* ]]; then unpack_pipewire_alsa || exit 1; fi

trap 'exit 130' INT TERM
started=$(date +%s)
for combination in "${COMBINATIONS[@]}"; do
  read -r wm sound <<<"$combination"
  say "$wm with $sound"
  (run_combination "$wm" "$sound")
done

# The table, each column as wide as its widest cell.
{
  printf 'window manager\tsound\twindow\tfullscreen\tpointer hidden\tEscape ends with 0\tsong at the sink\texit code\tresult\n'
  cat "$ROWS"
} | awk -F'\t' '{ for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > width[i]) width[i] = length($i) } }
  END { for (r = 1; r <= NR; r++) { line = ""; for (i = 1; i <= 9; i++) line = line sprintf("%-" width[i] + 2 "s", cell[r, i]); print line } }'
passed=$(grep -c '	ok$' "$ROWS")
failed=$((${#COMBINATIONS[@]} - passed))
say "${#COMBINATIONS[@]} combinations in $(($(date +%s) - started)) s; their files are in $OUT"
echo "desktops: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
