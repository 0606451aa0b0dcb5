# Shared by the run, test and bench commands: packages, build, and the private
# servers of a machine without a screen or a sound card.
# shellcheck shell=bash

TOLVANE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TOLVANE_BUILD=${TOLVANE_BUILD:-$TOLVANE_ROOT/build}

say() { printf '[%s] %s\n' "$(basename "$0")" "$*" >&2; }

# Installs the Debian packages of the list that are not installed yet.
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    say "these Debian packages are missing and only root can install them: ${missing[*]}"
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${missing[@]}" >/tmp/tolvane-apt.log 2>&1 ||
    { apt-get update >>/tmp/tolvane-apt.log 2>&1 &&
      apt-get install -y --no-install-recommends "${missing[@]}" >>/tmp/tolvane-apt.log 2>&1; } ||
    { say "apt-get failed; see /tmp/tolvane-apt.log"; tail -n 20 /tmp/tolvane-apt.log >&2; return 1; }
}

BUILD_PACKAGES=(g++ cmake make pkg-config binutils libx11-dev libxfixes-dev libgl-dev libglu1-mesa-dev
  libfreetype-dev libasound2-dev libgtest-dev libbenchmark-dev fonts-quicksand)
SERVER_PACKAGES=(xvfb openbox x11-utils xdotool pulseaudio pulseaudio-utils libasound2-plugins
  imagemagick alsa-utils)

# Configures (once) and builds incrementally.
build_tolvane() {
  local type=${1:-RelWithDebInfo}
  shift || true
  if [ ! -f "$TOLVANE_BUILD/CMakeCache.txt" ]; then
    cmake -S "$TOLVANE_ROOT" -B "$TOLVANE_BUILD" -DCMAKE_BUILD_TYPE="$type" "$@" >"$TOLVANE_BUILD.configure.log" 2>&1 ||
      { cat "$TOLVANE_BUILD.configure.log" >&2; return 1; }
  fi
  cmake --build "$TOLVANE_BUILD" -j "$(nproc)" >"$TOLVANE_BUILD.build.log" 2>&1 ||
    { grep -E -A5 'error|Error' "$TOLVANE_BUILD.build.log" | head -n 60 >&2; say "the build failed; see $TOLVANE_BUILD.build.log"; return 1; }
}

STARTED_PIDS=()
SERVER_RUNTIME=""

stop_servers() {
  local pid
  for pid in "${STARTED_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${STARTED_PIDS[@]}"; do
    for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    kill -9 "$pid" 2>/dev/null
  done
  STARTED_PIDS=()
  if [ -n "$SERVER_RUNTIME" ]; then rm -rf "$SERVER_RUNTIME"; SERVER_RUNTIME=""; fi
}

server_runtime() {
  [ -n "$SERVER_RUNTIME" ] || SERVER_RUNTIME=$(mktemp -d /tmp/tolvane-servers.XXXXXX)
}

# Starts an Xvfb on a free display number and prints that number.
start_xvfb() {
  server_runtime
  local fifo="$SERVER_RUNTIME/displayfd.$RANDOM" number=""
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$fifo" >"$SERVER_RUNTIME/xvfb.log" 2>&1 &
  STARTED_PIDS+=($!)
  read -r -t 20 number <"$fifo" || { say "Xvfb did not start"; cat "$SERVER_RUNTIME/xvfb.log" >&2; return 1; }
  rm -f "$fifo"
  XVFB_NUMBER=$number
  # The number comes as the server starts listening; wait until it answers.
  for _ in $(seq 50); do
    xdpyinfo -display ":$number" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  say "Xvfb :$number does not answer"; return 1
}

# Starts openbox on DISPLAY and waits until it manages the screen.
start_openbox() {
  openbox --sm-disable >"$SERVER_RUNTIME/openbox.log" 2>&1 &
  STARTED_PIDS+=($!)
  for _ in $(seq 50); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    sleep 0.1
  done
  say "openbox did not start"; cat "$SERVER_RUNTIME/openbox.log" >&2; return 1
}

# Starts a private PulseAudio server with a null sink "demo", so that ALSA's
# "default" plays through it in real time.
start_pulseaudio() {
  server_runtime
  export XDG_RUNTIME_DIR="$SERVER_RUNTIME/xdg" PULSE_RUNTIME_PATH="$SERVER_RUNTIME/xdg/pulse"
  export PULSE_STATE_PATH="$SERVER_RUNTIME/pulse-state" PULSE_CONFIG_PATH="$SERVER_RUNTIME/pulse-config"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  pulseaudio --daemonize=no --exit-idle-time=-1 -n --use-pid-file=no --disallow-exit \
    --load="module-null-sink sink_name=demo" --load=module-native-protocol-unix \
    >"$SERVER_RUNTIME/pulse.log" 2>&1 &
  STARTED_PIDS+=($!)
  for _ in $(seq 50); do
    pactl info >/dev/null 2>&1 && { pactl set-default-sink demo >/dev/null 2>&1; return 0; }
    sleep 0.1
  done
  say "PulseAudio did not start"; cat "$SERVER_RUNTIME/pulse.log" >&2; return 1
}

# True when ALSA's "default" device can be opened for playback.
alsa_default_works() {
  timeout 5 aplay -q -D default -t raw -f S16_LE -r 44100 -c 1 -d 1 /dev/zero >/dev/null 2>&1
}
