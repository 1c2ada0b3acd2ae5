#!/usr/bin/env bash
# The Debian package as a user gets it: CPack builds it from the build tree
# (QUARVELIN_BUILD), then its file list, control fields and Depends are checked, lintian
# finds no error, the desktop entry and the AppStream metadata validate, it installs into
# an empty root and its removal leaves nothing behind, and, unpacked with dpkg-deb -x, its
# quarvelin-server runs under Xvfb inside the namespace runner (window.mjs).
set -euo pipefail
root=${QUARVELIN_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${QUARVELIN_BUILD:-$root/build}
node=${QUARVELIN_NODE:-node}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

app=com.quarvelin.server
version=$(sed -n 's/.*VERSION = "\([0-9.]*\)".*/\1/p' "$root/app/include/app/app.hpp")
arch=$(dpkg --print-architecture)

# Into a folder of our own, so that runs never share CPack's staging tree.
echo "--- cpack"
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack" >&2
  exit 1
fi
deb=$work/out/quarvelin-server_${version}_${arch}.deb
[ -f "$deb" ] || { ls "$work/out"; echo "FAIL: no $(basename "$deb")" >&2; exit 1; }
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"

echo "--- files"
# Every file, with its mode; each one under /usr, owned by root.
expected=$(LC_ALL=C sort <<EOF
-rwxr-xr-x ./usr/bin/quarvelin-headless
-rwxr-xr-x ./usr/bin/quarvelin-server
-rw-r--r-- ./usr/share/applications/$app.desktop
-rw-r--r-- ./usr/share/doc/quarvelin-server/changelog.gz
-rw-r--r-- ./usr/share/doc/quarvelin-server/copyright
-rw-r--r-- ./usr/share/icons/hicolor/128x128/apps/$app.png
-rw-r--r-- ./usr/share/icons/hicolor/256x256/apps/$app.png
-rw-r--r-- ./usr/share/icons/hicolor/32x32/apps/$app.png
-rw-r--r-- ./usr/share/icons/hicolor/512x512/apps/$app.png
-rw-r--r-- ./usr/share/icons/hicolor/scalable/apps/$app.svg
-rw-r--r-- ./usr/share/metainfo/$app.metainfo.xml
EOF
)
dpkg-deb -c "$deb" >"$work/contents"
actual=$(awk '$1 !~ /^d/ { print $1, $6 }' "$work/contents" | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  fail "file list differs (expected, actual):"
  diff <(echo "$expected") <(echo "$actual") >&2 || true
fi
awk '$2 != "root/root" { print "FAIL: not owned by root: " $0; bad = 1 } $6 !~ /^\.\/(usr\/.*)?$/ { print "FAIL: outside /usr: " $0; bad = 1 }
  $1 ~ /^d/ && $1 != "drwxr-xr-x" { print "FAIL: folder mode: " $0; bad = 1 } END { exit bad }' "$work/contents" >&2 ||
  fail "owners, places or folder modes"

dpkg-deb -x "$deb" "$work/root"
# Each PNG's size from its header (width and height, big-endian, at byte 16).
for size in 32 128 256 512; do
  png=$work/root/usr/share/icons/hicolor/${size}x${size}/apps/$app.png
  got=$(od -An -tu1 -j16 -N8 "$png" | awk '{ printf "%dx%d", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }')
  [ "$got" = "${size}x${size}" ] || fail "$png is $got"
done
grep -q '<svg' "$work/root/usr/share/icons/hicolor/scalable/apps/$app.svg" || fail "the scalable icon is no SVG"
gzip -t "$work/root/usr/share/doc/quarvelin-server/changelog.gz" || fail "changelog.gz"

echo "--- control"
for field in Package:quarvelin-server "Version:$version" "Architecture:$arch" Section:net Priority:optional; do
  got=$(dpkg-deb -f "$deb" "${field%%:*}")
  [ "$got" = "${field#*:}" ] || fail "${field%%:*} is '$got', not '${field#*:}'"
done
for field in Maintainer Description Installed-Size; do
  [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "no $field"
done
dpkg-deb -f "$deb" Maintainer | grep -Eq '^[^<]+ <[^@ ]+@[^> ]+>$' || fail "Maintainer is not 'Name <address>'"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
names=$(echo "$depends" | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/^ *//; s/ *$//' | sort -u)
# The colour emoji font, and the package of every library a program needs by name.
need=$(
  echo fonts-noto-color-emoji
  for exe in "$work/root/usr/bin/"*; do
    for soname in $(objdump -p "$exe" | awk '$1 == "NEEDED" { print $2 }'); do
      lib=$(ldconfig -p | awk -v n="$soname" '$1 == n && /x86-64|'"$arch"'/ { print $NF; exit }')
      [ -n "$lib" ] || lib=$(ldconfig -p | awk -v n="$soname" '$1 == n { print $NF; exit }')
      pkg=$(dpkg -S "$lib" 2>/dev/null || dpkg -S "$(realpath "$lib")" 2>/dev/null || dpkg -S "/usr$lib" 2>/dev/null) ||
        { echo "no package holds $soname ($lib)" >&2; continue; }
      echo "${pkg%%:*}" | sed 's/:.*//'
    done
  done | sort -u
)
grep -qx libc6 <<<"$need" || fail "could not read the programs' libraries (objdump -p, ldconfig -p, dpkg -S)"
echo "needed: $(echo $need)"
for pkg in $need; do
  grep -qx "$pkg" <<<"$names" || fail "Depends lacks $pkg"
done

echo "--- lintian"
# Root only for the namespace runner; lintian's notice about it is no finding of ours.
lintian --tag-display-limit 0 --fail-on error "$deb" >"$work/lintian" 2>&1 || lintian_rc=$?
grep -v 'running with root privileges' "$work/lintian" || true
[ "${lintian_rc:-0}" -eq 0 ] || fail "lintian found errors"
grep -q '^E:' "$work/lintian" && fail "lintian errors"

echo "--- desktop entry and AppStream metadata"
desktop-file-validate "$work/root/usr/share/applications/$app.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/$app.metainfo.xml" || fail "appstreamcli validate"

echo "--- install into an empty root, then purge"
sys=$work/sys
mkdir -p "$sys/var/lib/dpkg/info" "$sys/var/lib/dpkg/updates"
: >"$sys/var/lib/dpkg/status"
# Dependencies belong to the host; only our files are looked at here.
dpkgr=(dpkg --root="$sys" --log="$work/dpkg.log" --force-depends --force-script-chrootless)
[ "$(id -u)" -eq 0 ] || dpkgr+=(--force-not-root)
"${dpkgr[@]}" -i "$deb" >"$work/dpkg-install.log" 2>&1 || { cat "$work/dpkg-install.log"; fail "dpkg -i into an empty root"; }
placed=$(cd "$sys" && find usr -type f | LC_ALL=C sort)
[ "$placed" = "$(echo "$expected" | awk '{ sub(/^\.\//, "", $2); print $2 }' | LC_ALL=C sort)" ] || fail "installed files: $placed"
"${dpkgr[@]}" --purge quarvelin-server >"$work/dpkg-purge.log" 2>&1 || { cat "$work/dpkg-purge.log"; fail "dpkg --purge"; }
left=$(cd "$sys" && find . -path ./var/lib/dpkg -prune -o \( -type f -o -type l \) -print)
[ -z "$left" ] || fail "left after the purge: $left"

echo "--- the unpacked desktop program under Xvfb"
QUARVELIN_PACKAGE_ROOT=$work/root QUARVELIN_BUILD=$build \
  "$root/scripts/netns-run" -- "$node" --test "$root/tests/package/window.mjs" || fail "window.mjs"

if [ $failures -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
