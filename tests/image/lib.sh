# shellcheck shell=bash
# Shared by the image tests (sourced): reading files out of built images without mounting
# them, and counting what a run of the build script may have left behind.
# Needs T (the test's temporary folder) and SRC (the source tree); driving the script needs
# SCRIPT and CONF (set by install_shell).
LIB_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The script's work base (root-only), and where older versions of the script kept it: what a
# run leaves in either counts.
WB=/var/lib/kestrimor/work
WB_LEGACY=/var/tmp/kestrimor

# install_shell DIR: the script as installed (the DIR/shell tree, main.sh and its parts, with
# the box helper): the build's
# stamped copy when KESTRIMOR_SHELL_DIR names it, else the source stamped here with the version
# CMake would use.
# Sets VERSION to the version the script carries, SCRIPT to its main.sh and CONF to the
# build.conf it reads.
install_shell() {
	local src=${KESTRIMOR_SHELL_DIR:-$SRC/shell}
	VERSION=${KESTRIMOR_VERSION:-$(sed -nE 's/^set\(KESTRIMOR_VERSION "([^"]*)".*/\1/p' "$SRC/CMakeLists.txt")}
	mkdir -p -- "$1/shell"
	cp -R -- "$src"/. "$1/shell/"
	sed -i "s|@KESTRIMOR_VERSION@|$VERSION|g" -- "$1/shell/lib/state.sh"
	# The box helper comes with the build; from the bare source tree it is compiled here.
	if [[ ! -x $1/shell/kestrimor-box ]]; then
		gcc -O2 -static -o "$1/shell/kestrimor-box" "$SRC/sandbox/kestrimor-box.c" -lseccomp
	fi
	SCRIPT=$1/shell/main.sh
	CONF=$1/build.conf
}

# The root partition of base.img (see make-images.sh).
ROOT_OFFSET=$((18432 * 512))
img_get() { # KIND IMAGE PATH DEST
	local kind=$1 img=$2 path=$3 dest=$4
	rm -f -- "$dest"
	case $kind in
	tar) tar -xOf "$img" ".$path" >"$dest" 2>/dev/null || {
		rm -f -- "$dest"
		return 1
	} ;;
	raw)
		debugfs -R "dump -p $path $dest" "$img?offset=$ROOT_OFFSET" >/dev/null 2>&1
		[[ -f $dest ]]
		;;
	iso)
		if [[ ! -f $img.sq ]]; then
			xorriso -osirrox on -indev "$img" -extract /live/filesystem.squashfs "$img.sq" >/dev/null 2>&1 || return 1
		fi
		unsquashfs -cat "$img.sq" "$path" >"$dest" 2>/dev/null || {
			rm -f -- "$dest"
			return 1
		}
		;;
	esac
}
img_has() { img_get "$1" "$2" "$3" "$T/x/probe"; }
img_text() { img_get "$1" "$2" "$3" "$T/x/probe" && cat "$T/x/probe"; }
img_sha() { img_get "$1" "$2" "$3" "$T/x/probe" && sha256sum "$T/x/probe" | cut -d' ' -f1; }
sha() { sha256sum -- "$1" | cut -d' ' -f1; }

# Mounts, loop devices, boxes (bubblewrap processes) and work folders left under the script's
# work area, and loop devices on the test's own files. Runs still going (other builds on this
# machine) are not ours to count.
leftovers() {
	local d p m=0 l=0 n=0 b=0 x
	local -a live=()
	for d in "$WB"/run.* "$WB_LEGACY"/run.*; do
		[[ -d $d ]] || continue
		# A run writes its pid right after creating its folder: without one it is just starting.
		[[ -e $d/pid ]] || {
			live+=("$d/")
			continue
		}
		p=$(cat "$d/pid" 2>/dev/null)
		if [[ -n $p ]] && kill -0 "$p" 2>/dev/null && grep -q 'main\.sh' "/proc/$p/cmdline" 2>/dev/null; then live+=("$d/"); else n=$((n + 1)); fi
	done
	mine() {
		local y
		for y in "${live[@]}"; do [[ $1 == "$y"* ]] && return 1; done
		[[ $1 == "$WB/"* || $1 == "$WB_LEGACY/"* ]]
	}
	while read -r _ x _; do mine "$x" && m=$((m + 1)); done </proc/mounts
	# A raw image is changed in the output file itself: loops backed by the test's files count too.
	while read -r x; do { mine "$x" || [[ $x == "$T/"* ]]; } && l=$((l + 1)); done < <(losetup -l -n -O BACK-FILE)
	for p in $(pgrep -x bwrap); do
		x=$(tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | grep -m1 -e "^$WB/run\\." -e "^$WB_LEGACY/run\\.") || continue
		mine "$x" && b=$((b + 1))
	done
	echo "mounts=$m loops=$l boxes=$b workdirs=$n"
}
no_leftovers() { [[ $(leftovers) == "mounts=0 loops=0 boxes=0 workdirs=0" ]]; }

