# shellcheck shell=bash
# QCOW2 disk images: converted once into a sparse raw work copy (the only copy of the base),
# customised there as a raw disk image, and written back as QCOW2 into the output, compressed
# when the base was.

# qcow2_info IMAGE: refuses an image that would make qemu-img read other files (a backing
# file, an external data file: a name in the image could lead anywhere on the host); sets
# QCOW_OPTS (the base's compat level and cluster size) and QCOW_COMPRESS.
qcow2_info() {
	local info
	info=$(bare qemu-img info -f qcow2 --output=json -- "$1" 2>/dev/null) ||
		fail "cannot read the QCOW2 image $CONF_ISO; it may be damaged (qemu-img check tells more)"
	[[ $info == *'"backing-filename"'* || $info == *'"full-backing-filename"'* ]] &&
		fail "the QCOW2 image $CONF_ISO has a backing file, which is not read; choose a standalone image (qemu-img convert -O qcow2 makes one)"
	[[ $info == *'"data-file"'* ]] &&
		fail "the QCOW2 image $CONF_ISO keeps its data in an external file, which is not read; choose a standalone image (qemu-img convert -O qcow2 makes one)"
	QCOW_OPTS=""
	[[ $info =~ \"compat\":\ \"([0-9.]+)\" ]] && QCOW_OPTS=compat=${BASH_REMATCH[1]}
	[[ $info =~ \"cluster-size\":\ ([0-9]+) ]] && QCOW_OPTS+=${QCOW_OPTS:+,}cluster_size=${BASH_REMATCH[1]}
	# Compressed clusters have no host offset of their own: the map, which reads only the
	# image's tables, shows them as data without an "offset".
	# (Counted, not just found: every reader reads to the end, so none dies of a closed pipe.)
	local n
	QCOW_COMPRESS=()
	n=$( (bare qemu-img map -f qcow2 --output=json -- "$1" 2>/dev/null) | grep '"data": true' | grep -vc '"offset"')
	[[ $n =~ ^[0-9]+$ ]] && ((n > 0)) && QCOW_COMPRESS=(-c)
	return 0
}

# look_qcow2: the base converted into the raw work copy (sparse: zeros are not written), then
# looked at as a raw disk image, before the output is made.
look_qcow2() {
	local avail need
	qcow2_info "$BASE"
	# Compressed clusters take up to a few times their size once written out.
	need=$BASE_SIZE
	((${#QCOW_COMPRESS[@]})) && need=$((BASE_SIZE * 4))
	{ read -r _ && read -r avail; } < <(df -B1 --output=avail -- "$WORK_BASE")
	((avail >= 3 * BASE_SIZE + need)) ||
		fail "not enough free space in $WORK_BASE for the image's raw work copy: $((avail >> 20)) MiB free, $(((3 * BASE_SIZE + need) >> 20)) MiB needed; free some space and try again"
	DISK=$WORK/disk.raw
	info "Reading the QCOW2 image into a raw work copy"
	run qemu-img convert -W -f qcow2 -O raw -- "$BASE" "$DISK" ||
		fail "cannot read the QCOW2 image $CONF_ISO into a raw work copy; it may be damaged, or $WORK_BASE full"
	look_raw "$DISK"
}

unpack_qcow2() {
	raw_open "$DISK"
}

pack_qcow2() {
	pack_raw
	((${#QCOW_COMPRESS[@]})) && info "Writing the image as QCOW2, compressed as the base was"
	# Out-of-order writes (-W) let the clusters be compressed on every core.
	run qemu-img convert -W -f raw -O qcow2 "${QCOW_COMPRESS[@]}" ${QCOW_OPTS:+-o "$QCOW_OPTS"} -- "$DISK" "$OUT" ||
		fail "cannot write $OUTPUT; check free space"
	rm -f -- "$DISK"
}

# history_qcow2 IMAGE NAME: the history of a QCOW2 image, read from a raw copy of it.
history_qcow2() {
	need_tools qemu-img losetup blkid sfdisk mount umount
	make_work
	CONF_ISO=$2
	qcow2_info "$1"
	run qemu-img convert -f qcow2 -O raw -- "$1" "$WORK/disk.raw" ||
		fail "cannot read the QCOW2 image $2; it may be damaged, or $WORK_BASE full"
	history_disk "$WORK/disk.raw" "$2"
}
