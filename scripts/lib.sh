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

BUILD_PACKAGES=(g++ cmake make pkg-config binutils libx11-dev libxfixes-dev libgl-dev libglu1-mesa-dev libzstd-dev libxxhash-dev
  libflac-dev libogg-dev libfreetype-dev libasound2-dev libpng-dev libgtest-dev libbenchmark-dev fonts-quicksand libfluidsynth-dev
  musescore-general-soundfont)
# The Debian package (scripts/package.sh): its build and its checks; git lists the
# tree's files for it.
PACKAGE_PACKAGES=(debhelper dpkg-dev git lintian desktop-file-utils appstream)
# The package's install test (scripts/install-test.sh): the minimal Debian it is
# installed into.
INSTALL_TEST_PACKAGES=(debootstrap)
# The web version (scripts/web.sh): the compiler, the source packages' tools, the header
# of XXH64, and the browsers and the DevTools client of its tests.
WEB_PACKAGES=(emscripten dpkg-dev libxxhash-dev python3)
WEB_TEST_PACKAGES=(chromium firefox-esr node-ws nodejs)
SERVER_PACKAGES=(xvfb openbox x11-utils xdotool pulseaudio pulseaudio-utils libasound2-plugins
  imagemagick alsa-utils)

# The mirror of a Debian archive ("debian", "debian-security") that apt uses here.
apt_mirror() {
  local uri
  uri=$(grep -rhoE "https?://[^ ]+/$1/?( |$)" /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1 | tr -d ' ')
  echo "${uri:-http://deb.debian.org/$1}"
}

# Configures the tree TOLVANE_BUILD once, as TYPE (default RelWithDebInfo) with the
# CMake options given; later calls leave a configured tree as it is.
configure_tolvane() {
  local type=${1:-RelWithDebInfo}
  shift || true
  [ -f "$TOLVANE_BUILD/CMakeCache.txt" ] && return 0
  cmake -S "$TOLVANE_ROOT" -B "$TOLVANE_BUILD" -DCMAKE_BUILD_TYPE="$type" "$@" >"$TOLVANE_BUILD.configure.log" 2>&1 ||
    { cat "$TOLVANE_BUILD.configure.log" >&2; return 1; }
}

# Configures (once) and builds incrementally, with any generator: everything, or the
# targets named in TOLVANE_TARGETS. Arguments as for configure_tolvane.
build_tolvane() {
  local targets=()
  configure_tolvane "$@" || return 1
  [ -n "${TOLVANE_TARGETS:-}" ] && read -r -a targets <<<"--target $TOLVANE_TARGETS"
  # The asset generator's progress is shown as it comes: the first build waits on it.
  # (Every script that builds sets pipefail, so a failed build fails the pipeline.)
  local failed=0
  cmake --build "$TOLVANE_BUILD" -j "$(nproc)" "${targets[@]}" 2>&1 | tee "$TOLVANE_BUILD.build.log" |
    { grep --line-buffered -E '^\[tolvane-(assetgen|song)\]' >&2 || true; } || failed=1
  [ "$failed" -eq 0 ] ||
    { grep -E -A5 'error|Error' "$TOLVANE_BUILD.build.log" | head -n 60 >&2; say "the build failed; see $TOLVANE_BUILD.build.log"; return 1; }
}

# Runs a command in the background and waits for it, passing SIGINT and SIGTERM sent to
# this script on to it at once: bash runs a trap only once the command in the
# foreground has ended, so a signal to the script alone would let the command run on
# (a capture would finish and replace its output; the show would be left running with
# parent 1). Returns the command's exit code; on a signal the script ends with 130.
run_passing_signals() {
  "$@" &
  local pid=$!
  # shellcheck disable=SC2064 # the number is this call's, fixed now
  trap "kill -TERM $pid 2>/dev/null; wait $pid; exit 130" INT TERM
  wait "$pid"
}

STARTED_PIDS=()
SERVER_RUNTIME=""
# How often a server is started before the command gives up. A second attempt is safe
# for every server here: the failed one is stopped first, and a new X server takes a
# new display number. The start/stop check sets 1, so that no failure is hidden.
SERVER_ATTEMPTS=2

# Takes a process that has ended off STARTED_PIDS, so that its number, which the
# system may give to another process, is never signalled.
forget_process() {
  local p kept=()
  for p in "${STARTED_PIDS[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  STARTED_PIDS=("${kept[@]}")
}

# Ends one process that this shell started and forgets it.
stop_process() {
  kill "$1" 2>/dev/null
  for _ in $(seq 40); do kill -0 "$1" 2>/dev/null || break; sleep 0.05; done
  kill -9 "$1" 2>/dev/null
  forget_process "$1"
}

