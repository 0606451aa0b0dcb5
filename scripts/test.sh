#!/usr/bin/env bash
# Installs what the tests need, builds, starts private servers (an X server with a
# window manager, a bare X server, a PulseAudio server with a null sink), runs the tests
# and stops the servers again. The stages, the builds' each in a tree of its own:
#   servers  the private servers started and stopped 50 times in a row
#            (scripts/check-servers.sh), beside the builds;
#   plain    every test through CTest, in $TOLVANE_BUILD (default build/);
#   desktops the show under another window manager, under PipeWire, and under GNOME's
#            and KDE's window managers on X11 and on Wayland and sway
#            (scripts/desktops.sh --short);
#   asan     every test again with AddressSanitizer and UndefinedBehaviorSanitizer
#            ($TOLVANE_BUILD-asan), the whole program included;
#   tsan     the playback tests (alsa_test) and the capture's picture ring and sound
#            pump (encoder_test) with ThreadSanitizer ($TOLVANE_BUILD-tsan);
#   fuzz     each fuzzer for 30 seconds (scripts/fuzz.sh, $TOLVANE_BUILD-fuzz);
#   web      the web version (scripts/web.sh, $TOLVANE_BUILD/web) in headless Chromium
#            and Firefox (tests/web/web_test.js), against the native capture;
#   package  the releases (scripts/package.sh: the Debian package with its checks, and
#            the web version's tarball), then the package installed into a minimal
#            Debian 12 and run there by a normal user (scripts/install-test.sh).
# Arguments go to CTest. Without arguments every stage runs; with them (a selection)
# only "plain", unless TOLVANE_TEST_STAGES names the stages to run.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

if [ -n "${TOLVANE_TEST_STAGES:-}" ]; then
  read -r -a STAGES <<<"$TOLVANE_TEST_STAGES"
