#!/usr/bin/env bash
# The web version against the native program, side by side in one run on this machine:
# frames per second, start to the first frame, and the bytes the page transfers
# (bench/web.js). Builds both (scripts/web.sh), starts a private X server (1920x1080x24)
# with openbox and a PulseAudio server with a null sink for the native program, and starts
# each three times in turn, for SECONDS each (default 15); then a bare WebGL page shows
# what the browser draws at most. About 3 minutes with the trees built. The figures:
# docs/performance.md.
#
#   scripts/bench-web.sh [SECONDS]
set -uo pipefail
source "$(dirname "$0")/lib.sh"

seconds=${1:-15}
ensure_packages "${BUILD_PACKAGES[@]}" "${SERVER_PACKAGES[@]}" "${WEB_TEST_PACKAGES[@]}" || exit 1
bash "$TOLVANE_ROOT/scripts/web.sh" || exit 1

trap stop_servers EXIT
trap 'exit 130' INT TERM
start_desktop_servers || exit 1
say "native on Xvfb $DISPLAY with openbox and PulseAudio; web in headless Chromium; three runs of $seconds s each"
NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH} node "$TOLVANE_ROOT/bench/web.js" \
  --site "$TOLVANE_BUILD/web" --program "$TOLVANE_BUILD/tolvane" --seconds "$seconds"
