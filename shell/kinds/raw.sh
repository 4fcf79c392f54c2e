# shellcheck shell=bash
# Raw disk images (IMG, WIC): their partitions, the root and the fstab mounts, unpacking in
# place in the output, packing, and reading the history.

# Partitions as lines "start size partuuid number partlabel" (bytes; "-" when absent), from
# sfdisk's dump; the number is the kernel's (sda3 is 3), the label last: it is the image's text.
raw_partitions() {
	local line label="" id="" sector=512 n=0 start size uuid name num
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
			# The number the kernel gives it ends the device name sfdisk prints.
			num=${line%% : start=*}
			[[ $num =~ ([0-9]+)$ ]] && num=${BASH_REMATCH[1]} || num=$n
			if [[ $label == dos && -z $uuid && -n $id ]]; then
				id=${id#0x}
				printf -v uuid '%s-%02x' "$id" "$((10#$num))"
			fi
			[[ -n $start && -n $size && $size != 0 ]] || continue
			printf '%s %s %s %s %s\n' "$((start * sector))" "$((size * sector))" "${uuid:--}" "$num" "${name:--}"
			;;
		esac
	done < <(bare sfdisk -d -- "$1" 2>/dev/null)
}

# fs_options OUT TYPE OPTIONS: the mount options for a file system of TYPE, in OUT.
fs_options() {
	case $2 in
	xfs) printf -v "$1" '%s' "${3:+$3,}nouuid" ;;
	*) printf -v "$1" '%s' "$3" ;;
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
	local image=$1 mnt=$2 ro=$3 start size puuid pname num dev i opts
	local -a lo=()
	[[ -n $ro ]] && lo=(-r)
	local -a starts=() sizes=()
	PART_DEV=() PART_TYPE=() PART_UUID=() PART_LABEL=() PART_PARTUUID=() PART_PARTLABEL=() PART_NUM=() PART_LV=()
	while read -r start size puuid num pname; do
		loop_attach dev "$image" "${lo[@]}" --offset "$start" --sizelimit "$size" || return 2
		PART_DEV+=("$dev")
		part_ids "$dev"
		[[ $puuid == - ]] && puuid=""
		[[ $pname == - ]] && pname=""
		PART_PARTUUID+=("$puuid")
		PART_PARTLABEL+=("$pname")
		PART_NUM+=("$num")
		PART_LV+=("")
		starts+=("$start") sizes+=("$size")
	done < <(raw_partitions "$image")
	((${#PART_DEV[@]})) || return 3
	for i in "${!starts[@]}"; do
		[[ ${PART_TYPE[i]} == LVM2_member ]] || continue
		lvm_attach "$image" "${starts[i]}" "${sizes[i]}" "${PART_DEV[i]}" "${lo[@]}" || return 2
	done
	mkdir -p -- "$mnt"
	for i in "${!PART_DEV[@]}"; do
		case ${PART_TYPE[i]} in ext4 | ext3 | ext2 | xfs | btrfs) ;; *) continue ;; esac
		fs_options opts "${PART_TYPE[i]}" "${ro:+ro}"
		if [[ -n $ro ]]; then
			case ${PART_TYPE[i]} in ext*) opts+=,noload ;; xfs) opts+=,norecovery ;; esac
		fi
		mount -t "${PART_TYPE[i]}" ${opts:+-o "$opts"} -- "${PART_DEV[i]}" "$mnt" 2>/dev/null || continue
		if [[ -d $mnt/etc && ! -L $mnt/etc ]]; then
			ROOT_PART=$i
			return 0
		fi
		umount -- "$mnt"
		[[ ${PART_TYPE[i]} == btrfs ]] && btrfs_root "${PART_DEV[i]}" "$mnt" "$ro" && {
			ROOT_PART=$i
			return 0
		}
	done
	return 4
}