elif [ $# -gt 0 ]; then
  STAGES=(plain)
else
  STAGES=(servers plain desktops asan tsan fuzz web package)
fi
stage() { [[ " ${STAGES[*]} " == *" $1 "* ]]; }

ASAN_BUILD=$TOLVANE_BUILD-asan
TSAN_BUILD=$TOLVANE_BUILD-tsan

# ffmpeg: the capture's tests encode and decode with it. dbus-x11, which every desktop
# installation has, lets libdbus launch a session bus through the X display for any
# program that finds none: the tests run with it, as they would on a desktop.
ensure_packages "${BUILD_PACKAGES[@]}" "${SERVER_PACKAGES[@]}" ffmpeg dbus-x11 || exit 1
# Nothing the tests start meets a session bus: not the user's, when the command runs in
# a desktop's terminal, and not one launched through a test's X display (lib.sh).
export DBUS_SESSION_BUS_ADDRESS=$NO_SESSION_BUS
trap stop_servers EXIT
trap 'exit 130' INT TERM

# A test removes its scratch folder when it passes and keeps it when it fails; what an
# earlier run kept (or left when it was killed) goes now, before the stages that use it.
if stage plain; then rm -rf "$TOLVANE_BUILD/test-scratch"; fi
if stage asan; then rm -rf "$ASAN_BUILD/test-scratch"; fi
if stage tsan; then rm -rf "$TSAN_BUILD/test-scratch"; fi

# The start/stop check needs no build: it runs while the trees are built.
SERVERS_LOG=$TOLVANE_BUILD.servers.log
if stage servers; then
  bash "$TOLVANE_ROOT/scripts/check-servers.sh" 50 >"$SERVERS_LOG" 2>&1 &
  SERVERS_CHECK=$!
  STARTED_PIDS+=("$SERVERS_CHECK")
fi

# The package stage's minimal Debian (made once, then kept) is made beside the builds:
# its downloads and unpacking take minutes on a new machine.
INSTALL_PREPARE_LOG=$TOLVANE_BUILD.install-prepare.log
if stage package; then
  # Installed here, so that no two installations run at once.
  ensure_packages "${PACKAGE_PACKAGES[@]}" "${INSTALL_TEST_PACKAGES[@]}" || exit 1
  bash "$TOLVANE_ROOT/scripts/install-test.sh" --prepare >"$INSTALL_PREPARE_LOG" 2>&1 &
  INSTALL_PREPARE=$!
  STARTED_PIDS+=("$INSTALL_PREPARE")
fi

if stage plain; then build_tolvane RelWithDebInfo || exit 1; fi
if stage asan; then TOLVANE_BUILD=$ASAN_BUILD build_tolvane RelWithDebInfo -DTOLVANE_SANITIZE=ON || exit 1; fi
if stage tsan; then
  # Only the tests with threads of their own and what they link: the program and its
  # assets are not needed, but the tests keep their scratch folders beside the assets.
  mkdir -p "$TSAN_BUILD/assets"
  TOLVANE_BUILD=$TSAN_BUILD TOLVANE_TARGETS="alsa_test encoder_test" build_tolvane RelWithDebInfo \
    -DTOLVANE_SANITIZE_THREAD=ON || exit 1
fi

# The web stage's site, and the native capture its pictures are compared with.
if stage web; then
  ensure_packages "${WEB_TEST_PACKAGES[@]}" || exit 1
  bash "$TOLVANE_ROOT/scripts/web.sh" || exit 1
  TOLVANE_TARGETS=tolvane-capture build_tolvane RelWithDebInfo || exit 1
fi

PASSED=()
FAILED=()
finish_stage() {
  if [ "$2" -eq 0 ]; then PASSED+=("$1"); else FAILED+=("$1"); fi
  say "stage $1: $([ "$2" -eq 0 ] && echo passed || echo FAILED)"
}

if stage servers; then
  say "stage servers: the private servers started and stopped 50 times in a row"
  wait "$SERVERS_CHECK"
  code=$?
  forget_process "$SERVERS_CHECK"
  cat "$SERVERS_LOG"
  finish_stage servers "$code"
fi

start_xvfb || exit 1
export TOLVANE_BARE_DISPLAY=":$XVFB_NUMBER"
start_xvfb || exit 1
export DISPLAY=":$XVFB_NUMBER"
start_openbox || exit 1
start_pulseaudio || exit 1
export TOLVANE_SOUND_SERVER=1 TOLVANE_REQUIRE_SERVERS=1
say "servers: X with openbox on $DISPLAY, bare X on $TOLVANE_BARE_DISPLAY, PulseAudio in $PULSE_RUNTIME_PATH"

if stage plain; then
  say "stage plain: every test in $TOLVANE_BUILD"
  (cd "$TOLVANE_BUILD" && ctest --output-on-failure -j "$(nproc)" "$@")
  finish_stage plain $?
fi

if stage desktops; then
  say "stage desktops: the show under icewm, under PipeWire, and under mutter, kwin and sway"
  bash "$TOLVANE_ROOT/scripts/desktops.sh" --short
  finish_stage desktops $?
fi

# LeakSanitizer stays on, with the long-lived objects the program keeps on purpose
# suppressed (tests/sanitizers/lsan.supp). The programs the tests start inherit these.
SANITIZER_ENVIRONMENT=(
  ASAN_OPTIONS=detect_leaks=1
  LSAN_OPTIONS="suppressions=$TOLVANE_ROOT/tests/sanitizers/lsan.supp:print_suppressions=0"
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
)
if stage asan; then
  say "stage asan: every test in $ASAN_BUILD"
  (cd "$ASAN_BUILD" && env "${SANITIZER_ENVIRONMENT[@]}" ctest --output-on-failure -j "$(nproc)" "$@")
  finish_stage asan $?
fi

if stage tsan; then
  say "stage tsan: the playback tests and the capture's ring and pump in $TSAN_BUILD"
  (cd "$TSAN_BUILD" &&
    export TSAN_OPTIONS="suppressions=$TOLVANE_ROOT/tests/sanitizers/tsan.supp:second_deadlock_stack=1" &&
    ./alsa_test && ./encoder_test)
  finish_stage tsan $?
fi

if stage fuzz; then
  say "stage fuzz: each fuzzer for 30 s"
  TOLVANE_BUILD=$TOLVANE_BUILD bash "$TOLVANE_ROOT/scripts/fuzz.sh" 30
  finish_stage fuzz $?
fi

if stage web; then
  say "stage web: the web version in headless Chromium and Firefox"
  started=$SECONDS
  # Debian's node-ws, for whichever node is on PATH.
  NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH} node "$TOLVANE_ROOT/tests/web/web_test.js" \
    --site "$TOLVANE_BUILD/web" --assets "$TOLVANE_BUILD/assets" --capture "$TOLVANE_BUILD/capture/tolvane-capture"
  code=$?
  say "stage web took $((SECONDS - started)) s"
  finish_stage web "$code"
fi

# After the web stage: the releases take its site and the native tree's bundle.
if stage package; then
  say "stage package: the releases, and the Debian package installed into a minimal Debian 12 and run there"
  started=$SECONDS
  wait "$INSTALL_PREPARE"
  prepared=$?
  forget_process "$INSTALL_PREPARE"
  [ "$prepared" -eq 0 ] || cat "$INSTALL_PREPARE_LOG" >&2
  [ "$prepared" -eq 0 ] && bash "$TOLVANE_ROOT/scripts/package.sh" && bash "$TOLVANE_ROOT/scripts/install-test.sh"
  code=$?
  say "stage package took $((SECONDS - started)) s"
  finish_stage package "$code"
fi

say "passed: ${PASSED[*]:-none}; failed: ${FAILED[*]:-none}"
echo "stages: ${#PASSED[@]} passed, ${#FAILED[@]} failed"
[ ${#FAILED[@]} -eq 0 ]
