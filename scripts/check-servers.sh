#!/usr/bin/env bash
# Starts and stops the private servers many times in a row, each time as the commands
# do (an X server, openbox on it, PulseAudio with its null sink, which sees the X
# server's DISPLAY as the tests' servers do), with no second attempts, and fails when any
# start failed. The rounds run inside a desktop's own session, as when the command is
# started from a desktop's terminal: a session bus of the user's and a PulseAudio on it
# that holds its bus names. The private servers must meet neither that bus nor one that
# libdbus would launch through the X display (package dbus-x11). The test command runs
# it beside its builds.
#
#   scripts/check-servers.sh [rounds (default 50)]
set -uo pipefail
source "$(dirname "$0")/lib.sh"

rounds=${1:-50}
SERVER_ATTEMPTS=1

ensure_packages "${SERVER_PACKAGES[@]}" dbus-daemon dbus-x11 || exit 1
DESKTOP_PIDS=()
DESKTOP_SESSION=""
stop_desktop_session() {
  local pid
  for pid in "${DESKTOP_PIDS[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  [ -n "$DESKTOP_SESSION" ] && rm -rf "$DESKTOP_SESSION"
}
trap 'stop_servers; stop_desktop_session' EXIT
trap 'exit 130' INT TERM

# The user's session as a desktop starts it: a session bus, and PulseAudio with its
# default configuration (which registers org.PulseAudio1 on that bus) in the user's
# runtime folder, both named by the environment every round inherits.
start_desktop_session() {
  DESKTOP_SESSION=$(mktemp -d /tmp/tolvane-desktop-session.XXXXXX)
  export XDG_RUNTIME_DIR="$DESKTOP_SESSION/run" HOME="$DESKTOP_SESSION/home"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
  mkdir -p "$XDG_RUNTIME_DIR" "$HOME" && chmod 700 "$XDG_RUNTIME_DIR"
  dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" \
    >"$DESKTOP_SESSION/dbus.log" 2>&1 &
  DESKTOP_PIDS+=($!)
  for _ in $(seq 50); do [ -S "$XDG_RUNTIME_DIR/bus" ] && break; sleep 0.1; done
  pulseaudio --daemonize=no --exit-idle-time=-1 --use-pid-file=no >"$DESKTOP_SESSION/pulse.log" 2>&1 &
  DESKTOP_PIDS+=($!)
  for _ in $(seq 50); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetNameOwner \
      string:org.PulseAudio1 >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  say "the desktop's session did not start; its logs:"
  tail -n 20 "$DESKTOP_SESSION/dbus.log" "$DESKTOP_SESSION/pulse.log" | sed 's/^/    /' >&2
  return 1
}

# One round: every server up and answering, then every server stopped.
start_round() {
  start_xvfb || return 1
  export DISPLAY=":$XVFB_NUMBER"
  start_openbox || return 1
  start_pulseaudio
}

start_desktop_session || exit 1
say "inside a desktop's session: its bus and its PulseAudio in $DESKTOP_SESSION"
failed=0
started=$(date +%s.%N)
for round in $(seq "$rounds"); do
  if ! start_round; then
    failed=$((failed + 1))
    say "round $round of $rounds: a server did not start (see above)"
  fi
  stop_servers
done
seconds=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')
say "$rounds rounds of starting and stopping the servers in $seconds s"
echo "servers: $((rounds - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