# fstab_key KEY VAL SOURCE: how an fstab source names a partition: UUID, LABEL, PARTUUID,
# PARTLABEL or, for a device path of the disk the image is written to (/dev/sda1, /dev/vda1,
# /dev/mmcblk0p1, /dev/nvme0n1p1), its NUMBER; a logical volume as LV (/dev/vg/lv) or MAPPER
# (/dev/mapper/vg-lv).
fstab_key() {
	local src=$3 k v
	case $src in
	/dev/disk/by-uuid/*) k=UUID v=${src#/dev/disk/by-uuid/} ;;
	/dev/disk/by-label/*) k=LABEL v=${src#/dev/disk/by-label/} ;;
	/dev/disk/by-partuuid/*) k=PARTUUID v=${src#/dev/disk/by-partuuid/} ;;
	/dev/disk/by-partlabel/*) k=PARTLABEL v=${src#/dev/disk/by-partlabel/} ;;
	/dev/mapper/*) k=MAPPER v=${src#/dev/mapper/} ;;
	/dev/*/*/*) k=DEVICE v=$src ;;
	/dev/*/*) k=LV v=${src#/dev/} ;;
	/dev/*)
		k=DEVICE v=$src
		[[ $src =~ ^/dev/([shv]d[a-z]|xvd[a-z])([0-9]+)$ || $src =~ ^/dev/(mmcblk[0-9]+|nvme[0-9]+n[0-9]+)p([0-9]+)$ ]] &&
			k=NUMBER v=${BASH_REMATCH[2]}
		;;
	*)
		k=${src%%=*} v=${src#*=}
		v=${v#\"} v=${v%\"}
		;;
	esac
	printf -v "$1" '%s' "$k"
	printf -v "$2" '%s' "$v"
}

# btrfs_root DEV MNT RO: mounts the btrfs root subvolume at MNT: the one the image's own fstab
# names for "/" (subvol= or subvolid=), else the file system's default one, else "@".
btrfs_root() {
	local dev=$1 mnt=$2 ro=${3:+,ro} c fstab want id
	# The top level first, where every subvolume shows as a folder.
	mount -t btrfs -o "subvolid=5$ro" -- "$dev" "$mnt" || return 1
	for c in "" "$mnt"/*/; do
		c=${c#"$mnt"/}
		c=${c%/}
		[[ -z $c || ! -L $mnt/$c ]] || continue
		plain_file fstab "$mnt" "$c/etc/fstab" || continue
		fstab_subvol want "$fstab"
		case $want in
		subvol=*) [[ ${want#subvol=} == "$c" ]] || continue ;;
		subvolid=*)
			id=$(bare btrfs inspect-internal rootid -- "$mnt/$c" 2>/dev/null) || continue
			[[ ${want#subvolid=} == "$id" ]] || continue
			;;
		*) continue ;;
		esac
		umount -- "$mnt" && mount -t btrfs -o "$want$ro" -- "$dev" "$mnt" || return 1
		[[ -d $mnt/etc && ! -L $mnt/etc ]] && return 0
		umount -- "$mnt"
		return 1
	done
	umount -- "$mnt" || return 1
	for want in "" "subvol=@"; do
		want+=$ro
		mount -t btrfs ${want:+-o "${want#,}"} -- "$dev" "$mnt" 2>/dev/null || continue
		[[ -d $mnt/etc && ! -L $mnt/etc ]] && return 0
		umount -- "$mnt"
	done
	return 1
}

# fstab_subvol OUT FSTAB: the subvol=NAME or subvolid=N option of the fstab's btrfs "/", in OUT.
fstab_subvol() {
	local src mp type opts
	printf -v "$1" '%s' ""
	while read -r src mp type opts _ || [[ -n ${src:-} ]]; do
		[[ $mp == / && $type == btrfs ]] || continue
		subvol_opt "$1" "$opts"
		return 0
	done <"$2"
}

# subvol_opt OUT OPTIONS: the subvol= or subvolid= option among mount OPTIONS, in OUT; only
# plain names pass, as it goes into our own mount options.
subvol_opt() {
	local o
	local -a list=()
	printf -v "$1" '%s' ""
	IFS=, read -r -a list <<<"$2"
	for o in "${list[@]}"; do
		o=${o/#subvol=\//subvol=}
		[[ $o =~ ^(subvol=[A-Za-z0-9@._+/-]+|subvolid=[0-9]+)$ ]] && printf -v "$1" '%s' "$o"
	done
	return 0
}

# The image's other partitions, mounted where its fstab puts them.
raw_mount_fstab() {
	local src mp type fopts sub i key val dev d p e fstab opts m
	if ! plain_file fstab "$ROOT" /etc/fstab; then
		[[ -e $ROOT/etc/fstab || -L $ROOT/etc/fstab ]] && warn "the image's /etc/fstab is not a regular file; its other partitions are left unchanged"
		return 0
	fi
	# Mount points by depth (a folder before what is mounted inside it), else in fstab's order.
	local -a entries=() by_depth=() order=()
	while read -r src mp type fopts _ || [[ -n ${src:-} ]]; do
		[[ -z $src || $src == \#* || $mp == / || $mp != /* ]] && continue
		# Kernel file systems and swap are no partitions of ours.
		[[ $src == /* || $src == *=* ]] || continue
		[[ $type == swap ]] && continue
		d=${mp//[^\/]/}
		by_depth[${#d}]+=" ${#entries[@]}"
		# A btrfs subvolume (/home beside the root) is mounted by its own subvol option.
		sub=""
		[[ $type == btrfs ]] && subvol_opt sub "$fopts"
		entries+=("$src $mp ${sub:--}")
	done <"$fstab"
	# (An indexed array lists its elements in the order of their indices.)
	read -r -a order <<<"${by_depth[*]}"
	for e in "${order[@]}"; do
		read -r src mp sub <<<"${entries[e]}"
		[[ $sub == - ]] && sub=""
		fstab_key key val "$src"
		dev=""
		for i in "${!PART_DEV[@]}"; do
			[[ $i == "$ROOT_PART" && -z $sub ]] && continue
			case $key in
			UUID) [[ ${PART_UUID[i],,} == "${val,,}" ]] && dev=${PART_DEV[i]} ;;
			LABEL) [[ ${PART_LABEL[i]} == "$val" ]] && dev=${PART_DEV[i]} ;;
			PARTUUID) [[ ${PART_PARTUUID[i],,} == "${val,,}" ]] && dev=${PART_DEV[i]} ;;
			PARTLABEL) [[ ${PART_PARTLABEL[i]} == "$val" ]] && dev=${PART_DEV[i]} ;;
			NUMBER) [[ ${PART_NUM[i]} == "$val" ]] && dev=${PART_DEV[i]} ;;
			LV) [[ -n ${PART_LV[i]} && ${PART_LV[i]} == "$val" ]] && dev=${PART_DEV[i]} ;;
			MAPPER)
				lvm_mapper m "${PART_LV[i]}"
				[[ -n ${PART_LV[i]} && $m == "$val" ]] && dev=${PART_DEV[i]}
				;;
			esac
			[[ -n $dev ]] && {
				p=$i
				break
			}
		done
		if [[ -z $dev ]]; then
			detail "fstab entry $src for $mp"
			warn "a partition the image's fstab names (see the log) is not one of the image's partitions; it is left unchanged"
			continue
		fi
		root_dir "$mp" || {
			detail "fstab mount point: $mp"
			fail "a mount point in the image's fstab leads out of the image (see the log); fix the image's fstab"
		}
		fs_options opts "${PART_TYPE[p]}" "$sub"
		if ! mount ${PART_TYPE[p]:+-t "${PART_TYPE[p]}"} ${opts:+-o "$opts"} -- "$dev" "$ROOT$mp"; then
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

# The base is copied once, straight into the output (root's own file, opened by descriptor),
# and changed there: a second copy of the whole disk at the end would double the build's cost.
unpack_raw() {
	run cp --sparse=always --reflink=auto -- "$BASE" "$OUT" || fail "cannot write $OUTPUT; check free space"
	raw_open "$OUT"
}

# raw_open DISK: the disk's root at ROOT, its other partitions where its fstab puts them.
raw_open() {
	raw_mount_root "$1" "$ROOT" ""
	case $? in
	0) ;;
	2) fail "cannot attach a loop device; check that loop devices are available (modprobe loop)" ;;
	3) fail "no partition table found in $CONF_ISO; choose a disk image with partitions" ;;
	*) fail "no ext4, xfs or btrfs root partition found in $CONF_ISO" ;;
	esac
	raw_mount_fstab
	# What the look could not see (a /usr of its own), now that every partition is mounted.
	if ((LOOK_PARTIAL)); then
		LOOK_PARTIAL=0
		look_root "$ROOT"
	fi
}

pack_raw() {
	# Only a cleanly unmounted image is complete: a busy file system means something of the
	# image still holds it, and its journal may still lack the build's changes.
	local detached
	unmount_clean "$ROOT" || fail "cannot unmount the image's partitions cleanly; no image written"
	detach_loops detached "$WORK"
	((detached == 0)) || [[ -z $(work_loops "$WORK") ]] || fail "a loop device still holds the image; no image written"
}

# history_raw IMAGE NAME: prints the history recorded in the disk image (opened as IMAGE),
# mounted read-only.
history_raw() {
	need_tools losetup blkid sfdisk mount umount
	make_work
	history_disk "$@"
}

history_disk() {
	local src=$1 img=$2 file
	ROOT=$WORK/root
	raw_mount_root "$src" "$ROOT" ro
	case $? in
	0) ;;
	2) fail "cannot attach a loop device to read $img; check that loop devices are available" ;;
	*) fail "no readable root file system found in $img" ;;
	esac
	if plain_file file "$ROOT" "$HISTORY_FILE"; then
		cat -- "$file" || fail "cannot read $HISTORY_FILE in $img"
	fi
}
