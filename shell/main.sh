#!/bin/bash
# Kestrimor build script: customises an ISO, IMG/WIC or tar image as build.conf describes.
#   sudo -S bash main.sh             build run
#   sudo -S bash main.sh -c          cleanup after an interrupted build
#   sudo -S bash main.sh --history   print the history recorded in $ISO (or build.conf's ISO=)
# Each may follow `--config <path>`: the build.conf to read instead of the one in the folder
# above the script's (an installed program keeps it in the user's configuration folder).
# Can be sourced (for tests of the build.conf reader) without running anything.
#
# Everything handed to it (images, packages, scripts, folders) may be hostile: code from the
# image runs only inside a box (bubblewrap), files are opened once and then used through their
# descriptors, and tools speak on standard error so that only our own lines reach the program.

# Scripts run inside the image are single-quoted on purpose: they expand there, not here.
# shellcheck disable=SC2016

# The program writes the sudo password to our input; nothing we start may read what is left.
[[ ${BASH_SOURCE[0]} == "$0" ]] && exec </dev/null
set -u -o pipefail
export LC_ALL=C
umask 022
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH

# Stamped by the build (CMake's KESTRIMOR_VERSION) into the installed copy.
KESTRIMOR_VERSION="@KESTRIMOR_VERSION@"
# Work folders live where only root can create names, so nobody can hold one in our way.
WORK_BASE=/var/lib/kestrimor/work
# Where earlier versions worked: the cleanup run still looks there.
OLD_WORK_BASE=/var/tmp/kestrimor
# The one place inside an image where builds record themselves.
HISTORY_FILE=/etc/kestrimor/history.log
# Bookkeeping inside the image while it is open (image code may change it at will).
STAGE_NAME=.kestrimor-stage
# Where the box sees our host-side stage folder (read-only, on the box's own /run).
BOX_STAGE=/run/kestrimor-stage

# ---- run state (one run: build, history or cleanup)
# Work folder, the image's root inside it, the stage folder, the running child.
WORK=""
ROOT=""
STAGE=""
CHILD=""
HASH_PID=""
SUM_PIDS=()
STOPPING=0
# build.conf as read.
CONF_PATH=""
CONF_ISO=""
CONF_ISOVERSION=""
CONF_PACKAGE=()
CONF_LOGO=()
CONF_DRIVER=()
CONF_CONFIG=()
# The base image, opened once: its descriptor path, identity, name, kind, hash.
BASE=""
BASE_ID=""
BASE_NAME=""
BASE_SHA=""
KIND=""
EXT=""
# The output: folder (descriptor path DIRP), temporary and final names, descriptor path OUT.
OUTPUT=""
OUTPUT_DONE=0
OUT_DIR=""
DIRP=""
PART_NAME=""
FINAL_NAME=""
OUT=""
OUT_ID=""
IMAGE_NAME=""
# ISO: root squashfs path, where it is read from (file, byte offset), its mksquashfs options.
SQ_PATH=""
SQ_SRC=""
SQ_OFF=0
SQ_OPTS=()
MANIFEST=""
PACKAGES_LIST=""
# Raw: the partitions' loop devices and identities, and which one is the root.
PART_DEV=()
PART_TYPE=()
PART_UUID=()
PART_LABEL=()
PART_PARTUUID=()
PART_PARTLABEL=()
ROOT_PART=""
# Tar: the options for the archive's compressor.
TAR_FILTER=()
# Kernels whose initramfs the build must regenerate, and those it did.
REGEN_KERNELS=()
REGENERATED=()

info() { printf '[INFO] %s\n' "$*"; }

# Step bookkeeping: each "Step k/n:" line is closed by "Step k/n done in <time>" so that the
# log shows where the minutes go.
STEP_NO=0
STEP_TOTAL=7
STEP_START=0
BUILD_START=0

# duration SECONDS -> REPLY ("8 s", "1 min 12 s")
duration() {
	local s=$1
	if ((s >= 60)); then REPLY="$((s / 60)) min $((s % 60)) s"; else REPLY="$s s"; fi
}

step() {
	step_done
	STEP_NO=$1
	STEP_START=$SECONDS
	info "Step $1/$STEP_TOTAL: $2"
}

step_done() {
	((STEP_NO)) || return 0
	duration $((SECONDS - STEP_START))
	info "Step $STEP_NO/$STEP_TOTAL done in $REPLY"
	STEP_NO=0
}
warn() { printf '[WARN] %s\n' "$*"; }

# esc TEXT: TEXT with control characters shown as \xHH, in REPLY.
esc() {
	local s=$1 out="" c i
	if [[ $s != *[[:cntrl:]]* ]]; then REPLY=$s; return 0; fi
	for ((i = 0; i < ${#s}; i++)); do
		c=${s:i:1}
		[[ $c == [[:cntrl:]] ]] && printf -v c '\\x%02x' "'$c"
		out+=$c
	done
	REPLY=$out
}

# detail TEXT: a log line that carries names taken from the image. Those go to standard error,
# escaped, never to standard output, where the program reads our verdicts: an image cannot
# fail, finish or advance a build by what it calls its files.
detail() {
	esc "$*"
	printf '[INFO] %s\n' "$REPLY" >&2
}

# One "[ERROR]" line, then the exit trap cleans up. The program answers an error line with
# SIGINT to our process group: ignore it from here on so that the cleanup finishes.
fail() {
	trap '' INT TERM HUP
	STOPPING=1
	printf '[ERROR] %s\n' "$*"
	exit 1
}

# ---------------------------------------------------------------- build.conf reader

# White space as the program's reader trims it, byte sequences in UTF-8.
TRIM_SET=(' ' $'\t' $'\n' $'\v' $'\f' $'\r' $'\xc2\x85' $'\xc2\xa0' $'\xe1\x9a\x80'
	$'\xe2\x80\x80' $'\xe2\x80\x81' $'\xe2\x80\x82' $'\xe2\x80\x83' $'\xe2\x80\x84'
	$'\xe2\x80\x85' $'\xe2\x80\x86' $'\xe2\x80\x87' $'\xe2\x80\x88' $'\xe2\x80\x89'
	$'\xe2\x80\x8a' $'\xe2\x80\xa8' $'\xe2\x80\xa9' $'\xe2\x80\xaf' $'\xe2\x81\x9f'
	$'\xe3\x80\x80')

# trim TEXT -> REPLY
trim() {
	local s=$1 w changed=1
	while ((changed)); do
		changed=0
		for w in "${TRIM_SET[@]}"; do
			if [[ $s == "$w"* ]]; then s=${s#"$w"}; changed=1; fi
			if [[ $s == *"$w" ]]; then s=${s%"$w"}; changed=1; fi
		done
	done
	REPLY=$s
}

# conf_read FILE: sets CONF_ISO, CONF_ISOVERSION and the arrays CONF_PACKAGE, CONF_LOGO,
# CONF_DRIVER, CONF_CONFIG with the same rules as the program's own reader.
conf_read() {
	local file=$1 line t key val cur=""
	CONF_ISO="" CONF_ISOVERSION=""
	CONF_PACKAGE=() CONF_LOGO=() CONF_DRIVER=() CONF_CONFIG=()
	while IFS= read -r line || [[ -n $line ]]; do
		trim "$line"; t=$REPLY
		[[ -z $t || $t == "#"* ]] && continue
		# A key line only when the text before the first "=" is one of the six keys;
		# any other line under a list key is an element, "=" or not.
		key=""
		if [[ $t == *=* ]]; then trim "${t%%=*}"; key=$REPLY; fi
		case $key in
		ISO | ISOVERSION | PACKAGE | LOGO | DRIVER | CONFIG)
			trim "${t#*=}"; val=$REPLY
			cur=""
			# A list key with an empty value ends the list; a quoted empty one is an element.
			[[ $key != ISO* && -z $val ]] && continue
			# A value in double quotes is what lies between them (the writer adds them
			# to keep white space at the ends, empty elements and look-alikes).
			[[ $val == \"*\" ]] && val=${val:1:${#val}-2}
			case $key in
			ISO) CONF_ISO=$val ;;
			ISOVERSION) CONF_ISOVERSION=$val ;;
			*) conf_append "$key" "$val"; cur=$key ;;
			esac
			;;
		*)
			[[ -z $cur ]] && continue
			[[ $t == \"*\" ]] && t=${t:1:${#t}-2}
			conf_append "$cur" "$t"
			;;
		esac
	done <"$file"
}

conf_append() {
	case $1 in
	PACKAGE) CONF_PACKAGE+=("$2") ;;
	LOGO) CONF_LOGO+=("$2") ;;
	DRIVER) CONF_DRIVER+=("$2") ;;
	CONFIG) CONF_CONFIG+=("$2") ;;
	esac
}

