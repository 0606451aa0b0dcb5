#!/usr/bin/env bash
# Builds the show for web browsers into build/web/: the page (index.html, page.js), the
# program (tolvane.js, tolvane.wasm) and the asset bundle (tolvane.bundle) side by side,
# ready for any static file host.
#
#   scripts/web.sh [--serve [PORT]]
#
# --serve then serves build/web/ on 127.0.0.1 (the port printed; by default a free one)
# until interrupted. The first run installs emscripten, builds the native tree for the
# asset bundle, and builds FreeType, zstd and libFLAC for WebAssembly from Debian's own
# source packages, at the versions installed, into build/web-deps/; later runs build only what
# changed.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

serve="" port=0
while [ $# -gt 0 ]; do
  case $1 in
    --serve) serve=yes; if [[ ${2:-} =~ ^[0-9]+$ ]]; then port=$2; shift; fi ;;
    *) say "unknown argument: $1 (usage: scripts/web.sh [--serve [PORT]])"; exit 2 ;;
  esac
  shift
done

WEB_BUILD=$TOLVANE_BUILD/web
WEB_DEPS=$TOLVANE_BUILD/web-deps
WEB_PREFIX=$WEB_DEPS/prefix
# Debian's emscripten runs its tools with the node on PATH, which may be another
# than Debian's: Debian's node modules are found through NODE_PATH.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}

ensure_packages "${BUILD_PACKAGES[@]}" "${WEB_PACKAGES[@]}" || exit 1

say "building the native tree for the asset bundle (the first build makes the pictures and the song)"
TOLVANE_TARGETS=tolvane-show build_tolvane RelWithDebInfo || exit 1

# The source of the Debian package that installed binary package $1, at its version,
# unpacked into $WEB_DEPS/src; prints the folder. apt's own configuration is left as it
# is: the source list, its lists and the downloads live in $WEB_DEPS/apt.
debian_source() {
  local binary=$1 source version apt=$WEB_DEPS/apt
  source=$(dpkg-query -W -f='${source:Package}' "$binary") || return 1
  version=$(dpkg-query -W -f='${source:Version}' "$binary") || return 1
  local folder
  folder=$(find "$WEB_DEPS/src" -maxdepth 1 -type d -name "$source-*" 2>/dev/null | head -n 1)
  if [ -z "$folder" ] || [ ! -f "$WEB_DEPS/src/.$source-$version" ]; then
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$WEB_DEPS/src"
    if [ ! -f "$apt/sources.list" ]; then
      # The main archive only: its point releases carry the security updates' versions too.
      echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $(apt_mirror debian) bookworm bookworm-updates main" \
        >"$apt/sources.list"
    fi
    local options=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
      -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache")
    apt-get "${options[@]}" update >"$apt/update.log" 2>&1 ||
      { say "apt-get update of the source list failed; see $apt/update.log"; tail -n 5 "$apt/update.log" >&2; return 1; }
    rm -rf "$WEB_DEPS/src/$source"-*
    # A security update's source lies only in the security archive, which the mirror may
    # not carry: then the main archive's, the same upstream release.
    (cd "$WEB_DEPS/src" && apt-get "${options[@]}" source "$source=$version") >"$apt/source-$source.log" 2>&1 ||
      { say "the source of $source $version is not in the main archive; taking its newest there" &&
        (cd "$WEB_DEPS/src" && apt-get "${options[@]}" source "$source") >>"$apt/source-$source.log" 2>&1; } ||
      { say "apt-get source $source failed; see $apt/source-$source.log"; tail -n 5 "$apt/source-$source.log" >&2; return 1; }
    touch "$WEB_DEPS/src/.$source-$version"
    folder=$(find "$WEB_DEPS/src" -maxdepth 1 -type d -name "$source-*" | head -n 1)
  fi
  echo "$folder"
}

