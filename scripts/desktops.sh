#!/usr/bin/env bash
# Runs the show for about ten seconds under each window manager, desktop and sound server
# people use, on private servers, and prints one table: the window's size and fullscreen
# state, whether the pointer was hidden, whether Escape ended the show with exit code 0,
# whether the window manager's close ended a second run with 0 (desktops only), whether
# the song reached the sink (its monitor compared with the song, as the tests do) and
# the exit code (143 where the script had to end the show). Exits 0 when every row came
# out as it should (see below); a desktop that cannot start on this machine is skipped,
# with the reason, and counted apart.
#
#   scripts/desktops.sh           window managers openbox xfwm4 fluxbox icewm none and the
#                                 desktops mutter-x11 kwin-x11 mutter-wayland kwin-wayland
#                                 sway, each with PulseAudio, PipeWire through its
#                                 PulseAudio server, and PipeWire through its ALSA plugin
#   scripts/desktops.sh --short   icewm with PulseAudio, openbox with PipeWire through its
#                                 ALSA plugin, and each desktop with PulseAudio (the test
#                                 command runs this)
#   scripts/desktops.sh WM:SOUND...   the combinations named, e.g. icewm:pipewire
#
# The desktops, GNOME's and KDE's window managers each on X11 and on Wayland, and sway:
#   mutter-x11      mutter --x11 --replace on the private Xvfb;
#   kwin-x11        kwin_x11 --replace on the private Xvfb;
#   mutter-wayland  mutter --wayland --headless with a virtual 1920x1080 monitor, the
#                   show on its Xwayland;
#   kwin-wayland    kwin_wayland --virtual 1920x1080 --xwayland, run from a copy of the
#                   packaged binary: that one carries a file capability (cap_sys_resource)
#                   which a container may refuse to grant, and then it cannot be started;
#   sway            sway with WLR_BACKENDS=headless and the pixman renderer, as the user
#                   nobody (it refuses to run as root), the show on its Xwayland, let in
#                   with `xhost +si:localuser:root`.
# Each compositor starts its Xwayland on display :0 (mutter cannot be told another), so
# each Wayland row runs in a mount and network namespace of its own (unshare), with a
# private /tmp (where the X servers' sockets and lock files are), where it cannot meet
# any other X server of the machine.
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
  printf '%s\t%s\tthe servers did not start\t-\t-\t-\t-\t-\t-\tFAILED\n' "$1" "$2" >>"$ROWS"
}

# A desktop that cannot start on this machine: its row says why, and is not counted as
# passed.
desktop_skipped() {
  printf '%s\t%s\t-\t-\t-\t-\t-\t-\t-\tskipped: %s\n' "$1" "$2" "$3" >>"$ROWS"
}

is_desktop() { [[ " $DESKTOPS " == *" $1 "* ]]; }
is_wayland() { [[ $1 == *-wayland || $1 == sway ]]; }

# The last line of a server's log that says something, for a skipped row's reason.
last_words() {
  grep -v '^[[:space:]]*$' "$1" 2>/dev/null | tail -n 1 | cut -c 1-160
}