# conf_load: finds build.conf (the --config path, else in the folder above the script's),
# refuses one that another user could have written (its contents decide what runs as root),
# and reads it.
conf_load() {
	local owner mode
	[[ -n ${CONF_PATH:-} ]] || CONF_PATH=${SCRIPT_DIR%/*}/build.conf
	if [[ ! -e $CONF_PATH ]]; then
		fail "build.conf not found: $CONF_PATH; choose a base image in Kestrimor so that it writes the file"
	fi
	if ! read -r owner mode < <(stat -L -c '%u %a' -- "$CONF_PATH") || [[ -z $mode ]]; then
		fail "cannot read build.conf: $CONF_PATH; check that the file is readable"
	fi
	if { [[ $owner != 0 && $owner != "${SUDO_UID:-0}" ]]; } || (((8#$mode & 8#022) != 0)) || [[ ! -f $CONF_PATH ]]; then
		fail "build.conf can be changed by other users: $CONF_PATH"
	fi
	if [[ ! -r $CONF_PATH ]]; then
		fail "cannot read build.conf: $CONF_PATH; check that the file is readable"
	fi
	conf_read "$CONF_PATH"
}

# ---------------------------------------------------------------- process and mount bookkeeping

# The descriptors we hold open (the base image, its folder, the output): they lead to the
# host's files and folders, so no process we start gets them.
HELD=()
hold() { HELD+=("$1"); }

# bare CMD...: runs CMD (a command or one of our functions) without our descriptors, in place
# of the current (sub)shell. Only ever in a subshell: `( bare ... )`, `$(bare ...)`, `< <(bare ...)`.
bare() {
	local fd
	for fd in "${HELD[@]}"; do exec {fd}<&-; done
	if declare -F -- "$1" >/dev/null; then
		"$@"
		exit
	fi
	exec "$@"
}

# Runs a long command in the background so that a signal reaches our trap at once. Its
# standard output goes to standard error: a tool's text never counts as one of our verdicts.
run() {
	(cd -- "${WORK:-/}" && bare "$@") </dev/null >&2 &
	CHILD=$!
	wait "$CHILD"
	local rc=$?
	CHILD=""
	return "$rc"
}

on_signal() {
	trap '' INT TERM HUP
	if ((STOPPING)); then return; fi
	STOPPING=1
	warn "Interrupted; cleaning up"
	exit 130
}

on_exit() {
	local rc=$?
	trap '' INT TERM HUP
	if [[ -n $CHILD ]]; then
		kill -TERM "$CHILD" 2>/dev/null
		wait_gone "$CHILD"
	fi
	local p
	for p in $HASH_PID "${SUM_PIDS[@]}"; do
		kill -TERM "$p" 2>/dev/null
		wait_gone "$p"
	done
	if [[ -n $PART_NAME && $OUTPUT_DONE == 0 ]]; then
		remove_partial
	fi
	if [[ -n $WORK ]]; then
		clean_work "$WORK" || rc=1
	fi
	exit "$rc"
}

wait_gone() {
	local pid=$1 i
	for ((i = 0; i < 50; i++)); do
		kill -0 "$pid" 2>/dev/null || return 0
		sleep 0.1
	done
	kill -KILL "$pid" 2>/dev/null
}

# The boxes of a work folder: their bubblewrap processes name the folder's root.
box_pids() {
	local p a
	local -a args
	for p in $(pgrep -x bwrap); do
		mapfile -d '' args 2>/dev/null <"/proc/$p/cmdline" || continue
		for a in "${args[@]}"; do
			if [[ $a == "$1/root" ]]; then printf '%s\n' "$p"; break; fi
		done
	done
	return 0
}

# Processes boxed into, chrooted into or working inside a work folder. Killing a box's
# bubblewrap ends its PID namespace, and with it everything started inside.
kill_inside() {
	local dir=$1 round p
	local -a pids
	local -A seen
	for ((round = 0; round < 50; round++)); do
		mapfile -t pids < <(
			box_pids "$dir"
			find /proc/[0-9]*/root /proc/[0-9]*/cwd -maxdepth 0 \
				\( -lname "$dir" -o -lname "$dir/*" \) -printf '%h\n' 2>/dev/null
		)
		local n=0
		seen=()
		for p in "${pids[@]}"; do
			p=${p#/proc/}
			[[ $p == "$$" || -n ${seen[$p]:-} ]] && continue
			seen[$p]=1
			kill -KILL "$p" 2>/dev/null
			n=$((n + 1))
		done
		((n)) || return 0
		sleep 0.1
	done
}

# Mount points under DIR, most recent first (the order to unmount them in).
mounts_under() {
	local dir=$1 mp i
	local -a mps=()
	while read -r _ _ _ _ mp _; do
		printf -v mp '%b' "$mp"
		if [[ $mp == "$dir" || $mp == "$dir"/* ]]; then mps+=("$mp"); fi
	done </proc/self/mountinfo
	for ((i = ${#mps[@]} - 1; i >= 0; i--)); do printf '%s\n' "${mps[i]}"; done
}

# Unmounts everything under DIR, never lazily; fails when anything stays mounted.
unmount_clean() {
	local mp
	while IFS= read -r mp; do
		umount -- "$mp" || return 1
	done < <(mounts_under "$1")
	[[ -z $(mounts_under "$1") ]]
}

unmount_under() {
	local dir=$1 mp
	while IFS= read -r mp; do
		umount -- "$mp" 2>/dev/null || umount -l -- "$mp" 2>/dev/null || { detail "could not unmount $mp"; warn "could not unmount a folder of the build (see the log)"; }
	done < <(mounts_under "$dir")
}

# The loop devices a work folder's run attached: those recorded, while they still hold the
# very file (its inode: the file may have been renamed or removed since), and any backed by a
# file inside the folder.
work_loops() {
	local dir=$1 dev ino back
	local -A ours=()
	if [[ -f $dir/loops ]]; then
		while IFS=$'\t' read -r dev ino; do ours[$dev]=$ino; done <"$dir/loops"
	fi
	while read -r dev ino back; do
		printf -v back '%b' "$back"
		if [[ ${ours[$dev]:-} == "$ino" || $back == "$dir"/* ]]; then printf '%s\n' "$dev"; fi
	done < <(losetup -l -n --raw -O NAME,BACK-INO,BACK-FILE 2>/dev/null)
}

# detach_loops DIR: the number of loop devices it detached in REPLY (a busy one stays attached,
# so when there were any, the caller looks again).
detach_loops() {
	local dev n=0
	while IFS= read -r dev; do
		losetup -d "$dev" 2>/dev/null || warn "could not detach $dev"
		n=$((n + 1))
	done < <(work_loops "$1")
	REPLY=$n
}

# Undo everything inside one work folder and remove it; refuses while anything is mounted there.
clean_work() {
	local dir=$1 id path
	[[ $dir == "$WORK_BASE"/* || $dir == "$OLD_WORK_BASE"/* ]] || return 0
	[[ -d $dir && ! -L $dir ]] || return 0
	kill_inside "$dir"
	# A partial output beside the base, only while it is still the very file this run created.
	if [[ -f $dir/output ]] && { IFS= read -r id && IFS= read -r path; } <"$dir/output" &&
		[[ -f $path && ! -L $path && $(stat -c '%d:%i:%u' -- "$path") == "$id:0" ]]; then
		rm -f -- "$path"
	fi
	unmount_under "$dir"
	detach_loops "$dir"
	if [[ -n $(mounts_under "$dir") ]]; then
		warn "$dir is still mounted; run the cleanup again"
		return 1
	fi
	if ((REPLY)) && [[ -n $(work_loops "$dir") ]]; then
		warn "a loop device still uses $dir; run the cleanup again"
		return 1
	fi
	rm -rf --one-file-system -- "$dir"
}

make_work() {
	local d owner mode
	for d in "${WORK_BASE%/*}" "$WORK_BASE"; do
		if [[ -L $d ]] || { [[ -e $d ]] && [[ ! -d $d ]]; }; then
			fail "$d is not a folder; remove it and try again"
		fi
		[[ -d $d ]] || mkdir -m 0700 -- "$d" || fail "cannot create $d; check /var/lib"
		read -r owner mode < <(stat -c '%u %a' -- "$d")
		[[ $owner == 0 ]] || fail "$d is not owned by root; remove it and try again"
		[[ $mode == 700 ]] || chmod 0700 -- "$d"
	done
	WORK=$(mktemp -d -- "$WORK_BASE/run.XXXXXX") || fail "cannot create a work folder in $WORK_BASE"
	printf '%s\n' "$$" >"$WORK/pid"
}

# A loop device for FILE (rest: losetup options), remembered for the cleanup run.
loop_attach() {
	local file=$1 dev
	shift
	dev=$(losetup -f --show "$@" -- "$file") || return 1
	[[ -n ${LOOP_INO[$file]:-} ]] || LOOP_INO[$file]=$(stat -L -c '%i' -- "$file")
	printf '%s\t%s\n' "$dev" "${LOOP_INO[$file]}" >>"$WORK/loops"
	REPLY=$dev
}
declare -A LOOP_INO=()

# plain_file DIR PATH: PATH below DIR is a regular file reached without symbolic links or
# "..", so that reading it on our side reads the image's data and nothing of the host's.
# Its path in REPLY.
plain_file() {
	local cur=$1 part
	local -a parts
	IFS=/ read -r -a parts <<<"${2#/}"
	for part in "${parts[@]}"; do
		[[ -z $part || $part == . ]] && continue
		[[ $part == .. ]] && return 1
		cur=$cur/$part
		[[ -L $cur ]] && return 1
	done
	[[ -f $cur ]] || return 1
	REPLY=$cur
}

# Creates /PATH inside ROOT, refusing symbolic links on the way (they would lead out of it).
root_dir() {
	local rel=${1#/} cur=$ROOT part
	local -a parts
	IFS=/ read -r -a parts <<<"$rel"
	for part in "${parts[@]}"; do
		[[ -z $part || $part == . ]] && continue
		[[ $part == .. ]] && return 1
		cur=$cur/$part
		[[ -L $cur ]] && return 1
		if [[ ! -d $cur ]]; then mkdir -- "$cur" || return 1; fi
	done
	REPLY=$cur
}

# ---------------------------------------------------------------- checks

declare -A TOOL_PACKAGE=(
	[bwrap]=bubblewrap [sha256sum]=coreutils [du]=coreutils [df]=coreutils
	[mount]=mount [umount]=mount [losetup]=mount [blkid]=util-linux [sfdisk]=fdisk
	[xorriso]=xorriso [unsquashfs]=squashfs-tools [mksquashfs]=squashfs-tools
	[tar]=tar [gzip]=gzip [xz]=xz-utils [modinfo]=kmod [mkfs.ext4]=e2fsprogs [truncate]=coreutils
)

need_tools() {
	local t
	for t in "$@"; do
		command -v -- "$t" >/dev/null 2>&1 || fail "missing tool: $t (Debian package ${TOOL_PACKAGE[$t]:-$t})"
	done
}

# Image kind from the file name, else from its contents: iso, raw or tar; extension in REPLY.
# image_kind NAME [CONTENT]: CONTENT (default NAME) is what is sniffed when the name says nothing.
image_kind() {
	local name=${1##*/} path=${2:-$1}
	local lower=${name,,}
	case $lower in
	*.iso) KIND=iso; EXT=${name: -4} ;;
	*.img | *.wic) KIND=raw; EXT=${name: -4} ;;
	*.tar.gz) KIND=tar; EXT=${name: -7} ;;
	*.tar.xz) KIND=tar; EXT=${name: -7} ;;
	*.tar.zst) KIND=tar; EXT=${name: -8} ;;
	*.tgz | *.tar) KIND=tar; EXT=${name: -4} ;;
	*)
		EXT=""
		if [[ $(bare od -An -tx1 -j 32769 -N 5 -- "$path" 2>/dev/null) == *' 43 44 30 30 31'* ]]; then
			KIND=iso
		elif (bare tar -tf "$path") >/dev/null 2>&1 </dev/null; then
			KIND=tar
		elif (bare sfdisk -d -- "$path") >/dev/null 2>&1; then
			KIND=raw
		else
			return 1
		fi
		;;
	esac
}

# tar_filter ARCHIVE: tar options for the archive's compressor (TAR_FILTER), run on every
# core where the parallel tool is installed; the output keeps the base's compressor.
tar_filter() {
	TAR_FILTER=()
	magic "$1" 6
	case $REPLY in
	1f8b*) if command -v pigz >/dev/null; then TAR_FILTER=(-I pigz); else TAR_FILTER=(-z); fi ;;
	fd377a585a00) TAR_FILTER=(-I "xz -T0") ;;
	28b52ffd*) TAR_FILTER=(-I "zstd -T0") ;;
	425a68*) if command -v pbzip2 >/dev/null; then TAR_FILTER=(-I pbzip2); else TAR_FILTER=(-j); fi ;;
	esac
}

# magic FILE N: the first N bytes of FILE in hex, in REPLY.
magic() {
	REPLY=$(bare od -An -tx1 -N "$2" -- "$1" 2>/dev/null)
	REPLY=${REPLY//[$' \n']/}
}

# package_kind FILE: deb, rpm or unknown, in REPLY; read once per file.
declare -A PKG_KIND=()
package_kind() {
	if [[ -z ${PKG_KIND[$1]:-} ]]; then
		magic "$1" 8
		case $REPLY in
		213c617263683e0a) PKG_KIND[$1]=deb ;; # "!<arch>\n"
		edabeedb*) PKG_KIND[$1]=rpm ;;
		*) PKG_KIND[$1]=unknown ;;
		esac
	fi
	REPLY=${PKG_KIND[$1]}
}

