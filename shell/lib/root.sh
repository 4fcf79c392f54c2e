# shellcheck shell=bash
# The folder for the unpacked root: in memory when it fits, else on the disk inside a file
# system of its own that caps what the image may take.

# root_make SIZE: the folder for the unpacked root (ROOT), in memory (a tmpfs) when the root,
# SIZE bytes at a generous guess, fits four times into the memory left free: writing and then
# removing a whole system's files costs seconds on a disk and next to nothing in memory. The
# tmpfs is capped at half the free memory, so the build never crowds out the machine; on the
# disk, root_on_disk caps it as well. KESTRIMOR_ROOT_ON_DISK=1 (root's environment) skips memory.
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
root_on_disk() {
	local total avail keep limit dev
	{ read -r _ _ && read -r total avail; } < <(df -B1 --output=size,avail -- "$WORK_BASE")
	keep=$((total / 20))
	((keep < 1 << 30)) && keep=$((1 << 30))
	limit=$((avail - keep - BASE_SIZE))
	[[ ${KESTRIMOR_ROOT_LIMIT:-} =~ ^[0-9]+$ ]] && ((KESTRIMOR_ROOT_LIMIT < limit)) && limit=$KESTRIMOR_ROOT_LIMIT
	limit=$((limit >> 20 << 20))
	((limit >= 64 << 20)) || root_full
	ROOT_DISK=$WORK/root.fs
	# No journal (nothing survives a crash anyway) and no inode tables written ahead: the file
	# stays sparse and takes only what the root takes.
	if ! { truncate -s "$limit" -- "$ROOT_DISK" &&
		mkfs.ext4 -q -F -m 0 -O ^has_journal -E lazy_itable_init=1,nodiscard -- "$ROOT_DISK" >&2 &&
		loop_attach dev "$ROOT_DISK" && mount -t ext4 -o noinit_itable -- "$dev" "$ROOT" &&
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