# Starts a Wayland compositor with its Xwayland on display :0 of this namespace's
# private /tmp, and waits until its X window manager manages the screen.
# Sets DISPLAY, and XAUTHORITY where the compositor made an authority file.
try_compositor() {
  local wm=$1 log="$SERVER_RUNTIME/$1.log" pid authority
  export XDG_RUNTIME_DIR="$SERVER_RUNTIME/xdg" DISPLAY=:0
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  case $wm in
    mutter-wayland)
      mutter --wayland --headless --virtual-monitor 1920x1080 --wayland-display tolvane-0 --sm-disable >"$log" 2>&1 &
      ;;
    kwin-wayland)
      cp /usr/bin/kwin_wayland "$SERVER_RUNTIME/kwin_wayland" || return 1
      "$SERVER_RUNTIME/kwin_wayland" --virtual --width 1920 --height 1080 --xwayland --socket tolvane-0 \
        --no-lockscreen >"$log" 2>&1 &
      ;;
    sway)
      # sway refuses root: nobody runs it, in folders of its own under the row's.
      chmod 711 "$SERVER_RUNTIME"
      mkdir -p "$SERVER_RUNTIME/sway-xdg" "$SERVER_RUNTIME/sway-home"
      chown nobody "$SERVER_RUNTIME/sway-xdg" "$SERVER_RUNTIME/sway-home"
      chmod 700 "$SERVER_RUNTIME/sway-xdg"
      printf 'xwayland enable\noutput HEADLESS-1 mode 1920x1080\n' >"$SERVER_RUNTIME/sway.conf"
      chmod 644 "$SERVER_RUNTIME/sway.conf"
      setpriv --reuid=nobody --regid=nogroup --clear-groups env -i PATH="$PATH" HOME="$SERVER_RUNTIME/sway-home" \
        XDG_RUNTIME_DIR="$SERVER_RUNTIME/sway-xdg" WLR_BACKENDS=headless WLR_RENDERER=pixman \
        WLR_LIBINPUT_NO_DEVICES=1 sway -c "$SERVER_RUNTIME/sway.conf" >"$log" 2>&1 &
      ;;
  esac
  pid=$!
  STARTED_PIDS+=("$pid")
  for _ in $(seq 300); do
    authority=$(find "$XDG_RUNTIME_DIR" -maxdepth 1 \( -name '.mutter-Xwaylandauth.*' -o -name 'xauth_*' \) 2>/dev/null |
      head -n 1)
    [ -n "$authority" ] && export XAUTHORITY=$authority
    # sway's Xwayland lets in only its own user until told otherwise.
    [ "$wm" = sway ] && [ -S /tmp/.X11-unix/X0 ] &&
      setpriv --reuid=nobody --regid=nogroup --clear-groups env DISPLAY=:0 xhost +si:localuser:root >/dev/null 2>&1
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  server_failed "$wm did not start" "$log" "$pid"
}

# The log of a desktop's window manager or compositor.
desktop_log() {
  case $1 in
    mutter-x11) echo "$SERVER_RUNTIME/mutter.log" ;;
    kwin-x11) echo "$SERVER_RUNTIME/kwin_x11.log" ;;
    *) echo "$SERVER_RUNTIME/$1.log" ;;
  esac
}

# Starts the desktop of a row; returns 1 when it cannot be started here.
start_desktop() {
  case $1 in
    mutter-x11) start_window_manager mutter --x11 --replace --sm-disable ;;
    kwin-x11) start_window_manager kwin_x11 --replace ;;
    *) start_with_retry try_compositor "$1" ;;
  esac
}

# The show's window, found by its class, or nothing.
show_window() {
  local id
  id=$(xdotool search --classname '^tolvane$' 2>/dev/null | tail -n 1)
  [ -n "$id" ] && printf '0x%x\n' "$id"
}

# Asks the window manager to close the window, as its close button or Alt+F4 does: it
# then sends the window WM_DELETE_WINDOW.
close_window() {
  if [ "$1" = sway ]; then
    SWAYSOCK=$(find "$SERVER_RUNTIME/sway-xdg" -maxdepth 1 -name 'sway-ipc.*' | head -n 1) \
      swaymsg '[class="Tolvane"] kill' >/dev/null
  else
    wmctrl -i -c "$2"
  fi
}

