#!/usr/bin/env bash
# Installs what the tests need, builds, starts private servers (an X server with a
# window manager, a bare X server, a PulseAudio server with a null sink), runs every
# test through CTest and stops the servers again.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

ensure_packages "${BUILD_PACKAGES[@]}" "${SERVER_PACKAGES[@]}" || exit 1
build_tolvane RelWithDebInfo || exit 1

trap stop_servers EXIT
trap 'exit 130' INT TERM
start_xvfb || exit 1
export TOLVANE_BARE_DISPLAY=":$XVFB_NUMBER"
start_xvfb || exit 1
export DISPLAY=":$XVFB_NUMBER"
start_openbox || exit 1
start_pulseaudio || exit 1
export TOLVANE_SOUND_SERVER=1 TOLVANE_REQUIRE_SERVERS=1
say "servers: X with openbox on $DISPLAY, bare X on $TOLVANE_BARE_DISPLAY, PulseAudio in $PULSE_RUNTIME_PATH"

cd "$TOLVANE_BUILD" || exit 1
ctest --output-on-failure -j "$(nproc)" "$@"
