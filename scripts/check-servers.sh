#!/usr/bin/env bash
# Starts and stops the private servers many times in a row, each time as the commands
# do (an X server, openbox on it, PulseAudio with its null sink), with no second
# attempts, and fails when any start failed. The test command runs it beside its builds.
#
#   scripts/check-servers.sh [rounds (default 50)]
set -uo pipefail
source "$(dirname "$0")/lib.sh"

rounds=${1:-50}
SERVER_ATTEMPTS=1

ensure_packages "${SERVER_PACKAGES[@]}" || exit 1
trap stop_servers EXIT
trap 'exit 130' INT TERM

# One round: every server up and answering, then every server stopped.
start_round() {
  start_xvfb || return 1
  DISPLAY=":$XVFB_NUMBER" start_openbox || return 1
  start_pulseaudio
}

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