# Starts the show with the row's ENVIRONMENT into LOG and waits until its window is
# mapped; sets SHOW to its process. Returns 1 when it was not mapped within a minute.
start_show() {
  local log=$1
  env "${environment[@]}" "$PROGRAM" >"$log" 2>&1 &
  SHOW=$!
  STARTED_PIDS+=("$SHOW")
  for _ in $(seq 600); do
    grep -q 'INFO: Mapped Window' "$log" && return 0
    kill -0 "$SHOW" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Waits up to five seconds for the show to end by itself, else ends it (its code is then
# 143), and sets SHOW_CODE to its exit code.
end_show() {
  for _ in $(seq 50); do kill -0 "$SHOW" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$SHOW" 2>/dev/null && stop_process "$SHOW"
  wait "$SHOW"
  SHOW_CODE=$?
  forget_process "$SHOW"
}

# Gives this namespace a /tmp of its own. The project's folders, when they lie under
# the machine's /tmp (a clone there), are bound back in, reached through a descriptor
# kept open on the machine's /tmp while the new one covers it.
private_tmp() {
  local path paths=()
  for path in "$TOLVANE_ROOT" "$TOLVANE_BUILD"; do
    path=$(realpath -m "$path")
    [[ $path == /tmp/* ]] && paths+=("$path")
  done
  exec 9</tmp || return 1
  mount -t tmpfs -o mode=1777 tolvane-tmp /tmp || return 1
  for path in "${paths[@]}"; do
    [ -e "$path" ] && continue  # inside a folder bound already
    # Without --no-canonicalize mount would resolve the source back to a path, under the
    # new /tmp.
    mkdir -p "$path" && mount --no-canonicalize --bind "/proc/self/fd/9/${path#/tmp/}" "$path" || return 1
  done
  exec 9<&-
  install -d -m 1777 /tmp/.X11-unix
}

# Runs the show under one window manager or desktop (or none) with one sound server and
# appends its row to ROWS. Runs in a subshell (or, for a Wayland compositor, a namespace)
# of its own: its servers and settings end with it.
run_combination() {
  local wm=$1 sound=$2 dir="$OUT/$1-$2" window="" fullscreen=no pointer=no escape=no close=- song=no code=""
  local recorder state size root heard fb="" environment=()
  mkdir -p "$dir"
  # An X server takes the first display number whose lock file (/tmp/.X<N>-lock) and
  # socket (/tmp/.X11-unix/X<N>) are free: a compositor's Xwayland is given :0 and
  # cannot take another. Its namespace gets a /tmp of its own, so that no X server
  # of the machine holds :0 there and it holds :0 for no other; the row's runtime
  # folder is made in it and goes with it.
  if is_wayland "$wm"; then private_tmp || { servers_failed "$wm" "$sound"; return 1; }; fi
  trap stop_servers EXIT
  trap 'exit 130' INT TERM
  server_runtime
  export HOME="$SERVER_RUNTIME/home"
  mkdir -p "$HOME"
  # Servers of the caller (the test command's PulseAudio) are not this row's.
  unset XDG_CONFIG_HOME XDG_STATE_HOME XDG_DATA_HOME XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS \
    PULSE_SERVER PULSE_RUNTIME_PATH PULSE_STATE_PATH PULSE_CONFIG_PATH PULSE_COOKIE ALSA_CONFIG_PATH XAUTHORITY

  if ! is_wayland "$wm"; then
    # -retro gives the root window a cursor; -fbdir makes the framebuffer, pointer
    # included, readable as a file.
    start_xvfb -retro -fbdir "$SERVER_RUNTIME" || { servers_failed "$wm" "$sound"; return 1; }
    export DISPLAY=":$XVFB_NUMBER"
    fb="$SERVER_RUNTIME/Xvfb_screen0"
  fi
  start_session_bus || { servers_failed "$wm" "$sound"; return 1; }
  case $wm in
    none) ;;
    openbox) start_openbox ;;
    mutter-* | kwin-* | sway)
      start_desktop "$wm" ||
        { desktop_skipped "$wm" "$sound" "$wm did not start: $(last_words "$(desktop_log "$wm")")"; return 0; }
      ;;
    *) start_window_manager "$wm" ;;
  esac || { servers_failed "$wm" "$sound"; return 1; }
  case $sound in
    pulseaudio) start_pulseaudio ;;
    pipewire) start_with_retry try_pipewire ;;
    pipewire-alsa)
      write_pipewire_alsa_config "$SERVER_RUNTIME/alsa" && environment=(ALSA_CONFIG_PATH="$SERVER_RUNTIME/alsa/alsa.conf") &&
        start_with_retry try_pipewire ;;
  esac || { servers_failed "$wm" "$sound"; return 1; }

  # Whether the pointer shows can be seen only in Xvfb's framebuffer.
  local seen=-
  if [ -n "$fb" ]; then
    seen=$(pointer_shows "$fb")
    [ "$seen" = yes ] || say "$wm with $sound: the pointer cannot be seen even before the program starts ($seen)"
  fi
  parec -d demo.monitor --format=s16le --rate=44100 --channels=1 --raw >"$dir/monitor.raw" 2>"$dir/parec.log" &
  recorder=$!
  STARTED_PIDS+=("$recorder")

  local mapped=""
  start_show "$dir/tolvane.log" && mapped=yes
  if [ -n "$mapped" ]; then
    sleep 1.5
    window=$(show_window)
    if [ -n "$window" ]; then
      size=$(xwininfo -id "$window" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
        /Width:/ { w = $2 } /Height:/ { h = $2 } END { printf "%sx%s+%s+%s", w, h, x, y }')
      root=$(xwininfo -root | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { printf "%sx%s+0+0", w, h }')
      state=$(xprop -id "$window" _NET_WM_STATE 2>/dev/null)
      [ "$size" = "$root" ] && [[ $state == *_NET_WM_STATE_FULLSCREEN* ]] && fullscreen=yes
      echo "window $window: $size on $root; $state" >"$dir/window.txt"
      xprop -id "$window" WM_NAME _NET_WM_NAME WM_CLASS >>"$dir/window.txt" 2>&1
      window=$size
    fi
    # Which way the song takes to the server: the stream's client names its API.
    pactl list sink-inputs >"$dir/streams.txt" 2>&1
    # The sound is compared over its first five seconds: the pointer is looked at after
    # them, since the program stands still meanwhile.
    sleep 4.5
    if [ -n "$fb" ]; then
      case $seen$(pointer_shows "$fb" "$SHOW") in yesyes) pointer=no ;; yesno) pointer=yes ;; *) pointer="?" ;; esac
    else
      pointer=-
    fi
    sleep 1.5
    xdotool key Escape
  fi
  end_show
  code=$SHOW_CODE
  [ -n "$mapped" ] && [ "$code" -eq 0 ] && escape=yes
  stop_process "$recorder"
  heard=$(compare_sound "$dir") && song=yes
  echo "$heard" >"$dir/sound.txt"
  heard=$(grep -o 'correlation [0-9.-]*' <<<"$heard")

  # A second show, which the window manager is asked to close once it is fullscreen.
  if is_desktop "$wm"; then
    close=no
    if start_show "$dir/tolvane-close.log"; then
      local shown=""
      for _ in $(seq 100); do
        shown=$(show_window) && [[ $(xprop -id "$shown" _NET_WM_STATE 2>/dev/null) == *FULLSCREEN* ]] && break
        shown=""
        sleep 0.1
      done
      sleep 1
      [ -n "$shown" ] && close_window "$wm" "$shown"
      end_show
      echo "closed: exit code $SHOW_CODE" >>"$dir/window.txt"
      [ -n "$shown" ] && [ "$SHOW_CODE" -eq 0 ] && close=yes
    else
      end_show
    fi
  fi
  cp "$SERVER_RUNTIME"/*.log "$dir/" 2>/dev/null
  rm -f "$dir"/*.raw

  local verdict=ok
  if [ "$wm" = none ]; then
    [ "$pointer" = yes ] && [ "$song" = yes ] || verdict=FAILED
  else
    [ "$fullscreen" = yes ] && [[ $pointer == yes || -z $fb ]] && [ "$escape" = yes ] && [ "$song" = yes ] &&
      [[ $close == yes || $close == - ]] && [ "$code" -eq 0 ] || verdict=FAILED
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$wm" "$sound" "${window:-not seen}" "$fullscreen" "$pointer" \
    "$escape" "$close" "$song${heard:+ (${heard#correlation })}" "$code" "$verdict" >>"$ROWS"
}

WINDOW_MANAGERS="openbox xfwm4 fluxbox icewm none"
DESKTOPS="mutter-x11 kwin-x11 mutter-wayland kwin-wayland sway"
SOUNDS="pulseaudio pipewire pipewire-alsa"
PROGRAM=$TOLVANE_BUILD/tolvane
PIPEWIRE_ALSA=$TOLVANE_BUILD/pipewire-alsa

# A Wayland row, in the namespace that the command made for it (see below).
if [ "${1:-}" = --in-namespace ]; then
  OUT=$2 ROWS=$3
  run_combination "$4" "$5"
  exit
fi

PIPEWIRE_PACKAGES=(pipewire wireplumber pipewire-pulse dbus)
CHECK_PACKAGES=(ffmpeg python3 imagemagick xdotool x11-utils pulseaudio-utils)
# What each desktop needs beside the window manager's package: its Xwayland, the
# session bus, xhost (sway's Xwayland), wmctrl and swaymsg (to close the window).
desktop_packages() {
  case $1 in
    mutter-x11) echo mutter dbus wmctrl ;;
    kwin-x11) echo kwin-x11 dbus wmctrl ;;
    mutter-wayland) echo mutter xwayland dbus wmctrl ;;
    kwin-wayland) echo kwin-wayland xwayland dbus wmctrl ;;
    sway) echo sway xwayland x11-xserver-utils dbus ;;
  esac
}

if [ "${1:-}" = --short ]; then
  COMBINATIONS=("icewm pulseaudio" "openbox pipewire-alsa")
  for wm in $DESKTOPS; do COMBINATIONS+=("$wm pulseaudio"); done
elif [ $# -gt 0 ]; then
  COMBINATIONS=("${@//:/ }")
else
  COMBINATIONS=()
  for wm in $WINDOW_MANAGERS $DESKTOPS; do
    for sound in $SOUNDS; do COMBINATIONS+=("$wm $sound"); done
  done
fi

packages=("${BUILD_PACKAGES[@]}" "${SERVER_PACKAGES[@]}" "${CHECK_PACKAGES[@]}")
for combination in "${COMBINATIONS[@]}"; do
  read -r wm sound <<<"$combination"
  if [[ ! " $WINDOW_MANAGERS $DESKTOPS " == *" $wm "* ]] || [[ ! " $SOUNDS " == *" ${sound:-?} "* ]]; then
    say "unknown combination \"$combination\": window managers $WINDOW_MANAGERS,"
    say "desktops $DESKTOPS, sound $SOUNDS, e.g. scripts/desktops.sh icewm:pipewire"
    exit 2
  fi
  case $wm in
    openbox | none) ;;
    mutter-* | kwin-* | sway) read -r -a wanted <<<"$(desktop_packages "$wm")"; packages+=("${wanted[@]}") ;;
    *) packages+=("$wm") ;;
  esac
  [[ $sound == pipewire* ]] && packages+=("${PIPEWIRE_PACKAGES[@]}")
done
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)
ensure_packages "${packages[@]}" || exit 1
build_tolvane RelWithDebInfo || exit 1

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
  if is_wayland "$wm"; then
    # unshare makes the new mount namespace's mounts private: the row's /tmp is seen
    # by it alone. A machine that grants no namespaces (some containers) cannot run
    # these desktops here.
    if ! unshare --mount --net true 2>"$OUT/unshare.log"; then
      desktop_skipped "$wm" "$sound" "no namespace of its own: $(last_words "$OUT/unshare.log")"
      continue
    fi
    unshare --mount --net -- bash "$0" --in-namespace "$OUT" "$ROWS" "$wm" "$sound" ||
      grep -q "^$wm	$sound	" "$ROWS" || servers_failed "$wm" "$sound"
  else
    (run_combination "$wm" "$sound")
  fi
done

# The table, each column as wide as its widest cell.
{
  printf 'window manager\tsound\twindow\tfullscreen\tpointer hidden\tEscape ends with 0\tclose ends with 0\tsong at the sink\texit code\tresult\n'
  cat "$ROWS"
} | awk -F'\t' '{ for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > width[i]) width[i] = length($i) } }
  END { for (r = 1; r <= NR; r++) { line = ""; for (i = 1; i <= 10; i++) line = line sprintf("%-" width[i] + 2 "s", cell[r, i]); print line } }'
passed=$(grep -c '	ok$' "$ROWS")
skipped=$(grep -c '	skipped: ' "$ROWS")
failed=$((${#COMBINATIONS[@]} - passed - skipped))
say "${#COMBINATIONS[@]} combinations in $(($(date +%s) - started)) s; their files are in $OUT"
echo "desktops: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