# Counted checks.
PASS=0 FAIL=0
ok() {
	PASS=$((PASS + 1))
	echo "ok   - $*"
}
bad() {
	FAIL=$((FAIL + 1))
	echo "FAIL - $*"
}
check() {
	local what=$1
	shift
	if "$@" >/dev/null 2>&1; then ok "$what"; else bad "$what"; fi
}

# write_conf ISO NAME [KEY=VALUE...]: build.conf in the program's own format.
write_conf() {
	local iso=$1 name=$2 kv key
	shift 2
	declare -A lists=()
	local -a order=(PACKAGE LOGO DRIVER CONFIG)
	for kv in "$@"; do
		key=${kv%%=*}
		lists[$key]+="${kv#*=}"$'\n'
	done
	{
		printf 'ISO=%s\n' "$iso"
		for key in "${order[@]}"; do
			[[ -n ${lists[$key]:-} ]] || continue
			local first=1 v pad
			pad=$(printf '%*s' $((${#key} + 2)) '')
			while IFS= read -r v; do
				[[ -n $v ]] || continue
				if ((first)); then
					printf '%s=%s\n' "$key" "$v"
					first=0
				else printf '%s%s\n' "$pad" "$v"; fi
			done <<<"${lists[$key]}"
		done
		[[ -n $name ]] && printf 'ISOVERSION=%s\n' "$name"
	} >"$CONF"
	chmod 0644 "$CONF"
}

# run_script LOG [ARG] [ENV...]: as the program does; exit status in RC.
run_script() {
	local log=$1
	shift
	(cd "$T/install/shell" && printf 'password\n' | sudo -S bash "$SCRIPT" "$@") >"$log" 2>&1
	# shellcheck disable=SC2034 # read by the tests
	RC=$?
}

# build_timed NAME LOG: run_script LOG, with its time and exit status noted under NAME.
build_timed() {
	local s=$SECONDS
	run_script "$2"
	echo "# $1: build $((SECONDS - s)) s, exit $RC"
}

# build_ok NAME LOG: build_timed and the check that the build exits 0 (the log's end shown when
# it does not); fails with the check.
build_ok() {
	build_timed "$1" "$2"
	if ((RC != 0)); then
		bad "$1: build exits 0"
		sed 's/^/#   /' "$2" | tail -n 30
		return 1
	fi
	ok "$1: build exits 0"
}

# make_inputs DIR KVER: what the builds add: a package (kestrimor-hello), a logo, a storage
# controller's driver for kernel KVER (needed before the root file system, so it goes into the
# initramfs).
make_inputs() {
	local d=$1
	make_package "$d"
	convert -size 96x64 xc:orange "$d/logo.png"
	"$LIB_HERE/make-module.sh" "$d/kestrimor_good.ko" kestrimor_good "$2" 'pci:v*d*sv*sd*bc01sc08i02*'
}

# make_package DIR: DIR/kestrimor-hello_1.0_all.deb, a package with one file that needs only bash.
make_package() {
	mkdir -p "$T/pkg/DEBIAN" "$T/pkg/usr/share/kestrimor-hello"
	printf 'Package: kestrimor-hello\nVersion: 1.0\nArchitecture: all\nMaintainer: Kestrimor tests <tests@localhost>\nDepends: bash\nDescription: test package\n test package for the build script\n' >"$T/pkg/DEBIAN/control"
	echo "hello from a package" >"$T/pkg/usr/share/kestrimor-hello/hello.txt"
	dpkg-deb --build --root-owner-group "$T/pkg" "$1/kestrimor-hello_1.0_all.deb" >/dev/null
}

one_error() { [[ $(grep -c '^\[ERROR\] ' "$1") == 1 ]]; }

# El Torito report without the block addresses, which move when the content changes.
torito() { xorriso -indev "$1" -report_el_torito plain 2>/dev/null | grep '^El Torito' |
	sed -E 's/^(El Torito boot img .*[^[:space:]])[[:space:]]+[0-9]+$/\1/; s/^(El Torito catalog *: *)[0-9]+/\1/'; }

# stand_in_dracut FILE: a dracut for test roots that records its arguments and makes the
# initramfs it is told to (its last argument) with the initramfs-tools the root has.
stand_in_dracut() {
	cat >"$1" <<'S'
#!/bin/sh
echo "$*" >/etc/kestrimor-dracut-args
for out; do :; done
while [ $# -gt 0 ]; do
	[ "$1" = --kver ] && kver=$2
	shift
done
exec mkinitramfs -o "$out" "$kver"
S
	chmod 0755 "$1"
}