check_inputs() {
	local f
	[[ -n $CONF_ISO ]] || fail "no base image chosen in build.conf; choose a base image and start again"
	[[ -e $CONF_ISO ]] || fail "base image not found: $CONF_ISO; choose an existing image"
	[[ -f $CONF_ISO ]] || fail "base image is not a regular file: $CONF_ISO; choose an image file"
	[[ -r $CONF_ISO ]] || fail "base image cannot be read: $CONF_ISO"
	for f in "${CONF_PACKAGE[@]}"; do
		[[ -f $f ]] || fail "package file not found: $f; choose it again or remove it from the list"
		package_kind "$f"
		[[ $REPLY != unknown ]] || fail "not a .deb or .rpm package: $f; remove it from the list"
	done
	for f in "${CONF_LOGO[@]}"; do
		[[ -f $f ]] || fail "logo file not found: $f; choose it again or remove it from the list"
	done
	if ((${#CONF_LOGO[@]})); then
		magic "${CONF_LOGO[0]}" 8
		[[ $REPLY == 89504e470d0a1a0a ]] || fail "logo is not a PNG image: ${CONF_LOGO[0]}; convert it to PNG"
	fi
	for f in "${CONF_DRIVER[@]}"; do
		[[ -f $f ]] || fail "driver file not found: $f; choose it again or remove it from the list"
	done
	for f in "${CONF_CONFIG[@]}"; do
		[[ -f $f ]] || fail "extension script not found: $f; choose it again or remove it from the list"
		case ${f,,} in
		*.sh | *.run) ;;
		*) fail "extension script must end in .sh or .run: $f" ;;
		esac
	done
	case $CONF_ISOVERSION in
	*/* | . | ..) fail "image name must not contain '/' or be '.' or '..': $CONF_ISOVERSION" ;;
	esac
}

check_space() {
	local size avail=""
	# The size as opened (device:inode:size:mtime).
	size=${BASE_ID#*:*:}
	size=${size%%:*}
	{ read -r _ && read -r avail; } < <(df -B1 --output=avail -- "$WORK_BASE")
	if ((avail < 3 * size)); then
		fail "not enough free space in $WORK_BASE: $((avail / 1048576)) MiB free, $((3 * size / 1048576)) MiB needed; free some space and try again"
	fi
}

# ---------------------------------------------------------------- live ISO

# iso_survey ISO: reads the ISO's table of contents once (every xorriso run loads the whole
# directory tree): its files (ISO_TYPE: path -> type letter of ls -l, ISO_SIZE), the data
# addresses of its squashfs files (ISO_LBA), its boot setup as mkisofs options (ISO_BOOT) and
# the name extensions it offers (ISO_OFFERS). The sections come in a fixed order: a name
# that looks like a section mark cannot open an earlier one again.
declare -A ISO_TYPE=() ISO_SIZE=() ISO_LBA=()
ISO_BOOT=()
ISO_OFFERS=""
iso_survey() {
	local line section="" path f
	local -a w
	ISO_TYPE=() ISO_SIZE=() ISO_LBA=() ISO_BOOT=() ISO_OFFERS=""
	while IFS= read -r line; do
		case $section/$line in
		/@@toc) section=toc; continue ;;
		toc/@@boot) section=boot; continue ;;
		boot/@@lba) section=lba; continue ;;
		lba/@@ls) section=list; continue ;;
		esac
		case $section in
		toc) [[ $line == "ISO offers"* ]] && ISO_OFFERS=$line ;;
		boot) ISO_BOOT+=("$line") ;;
		lba)
			[[ $line == "File data lba:"* ]] || continue
			path=${line#*\'}
			path=${path%\'}
			IFS=, read -r -a w <<<"${line#File data lba:}"
			f=${w[1]//[^0-9]/}
			[[ -n $f && -n $path ]] && ISO_LBA[$path]=$f
			;;
		list)
			[[ $line == *\'*\' ]] || continue
			path=${line#*\'}
			# A symbolic link's line ends in " -> 'target'".
			[[ ${line:0:1} == l ]] && path=${path%\' -> \'*}
			path=${path%\'}
			[[ -n $path ]] || continue
			read -r -a w <<<"$line"
			ISO_TYPE[$path]=${line:0:1}
			ISO_SIZE[$path]=${w[4]}
			;;
		esac
	done < <(bare xorriso -abort_on NEVER -indev "$1" -print @@toc -toc -print @@boot -report_el_torito as_mkisofs \
		-print @@lba -find / -type f -name '*.squashfs' -exec report_lba -- -print @@ls -find / -exec lsdl -- 2>/dev/null)
	((${#ISO_TYPE[@]})) || return 1
}

iso_exists() { [[ -n ${ISO_TYPE[$1]:-} ]]; }

# Squashfs root on the ISO: Debian's live/, Ubuntu's casper/, else the largest one.
iso_find_squashfs() {
	local path best="" bestsize=-1
	for path in /live/filesystem.squashfs /casper/filesystem.squashfs; do
		if [[ ${ISO_TYPE[$path]:-} == - ]]; then REPLY=$path; return 0; fi
	done
	for path in "${!ISO_TYPE[@]}"; do
		[[ ${ISO_TYPE[$path]} == - && $path == *.squashfs ]] || continue
		if ((${ISO_SIZE[$path]:-0} > bestsize)); then best=$path; bestsize=${ISO_SIZE[$path]:-0}; fi
	done
	[[ -n $best ]] || return 1
	REPLY=$best
}

# Byte offset of a file's data on the ISO (xorriso stores a file in one piece).
iso_offset() {
	[[ -n ${ISO_LBA[$1]:-} ]] || return 1
	REPLY=$((ISO_LBA[$1] * 2048))
}

# squashfs_options FILE OFFSET: the mksquashfs options that rebuild the squashfs as it was made
# (compressor with its options, block size, fragments, exports, duplicates) in SQ_OPTS.
squashfs_options() {
	local line comp="" bs="" v
	local -a x=() f=()
	SQ_OPTS=()
	while IFS= read -r line; do
		case $line in
		"Compression "*) comp=${line#Compression } ;;
		"Block size "*) bs=${line#Block size } ;;
		$'\t'*)
			line=${line#$'\t'}
			case $line in
			"Dictionary size "*) x+=(-Xdict-size "${line#Dictionary size }") ;;
			"Filters selected: "*) v=${line#Filters selected: }; x+=(-Xbcj "${v// /,}") ;;
			"compression-level "*) x+=(-Xcompression-level "${line#compression-level }") ;;
			"window-size "*) x+=(-Xwindow-size "${line#window-size }") ;;
			"Strategies selected: "*) v=${line#Strategies selected: }; x+=(-Xstrategy "${v// /,}") ;;
			"algorithm "*) x+=(-Xalgorithm "${line#algorithm }") ;;
			*"(-Xhc)"*) x+=(-Xhc) ;;
			esac
			;;
		"Fragments are not stored"*) f+=(-no-fragments) ;;
		"Always-use-fragments option is specified"*) f+=(-always-use-fragments) ;;
		"Filesystem is not exportable"*) f+=(-no-exports) ;;
		"Duplicates are not removed"*) f+=(-no-duplicates) ;;
		"Xattrs are not stored"*) f+=(-no-xattrs) ;;
		esac
	done < <(bare unsquashfs -o "$2" -s "$1" 2>/dev/null)
	[[ -n $comp ]] || return 1
	# The default options are not listed, and some builds refuse them given explicitly.
	SQ_OPTS=(-comp "$comp" ${bs:+-b "$bs"} "${x[@]}" "${f[@]}")
}

# iso_root ISO NAME: finds the ISO's root squashfs (SQ_PATH) and, when it can be read in place,
# its byte offset on the ISO (SQ_OFF, with SQ_SRC the ISO); else SQ_SRC stays empty.
iso_root() {
	SQ_SRC=""
	iso_survey "$1"
	iso_find_squashfs || fail "no squashfs root file system found on the ISO: $2; choose a live ISO"
	SQ_PATH=$REPLY
	iso_offset "$SQ_PATH" && (bare unsquashfs -o "$REPLY" -s "$1") >/dev/null 2>&1 || return 1
	SQ_OFF=$REPLY
	SQ_SRC=$1
}

iso_extract() {
	run xorriso -abort_on FAILURE -osirrox on -indev "$1" -extract "$2" "$3" 2>/dev/null
}

# ---------------------------------------------------------------- raw disk images

# Partitions as lines "start size partuuid partlabel" (bytes; "-" when absent), from sfdisk's dump.
raw_partitions() {
	local line label="" id="" sector=512 n=0 start size uuid name
	while IFS= read -r line; do
		case $line in
		"label: "*) label=${line#label: } ;;
		"label-id: "*) id=${line#label-id: } ;;
		"sector-size: "*) sector=${line#sector-size: } ;;
		*" : start="*)
			n=$((n + 1))
			# The fields come in sfdisk's order; a name is the image's text and read last.
			[[ $line =~ \ :\ start=\ *([0-9]+),\ size=\ *([0-9]+)(,\ type=[^,]*)?(,\ uuid=([0-9A-Fa-f-]+))?(,\ name=\"([^\"]*)\")? ]] || continue
			start=${BASH_REMATCH[1]} size=${BASH_REMATCH[2]} uuid=${BASH_REMATCH[5]} name=${BASH_REMATCH[7]}
			if [[ $label == dos && -z $uuid && -n $id ]]; then
				id=${id#0x}
				printf -v uuid '%s-%02x' "$id" "$n"
			fi
			[[ -n $start && -n $size && $size != 0 ]] || continue
			printf '%s %s %s %s\n' "$((start * sector))" "$((size * sector))" "${uuid:--}" "${name:--}"
			;;
		esac
	done < <(bare sfdisk -d -- "$1" 2>/dev/null)
}

fs_options() {
	case $1 in
	xfs) REPLY=${2:+$2,}nouuid ;;
	*) REPLY=$2 ;;
	esac
}

# part_ids DEV: appends the file system's type, UUID and label to PART_TYPE, PART_UUID and
# PART_LABEL, from one probe (its export form escapes characters with a backslash).
part_ids() {
	local line key val type="" uuid="" label="" i out
	while IFS= read -r line; do
		key=${line%%=*} val=${line#*=} out=""
		for ((i = 0; i < ${#val}; i++)); do
			[[ ${val:i:1} == "\\" ]] && i=$((i + 1))
			out+=${val:i:1}
		done
		case $key in TYPE) type=$out ;; UUID) uuid=$out ;; LABEL) label=$out ;; esac
	done < <(bare blkid -p -o export -- "$1" 2>/dev/null)
	PART_TYPE+=("$type") PART_UUID+=("$uuid") PART_LABEL+=("$label")
}

# Attaches each partition of IMAGE and mounts the root file system at MNT.
# Sets PART_DEV, PART_TYPE, PART_UUID, PART_LABEL, PART_PARTUUID, PART_PARTLABEL (arrays).
raw_mount_root() {
	local image=$1 mnt=$2 ro=$3 start size puuid pname dev i opts
	local -a lo=()
	[[ -n $ro ]] && lo=(-r)
	PART_DEV=() PART_TYPE=() PART_UUID=() PART_LABEL=() PART_PARTUUID=() PART_PARTLABEL=()
	while read -r start size puuid pname; do
		loop_attach "$image" "${lo[@]}" --offset "$start" --sizelimit "$size" || return 2
		dev=$REPLY
		PART_DEV+=("$dev")
		part_ids "$dev"
		[[ $puuid == - ]] && puuid=""
		[[ $pname == - ]] && pname=""
		PART_PARTUUID+=("$puuid")
		PART_PARTLABEL+=("$pname")
	done < <(raw_partitions "$image")
	((${#PART_DEV[@]})) || return 3
	mkdir -p -- "$mnt"
	for i in "${!PART_DEV[@]}"; do
		case ${PART_TYPE[i]} in ext4 | ext3 | ext2 | xfs | btrfs) ;; *) continue ;; esac
		fs_options "${PART_TYPE[i]}" "${ro:+ro}"
		opts=$REPLY
		if [[ -n $ro ]]; then
			case ${PART_TYPE[i]} in ext*) opts+=,noload ;; xfs) opts+=,norecovery ;; esac
		fi
		mount -t "${PART_TYPE[i]}" ${opts:+-o "$opts"} -- "${PART_DEV[i]}" "$mnt" 2>/dev/null || continue
		if [[ -d $mnt/etc && ! -L $mnt/etc ]]; then ROOT_PART=$i; return 0; fi
		if [[ ${PART_TYPE[i]} == btrfs && -d $mnt/@/etc ]]; then
			umount -- "$mnt"
			mount -t btrfs -o "subvol=@${ro:+,ro}" -- "${PART_DEV[i]}" "$mnt" && { ROOT_PART=$i; return 0; }
		fi
		umount -- "$mnt"
	done
	return 4
}

# The image's other partitions, mounted where its fstab puts them.
raw_mount_fstab() {
	local src mp i key val dev d p e
	if ! plain_file "$ROOT" /etc/fstab; then
		[[ -e $ROOT/etc/fstab || -L $ROOT/etc/fstab ]] && warn "the image's /etc/fstab is not a regular file; its other partitions are left unchanged"
		return 0
	fi
	# Mount points by depth (a folder before what is mounted inside it), else in fstab's order.
	local -a entries=() by_depth=() order=()
	while read -r src mp _ || [[ -n ${src:-} ]]; do
		[[ -z $src || $src == \#* || $mp == / || $mp != /* ]] && continue
		d=${mp//[^\/]/}
		by_depth[${#d}]+=" ${#entries[@]}"
		entries+=("$src $mp")
	done <"$REPLY"
	# (An indexed array lists its elements in the order of their indices.)
	read -r -a order <<<"${by_depth[*]}"
	for e in "${order[@]}"; do
		read -r src mp <<<"${entries[e]}"
		key=${src%%=*} val=${src#*=}
		val=${val#\"} val=${val%\"}
		dev=""
		for i in "${!PART_DEV[@]}"; do
			[[ $i == "$ROOT_PART" ]] && continue
			case $key in
			UUID) [[ ${PART_UUID[i],,} == "${val,,}" ]] && dev=${PART_DEV[i]} ;;
			LABEL) [[ ${PART_LABEL[i]} == "$val" ]] && dev=${PART_DEV[i]} ;;
			PARTUUID) [[ ${PART_PARTUUID[i],,} == "${val,,}" ]] && dev=${PART_DEV[i]} ;;
			PARTLABEL) [[ ${PART_PARTLABEL[i]} == "$val" ]] && dev=${PART_DEV[i]} ;;
			esac
			[[ -n $dev ]] && { p=$i; break; }
		done
		[[ -n $dev ]] || continue
		root_dir "$mp" || { detail "fstab mount point: $mp"; fail "a mount point in the image's fstab leads out of the image (see the log); fix the image's fstab"; }
		fs_options "${PART_TYPE[p]}" ""
		if ! mount ${PART_TYPE[p]:+-t "${PART_TYPE[p]}"} ${REPLY:+-o "$REPLY"} -- "$dev" "$ROOT$mp"; then
			# Packages write to these; elsewhere (an EFI partition, /home) the build can go on.
			case $mp in
			/usr | /usr/* | /var | /var/* | /boot | /opt)
				detail "cannot mount the image's $mp partition"
				fail "cannot mount a system partition of the image (${PART_TYPE[p]:-unknown type}; see the log); check that this system supports it"
				;;
			*)
				detail "cannot mount the image's $mp partition; it is left unchanged"
				warn "cannot mount a partition of the image (${PART_TYPE[p]:-unknown type}; see the log); it is left unchanged"
				continue
				;;
			esac
		fi
		detail "Mounted the image's $mp partition"
	done
}

# ---------------------------------------------------------------- inside the image

# box [--net=none|user|host] CMD...: runs CMD inside the image, boxed in by kestrimor-box (beside
# this script): none of our descriptors, a keyring of its own, root of a user namespace of its
# own, a syscall filter and a cut-down capability set; then bubblewrap's own PID, mount, IPC, UTS
# and cgroup namespaces, a fresh /proc, a minimal /dev, an empty /run, /sys read-only, a clean
# environment and, unless the step needs the network, no network at all. When the command ends
# (or we die) the box's PID 1 goes, and the kernel ends everything inside it.
# A box costs tens of milliseconds, so each step asks the image what it needs in one box.
BOX_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
box() {
	local net=--net=none
	[[ $1 == --net=* ]] && { net=$1; shift; }
	"$BOX_HELPER" "${BOX_MODE[@]}" "$net" --bind "$ROOT" / --proc /proc --dev /dev --ro-bind /sys /sys --tmpfs /run \
		--ro-bind "$STAGE" "$BOX_STAGE" --unshare-pid --unshare-ipc --unshare-uts --unshare-cgroup-try \
		--die-with-parent --new-session --clearenv --setenv PATH "$BOX_PATH" --setenv HOME /root \
		--setenv LANG C.UTF-8 --setenv DEBIAN_FRONTEND noninteractive --setenv TERM dumb \
		--chdir / -- "$@" </dev/null
}

# box_ready: finds the box helper and learns whether this machine gives it a user namespace;
# without one, image code keeps only the cut-down capability set, as root of the host.
BOX_HELPER=""
BOX_MODE=()
# The resolver address pasta answers in the package step's network (kestrimor-box sets it).
BOX_DNS=169.254.1.1
box_ready() {
	BOX_HELPER=$SCRIPT_DIR/kestrimor-box
	[[ -f $BOX_HELPER && -x $BOX_HELPER ]] ||
		fail "the box helper kestrimor-box is missing beside the build script in $SCRIPT_DIR; image code is never run without it: reinstall Kestrimor"
	if ! "$BOX_HELPER" --check 2>"$WORK/box-check"; then
		BOX_MODE=(--no-userns)
		local why=""
		IFS= read -r why <"$WORK/box-check"
		printf '%s\n' "$why" >&2
		warn "this system gives no user namespace to the box (see the log); image code runs as the host's root with a cut-down set of capabilities"
	fi
}

# box_online CMD...: like `run box`, for the steps that fetch packages. The box gets a network
# namespace of its own that reaches the outside through pasta (Debian: passt), but not the
# host's loopback services or abstract sockets; where that cannot be had, the host's network.
ONLINE=""
box_online() {
	local rc
	if [[ -z $ONLINE ]]; then
		ONLINE=user
		if ! command -v pasta >/dev/null 2>&1 || ((${#BOX_MODE[@]})); then
			ONLINE=host
			warn "the package step uses the host's network: pasta (Debian package passt) or a user namespace is missing"
		fi
	fi
	if [[ $ONLINE == user ]]; then
		run box --net=user "$@"
		rc=$?
		((rc == 125)) || return "$rc"
		ONLINE=host
		warn "the package step's own network could not be set up (see the log); it uses the host's network"
	fi
	run box --net=host "$@"
}

# box_sh FILE SCRIPT ARGS...: runs SCRIPT with the image's own shell in a box, like run (a
# signal reaches our trap at once); the script's standard output, where it answers in lines
# "word ...", goes to FILE, and everything the image's tools print goes to the log (standard
# error). The answers come from the image: they name things inside it and are used no further.
box_sh() {
	local out=$1 script=$2
	shift 2
	(cd -- "$WORK" && bare box /bin/sh -c "$script" sh "$@") </dev/null >"$out" &
	CHILD=$!
	wait "$CHILD"
	local rc=$?
	CHILD=""
	return "$rc"
}

# answer FILE WORD: the rest of the first line "WORD ..." of FILE in REPLY.
answer() {
	local w rest
	while IFS=' ' read -r w rest; do
		if [[ $w == "$2" ]]; then REPLY=$rest; return 0; fi
	done <"$1"
	return 1
}

# What the build asks the image about itself, printed as lines "word ...": its tools, kernels
# (each with its initramfs kind and, for drivers, a shipped module's vermagic), and files that
# decide on work. The caller sets want_status (packages whose dpkg status is wanted) and
# want_refvm (non-empty when drivers are to be matched).
PROBE='
for t in dpkg rpm dnf depmod bash update-initramfs dracut plymouth-set-default-theme update-grub; do
	command -v "$t" >/dev/null 2>&1 && echo "tool $t"
done
for d in /lib/modules/*/; do
	[ -d "$d" ] || continue
	k=${d%/}; k=${k##*/}
	echo "kernel $k"
	if [ -e "/boot/initrd.img-$k" ]; then echo "initrd $k initramfs-tools"
	elif [ -e "/boot/initramfs-$k.img" ]; then echo "initrd $k dracut"; fi
	if [ -n "$want_refvm" ]; then
		ref=$(find "/lib/modules/$k" -name "*.ko" -type f -print -quit 2>/dev/null)
		case $ref in "" | */updates/*) ;; *) echo "refvm $k $(modinfo -F vermagic "$ref" 2>/dev/null | head -n 1)" ;; esac
	fi
done
[ -f /etc/default/grub ] && echo "has grub-default"
[ -f /boot/grub/grub.cfg ] && echo "has grub-cfg"
[ -e /usr/share/initramfs-tools/hooks/plymouth ] && echo "has plymouth-hook"
for d in /usr/lib/dracut/modules.d/*plymouth*; do [ -d "$d" ] && echo "has plymouth-hook"; done
for p in $want_status; do echo "status $p $(dpkg-query -W -f "\${Status}" "$p" 2>/dev/null)"; done
exit 0
'

# The image's answers to PROBE.
declare -A IMG_TOOL=() IMG_INITRD=() IMG_REFVM=() IMG_HAS=() IMG_STATUS=()
IMG_KERNELS=()
# Whether the image has been prepared (our resolver in, its first answers read).
IMG_READY=0

# probe_read FILE: takes in the answers. Kernel names end up in our file names: only plain ones.
probe_read() {
	local w a b
	IMG_TOOL=() IMG_INITRD=() IMG_REFVM=() IMG_HAS=() IMG_STATUS=() IMG_KERNELS=()
	while IFS=' ' read -r w a b; do
		[[ -n ${a:-} ]] || continue
		case $w in
		tool) IMG_TOOL[$a]=1 ;;
		kernel) [[ $a =~ ^[A-Za-z0-9][A-Za-z0-9._+~-]*$ ]] && IMG_KERNELS+=("$a") ;;
		initrd) IMG_INITRD[$a]=$b ;;
		refvm) IMG_REFVM[$a]=$b ;;
		has) IMG_HAS[$a]=1 ;;
		status) IMG_STATUS[$a]=$b ;;
		esac
	done <"$1"
}
root_has() { [[ -n ${IMG_TOOL[$1]:-} ]]; }

# deb_name DEB: the package's name (empty for an RPM), in REPLY; read once per file.
declare -A DEB_NAME=()
deb_name() {
	if [[ -z ${DEB_NAME[$1]+set} ]]; then
		DEB_NAME[$1]=""
		package_kind "$1"
		[[ $REPLY == deb ]] && DEB_NAME[$1]=$(bare dpkg-deb -f -- "$1" Package 2>/dev/null)
	fi
	REPLY=${DEB_NAME[$1]}
}

# probe_wants: what else PROBE is to answer, as its two words in PROBE_WANTS.
probe_wants() {
	local f
	local -a names=()
	for f in "${CONF_PACKAGE[@]}"; do
		deb_name "$f"
		[[ $REPLY =~ ^[a-z0-9][a-z0-9.+-]*$ ]] && names+=("$REPLY")
	done
	PROBE_WANTS=("${names[*]}" "")
	((${#CONF_DRIVER[@]})) && PROBE_WANTS[1]=1
	return 0
}

# probe: asks the image again (after its packages changed).
probe() {
	probe_wants
	box_sh "$WORK/probe" 'want_status=$1 want_refvm=$2'"$PROBE" "${PROBE_WANTS[@]}" && probe_read "$WORK/probe"
}

chroot_up() {
	local d
	[[ -e $ROOT/bin/sh || -L $ROOT/bin/sh ]] || fail "the image has no /bin/sh, so it cannot be customised; choose a Linux root file system image"
	for d in proc sys dev run; do
		root_dir "/$d" || fail "the image's /$d is a symbolic link; cannot prepare the image"
	done
	# Files for the image are staged on our side, where image code cannot reach or swap them.
	mkdir -m 0700 -- "$WORK/stage" || fail "cannot create the stage folder in $WORK"
	STAGE=$WORK/stage
	# The host's resolver, read without a process of its own. A resolver on the host's loopback
	# (systemd-resolved, dnsmasq) is out of reach from the package step's own network: pasta
	# answers for it at BOX_DNS instead.
	local -a resolv=()
	local i
	mapfile -t resolv 2>/dev/null </etc/resolv.conf
	if ((${#BOX_MODE[@]} == 0)) && command -v pasta >/dev/null 2>&1; then
		for i in "${!resolv[@]}"; do
			[[ ${resolv[i]} =~ ^[[:space:]]*nameserver[[:space:]]+(127\.|::1) ]] && resolv[i]="nameserver $BOX_DNS"
		done
	fi
	: >"$STAGE/resolv.conf"
	((${#resolv[@]})) && printf '%s\n' "${resolv[@]}" >"$STAGE/resolv.conf"
	# With only Debian packages to install, the package step's box prepares the image as well:
	# a box fewer.
	IMG_READY=0
	only_debs && return 0
	probe_wants
	# The same box answers the first questions.
	box_sh "$WORK/probe" "$PREP_SCRIPT"'want_status=$3 want_refvm=$4'"$PROBE" \
		"$STAGE_NAME" "$BOX_STAGE" "${PROBE_WANTS[@]}" ||
		fail "cannot prepare the image's resolver (or $STAGE_NAME already exists in it)"
	probe_read "$WORK/probe"
	IMG_READY=1
}

# Puts our resolver and a policy-rc.d (no services start) into the image; $1 is the bookkeeping
# folder, $2 the stage. Ends the box with status 2 when it cannot.
PREP_SCRIPT='
mkdir -m 0700 "/$1" || exit 2
if [ -e /etc/resolv.conf ] || [ -L /etc/resolv.conf ]; then mv -f /etc/resolv.conf "/$1/resolv.conf.saved" || exit 2; fi
cp "$2/resolv.conf" /etc/resolv.conf >&2 || exit 2
if [ ! -e /usr/sbin/policy-rc.d ] && [ -d /usr/sbin ]; then
	printf "#!/bin/sh\nexit 101\n" >/usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d && : >"/$1/policy.created"
fi
'

only_debs() {
	local f
	((${#CONF_PACKAGE[@]})) || return 1
	for f in "${CONF_PACKAGE[@]}"; do
		package_kind "$f"
		[[ $REPLY == deb ]] || return 1
	done
}

# package_system: fails when a package does not fit the image's package system.
package_system() {
	local f sys
	if root_has dpkg; then sys=deb; elif root_has rpm; then sys=rpm; else sys=none; fi
	for f in "${CONF_PACKAGE[@]}"; do
		package_kind "$f"
		case $sys/$REPLY in
		deb/rpm) fail "package ${f##*/} is an RPM package, but the image uses Debian packages (dpkg); choose a .deb package" ;;
		rpm/deb) fail "package ${f##*/} is a Debian package, but the image uses RPM packages; choose a .rpm package" ;;
		none/*) fail "package ${f##*/} cannot be installed: the image has neither dpkg nor rpm" ;;
		esac
	done
}

