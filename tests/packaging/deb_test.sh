#!/usr/bin/env bash
# Builds the Debian package with scripts/package (which fails on any lintian error), unpacks it
# with dpkg -x and checks the installed layout: the program with its script and licence text
# beside it, the bin symlink, the desktop entry, the icons and the AppStream data.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
release=${KESTRIMOR_RELEASE:?} id=${KESTRIMOR_APP_ID:?}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}

# KESTRIMOR_DEB checks a package built before instead of building one.
if [ -n "${KESTRIMOR_DEB:-}" ]; then
	deb=$KESTRIMOR_DEB
else
	# KESTRIMOR_DEB_OUT keeps the package for the test of the installed program.
	out=${KESTRIMOR_DEB_OUT:-$tmp/out}
	"$src/scripts/package" "$out"
	deb=$out/kestrimor_${release}_amd64.deb
fi
[ -f "$deb" ] || {
	echo "FAIL: no $deb; the folder has: $(ls "$(dirname "$deb")")" >&2
	exit 1
}

# ---- control fields: the script's tools by name, the libraries from dh_shlibdeps ----
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "architecture is not amd64"
depends=$(dpkg-deb -f "$deb" Depends)
for p in sudo bash procps util-linux mount fdisk kmod xorriso squashfs-tools xz-utils bubblewrap \
	'libgtk-3-0' 'libwebkit2gtk-4.0-37' 'libcurl4' 'libglib2.0-0' 'libc6'; do
	grep -Eq "(^|, )$p( |,|$)" <<<"$depends" || fail "Depends lacks $p: $depends"
done

# ---- the unpacked tree ----
root=$tmp/root
dpkg -x "$deb" "$root"
lib=$root/usr/lib/kestrimor

is_elf_executable() { [ "$(head -c 4 "$1" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] && [ -x "$1" ]; }
same_as() { cmp -s "$1" "$2" || fail "${1#"$root"} differs from ${2#"$src"/}"; }
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%dx%d", (($1*256+$2)*256+$3)*256+$4, (($5*256+$6)*256+$7)*256+$8 }'; }

is_elf_executable "$lib/kestrimor" || fail "usr/lib/kestrimor/kestrimor is not an executable program"
[ -x "$lib/shell/main.sh" ] || fail "usr/lib/kestrimor/shell/main.sh missing or not executable"
# The script's whole tree ships as it is in the source, but for the version stamped into its
# state (recorded in every image's history); its parts are read, not run.
version=$(sed -nE 's/^set\(KESTRIMOR_VERSION "([^"]*)".*/\1/p' "$src/CMakeLists.txt")
shell_files=$(cd "$src/shell" && find . -type f | sort)
for f in $shell_files; do
	if [ "$f" = ./lib/state.sh ]; then
		cmp -s "$lib/shell/$f" <(sed "s|@KESTRIMOR_VERSION@|$version|g" "$src/shell/$f") ||
			fail "usr/lib/kestrimor/shell/$f is not the source stamped with $version"
	else
		same_as "$lib/shell/$f" "$src/shell/$f"
	fi
	[ "$f" = ./main.sh ] || [ ! -x "$lib/shell/$f" ] || fail "usr/lib/kestrimor/shell/$f is executable"
done
is_elf_executable "$lib/shell/kestrimor-box" || fail "usr/lib/kestrimor/shell/kestrimor-box is not an executable program"
# It also runs inside the image's box, where none of the host's libraries are.
file -b "$lib/shell/kestrimor-box" | grep -q 'statically linked' || fail "usr/lib/kestrimor/shell/kestrimor-box is not statically linked"
same_as "$lib/docs/EULA" "$src/docs/EULA"
# The program's folder holds only what it expects (the script's tree as in the source, the box
# helper, the licence text); per-user files never ship in it.
expected=$({
	printf '%s\n' ./kestrimor ./shell ./shell/kestrimor-box ./docs ./docs/EULA
	(cd "$src/shell" && find . -mindepth 1 | sed 's|^\.|./shell|')
} | sort)
extra=$(cd "$lib" && find . -mindepth 1 | sort | comm -23 - <(printf '%s\n' "$expected"))
[ -z "$extra" ] || fail "unexpected files in usr/lib/kestrimor: $extra"

link=$root/usr/bin/kestrimor
if [ -L "$link" ]; then
	target=$(readlink "$link")
	[ "${target#/}" = "$target" ] || fail "usr/bin/kestrimor points to an absolute path: $target"
	[ "$(readlink -f "$link")" = "$(readlink -f "$lib/kestrimor")" ] ||
		fail "usr/bin/kestrimor leads to $target, not ../lib/kestrimor/kestrimor"
else
	fail "usr/bin/kestrimor is not a symlink"
fi

desktop=$root/usr/share/applications/$id.desktop
same_as "$desktop" "$src/packaging/$id.desktop"
grep -qx "Exec=kestrimor" "$desktop" || fail "the desktop entry does not start kestrimor"
grep -qx "Icon=$id" "$desktop" || fail "the desktop entry's icon is not $id"

icons=$root/usr/share/icons/hicolor
same_as "$icons/scalable/apps/$id.svg" "$src/packaging/icons/$id.svg"
for size in 48 128 256; do
	png=$icons/${size}x${size}/apps/$id.png
	if [ -f "$png" ]; then
		[ "$(png_size "$png")" = "${size}x${size}" ] || fail "$png is $(png_size "$png"), not ${size}x${size}"
	else
		fail "no ${size}x${size} icon"
	fi
done

metainfo=$root/usr/share/metainfo/$id.metainfo.xml
if [ -f "$metainfo" ]; then
	grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
		fail "the metainfo does not launch $id.desktop"
	grep -q "<release version=\"$release\"" "$metainfo" || fail "the metainfo lacks release $release"
else
	fail "no metainfo"
fi

# The copyright file carries the licence text the program shows.
copyright=$root/usr/share/doc/kestrimor/copyright
diff -q <(awk '/^License: Kestrimor-EULA$/ {n++; next} n == 2 && /^ / {print}' "$copyright" |
	sed -e 's/^ //' -e 's/^\.$//') "$src/docs/EULA" >/dev/null ||
	fail "the licence text in debian/copyright differs from docs/EULA"

# Nothing outside /usr.
outside=$(cd "$root" && find . -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$outside" ] || fail "files outside /usr: $outside"

if [ "$failures" -gt 0 ]; then
	echo "$failures check(s) failed" >&2
	exit 1
fi
echo "package layout ok: $(basename "$deb")"