# Ends every process that this shell started (STARTED_PIDS lives in this shell, not in
# a subshell) and removes the servers' files.
stop_servers() {
  local pid
  for pid in "${STARTED_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${STARTED_PIDS[@]}"; do
    for _ in $(seq 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null
  done
  STARTED_PIDS=()
  if [ -n "$SERVER_RUNTIME" ]; then rm -rf "$SERVER_RUNTIME"; SERVER_RUNTIME=""; fi
}

server_runtime() {
  [ -n "$SERVER_RUNTIME" ] || SERVER_RUNTIME=$(mktemp -d /tmp/tolvane-servers.XXXXXX)
}

# Says that a server failed, shows the end of its own log and stops it.
server_failed() {
  local message=$1 log=$2 pid=$3
  say "$message; the end of its log ($log):"
  tail -n 40 "$log" | sed 's/^/    /' >&2
  stop_process "$pid"
  return 1
}

# Runs a start function up to SERVER_ATTEMPTS times, until it succeeds.
start_with_retry() {
  local attempt
  for attempt in $(seq "$SERVER_ATTEMPTS"); do
    "$@" && return 0
    [ "$attempt" -lt "$SERVER_ATTEMPTS" ] && say "trying once more"
  done
  return 1
}

# Starts an Xvfb (1920x1080x24, and any further Xvfb options given) on a free display
# number and sets XVFB_NUMBER. -noreset: by default the server resets when its last
# client disconnects, and a client that connects during that reset is thrown out, which
# is how the window manager failed to open the display right after the readiness probe.
# -audit 2 logs every connection, so that a failure shows who came and went.
try_xvfb() {
  server_runtime
  local fifo="$SERVER_RUNTIME/displayfd.$RANDOM" log number="" pid
  log=$(mktemp "$SERVER_RUNTIME/xvfb.XXXXXX.log")
  mkfifo "$fifo"
  Xvfb -displayfd 3 -noreset -audit 2 -screen 0 1920x1080x24 -nolisten tcp "$@" 3>"$fifo" >"$log" 2>&1 &
  pid=$!
  STARTED_PIDS+=("$pid")
  read -r -t 20 number <"$fifo"
  rm -f "$fifo"
  [ -n "$number" ] || { server_failed "Xvfb did not start" "$log" "$pid"; return 1; }
  XVFB_NUMBER=$number
  # The number comes as the server starts listening; wait until it answers.
  for _ in $(seq 50); do
    xdpyinfo -display ":$number" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  server_failed "Xvfb :$number does not answer" "$log" "$pid"
}
start_xvfb() { start_with_retry try_xvfb "$@"; }

# Starts a window manager (the command given) on DISPLAY and waits until it manages the
# screen: then it has named its check window on the root window, as EWMH asks.
try_window_manager() {
  server_runtime
  local name=$1 log="$SERVER_RUNTIME/$1.log" pid
  "$@" >"$log" 2>&1 &
  pid=$!
  STARTED_PIDS+=("$pid")
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  server_failed "$name did not start" "$log" "$pid"
}
start_window_manager() { start_with_retry try_window_manager "$@"; }
start_openbox() { start_window_manager openbox --sm-disable; }

# The private desktop the benches run the show on: an X server with openbox (DISPLAY
# exported) and a PulseAudio server.
start_desktop_servers() {
  start_xvfb || return 1
  export DISPLAY=":$XVFB_NUMBER"
  start_openbox || return 1
  start_pulseaudio
}

# The session bus address of the daemons these commands and their tests start for
# themselves: one where no bus can ever be (a path under a file), so that they go without.
# Left to find one, a PulseAudio takes the user's own bus, where the desktop's sound
# server already holds the name org.PulseAudio1, or, with the package dbus-x11 and a
# DISPLAY, libdbus launches a bus through the X display that outlives the server; either
# way the next PulseAudio finds its name taken and never becomes ready. PulseAudio without
# a bus only warns ("Unable to contact D-Bus").
NO_SESSION_BUS="unix:path=/dev/null/no-session-bus"

# Starts a private PulseAudio server with a null sink "demo", so that ALSA's
# "default" plays through it in real time. Its clients find it through the runtime
# paths exported here; a PULSE_SERVER of the caller's (a desktop's) would send them to
# another server.
try_pulseaudio() {
  server_runtime
  export XDG_RUNTIME_DIR="$SERVER_RUNTIME/xdg" PULSE_RUNTIME_PATH="$SERVER_RUNTIME/xdg/pulse"
  export PULSE_STATE_PATH="$SERVER_RUNTIME/pulse-state" PULSE_CONFIG_PATH="$SERVER_RUNTIME/pulse-config"
  unset PULSE_SERVER
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  local log="$SERVER_RUNTIME/pulse.log" pid
  DBUS_SESSION_BUS_ADDRESS=$NO_SESSION_BUS pulseaudio --daemonize=no --exit-idle-time=-1 -n --use-pid-file=no --disallow-exit \
    --load="module-null-sink sink_name=demo" --load=module-native-protocol-unix \
    >"$log" 2>&1 &
  pid=$!
  STARTED_PIDS+=("$pid")
  for _ in $(seq 50); do
    pactl info >/dev/null 2>&1 && { pactl set-default-sink demo >/dev/null 2>&1; return 0; }
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  server_failed "PulseAudio did not start" "$log" "$pid"
}
start_pulseaudio() { start_with_retry try_pulseaudio; }

# True when ALSA's "default" device can be opened for playback.
alsa_default_works() {
  timeout 5 aplay -q -D default -t raw -f S16_LE -r 44100 -c 1 -d 1 /dev/zero >/dev/null 2>&1
}
