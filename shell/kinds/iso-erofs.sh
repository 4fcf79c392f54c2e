# shellcheck shell=bash
# A live root in EROFS (newer archiso's airootfs.erofs): read through the kernel where it has
# EROFS, else extracted by fsck.erofs; made again by mkfs.erofs with the base's compression.

# erofs_tools read|pack: how this system reads EROFS (EROFS_VIA: mount or extract), and for pack
# that it can write it; fails naming what is missing.
erofs_tools() {
	EROFS_VIA=""
	if grep -qw erofs /proc/filesystems 2>/dev/null || { modprobe -q erofs 2>/dev/null && grep -qw erofs /proc/filesystems; }; then
		EROFS_VIA=mount
	elif command -v fsck.erofs >/dev/null 2>&1; then
		EROFS_VIA=extract
	else
		fail "the ISO's root $SQ_PATH is an EROFS image, and this system can neither mount EROFS (its kernel has no erofs) nor extract it (missing tool: fsck.erofs, Debian package erofs-utils)"
	fi
	# The check of fsck.erofs below makes an image as well.
	[[ $1 != pack && $EROFS_VIA == mount ]] || command -v mkfs.erofs >/dev/null 2>&1 ||
		fail "the ISO's root $SQ_PATH is an EROFS image; missing tool: mkfs.erofs (Debian package erofs-utils)"
	[[ $EROFS_VIA == extract ]] || return 0
	need_tools setfattr getfattr
	local lost
	erofs_faithful lost
	[[ -z $lost ]] ||
		fail "the ISO's root $SQ_PATH is an EROFS image; this system's kernel has no erofs, and its fsck.erofs loses $lost when it extracts one; load the kernel's erofs module or install a newer erofs-utils"
}

# erofs_faithful OUT: what this fsck.erofs loses when it extracts (set-user-ID bits, hard links,
# extended attributes such as file capabilities), tried on a tiny image of its own: older ones
# lose them, and the live system would then break in quiet ways. Empty when nothing is lost.
erofs_faithful() {
	local d=$WORK/erofs-probe x=1
	local -a gone=()
	EROFS_XOPTS=()
	bare fsck.erofs --help 2>&1 | grep -q -- --xattrs && EROFS_XOPTS=(--xattrs)
	if ! { mkdir -p -- "$d/in" && printf x >"$d/in/a" && ln -- "$d/in/a" "$d/in/b" && chmod 4755 -- "$d/in/a"; }; then
		fail "cannot create a work folder in $WORK"
	fi
	# A work folder whose file system keeps no user attributes cannot tell.
	(bare setfattr -n user.kestrimor -v 1 -- "$d/in/a") 2>/dev/null || x=0
	if run mkfs.erofs --quiet -- "$d/t.erofs" "$d/in" >/dev/null &&
		run fsck.erofs --extract="$d/out" "${EROFS_XOPTS[@]}" -- "$d/t.erofs" >/dev/null; then
		[[ $(stat -c '%a' -- "$d/out/a") == 4755 ]] || gone+=("set-user-ID bits")
		[[ $(stat -c '%i' -- "$d/out/a") == "$(stat -c '%i' -- "$d/out/b")" ]] || gone+=("hard links")
		((!x)) || [[ $(bare getfattr --only-values -n user.kestrimor -- "$d/out/a" 2>/dev/null) == 1 ]] || gone+=("extended attributes")
	else
		gone+=("everything (it fails on a tiny image)")
	fi
	rm -rf -- "$d"
	x=${gone[*]/%/,}
	x=${x%,}
	printf -v "$1" '%s' "$x"
}

