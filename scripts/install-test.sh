#!/usr/bin/env bash
# The Debian package as a user meets it: installs out/tolvane_VERSION_amd64.deb (made by
# scripts/package.sh) with apt-get into a minimal Debian 12 made by debootstrap
# (--variant=minbase, so that only the package's own dependencies come in), then, as a
# normal user in that system, on a private X server with openbox and a PulseAudio null
# sink (both outside, their sockets given to it):
#   - starts the menu entry's Exec and checks that the window's class is its
#     StartupWMClass, then closes the window (exit 0);
#   - runs two shows at once to their end (exit 0 each), one with a runtime folder and
#     one without, both from the read-only /usr/games;
#   - purges the package and checks that no file of it is left.
# The minimal system is made once and kept as a tarball in $TOLVANE_BUILD-debian/, and so
# are the packages apt downloads for it; every run starts from a fresh copy.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

VERSION=$(sed -n 's/^project(tolvane VERSION \([0-9.]*\) .*/\1/p' "$TOLVANE_ROOT/CMakeLists.txt")
export DEB=$TOLVANE_ROOT/out/tolvane_${VERSION}_amd64.deb
export CACHE=$TOLVANE_BUILD-debian
export ROOT=$CACHE/root
export LOGS=$CACHE/logs
VIEWER=1000

