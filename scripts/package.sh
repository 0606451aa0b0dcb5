#!/usr/bin/env bash
# Builds the releases into out/:
#   out/tolvane_VERSION_amd64.deb     the Debian package, built by dpkg-buildpackage from
#                                     debian/ (debhelper with CMake), checked by lintian,
#                                     desktop-file-validate and appstreamcli;
#   out/tolvane-web-VERSION.tar.gz    the web version (scripts/web.sh), ready for any
#                                     static host, with a README on hosting.
# VERSION is the one of project() in CMakeLists.txt. The package is built in a copy of
# the tree's files (build/package/tolvane-VERSION), where debian/changelog is written
# from that version; it takes the assets of the native tree (build/bundle/assets), built
# first, instead of painting them again. TOLVANE_PACKAGE_WEB=no leaves the web release out.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

ensure_packages "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" || exit 1

VERSION=$(sed -n 's/^project(tolvane VERSION \([0-9.]*\) .*/\1/p' "$TOLVANE_ROOT/CMakeLists.txt")
[ -n "$VERSION" ] || { say "no version in project() of CMakeLists.txt"; exit 1; }
OUT=$TOLVANE_ROOT/out
STAGING=$TOLVANE_BUILD/package
SOURCE=$STAGING/tolvane-$VERSION
DEB=tolvane_${VERSION}_amd64.deb
mkdir -p "$OUT" || exit 1

say "building the native tree for the asset bundle (the first build makes the pictures and the song)"
TOLVANE_TARGETS=tolvane-show build_tolvane RelWithDebInfo || exit 1

# The tree's files as git knows them (committed or not, without what it ignores).
say "copying the tree into $SOURCE"
rm -rf "$STAGING" && mkdir -p "$SOURCE" || exit 1
(cd "$TOLVANE_ROOT" && git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
  [ -e "$f" ] && printf '%s\0' "$f"
done | tar --null -T - -cf -) | tar -xf - -C "$SOURCE" || { say "copying the tree failed"; exit 1; }

# The changelog's version and date: CMake's version, the last commit's date.
date=$(cd "$TOLVANE_ROOT" && git log -1 --format=%cD 2>/dev/null) || date=$(date -R)
cat >"$SOURCE/debian/changelog" <<CHANGES
tolvane ($VERSION) unstable; urgency=medium

  * Version $VERSION of the show (from CMakeLists.txt).

 -- The Tolvane crew <crew@tolvane.example.org>  $date
CHANGES

say "building $DEB (dpkg-buildpackage; its log: $STAGING.log)"
(cd "$SOURCE" && TOLVANE_PREBUILT_BUNDLE="$TOLVANE_BUILD/bundle/assets" nice dpkg-buildpackage -b -us -uc) \
  >"$STAGING.log" 2>&1 || { tail -n 40 "$STAGING.log" >&2; say "dpkg-buildpackage failed; see $STAGING.log"; exit 1; }
cp "$STAGING/$DEB" "$OUT/$DEB" || exit 1

failed=0
say "lintian $DEB:"
lintian --info --fail-on error "$OUT/$DEB" >"$STAGING.lintian.log" 2>&1 || failed=1
sed 's/^/    /' "$STAGING.lintian.log" >&2
[ -s "$STAGING.lintian.log" ] || say "    (nothing to report)"
contents=$STAGING/contents
rm -rf "$contents" && dpkg-deb -x "$OUT/$DEB" "$contents" || exit 1
desktop-file-validate "$contents/usr/share/applications/tolvane.desktop" >&2 || failed=1
appstreamcli validate --no-net --explain "$contents"/usr/share/metainfo/*.metainfo.xml >&2 || failed=1
[ "$failed" -eq 0 ] || { say "the package's checks failed"; exit 1; }
say "$OUT/$DEB: $(du -k "$OUT/$DEB" | cut -f1) KiB; $(dpkg-deb -f "$OUT/$DEB" Depends | sed 's/^/Depends: /')"

[ "${TOLVANE_PACKAGE_WEB:-yes}" = no ] && exit 0
bash "$TOLVANE_ROOT/scripts/web.sh" || exit 1
site=$STAGING/tolvane-web-$VERSION
mkdir -p "$site/screenshots" || exit 1
for f in index.html page.js tolvane.js tolvane.wasm tolvane.bundle still.jpg; do
  cp "$TOLVANE_BUILD/web/$f" "$site/" || exit 1
done
cp "$TOLVANE_ROOT/web/README.txt" "$site/README.txt" &&
  cp "$TOLVANE_ROOT/docs/pictures/show.jpg" "$TOLVANE_ROOT/docs/pictures/strip.jpg" "$site/screenshots/" || exit 1
# Files as a host serves them: readable by all, none executable.
chmod -R a-x,a+rX,go-w "$site" || exit 1
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="$date" -C "$STAGING" -czf "$OUT/tolvane-web-$VERSION.tar.gz" \
  "tolvane-web-$VERSION" || exit 1
say "$OUT/tolvane-web-$VERSION.tar.gz: $(du -k "$OUT/tolvane-web-$VERSION.tar.gz" | cut -f1) KiB"