# erofs_sb OUT FILE OFFSET BYTE SIZE: an unsigned little-endian field (SIZE bytes) of the
# superblock (1 KiB into the image) of the image at OFFSET in FILE.
erofs_sb() {
	local v
	v=$(bare od --endian=little -An -tu"$5" -j $(($3 + 1024 + $4)) -N "$5" -- "$2" 2>/dev/null) || return 1
	v=${v//[[:space:]]/}
	[[ $v =~ ^[0-9]+$ ]] || return 1
	printf -v "$1" '%s' "$v"
}

erofs_readable() {
	local magic
	erofs_sb magic "$1" "$2" 0 4 && ((magic == 0xE0F5E1E2))
}

# erofs_options FILE OFFSET: the mkfs.erofs options that keep the base's compression (SQ_OPTS,
# -z ALGORITHM, none when it is not compressed). The superblock names the algorithms once the
# image uses more than LZ4's defaults; else a compressed image is LZ4. LZ4 and LZ4HC share one
# format, so LZ4HC, the smaller, is written. The level is not recorded: mkfs.erofs's default.
# shellcheck disable=SC2034 # the writing reads SQ_OPTS
erofs_options() {
	local incompat algs alg="" a
	SQ_OPTS=()
	erofs_readable "$1" "$2" && erofs_sb incompat "$1" "$2" 80 4 || return 1
	if ((incompat & 2)); then
		erofs_sb algs "$1" "$2" 84 2 || return 1
		# The one that compresses best, when several are used.
		for a in 2:lzma 8:zstd 4:deflate 1:lz4hc; do
			((algs & ${a%%:*})) && alg=${a#*:} && break
		done
	elif ((incompat & 1)); then
		alg=lz4hc
	fi
	[[ -n $alg ]] || return 0
	if ! bare mkfs.erofs --help 2>&1 | sed -n '/compressors/,$p' | grep -qw -- "$alg"; then
		warn "this system's mkfs.erofs cannot write $alg, the compression of the ISO's root; it is written with lz4hc"
		alg=lz4hc
	fi
	SQ_OPTS=(-z "$alg")
}

# erofs_ids FILE OFFSET: the mkfs.erofs options that keep the base's UUID and, where this
# mkfs.erofs can write one, its volume label (EROFS_IDS): something may mount the root by them.
erofs_ids() {
	local hex label
	EROFS_IDS=()
	hex=$(bare od -An -tx1 -v -j $(($2 + 1024 + 48)) -N 16 -- "$1" 2>/dev/null) || return 0
	hex=${hex//[[:space:]]/}
	# An all-zero UUID is none.
	[[ $hex =~ ^[0-9a-f]{32}$ && $hex == *[1-9a-f]* ]] && EROFS_IDS=(-U "${hex:0:8}-${hex:8:4}-${hex:12:4}-${hex:16:4}-${hex:20:12}")
	label=$(bare dd if="$1" bs=1 skip=$(($2 + 1024 + 64)) count=16 status=none 2>/dev/null | tr -d '\0')
	[[ -n $label ]] || return 0
	if [[ $label =~ ^[[:print:]]+$ ]] && bare mkfs.erofs --help 2>&1 | grep -q -- '^ *-L'; then
		EROFS_IDS+=(-L "$label")
	else
		warn "the ISO's root $SQ_PATH has the volume label '${label//[^[:print:]]/?}', which this system's mkfs.erofs cannot write; the new root has none"
	fi
}

# erofs_mount DIR: the root image mounted read-only on DIR, from where it lies; its loop device
# in EROFS_DEV.
erofs_mount() {
	local dev
	mkdir -p -- "$1" || fail "cannot create a work folder in $WORK"
	{ loop_attach dev "$SQ_SRC" -r --offset "$SQ_OFF" --sizelimit "${ISO_BYTES[$SQ_PATH]}" &&
		mount -t erofs -o ro -- "$dev" "$1"; } || fail "cannot mount the ISO's root $SQ_PATH (EROFS); the ISO may be damaged"
	EROFS_DEV=$dev
}

erofs_unmount() {
	umount -- "$1" && losetup -d "$EROFS_DEV" 2>/dev/null
	return 0
}

# erofs_file: fsck.erofs reads an image of its own, not one at an offset: the ISO's is extracted.
erofs_file() {
	((SQ_OFF == 0)) && return 0
	iso_extract "$SQ_SRC" "$SQ_PATH" "$WORK/base.erofs" || fail "cannot extract the root file system from the ISO; the ISO may be damaged"
	SQ_SRC=$WORK/base.erofs SQ_OFF=0
}

# erofs_unpack: the root image's files into ROOT.
erofs_unpack() {
	local mnt=$WORK/erofs
	# Compressed EROFS roots hold about half their files' size, lzma ones a third.
	root_make $(($(stat -L -c '%s' -- "$SQ_SRC") * 5))
	if [[ $EROFS_VIA == mount ]]; then
		erofs_mount "$mnt"
		root_unpack cp -a -- "$mnt/." "$ROOT/" || fail "unpacking the root file system failed; check free space in $WORK_BASE"
		erofs_unmount "$mnt"
	else
		erofs_file
		root_unpack fsck.erofs --extract="$ROOT" --overwrite "${EROFS_XOPTS[@]}" -- "$SQ_SRC" >/dev/null ||
			fail "unpacking the root file system failed; check free space in $WORK_BASE"
	fi
}

# erofs_pack DIR FILE: DIR's files into an EROFS image with the base's compression.
erofs_pack() {
	run mkfs.erofs --quiet "${SQ_OPTS[@]}" "${EROFS_IDS[@]}" -- "$2" "$1" >/dev/null
}

# erofs_history ISO NAME: the history file in the EROFS root, if there is one.
erofs_history() {
	local dir=$WORK/erofs path
	make_work
	erofs_tools read
	if [[ $EROFS_VIA == mount ]]; then
		erofs_mount "$dir"
	else
		erofs_file
		mkdir -- "$dir" || fail "cannot create a work folder in $WORK"
		run fsck.erofs --extract="$dir" --overwrite "${EROFS_XOPTS[@]}" -- "$SQ_SRC" >/dev/null ||
			fail "cannot read the root file system on the ISO: $2; the image may be damaged"
	fi
	if plain_file path "$dir" "$HISTORY_FILE"; then
		cat -- "$path" || fail "cannot read $HISTORY_FILE in $2"
	fi
	[[ $EROFS_VIA == mount ]] && erofs_unmount "$dir"
	return 0
}