# Copies a host file into the stage folder; the path inside the box in REPLY.
stage_file() {
	local src=$1 name=$2
	cp -- "$src" "$STAGE/$name" || fail "cannot copy $src into the image; check free space"
	REPLY=$BOX_STAGE/$name
}

note_regen() {
	local k
	for k in "$@"; do
		[[ " ${REGEN_KERNELS[*]} " == *" $k "* ]] || REGEN_KERNELS+=("$k")
	done
}

regen_initramfs() {
	local k
	((${#REGEN_KERNELS[@]})) || return 0
	for k in "${REGEN_KERNELS[@]}"; do
		case ${IMG_INITRD[$k]:-} in
		initramfs-tools)
			root_has update-initramfs || { warn "the image has an initramfs but no update-initramfs; initramfs for $k left unchanged"; continue; }
			info "Regenerating the initramfs for kernel $k"
			run box update-initramfs -u -k "$k" || fail "regenerating the initramfs for kernel $k failed; see the log above"
			REGENERATED+=("$k")
			;;
		dracut)
			root_has dracut || { warn "the image has an initramfs but no dracut; initramfs for $k left unchanged"; continue; }
			info "Regenerating the initramfs for kernel $k"
			run box dracut -f --kver "$k" || fail "regenerating the initramfs for kernel $k failed; see the log above"
			REGENERATED+=("$k")
			;;
		esac
	done
}

step_packages() {
	local n=${#CONF_PACKAGE[@]} f kind i=0 name rc
	local -a debs=() rpms=()
	((IMG_READY)) && package_system
	for f in "${CONF_PACKAGE[@]}"; do
		package_kind "$f"
		kind=$REPLY
		i=$((i + 1))
		stage_file "$f" "pkg-$i.$kind"
		if [[ $kind == deb ]]; then debs+=("$REPLY"); else rpms+=("$REPLY"); fi
	done
	probe_wants
	if ((!IMG_READY)); then
		# Only Debian packages: one box prepares the image, runs dpkg when the image has it,
		# and answers as the image is after it.
		box_sh "$WORK/probe" "$PREP_SCRIPT"'want_status=$3 want_refvm=$4; shift 4
			if command -v dpkg >/dev/null 2>&1; then
				DEBIAN_FRONTEND=noninteractive dpkg -i "$@" >&2 || { echo dpkg-failed; exit 0; }
			fi'"$PROBE" "$STAGE_NAME" "$BOX_STAGE" "${PROBE_WANTS[@]}" "${debs[@]}"
		rc=$?
		((rc != 2)) || fail "cannot prepare the image's resolver (or $STAGE_NAME already exists in it)"
		((rc == 0)) || fail "dpkg could not run inside the image; see the log above"
		IMG_READY=1
		if ! answer "$WORK/probe" dpkg-failed; then
			probe_read "$WORK/probe"
			package_system
		fi
	elif ((${#debs[@]})); then
		# dpkg, then in the same box the image's answers as they are after it.
		box_sh "$WORK/probe" 'want_status=$1 want_refvm=$2; shift 2
			DEBIAN_FRONTEND=noninteractive dpkg -i "$@" >&2 || { echo dpkg-failed; exit 0; }'"$PROBE" \
			"${PROBE_WANTS[@]}" "${debs[@]}" || fail "dpkg could not run inside the image; see the log above"
	fi
	if ((${#debs[@]})); then
		if answer "$WORK/probe" dpkg-failed; then
			info "Resolving missing dependencies with apt"
			box_online apt-get update -q ||
				fail "apt could not read the package lists inside the image; check the network and the image's apt sources"
			box_online apt-get install -f -y -q --no-install-recommends ||
				fail "the packages' dependencies could not be installed; see the log above"
			run box apt-get clean
			probe || fail "cannot read the image's package status; see the log above"
		else
			probe_read "$WORK/probe"
		fi
		for f in "${CONF_PACKAGE[@]}"; do
			deb_name "$f"
			name=$REPLY
			if [[ -n $name && ${IMG_STATUS[$name]:-} != "install ok installed" ]]; then
				fail "package ${f##*/} could not be installed; see the log above"
			fi
		done
	fi
	if ((${#rpms[@]})); then
		if root_has dnf; then
			box_online dnf -y install "${rpms[@]}" || fail "dnf could not install the packages; see the log above"
		else
			run box rpm -Uvh "${rpms[@]}" || fail "rpm could not install the packages; see the log above"
		fi
		probe || fail "cannot read the image after its packages were installed; see the log above"
	fi
	info "Installed $n package(s)"
}

# Installs the staged drivers: for each, its path, kernel, file name, module name and whether
# it goes into the initramfs (1); then one depmod per kernel. On failure it answers what failed.
DRIVERS_SCRIPT='
i=0 ks=""
while [ $# -ge 5 ]; do
	i=$((i + 1))
	install -D -m 0644 "$1" "/lib/modules/$2/updates/$3" && mkdir -p /etc/modules-load.d &&
		{ grep -qx -e "$4" /etc/modules-load.d/kestrimor.conf 2>/dev/null || echo "$4" >>/etc/modules-load.d/kestrimor.conf; } ||
		{ echo "failed install $i"; exit 1; }
	if [ "$5" = 1 ]; then
		if [ -d /etc/initramfs-tools ]; then
			grep -qx -e "$4" /etc/initramfs-tools/modules 2>/dev/null || echo "$4" >>/etc/initramfs-tools/modules || { echo "failed early $i"; exit 1; }
		fi
		if [ -d /etc/dracut.conf.d ]; then
			echo "add_drivers+=\" $4 \"" >"/etc/dracut.conf.d/kestrimor-$4.conf" || { echo "failed early $i"; exit 1; }
		fi
	fi
	case " $ks " in *" $2 "*) ;; *) ks="$ks $2" ;; esac
	shift 5
done
for k in $ks; do depmod -a "$k" >&2 || { echo "failed depmod $k"; exit 1; }; done
exit 0
'

step_drivers() {
	local f vm rel k found i=0 name base
	local -a args=() bases=() names=() early=()
	root_has depmod || fail "the image has no depmod (package kmod), so driver ${CONF_DRIVER[0]##*/} cannot be registered"
	for f in "${CONF_DRIVER[@]}"; do
		base=${f##*/}
		mod_info "$f"
		trim "$MOD_VERMAGIC"; vm=$REPLY
		[[ -n $vm ]] || fail "driver $base is not a kernel module (it has no vermagic); choose a .ko file"
		rel=${vm%% *}
		found=""
		for k in "${IMG_KERNELS[@]}"; do
			[[ $k == "$rel" ]] || continue
			# A kernel whose own modules carry another vermagic (other options) does not fit.
			trim "${IMG_REFVM[$k]:-}"
			[[ -n $REPLY && $REPLY != "$vm" ]] && continue
			found=$k
		done
		if [[ -z $found ]]; then
			local klist="${IMG_KERNELS[*]}"
			fail "driver $base does not fit the image's kernels: its vermagic is '$vm', kernels found: ${klist:-none}; build the module for one of these kernels"
		fi
		i=$((i + 1))
		name=$MOD_NAME
		[[ -n $name ]] || name=${base%.ko}
		stage_file "$f" "drv-$i.ko"
		args+=("$REPLY" "$found" "$base" "$name")
		bases+=("$base") names+=("$name")
		if driver_early; then early+=(1); else early+=(0); fi
		args+=("${early[i - 1]}")
	done
	if ! box_sh "$WORK/drivers" "$DRIVERS_SCRIPT" "${args[@]}"; then
		answer "$WORK/drivers" failed || REPLY=""
		# Only our own names go into the message: the answer just picks one.
		if [[ $REPLY =~ ^(install|early)\ ([0-9]+)$ ]] && ((BASH_REMATCH[2] >= 1 && BASH_REMATCH[2] <= i)); then
			k=$((BASH_REMATCH[2] - 1))
			[[ ${BASH_REMATCH[1]} == early ]] && fail "cannot add driver ${names[k]} to the image's initramfs configuration"
			fail "cannot install driver ${bases[k]} into the image"
		fi
		for ((k = 0; k < i; k++)); do
			[[ $REPLY == "depmod ${args[k * 5 + 1]}" ]] && fail "depmod failed for kernel ${args[k * 5 + 1]}; see the log above"
		done
		fail "cannot install the drivers into the image; see the log above"
	fi
	for ((k = 0; k < i; k++)); do
		info "Driver ${bases[k]} installed for kernel ${args[k * 5 + 1]}"
		if ((early[k])); then
			info "Driver ${bases[k]} is needed before the root file system is mounted; it goes into the initramfs"
			note_regen "${args[k * 5 + 1]}"
		fi
	done
}

# driver_early KO: the module may be needed before the root file system is mounted: a storage
# controller (PCI mass storage, SCSI, NVMe, virtio block, MMC, USB storage) or a file system.
# Other drivers load from the root file system (modules-load.d), so the initramfs stays as it
# is: initramfs-tools and dracut never copy modules from updates/ by themselves, whatever their
# MODULES setting, so regenerating it for such a driver would only cost time.
driver_early() {
	local a
	for a in "${MOD_ALIAS[@]}"; do
		[[ $a =~ ^(pci:.*bc01|fs-|scsi:|nvme|mmc:|usb:.*ic08|virtio:d0000000[28]v) ]] && return 0
	done
	for a in "${MOD_DEPENDS[@]}"; do
		[[ $a =~ ^(scsi_mod|libata|nvme[-_]core|virtio_blk|mmc_core|usb[-_]storage)$ ]] && return 0
	done
	return 1
}

# mod_info KO: the module's vermagic, name, aliases and dependencies (MOD_VERMAGIC, MOD_NAME,
# MOD_ALIAS, MOD_DEPENDS), from one modinfo run.
mod_info() {
	local field key val
	MOD_VERMAGIC="" MOD_NAME="" MOD_ALIAS=() MOD_DEPENDS=()
	while IFS= read -r -d '' field; do
		# "key=value" each ("filename:" aside).
		key=${field%%=*} val=${field#*=}
		case $key in
		vermagic) [[ -n $MOD_VERMAGIC ]] || MOD_VERMAGIC=$val ;;
		name) [[ -n $MOD_NAME ]] || MOD_NAME=$val ;;
		alias) MOD_ALIAS+=("$val") ;;
		depends) [[ -n $val ]] && IFS=, read -r -a MOD_DEPENDS <<<"$val" ;;
		esac
	done < <(bare modinfo -0 -- "$1" 2>/dev/null)
}

PLYMOUTH_SCRIPT='logo = Image("logo.png");
Window.SetBackgroundTopColor(0, 0, 0);
Window.SetBackgroundBottomColor(0, 0, 0);
scale = Math.Min(Window.GetWidth() * 0.6 / logo.GetWidth(), Window.GetHeight() * 0.6 / logo.GetHeight());
if (scale < 1) logo = logo.Scale(logo.GetWidth() * scale, logo.GetHeight() * scale);
sprite = Sprite(logo);
sprite.SetX(Window.GetX() + Window.GetWidth() / 2 - logo.GetWidth() / 2);
sprite.SetY(Window.GetY() + Window.GetHeight() / 2 - logo.GetHeight() / 2);
'

# Installs the staged logo ($1, the stage folder $2) as the Plymouth theme and selects it; with
# GRUB's settings in the image, also as GRUB's background. Answers what it did or what failed.
LOGO_SCRIPT='
d=/usr/share/plymouth/themes/kestrimor
mkdir -p "$d" && install -m 0644 "$1" "$d/logo.png" &&
	install -m 0644 "$2/kestrimor.plymouth" "$d/kestrimor.plymouth" &&
	install -m 0644 "$2/kestrimor.script" "$d/kestrimor.script" || { echo "failed theme"; exit 1; }
if command -v plymouth-set-default-theme >/dev/null 2>&1; then
	plymouth-set-default-theme kestrimor >&2 || { echo "failed plymouth"; exit 1; }
else
	# Without plymouth yet, its configuration still names our theme for when it is installed.
	mkdir -p /etc/plymouth && f=/etc/plymouth/plymouthd.conf
	if [ -f "$f" ] && grep -q "^Theme=" "$f"; then sed -i "s/^Theme=.*/Theme=kestrimor/" "$f"
	elif [ -f "$f" ] && grep -q "^\[Daemon\]" "$f"; then sed -i "/^\[Daemon\]/a Theme=kestrimor" "$f"
	else printf "[Daemon]\nTheme=kestrimor\n" >>"$f"; fi || { echo "failed config"; exit 1; }
fi
if [ -f /etc/default/grub ]; then
	mkdir -p /boot/grub && install -m 0644 "$1" /boot/grub/kestrimor-background.png &&
		sed -i "/^GRUB_BACKGROUND=/d" /etc/default/grub &&
		echo "GRUB_BACKGROUND=/boot/grub/kestrimor-background.png" >>/etc/default/grub || { echo "failed grub"; exit 1; }
	if [ -f /boot/grub/grub.cfg ] && command -v update-grub >/dev/null 2>&1; then
		update-grub >&2 || echo "update-grub-failed"
	fi
	echo grub
fi
exit 0
'

step_logo() {
	local logo=${CONF_LOGO[0]}
	((${#CONF_LOGO[@]} > 1)) && info "Only the first logo becomes the boot splash; $((${#CONF_LOGO[@]} - 1)) more are only recorded"
	stage_file "$logo" logo.png
	printf '[Plymouth Theme]\nName=Kestrimor\nDescription=Boot logo set by Kestrimor\nModuleName=script\n\n[script]\nImageDir=/usr/share/plymouth/themes/kestrimor\nScriptFile=/usr/share/plymouth/themes/kestrimor/kestrimor.script\n' >"$STAGE/kestrimor.plymouth"
	printf '%s' "$PLYMOUTH_SCRIPT" >"$STAGE/kestrimor.script"
	if ! box_sh "$WORK/logo" "$LOGO_SCRIPT" "$REPLY" "$BOX_STAGE"; then
		answer "$WORK/logo" failed || REPLY=""
		case $REPLY in
		plymouth) fail "plymouth could not select the Kestrimor theme; see the log above" ;;
		config) fail "cannot set the boot splash theme in the image" ;;
		grub) fail "cannot set the GRUB background in the image" ;;
		*) fail "cannot install the boot logo into the image" ;;
		esac
	fi
	info "Boot splash set to the Plymouth theme kestrimor"
	if answer "$WORK/logo" grub; then
		answer "$WORK/logo" update-grub-failed && warn "update-grub failed inside the image; the background applies at its next update-grub"
		info "GRUB background set"
	fi
	# The splash before the root file system is mounted comes from the initramfs, which holds
	# the theme only when Plymouth's initramfs hook (or dracut module) is installed.
	[[ -n ${IMG_HAS[plymouth-hook]:-} ]] && note_regen "${IMG_KERNELS[@]}"
	return 0
}

step_scripts() {
	local f i=0 base path rc
	for f in "${CONF_CONFIG[@]}"; do
		i=$((i + 1))
		base=${f##*/}
		mkdir -- "$STAGE/script-$i" || fail "cannot copy $base into the image"
		stage_file "$f" "script-$i/$base"
		path=$REPLY
		info "Running extension script $i/${#CONF_CONFIG[@]}: $base"
		case ${base,,} in
		*.sh)
			root_has bash || fail "extension script $base needs bash, which the image does not have"
			run box env KESTRIMOR_IMAGE_NAME="$IMAGE_NAME" bash "$path"
			rc=$?
			;;
		*)
			chmod 0755 -- "$STAGE/script-$i/$base"
			run box env KESTRIMOR_IMAGE_NAME="$IMAGE_NAME" "$path"
			rc=$?
			;;
		esac
		((rc == 0)) || { root_check; fail "extension script failed: $base (exit status $rc); fix the script or remove it from the list"; }
	done
}

# The base's hash is of what the build really reads: the opened file, checked unchanged at the
# end. Hashing a large image takes as long as copying it, so it runs beside the unpacking and
# is collected when the history is written; openssl's SHA-256 uses the CPU's SHA instructions,
# which coreutils' does not.
hash_start() {
	local -a hasher=(sha256sum)
	command -v openssl >/dev/null 2>&1 && hasher=(openssl dgst -sha256 -r)
	(cd -- "$WORK" && bare "${hasher[@]}") <"$BASE" >"$WORK/base.sha256" 2>&2 &
	HASH_PID=$!
}

hash_wait() {
	local rc
	wait "$HASH_PID"
	rc=$?
	HASH_PID=""
	BASE_SHA=""
	read -r BASE_SHA _ 2>/dev/null <"$WORK/base.sha256"
	if ((rc != 0)) || [[ ! $BASE_SHA =~ ^[0-9a-f]{64}$ ]]; then fail "cannot read $CONF_ISO"; fi
}

step_history() {
	local f i=0 entry=$STAGE/history.entry
	local -a sums=() files=("${CONF_PACKAGE[@]}" "${CONF_DRIVER[@]}" "${CONF_LOGO[@]}" "${CONF_CONFIG[@]}")
	hash_wait
	# One hashing run for all added files (sha256sum keeps their order; a leading "\" marks an
	# escaped name).
	if ((${#files[@]})); then
		mapfile -t sums < <(sha256sum -- "${files[@]}")
		((${#sums[@]} == ${#files[@]})) || fail "cannot read the added files to record them"
		for i in "${!sums[@]}"; do
			f=${sums[i]#\\}
			sums[i]=${f%% *}
		done
		i=0
	fi
	{
		TZ=UTC0 printf '%(%Y-%m-%d %H:%M:%S UTC)T  %s\n' -1 "$IMAGE_NAME"
		printf '  image file: %s\n' "${OUTPUT##*/}"
		printf '  base image: %s sha256:%s\n' "${CONF_ISO##*/}" "$BASE_SHA"
		for f in "${CONF_PACKAGE[@]}"; do printf '  package: %s sha256:%s\n' "${f##*/}" "${sums[i++]}"; done
		for f in "${CONF_DRIVER[@]}"; do printf '  driver: %s sha256:%s\n' "${f##*/}" "${sums[i++]}"; done
		for f in "${CONF_LOGO[@]}"; do printf '  logo: %s sha256:%s\n' "${f##*/}" "${sums[i++]}"; done
		for f in "${CONF_CONFIG[@]}"; do printf '  script: %s sha256:%s\n' "${f##*/}" "${sums[i++]}"; done
		printf '  kestrimor: %s\n\n' "$KESTRIMOR_VERSION"
	} >"$entry"
}

# The last box: appends the staged history entry ($1) to the history file ($2), lists the
# packages for a live ISO's manifest when $4 is 1, and puts back what chroot_up changed ($3 is
# the bookkeeping folder). Answers what failed.
FINISH_SCRIPT='
mkdir -p "${2%/*}" && cat "$1" >>"$2" || { echo "failed history"; exit 1; }
if [ "$4" = 1 ] && command -v dpkg-query >/dev/null 2>&1; then
	dpkg-query -W -f "pkg\t\${Package}\t\${binary:Package}\t\${Version}\n" 2>/dev/null
fi
rm -f /etc/resolv.conf
if [ -e "/$3/resolv.conf.saved" ] || [ -L "/$3/resolv.conf.saved" ]; then mv -f "/$3/resolv.conf.saved" /etc/resolv.conf || { echo "failed restore"; exit 1; }; fi
if [ -e "/$3/policy.created" ]; then rm -f /usr/sbin/policy-rc.d; fi
rm -rf "/$3" || { echo "failed restore"; exit 1; }
exit 0
'

# Writes the history entry, reads what a live ISO lists of the image (its packages, the
# regenerated initrds) and leaves the image as it was but for the build's changes.
chroot_down() {
	local list=0 k w p bp v
	local -a manifest=() packages=()
	[[ $KIND == iso ]] && list=1
	if ! box_sh "$WORK/finish" "$FINISH_SCRIPT" "$BOX_STAGE/history.entry" "$HISTORY_FILE" "$STAGE_NAME" "$list"; then
		answer "$WORK/finish" failed || REPLY=""
		[[ $REPLY == history ]] && fail "cannot write the history entry into the image"
		fail "cannot restore the image's resolver"
	fi
	((list)) || return 0
	while IFS=$'\t' read -r w p bp v; do
		[[ $w == pkg ]] || continue
		manifest+=("$p $v")
		packages+=("$bp"$'\t'"$v")
	done <"$WORK/finish"
	MANIFEST=$(printf '%s\n' "${manifest[@]}")
	PACKAGES_LIST=$(printf '%s\n' "${packages[@]}")
	((${#manifest[@]})) || MANIFEST="" PACKAGES_LIST=""
	# No image code runs any more: its files are read here, never through a symbolic link.
	for k in "${REGENERATED[@]}"; do
		if plain_file "$ROOT" "/boot/initrd.img-$k"; then
			cp -- "$REPLY" "$WORK/initrd-$k" || rm -f -- "$WORK/initrd-$k"
		fi
	done
}

# ---------------------------------------------------------------- build run

# fd_id PATH: device and inode of what PATH leads to (PATH may be a /proc/PID/fd link).
fd_id() { stat -L -c '%d:%i' -- "$1" 2>/dev/null; }
# name_id PATH: device and inode of PATH itself, a symbolic link included.
name_id() { stat -c '%d:%i' -- "$1" 2>/dev/null; }

# Opens the base image's real folder and the image in it once. From here on both are used only
# through their descriptors (DIRP, BASE), so that swapping a name while the build runs (for a
# symbolic link, or another file) changes nothing we read, write or remove.
open_base() {
	local real dir name mode owner id name_dir=""
	real=$(realpath -e -- "$CONF_ISO") || fail "base image not found: $CONF_ISO; choose an existing image"
	dir=${real%/*}
	name=${real##*/}
	[[ -n $dir ]] || dir=/
	exec {DIR_FD}<"$dir" || fail "cannot open the base image's folder: $dir"
	hold "$DIR_FD"
	DIRP=/proc/$$/fd/$DIR_FD
	# The opened folder ("/." goes through the descriptor) and the name itself, in one run.
	{ read -r id mode owner && read -r name_dir; } < <(stat -c '%d:%i %a %u' -- "$DIRP/." "$dir" 2>/dev/null)
	# The folder opened must be the one resolved, not something swapped in between.
	if [[ -L $dir || ! -d $DIRP || $id != "${name_dir%% *}" ]]; then
		fail "the base image's folder changed while it was opened: $dir"
	fi
	OUT_DIR=$dir
	# The output is created and renamed here: nobody but its owner (the user or root) may
	# change names in it, unless the sticky bit keeps others to their own files.
	if { [[ $owner != 0 && $owner != "${SUDO_UID:-0}" ]]; } || { (((8#$mode & 8#022) != 0)) && (((8#$mode & 8#1000) == 0)); }; then
		fail "the output folder can be changed by other users: $dir"
	fi
	[[ -f $DIRP/$name && ! -L $DIRP/$name ]] || fail "base image is not a regular file: $CONF_ISO; choose an image file"
	exec {BASE_FD}<"$DIRP/$name" || fail "base image cannot be read: $CONF_ISO"
	hold "$BASE_FD"
	BASE=/proc/$$/fd/$BASE_FD
	read -r id BASE_ID < <(stat -L -c '%d:%i %d:%i:%s:%.9Y' -- "$BASE" 2>/dev/null)
	if [[ -L $DIRP/$name || ! -f $BASE || $id != "$(name_id "$DIRP/$name")" ]]; then
		fail "the base image changed while it was opened: $CONF_ISO"
	fi
	BASE_NAME=$name
}

# Fails when the base image's content may have changed since it was hashed (size, mtime).
check_base_unchanged() {
	[[ $(stat -L -c '%d:%i:%s:%.9Y' -- "$BASE") == "$BASE_ID" ]] ||
		fail "the base image changed while the build read it: $CONF_ISO; build again from an unchanged image"
}

# Picks the output name (first free one beside the base) and creates the output under a
# temporary name, exclusively, mode 0600, owned by root: a partial image never looks complete.
create_output() {
	local stem n=0 cand part mode
	if [[ -n $CONF_ISOVERSION ]]; then
		stem=$CONF_ISOVERSION
		# A name given with the extension already does not get it twice.
		[[ -n $EXT && ${stem,,} == *"${EXT,,}" && ${#stem} -gt ${#EXT} ]] && stem=${stem:0:${#stem}-${#EXT}}
	else
		stem=${BASE_NAME:0:${#BASE_NAME}-${#EXT}}-custom
	fi
	IMAGE_NAME=$stem
	while :; do
		cand=$stem$EXT
		((n > 0)) && cand=$stem-$n$EXT
		[[ -e $DIRP/$cand || -L $DIRP/$cand ]] || break
		n=$((n + 1))
	done
	FINAL_NAME=$cand
	OUTPUT=$OUT_DIR/$cand
	part=$(mktemp -p "$DIRP" -- ".$cand.partial-XXXXXX") ||
		fail "cannot create the output image in $OUT_DIR; check that the folder is writable"
	PART_NAME=${part##*/}
	exec {OUT_FD}<>"$DIRP/$PART_NAME" || fail "cannot open the output image $OUT_DIR/$PART_NAME"
	hold "$OUT_FD"
	OUT=/proc/$$/fd/$OUT_FD
	read -r OUT_ID mode < <(stat -L -c '%d:%i %u:%h:%s:%F:%a' -- "$OUT")
	# What we opened is the new empty file mktemp made, and the name still leads to it.
	if [[ $mode != "0:1:0:regular empty file:600" || $(name_id "$DIRP/$PART_NAME") != "$OUT_ID" ]]; then
		PART_NAME=""
		fail "the output image was replaced while it was created: $OUT_DIR; check who else writes there"
	fi
	# The cleanup run removes this file if the build dies before it is complete.
	printf '%s\n%s\n' "$OUT_ID" "$OUT_DIR/$PART_NAME" >"$WORK/output"
}

# Makes the written output final: on disk, owned by the user who ran sudo, then under its
# final name, which is never replaced (a hard link fails on an existing name).
finish_output() {
	sync -- "$OUT" || fail "cannot write $OUTPUT to disk; check the disk"
	if [[ -n ${SUDO_UID:-} && ${SUDO_UID} =~ ^[0-9]+$ ]]; then
		chown -- "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "$OUT" || warn "cannot give $OUTPUT to user ${SUDO_USER:-$SUDO_UID}"
	fi
	chmod 0644 -- "$OUT" || warn "cannot make $OUTPUT readable"
	[[ ! -L $DIRP/$PART_NAME && $(name_id "$DIRP/$PART_NAME") == "$OUT_ID" ]] ||
		fail "the output image was moved or replaced while it was built: $OUT_DIR/$PART_NAME; check who else writes in $OUT_DIR"
	if ! ln -T -- "$DIRP/$PART_NAME" "$DIRP/$FINAL_NAME" 2>/dev/null; then
		if [[ -e $DIRP/$FINAL_NAME || -L $DIRP/$FINAL_NAME ]]; then
			fail "the output name was taken while the image was built: $OUTPUT; move that file away and build again"
		fi
		# No hard links on this file system (FAT): a rename that refuses to replace.
		mv -n -T -- "$DIRP/$PART_NAME" "$DIRP/$FINAL_NAME" 2>/dev/null
	fi
	[[ $(name_id "$DIRP/$FINAL_NAME") == "$OUT_ID" ]] ||
		fail "cannot give the output image its name: $OUTPUT; check the folder $OUT_DIR"
	OUTPUT_DONE=1
	remove_partial
	# Nothing of this run's is left for the cleanup to remove.
	: >"$WORK/output"
}

# Removes the temporary output name, only while it still is the very file this run made.
remove_partial() {
	local p=$DIRP/$PART_NAME
	[[ -n $PART_NAME && -n $DIRP ]] || return 0
	if [[ ! -L $p && -f $p && $(name_id "$p") == "$OUT_ID" ]]; then
		rm -f -- "$p"
	fi
	PART_NAME=""
}

# The kind's tools, then the run: unpack, change the image inside its box, pack.
build_run() {
	BUILD_START=$SECONDS
	conf_load
	check_inputs
	open_base
	image_kind "$CONF_ISO" "$BASE" || fail "unknown image type: $CONF_ISO; choose an ISO, IMG, WIC or tar archive"
	local -a tools=(bwrap mount umount sha256sum du df truncate)
	case $KIND in
	iso) tools+=(xorriso unsquashfs mksquashfs losetup mkfs.ext4) ;;
	raw) tools+=(losetup blkid sfdisk) ;;
	tar) tools+=(tar gzip xz losetup mkfs.ext4) ;;
	esac
	((${#CONF_DRIVER[@]})) && tools+=(modinfo)
	need_tools "${tools[@]}"
	make_work
	box_ready
	check_space
	create_output

	info "Starting image packaging process"
	info "Base image: $CONF_ISO ($KIND)"
	hash_start
	ROOT=$WORK/root

	step 1 "unpacking the base image"
	"unpack_$KIND"
	customise
	step 7 "writing the image"
	"pack_$KIND"
	step_done
	check_base_unchanged
	finish_output
	info "Output image: $OUTPUT"
	echo "Build completed"
	duration $((SECONDS - BUILD_START))
	info "Build took $REPLY"
}

# Steps 2 to 6, inside the unpacked image.
customise() {
	chroot_up
	step 2 "installing ${#CONF_PACKAGE[@]} packages"
	((${#CONF_PACKAGE[@]})) && step_packages
	step 3 "installing ${#CONF_DRIVER[@]} drivers"
	((${#CONF_DRIVER[@]})) && step_drivers
	step 4 "setting ${#CONF_LOGO[@]} boot logos"
	((${#CONF_LOGO[@]})) && step_logo
	regen_initramfs
	step 5 "running ${#CONF_CONFIG[@]} extension scripts"
	((${#CONF_CONFIG[@]})) && step_scripts
	step 6 "recording the build in $HISTORY_FILE"
	step_history
	chroot_down
}

# ---------------------------------------------------------------- image kinds: unpack and pack

# root_make SIZE: the folder for the unpacked root (ROOT), in memory (a tmpfs) when the root,
# SIZE bytes at a generous guess, fits four times into the memory left free: writing and then
# removing a whole system's files costs seconds on a disk and next to nothing in memory. The
# tmpfs is capped at half the free memory, so the build never crowds out the machine; on the
# disk, root_on_disk caps it as well. KESTRIMOR_ROOT_ON_DISK=1 (root's environment) skips memory.
ROOT_IN_MEMORY=0
root_make() {
	local size=$1 avail
	mkdir -- "$ROOT" || fail "cannot create a work folder in $WORK"
	if [[ ${KESTRIMOR_ROOT_ON_DISK:-} != 1 ]]; then
		avail=$(awk '/^MemAvailable:/ {print $2; exit}' /proc/meminfo 2>/dev/null)
		[[ $avail =~ ^[0-9]+$ ]] && avail=$((avail * 1024))
		if [[ $avail =~ ^[0-9]+$ ]] && ((size <= avail / 4)) &&
			mount -t tmpfs -o "size=$((avail / 2)),mode=0755" kestrimor-root "$ROOT" 2>/dev/null; then
			ROOT_IN_MEMORY=1
			return 0
		fi
	fi
	root_on_disk
}

# root_on_disk: the unpacked root on the disk, inside a file system of its own whose size is
# the room the build may take: what is free on the work folder's disk less what must stay free
# (1 GiB, and 5 % of the disk) and less room for the output. Neither an archive that unpacks
# without end nor image code that writes without end can fill the host's disk: they fill this
# one, and the build fails. KESTRIMOR_ROOT_LIMIT (bytes, root's environment) lowers the cap.
ROOT_DISK=""
root_on_disk() {
	local total avail keep limit base
	{ read -r _ _ && read -r total avail; } < <(df -B1 --output=size,avail -- "$WORK_BASE")
	keep=$((total / 20))
	((keep < 1 << 30)) && keep=$((1 << 30))
	base=${BASE_ID#*:*:}
	base=${base%%:*}
	limit=$((avail - keep - ${base:-0}))
	[[ ${KESTRIMOR_ROOT_LIMIT:-} =~ ^[0-9]+$ ]] && ((KESTRIMOR_ROOT_LIMIT < limit)) && limit=$KESTRIMOR_ROOT_LIMIT
	limit=$((limit >> 20 << 20))
	((limit >= 64 << 20)) || root_full
	ROOT_DISK=$WORK/root.fs
	# No journal (nothing survives a crash anyway) and no inode tables written ahead: the file
	# stays sparse and takes only what the root takes.
	if ! { truncate -s "$limit" -- "$ROOT_DISK" &&
		mkfs.ext4 -q -F -m 0 -O ^has_journal -E lazy_itable_init=1,nodiscard -- "$ROOT_DISK" >&2 &&
		loop_attach "$ROOT_DISK" && mount -t ext4 -o noinit_itable -- "$REPLY" "$ROOT" &&
		rmdir -- "$ROOT/lost+found"; }; then
		fail "cannot prepare the work folder for the image's root on the disk; check $WORK_BASE"
	fi
}

# The disk's room for the root is used up.
root_full() {
	local fs
	fs=$(df --output=target -- "$WORK_BASE" 2>/dev/null | tail -n 1)
	fail "the unpacked image would leave too little free space on ${fs:-$WORK_BASE} (at least 1 GiB and 5 % stay free); free some space and try again"
}

# root_check: after a failure, tells a full root apart from other causes.
root_check() {
	[[ -n $ROOT_DISK ]] || return 0
	local avail
	{ read -r _ && read -r avail; } < <(df -B1 --output=avail -- "$ROOT" 2>/dev/null)
	[[ $avail =~ ^[0-9]+$ ]] && ((avail < 16 << 20)) && root_full
	return 0
}

# root_unpack CMD...: runs the unpacking command; when it fails in memory (the guess was short),
# once more on the disk.
root_unpack() {
	run "$@" && return 0
	if ((!ROOT_IN_MEMORY)); then
		root_check
		return 1
	fi
	umount -- "$ROOT" || return 1
	ROOT_IN_MEMORY=0
	info "The image does not fit in memory; unpacking it on the disk"
	root_on_disk
	run "$@" && return 0
	root_check
	return 1
}

unpack_iso() {
	iso_root "$BASE" "$CONF_ISO" || SQ_SRC=""
	if [[ -z $SQ_SRC ]]; then
		# The squashfs is not readable in place: extract it.
		iso_extract "$BASE" "$SQ_PATH" "$WORK/base.squashfs" || fail "cannot extract the root file system from the ISO; the ISO may be damaged"
		SQ_OFF=0
		SQ_SRC=$WORK/base.squashfs
	fi
	detail "Root file system: $SQ_PATH"
	squashfs_options "$SQ_SRC" "$SQ_OFF" || fail "cannot read the root file system's squashfs on the ISO; the ISO may be damaged"
	# Compressed squashfs roots hold a third to a fifth of their files' size.
	root_make $(($(stat -L -c '%s' -- "$SQ_SRC") * 5))
	root_unpack unsquashfs -n -q -f -o "$SQ_OFF" -d "$ROOT" "$SQ_SRC" >/dev/null || fail "unpacking the root file system failed; check free space in $WORK_BASE"
}

pack_iso() { write_iso "$SQ_PATH"; }

# The base is copied once, straight into the output (root's own file, opened by descriptor),
# and changed there: a second copy of the whole disk at the end would double the build's cost.
unpack_raw() {
	run cp --sparse=always --reflink=auto -- "$BASE" "$OUT" || fail "cannot write $OUTPUT; check free space"
	raw_mount_root "$OUT" "$ROOT" ""
	case $? in
	0) ;;
	2) fail "cannot attach a loop device; check that loop devices are available (modprobe loop)" ;;
	3) fail "no partition table found in $CONF_ISO; choose a disk image with partitions" ;;
	*) fail "no ext4, xfs or btrfs root partition found in $CONF_ISO" ;;
	esac
	raw_mount_fstab
}

pack_raw() {
	# Only a cleanly unmounted image is complete: a busy file system means something of the
	# image still holds it, and its journal may still lack the build's changes.
	unmount_clean "$ROOT" || fail "cannot unmount the image's partitions cleanly; no image written"
	detach_loops "$WORK"
	((REPLY == 0)) || [[ -z $(work_loops "$WORK") ]] || fail "a loop device still holds the image; no image written"
}

unpack_tar() {
	local size
	tar_filter "$BASE"
	size=$(stat -L -c '%s' -- "$BASE")
	((${#TAR_FILTER[@]})) && size=$((size * 6))
	root_make "$size"
	root_unpack tar "${TAR_FILTER[@]}" -xpf "$BASE" --numeric-owner --xattrs --xattrs-include='*' --acls -C "$ROOT" ||
		fail "unpacking $CONF_ISO failed; the archive may be damaged or the disk full"
}

pack_tar() {
	run tar -cpf "$OUT" "${TAR_FILTER[@]}" --numeric-owner --xattrs --xattrs-include='*' --acls -C "$ROOT" . ||
		fail "cannot write $OUTPUT; check free space"
}

write_iso() {
	local sq=$1 comp=${SQ_OPTS[1]} livedir f name ver line cat="" i
	local -a maps=() changed=() opts=()
	livedir=${sq%/*}
	info "Compressing the root file system ($comp)"
	run mksquashfs "$ROOT" "$WORK/new.squashfs" "${SQ_OPTS[@]}" -processors "$(nproc)" -noappend -no-progress -quiet >/dev/null ||
		fail "compressing the root file system failed; check free space in $WORK_BASE"
	maps+=(-map "$WORK/new.squashfs" "$sq")
	changed+=("$sq")
	# The checksum lists need the new squashfs's sums: taken beside the unpacking below.
	for f in md5sum sha256sum; do
		iso_exists "/$f.txt" || continue
		(cd -- "$WORK" && bare "$f" -- new.squashfs) </dev/null >"$WORK/new.squashfs.$f" &
		SUM_PIDS+=("$!")
	done
	if iso_exists "$livedir/filesystem.size"; then
		du -sx --block-size=1 -- "$ROOT" | cut -f1 | tr -d '\n' >"$WORK/filesystem.size"
		maps+=(-map "$WORK/filesystem.size" "$livedir/filesystem.size")
		changed+=("$livedir/filesystem.size")
	fi
	if iso_exists "$livedir/filesystem.manifest" && [[ -n $MANIFEST ]]; then
		printf '%s\n' "$MANIFEST" >"$WORK/filesystem.manifest"
		maps+=(-map "$WORK/filesystem.manifest" "$livedir/filesystem.manifest")
		changed+=("$livedir/filesystem.manifest")
	fi
	if iso_exists "$livedir/filesystem.packages" && [[ -n $PACKAGES_LIST ]]; then
		printf '%s\n' "$PACKAGES_LIST" >"$WORK/filesystem.packages"
		maps+=(-map "$WORK/filesystem.packages" "$livedir/filesystem.packages")
		changed+=("$livedir/filesystem.packages")
	fi
	# The live system boots from the ISO's own initrd: give it the regenerated one.
	if ((${#REGENERATED[@]})); then
		for f in "${!ISO_TYPE[@]}"; do
			[[ ${ISO_TYPE[$f]} == - && ${f%/*} == "$livedir" && ${f##*/} == initrd* ]] || continue
			name=${f##*/}
			ver=""
			[[ $name == initrd.img-* ]] && ver=${name#initrd.img-}
			[[ -z $ver && ${#REGENERATED[@]} == 1 ]] && ver=${REGENERATED[0]}
			if [[ -n $ver && -f $WORK/initrd-$ver ]]; then
				maps+=(-map "$WORK/initrd-$ver" "$f")
				changed+=("$f")
				detail "Replacing the ISO's $f"
			fi
		done
	fi
	# The ISO's other files, as they are; the changed ones are put in their place below.
	info "Unpacking the ISO's other files"
	run xorriso -abort_on FAILURE -osirrox on -indev "$BASE" -rm "$sq" -- -extract / "$WORK/iso" -rollback_end >/dev/null 2>&1 ||
		fail "cannot unpack $CONF_ISO; check free space in $WORK_BASE"
	chmod -R u+w -- "$WORK/iso"
	if ((${#CONF_LOGO[@]})) && iso_exists /boot/grub/grub.cfg; then
		if plain_file "$WORK/iso" /boot/grub/grub.cfg; then
			{
				printf '%s\n' 'insmod all_video' 'insmod gfxterm' 'insmod png' \
					'if loadfont unicode ; then terminal_output gfxterm ; fi' \
					'background_image /boot/grub/kestrimor-background.png'
				grep -v -e '^background_image /boot/grub/kestrimor-background.png' -- "$REPLY"
			} >"$WORK/grub.cfg.new"
			cp -- "${CONF_LOGO[0]}" "$WORK/background.png"
			maps+=(-map "$WORK/grub.cfg.new" /boot/grub/grub.cfg -map "$WORK/background.png" /boot/grub/kestrimor-background.png)
			changed+=(/boot/grub/grub.cfg /boot/grub/kestrimor-background.png)
			info "GRUB background set on the ISO"
		else
			warn "the ISO's /boot/grub/grub.cfg is not a regular file; the ISO's GRUB background is left unchanged"
		fi
	fi
	for f in "${SUM_PIDS[@]}"; do wait "$f"; done
	SUM_PIDS=()
	for f in md5sum.txt sha256sum.txt; do
		iso_exists "/$f" || continue
		if ! plain_file "$WORK/iso" "$f"; then
			warn "the ISO's /$f is not a regular file; it is left as it is"
			continue
		fi
		update_sums "$f" "${changed[@]}" <"$REPLY" >"$WORK/$f" || fail "cannot update the ISO's $f"
		maps+=(-map "$WORK/$f" "/$f")
	done
	# The base's own boot setup, as mkisofs options (boot images, MBR/GPT, volume date, which
	# GRUB uses to find its ISO); xorriso then lays the image out afresh around the new files.
	TOKENS=()
	for line in "${ISO_BOOT[@]}"; do split_quoted "$line"; done
	opts=("${TOKENS[@]}")
	((${#opts[@]})) || fail "cannot read the boot setup of $CONF_ISO; the ISO may be damaged"
	# Keep the name extensions the base offered.
	[[ $ISO_OFFERS == *Rock_Ridge* ]] && opts+=(-R)
	[[ $ISO_OFFERS == *Joliet* ]] && opts+=(-J -joliet-long)
	for ((i = 0; i + 1 < ${#opts[@]}; i++)); do [[ ${opts[i]} == -c ]] && cat=${opts[i + 1]}; done
	[[ -n $cat ]] && plain_file "$WORK/iso" "$cat" && rm -f -- "$REPLY"
	for ((i = 0; i + 2 < ${#maps[@]}; i += 3)); do
		iso_place "${maps[i + 1]}" "${maps[i + 2]}" || { detail "cannot place ${maps[i + 2]}"; fail "cannot place a changed file on the new ISO (see the log)"; }
	done
	info "Writing the ISO with the base image's boot setup"
	run sh -c 'exec "$@" >"$0"' "$OUT" xorriso -as mkisofs "${opts[@]}" -o - "$WORK/iso" ||
		fail "xorriso could not write $OUTPUT; see the log above"
}

# iso_place SRC PATH: puts our file SRC at PATH of the unpacked ISO. The ISO's own folders and
# files on the way may be symbolic links; these are never followed (they would lead onto the host).
iso_place() {
	local src=$1 cur=$WORK/iso part
	local -a parts
	IFS=/ read -r -a parts <<<"${2#/}"
	for part in "${parts[@]:0:${#parts[@]}-1}"; do
		[[ -z $part || $part == . ]] && continue
		[[ $part == .. ]] && return 1
		cur=$cur/$part
		[[ -L $cur ]] && return 1
		[[ -d $cur ]] || mkdir -- "$cur" || return 1
	done
	cur=$cur/${parts[${#parts[@]} - 1]}
	[[ ${parts[${#parts[@]} - 1]} == .. || -d $cur && ! -L $cur ]] && return 1
	rm -f -- "$cur"
	ln -- "$src" "$cur" 2>/dev/null || cp -- "$src" "$cur"
}

# split_quoted LINE: appends the line's words to TOKENS, undoing single and double quotes.
split_quoted() {
	local s=$1 i c tok="" have=0 q=""
	for ((i = 0; i < ${#s}; i++)); do
		c=${s:i:1}
		if [[ -n $q ]]; then
			if [[ $c == "$q" ]]; then q=""; else tok+=$c; fi
		elif [[ $c == "'" || $c == '"' ]]; then
			q=$c have=1
		elif [[ $c == ' ' || $c == $'\t' ]]; then
			((have)) && TOKENS+=("$tok")
			tok="" have=0
		elif [[ $c == "\\" ]]; then
			i=$((i + 1)); tok+=${s:i:1}; have=1
		else
			tok+=$c have=1
		fi
	done
	((have)) && TOKENS+=("$tok")
	return 0
}

# Recomputes the checksum lines of the files in "$@"; the sum tool follows the list's name.
update_sums() {
	local tool=md5sum line sum path p new found
	[[ $1 == sha256sum.txt ]] && tool=sha256sum
	shift
	while IFS= read -r line; do
		sum=${line%% *}
		path=${line#*  }
		found=""
		for p in "$@"; do
			if [[ $path == ".$p" || $path == "$p" ]]; then found=$p; fi
		done
		if [[ -n $found ]]; then
			if [[ $found == "$SQ_PATH" && -s $WORK/new.squashfs.$tool ]]; then
				new=$(awk '{print $1; exit}' "$WORK/new.squashfs.$tool")
			else
				new=$(map_source "$found" | xargs -0 -r "$tool" -- | awk '{print $1}')
			fi
			[[ -n $new ]] && sum=$new
			printf '%s  %s\n' "$sum" "$path"
		else
			printf '%s\n' "$line"
		fi
	done
}

# The local file that is mapped onto an ISO path (NUL-terminated), from the write_iso maps.
map_source() {
	local i
	for ((i = 0; i + 2 < ${#maps[@]}; i += 3)); do
		if [[ ${maps[i + 2]} == "$1" ]]; then printf '%s\0' "${maps[i + 1]}"; return; fi
	done
}

# ---------------------------------------------------------------- history run

# open_image PATH: opens an image to read (its real path, no symbolic link at the end) and
# puts a path to the opened file in src, so that a later swap of the name changes nothing.
open_image() {
	local real fd
	real=$(realpath -e -- "$1") || fail "image not found or not readable: $1; choose an existing image file"
	exec {fd}<"$real" || fail "image not found or not readable: $1; choose an existing image file"
	hold "$fd"
	src=/proc/$$/fd/$fd
	[[ ! -L $real && -f $src && $(fd_id "$src") == "$(name_id "$real")" ]] ||
		fail "the image changed while it was opened: $1"
}

history_run() {
	local img=${ISO:-} src
	if [[ -z $img ]]; then
		conf_load
		img=$CONF_ISO
	fi
	[[ -n $img ]] || fail "no image given: set ISO or choose a base image in Kestrimor"
	[[ -f $img && -r $img ]] || fail "image not found or not readable: $img; choose an existing image file"
	open_image "$img"
	info "Reading the history of $img"
	image_kind "$img" "$src" || fail "unknown image type: $img; choose an ISO, IMG, WIC or tar archive"
	case $KIND in
	iso)
		need_tools xorriso unsquashfs
		iso_root "$src" "$img" || fail "cannot read the root file system on the ISO: $img; the image may be damaged"
		if (bare unsquashfs -o "$SQ_OFF" -l "$src" "$HISTORY_FILE") 2>/dev/null | grep -qF -- "${HISTORY_FILE#/}"; then
			(bare unsquashfs -o "$SQ_OFF" -cat "$src" "$HISTORY_FILE") 2>/dev/null || fail "cannot read $HISTORY_FILE in $img"
		fi
		;;
	tar)
		need_tools tar gzip xz
		local out err rc
		err=$(mktemp) || fail "cannot create a temporary file"
		out=$(bare tar -xOf "$src" "./${HISTORY_FILE#/}" "${HISTORY_FILE#/}" 2>"$err")
		rc=$?
		if ((rc != 0)) && grep -v -e 'Not found in archive' -e 'Exiting with failure status' -- "$err" | grep -q .; then
			rm -f -- "$err"
			fail "cannot read the archive $img; it may be damaged"
		fi
		rm -f -- "$err"
		[[ -n $out ]] && printf '%s\n' "$out"
		;;
	raw)
		need_tools losetup blkid sfdisk mount umount
		make_work
		ROOT=$WORK/root
		raw_mount_root "$src" "$ROOT" ro
		case $? in
		0) ;;
		2) fail "cannot attach a loop device to read $img; check that loop devices are available" ;;
		*) fail "no readable root file system found in $img" ;;
		esac
		if plain_file "$ROOT" "$HISTORY_FILE"; then
			cat -- "$REPLY" || fail "cannot read $HISTORY_FILE in $img"
		fi
		;;
	esac
	info "History read"
}

# ---------------------------------------------------------------- cleanup run

# Undoes what interrupted runs left: every work folder whose run is no longer alive.
clean_run() {
	local dir pid base
	local -a dirs=()
	info "Cleaning up after interrupted builds"
	for base in "$WORK_BASE" "$OLD_WORK_BASE"; do
		[[ -d $base && ! -L $base ]] || continue
		# Only a root-owned base is ours: anyone may create /var/tmp/kestrimor.
		[[ $(stat -c '%u' -- "$base") == 0 ]] || continue
		dirs+=("$base"/run.*)
	done
	((${#dirs[@]})) || { info "Nothing to clean up"; return 0; }
	local rc=0
	for dir in "${dirs[@]}"; do
		[[ -d $dir && ! -L $dir ]] || continue
		pid=$(cat -- "$dir/pid" 2>/dev/null) || pid=""
		if [[ $pid =~ ^[0-9]+$ && $pid != "$$" ]] && kill -0 "$pid" 2>/dev/null &&
			tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q 'main\.sh'; then
			info "Leaving $dir: its run (process $pid) is still going"
			continue
		fi
		info "Removing $dir"
		clean_work "$dir" || rc=1
	done
	((rc == 0)) || fail "some mounts could not be removed; close programs using $WORK_BASE and run the cleanup again"
	info "Cleanup finished"
}

# ---------------------------------------------------------------- entry

main() {
	local src=${BASH_SOURCE[0]}
	[[ $src == */* ]] && src=${src%/*} || src=.
	SCRIPT_DIR=$(cd -P -- "${src:-/}" && pwd -P) || fail "cannot find the script's folder"
	shopt -s nullglob
	trap on_signal INT TERM HUP
	trap on_exit EXIT
	((EUID == 0)) || fail "this script must run as root (through sudo)"
	local run=""
	CONF_PATH=""
	while (($# > 0)); do
		case $1 in
		--config)
			(($# >= 2)) || fail "--config needs the path of a build.conf"
			[[ $2 == /* ]] || fail "--config needs an absolute path: $2"
			CONF_PATH=$2
			shift 2
			;;
		-c | --history)
			[[ -z $run ]] || fail "unknown argument: $1; use no argument, -c or --history"
			run=$1
			shift
			;;
		*) fail "unknown argument: $1; use no argument, -c or --history" ;;
		esac
	done
	case $run in
	"") build_run ;;
	-c) clean_run ;;
	--history) history_run ;;
	esac
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
	main "$@"
fi