# ---------------------------------------------------------------------------------
# Inside a mount namespace of its own (the second half of this script): the system's
# mounts go away with it, however the test ends.
if [ "${1:-}" = --inside ]; then
  failed=0
  fail() { say "FAILED: $*"; failed=1; }
  in_root() { chroot "$ROOT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
  # The viewer's session, as a login on a desktop gives it: a runtime folder, PATH with
  # /usr/games, the X display, the sound server, and ALSA's default going to it.
  as_viewer() {
    chroot --userspec=$VIEWER:$VIEWER "$ROOT" env -i HOME=/home/viewer USER=viewer LOGNAME=viewer \
      PATH=/usr/local/bin:/usr/bin:/bin:/usr/games DISPLAY="$DISPLAY" PULSE_SERVER=unix:/run/tolvane-sound/native \
      XDG_RUNTIME_DIR=/run/user/$VIEWER "$@"
  }
  mount --make-rprivate / &&
    mount --bind /dev "$ROOT/dev" &&
    mount -t proc proc "$ROOT/proc" &&
    mkdir -p "$ROOT/tmp/.X11-unix" "$ROOT/run/tolvane-sound" "$ROOT/var/cache/apt/archives" &&
    mount --bind /tmp/.X11-unix "$ROOT/tmp/.X11-unix" &&
    mount --bind "$SOUND_SOCKETS" "$ROOT/run/tolvane-sound" &&
    mount --bind "$CACHE/archives" "$ROOT/var/cache/apt/archives" || { say "cannot mount into $ROOT"; exit 1; }
  cp /etc/resolv.conf "$ROOT/etc/resolv.conf" && cp "$DEB" "$ROOT/tmp/" || exit 1

  started=$SECONDS
  in_root apt-get update >"$LOGS/apt.log" 2>&1 || { tail -n 20 "$LOGS/apt.log" >&2; say "apt-get update failed"; exit 1; }
  in_root dpkg-query -W -f='${Package}\n' | sort >"$LOGS/packages-before"
  in_root apt-get install -y "/tmp/$(basename "$DEB")" >>"$LOGS/apt.log" 2>&1 ||
    { tail -n 20 "$LOGS/apt.log" >&2; say "apt-get install ./$(basename "$DEB") failed"; exit 1; }
  in_root dpkg-query -W -f='${Package}\n' | sort >"$LOGS/packages-after"
  say "installed in $((SECONDS - started)) s, with $(comm -13 "$LOGS/packages-before" "$LOGS/packages-after" | wc -l) packages \
(the list: $LOGS/packages-after); Depends: $(in_root dpkg-query -W -f='${Depends}' tolvane)"
  in_root dpkg -L tolvane >"$LOGS/files"
  # The desktop's side of the sound, as a desktop with PulseAudio or PipeWire has it:
  # ALSA's plugin to the sound server.
  in_root apt-get install -y --no-install-recommends libasound2-plugins >>"$LOGS/apt.log" 2>&1 ||
    { tail -n 20 "$LOGS/apt.log" >&2; say "apt-get install libasound2-plugins failed"; exit 1; }

  in_root useradd --create-home --uid $VIEWER --user-group --shell /bin/sh viewer || exit 1
  in_root install -d -o viewer -g viewer -m 0700 /run/user/$VIEWER || exit 1
  printf 'pcm.!default pulse\nctl.!default pulse\n' >"$ROOT/home/viewer/.asoundrc"

  # The menu entry: its Exec starts the show, whose window has the entry's class.
  entry=$ROOT/usr/share/applications/tolvane.desktop
  exec_line=$(sed -n 's/^Exec=//p' "$entry")
  wm_class=$(sed -n 's/^StartupWMClass=//p' "$entry")
  say "the menu entry's Exec ($exec_line) as the user viewer"
  as_viewer sh -c "$exec_line" >"$LOGS/exec.log" 2>&1 &
  pid=$!
  window=""
  for _ in $(seq 1200); do
    window=$(xdotool search --onlyvisible --class "^$wm_class\$" 2>/dev/null | head -n 1)
    [ -n "$window" ] || ! kill -0 "$pid" 2>/dev/null && break
    sleep 0.1
  done
  if [ -z "$window" ]; then
    fail "no visible window of the class $wm_class"; kill "$pid" 2>/dev/null
  else
    class=$(xprop -id "$window" WM_CLASS | sed -n 's/.*= "\(.*\)", "\(.*\)"$/\2/p')
    [ "$class" = "$wm_class" ] || fail "the window's class is \"$class\", the entry's StartupWMClass \"$wm_class\""
    say "its window $window: class $class"
    sleep 3
    xdotool windowclose "$window"
  fi
  wait "$pid"
  code=$?
  [ "$code" -eq 0 ] || { fail "the menu entry's show ended with $code"; tail -n 5 "$LOGS/exec.log" >&2; }

  # Two at once to their end, as the user, from the folder the user cannot write.
  say "two shows at once to their end (one without XDG_RUNTIME_DIR)"
  started=$SECONDS
  as_viewer /usr/games/tolvane >"$LOGS/first.log" 2>&1 &
  first=$!
  as_viewer env -u XDG_RUNTIME_DIR /usr/games/tolvane >"$LOGS/second.log" 2>&1 &
  second=$!
  wait "$first"; code_first=$?
  wait "$second"; code_second=$?
  say "they ended with $code_first and $code_second after $((SECONDS - started)) s"
  for run in first second; do
    code=code_$run
    [ "${!code}" -eq 0 ] || { fail "the $run show ended with ${!code}"; tr '\r' '\n' <"$LOGS/$run.log" | tail -n 5 >&2; }
    grep -q ' fps' "$LOGS/$run.log" || fail "the $run show drew no frame"
  done
  grep -q '^\[uFiles\] INFO: cannot write beside the program (Permission denied): writing /run/user/1000/tolvane-' \
    "$LOGS/first.log" || fail "the first show did not write into its runtime folder"
  grep -q '^\[uFiles\] INFO: cannot write beside the program (Permission denied): writing /tmp/tolvane-' \
    "$LOGS/second.log" || fail "the second show did not write into /tmp"
  leftovers=$(find "$ROOT/run/user" "$ROOT/tmp" "$ROOT/usr/games" -name 'tolvane-*' -o -name 'quendel-*' 2>/dev/null)
  [ -z "$leftovers" ] || fail "left behind: $leftovers"

  # Purged, nothing of it stays: none of its files, none of its own folders.
  in_root apt-get purge -y tolvane >>"$LOGS/apt.log" 2>&1 || fail "apt-get purge tolvane failed"
  in_root dpkg-query -W -f='${Status}' tolvane 2>/dev/null | grep -q 'installed' && fail "tolvane is still installed"
  while read -r path; do
    [ "$path" = /. ] && continue
    if [ -L "$ROOT$path" ] || [ -f "$ROOT$path" ]; then
      fail "left after the purge: $path"
    elif [ -d "$ROOT$path" ] && ! in_root dpkg-query -S "$path" >/dev/null 2>&1; then
      fail "left after the purge, a folder no other package has: $path"
    fi
  done <"$LOGS/files"
  say "purged: none of its $(wc -l <"$LOGS/files") paths is left"
  exit "$failed"
fi

# ---------------------------------------------------------------------------------
# --prepare makes the minimal system only (the test command runs it beside the builds).
ensure_packages "${SERVER_PACKAGES[@]}" "${INSTALL_TEST_PACKAGES[@]}" || exit 1
mkdir -p "$CACHE/archives/partial" "$LOGS" || exit 1

BASE=$CACHE/minbase.tar
if [ ! -f "$BASE" ]; then
  say "making a minimal Debian 12 (debootstrap --variant=minbase, once; kept in $BASE)"
  rm -rf "$CACHE/bootstrap"
  nice debootstrap --variant=minbase bookworm "$CACHE/bootstrap" "$(apt_mirror debian)" >"$CACHE/debootstrap.log" 2>&1 ||
    { tail -n 20 "$CACHE/debootstrap.log" >&2; say "debootstrap failed; see $CACHE/debootstrap.log"; exit 1; }
  tar -C "$CACHE/bootstrap" -cf "$BASE.partial" . && mv "$BASE.partial" "$BASE" && rm -rf "$CACHE/bootstrap" || exit 1
fi
[ "${1:-}" = --prepare ] && exit 0
[ -f "$DEB" ] || { say "$DEB is missing: scripts/package.sh makes it"; exit 1; }
rm -rf "$ROOT" && mkdir -p "$ROOT" && tar -C "$ROOT" -xf "$BASE" || { say "cannot unpack $BASE"; exit 1; }

trap stop_servers EXIT
trap 'exit 130' INT TERM
export DBUS_SESSION_BUS_ADDRESS=$NO_SESSION_BUS
start_xvfb || exit 1
export DISPLAY=":$XVFB_NUMBER"
start_openbox || exit 1
start_pulseaudio || exit 1
# A socket for the user inside, who has not the server's cookie.
export SOUND_SOCKETS=$SERVER_RUNTIME/sound
mkdir -p "$SOUND_SOCKETS" && chmod 0755 "$SOUND_SOCKETS" "$SERVER_RUNTIME"
pactl load-module module-native-protocol-unix auth-anonymous=1 socket="$SOUND_SOCKETS/native" >/dev/null ||
  { say "cannot open a socket of the sound server for the user"; exit 1; }
say "servers: X with openbox on $DISPLAY, PulseAudio at $SOUND_SOCKETS/native"
unshare --mount -- "$0" --inside
code=$?
say "install test: $([ "$code" -eq 0 ] && echo passed || echo FAILED) (logs in $LOGS)"
exit "$code"