# zstd: the library's common, compression and decompression parts, without threads and
# without the x86 assembly.
build_zstd() {
  [ -f "$WEB_PREFIX/lib/libzstd.a" ] && return 0
  local src objects
  src=$(debian_source libzstd-dev) || return 1
  say "building zstd for WebAssembly from $(basename "$src")"
  objects=$WEB_DEPS/zstd-objects
  rm -rf "$objects" && mkdir -p "$objects" "$WEB_PREFIX/lib" "$WEB_PREFIX/include"
  (
    cd "$objects" &&
      for file in "$src"/lib/common/*.c "$src"/lib/compress/*.c "$src"/lib/decompress/*.c; do
        emcc -O2 -DZSTD_DISABLE_ASM -DXXH_NAMESPACE=ZSTD_ -c "$file" -o "$(basename "$file" .c).o" || exit 1
      done &&
      emar rcs "$WEB_PREFIX/lib/libzstd.a" ./*.o
  ) >"$WEB_DEPS/zstd.log" 2>&1 || { say "building zstd failed; see $WEB_DEPS/zstd.log"; tail -n 20 "$WEB_DEPS/zstd.log" >&2; return 1; }
  cp "$src/lib/zstd.h" "$src/lib/zstd_errors.h" "$WEB_PREFIX/include/"
}

# FreeType without the libraries it may use besides (zlib, bzip2, PNG, HarfBuzz, Brotli).
build_freetype() {
  [ -f "$WEB_PREFIX/lib/libfreetype.a" ] && return 0
  local src
  src=$(debian_source libfreetype-dev) || return 1
  say "building FreeType for WebAssembly from $(basename "$src")"
  {
    emcmake cmake -S "$src" -B "$WEB_DEPS/freetype-build" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$WEB_PREFIX" -DBUILD_SHARED_LIBS=OFF -DFT_DISABLE_ZLIB=ON -DFT_DISABLE_BZIP2=ON \
      -DFT_DISABLE_PNG=ON -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_BROTLI=ON &&
      cmake --build "$WEB_DEPS/freetype-build" -j "$(nproc)" &&
      cmake --install "$WEB_DEPS/freetype-build"
  } >"$WEB_DEPS/freetype.log" 2>&1 ||
    { say "building FreeType failed; see $WEB_DEPS/freetype.log"; tail -n 20 "$WEB_DEPS/freetype.log" >&2; return 1; }
}

# libFLAC without Ogg, the assembly and the x86 intrinsics, built by its own CMake list:
# the library alone (the song's decoder; the bundle writer's encoder beside it, which
# the linker leaves out of the page's program), copied into the prefix as zstd is.
build_flac() {
  [ -f "$WEB_PREFIX/lib/libFLAC.a" ] && return 0
  local src
  src=$(debian_source libflac-dev) || return 1
  say "building libFLAC for WebAssembly from $(basename "$src")"
  {
    emcmake cmake -S "$src" -B "$WEB_DEPS/flac-build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
      -DWITH_OGG=OFF -DWITH_ASM=OFF -DWITH_STACK_PROTECTOR=OFF -DWITH_FORTIFY_SOURCE=OFF -DBUILD_CXXLIBS=OFF \
      -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -DBUILD_DOCS=OFF -DINSTALL_MANPAGES=OFF &&
      cmake --build "$WEB_DEPS/flac-build" -j "$(nproc)" --target FLAC &&
      mkdir -p "$WEB_PREFIX/lib" "$WEB_PREFIX/include/FLAC" &&
      cp "$src"/include/FLAC/*.h "$WEB_PREFIX/include/FLAC/" &&
      cp "$WEB_DEPS/flac-build/src/libFLAC/libFLAC.a" "$WEB_PREFIX/lib/"
  } >"$WEB_DEPS/flac.log" 2>&1 ||
    { say "building libFLAC failed; see $WEB_DEPS/flac.log"; tail -n 20 "$WEB_DEPS/flac.log" >&2; return 1; }
}

build_zstd || exit 1
build_freetype || exit 1
build_flac || exit 1

say "building the web version in $WEB_BUILD"
if [ ! -f "$WEB_BUILD/CMakeCache.txt" ]; then
  emcmake cmake -S "$TOLVANE_ROOT" -B "$WEB_BUILD" -DCMAKE_BUILD_TYPE=Release -DTOLVANE_WEB_PREFIX="$WEB_PREFIX" \
    -DTOLVANE_WEB_BUNDLE="$TOLVANE_BUILD/bundle/assets" >"$WEB_BUILD.configure.log" 2>&1 ||
    { cat "$WEB_BUILD.configure.log" >&2; say "configuring the web tree failed"; exit 1; }
fi
cmake --build "$WEB_BUILD" -j "$(nproc)" >"$WEB_BUILD.build.log" 2>&1 ||
  { grep -E -A5 'error|Error' "$WEB_BUILD.build.log" | head -n 60 >&2; say "the web build failed; see $WEB_BUILD.build.log"; exit 1; }
say "the site is in $WEB_BUILD: index.html, page.css, page.js, tolvane.js, tolvane.wasm, tolvane.bundle, still.jpg, icon.png"

[ -n "$serve" ] || exit 0
say "serving $WEB_BUILD; press Ctrl+C to stop"
exec python3 -u -c '
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
handler.func.extensions_map[".wasm"] = "application/wasm"
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[2])), handler)
print(f"[web.sh] the show: http://127.0.0.1:{server.server_address[1]}/", file=sys.stderr, flush=True)
server.serve_forever()
' "$WEB_BUILD" "$port"
