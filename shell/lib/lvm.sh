# shellcheck shell=bash
# LVM inside a disk image, read without the device-mapper and without LVM's tools: the volume
# group's metadata text is read from the physical volume itself, and a linear logical volume
# (one segment, on this one physical volume) is a plain stretch of it, reached by a loop device
# over its extents. Nothing is activated, so the host's own volume groups are never touched.

# le_num OUT FILE OFFSET BYTES: the little-endian number at OFFSET of FILE, in OUT.
le_num() {
	local -a b=()
	local v=0 i
	read -r -a b < <(bare od -An -v -tu1 -j "$3" -N "$4" -- "$2" 2>/dev/null)
	((${#b[@]} == $4)) || return 1
	for ((i = $4 - 1; i >= 0; i--)); do v=$((v * 256 + b[i])); done
	printf -v "$1" '%s' "$v"
}

# lvm_text FILE DEV: the current metadata text of the physical volume DEV into FILE: the label
# (sector 1) leads to the first metadata area, whose header says where its latest text is.
lvm_text() {
	local dev=$2 at off size mda=0 roff rsize
	[[ $(bare head -c 520 -- "$dev" 2>/dev/null | tail -c 8) == LABELONE ]] || return 1
	le_num off "$dev" 532 4 || return 1
	# pv_header: uuid (32 bytes), device size (8), then data areas and metadata areas as
	# (offset, size) pairs, each list ending with a zero pair.
	at=$((512 + off + 40))
	local lists=0
	while ((lists < 2 && at < 1024)); do
		le_num off "$dev" "$at" 8 || return 1
		at=$((at + 16))
		if ((off == 0)); then
			lists=$((lists + 1))
		elif ((lists == 1 && mda == 0)); then
			mda=$off
		fi
	done
	((mda > 0)) || return 1
	# mda_header: checksum, magic, version, start, size, then the text's (offset, size).
	le_num roff "$dev" $((mda + 40)) 8 && le_num rsize "$dev" $((mda + 48)) 8 || return 1
	((roff > 0 && rsize > 0 && rsize < 1 << 20)) || return 1
	(bare dd if="$dev" iflag=skip_bytes,count_bytes skip=$((mda + roff)) count="$rsize" status=none | tr -d '\0') >"$1" 2>/dev/null &&
		[[ -s $1 ]]
}

# lvm_lvs DEV: the linear logical volumes of the physical volume DEV, as lines
# "vg lv offset size" (bytes from the start of DEV), from its metadata text; the names are
# plain ones only.
lvm_lvs() {
	local dev=$1 text=$WORK/lvm.txt l key val vg="" ext=0 pe_start="" pvs=0 lv="" stripes=0
	local -a path=()
	local -A seg=()
	lvm_text "$text" "$dev" || return 1
	while IFS= read -r l; do
		l=${l%%#*}
		l=${l#"${l%%[![:space:]]*}"}
		l=${l%"${l##*[![:space:]]}"}
		[[ -n $l ]] || continue
		if [[ $l =~ ^([A-Za-z0-9_.+-]+)\ *\{$ ]]; then
			path+=("${BASH_REMATCH[1]}")
			case ${#path[@]} in
			1) vg=${path[0]} ;;
			3) [[ ${path[1]} == physical_volumes ]] && pvs=$((pvs + 1)) ;;
			esac
			[[ ${#path[@]} == 3 && ${path[1]} == logical_volumes ]] && lv=${path[2]} seg=()
			continue
		fi
		if [[ $l == "}" ]]; then
			if [[ ${#path[@]} == 3 && ${path[1]} == logical_volumes ]]; then
				lvm_emit "$vg" "$lv" "$ext" "$pe_start" "$pvs"
			fi
			((${#path[@]})) && unset 'path[${#path[@]}-1]'
			continue
		fi
		if ((stripes)); then
			# The stripes list: ["pv0", 0] over one or more lines.
			[[ $l =~ \"([A-Za-z0-9_.+-]+)\",?\ *([0-9]+)? ]] && seg[stripe_pv]=${BASH_REMATCH[1]} seg[stripe_pe]=${BASH_REMATCH[2]}
			[[ $l =~ ([0-9]+) && -z ${seg[stripe_pe]:-} ]] && seg[stripe_pe]=${BASH_REMATCH[1]}
			[[ $l == *"]"* ]] && stripes=0
			continue
		fi
		[[ $l =~ ^([a-z_]+)\ *=\ *(.*)$ ]] || continue
		key=${BASH_REMATCH[1]} val=${BASH_REMATCH[2]}
		case ${#path[@]}/$key in
		1/extent_size) ext=$val ;;
		3/pe_start) pe_start=$val ;;
		3/segment_count) seg[count]=$val ;;
		4/start_extent | 4/extent_count | 4/stripe_count) seg["$key"]=$val ;;
		4/type) seg[type]=$val ;;
		4/stripes)
			stripes=1
			[[ $val =~ \"([A-Za-z0-9_.+-]+)\",\ *([0-9]+) ]] && seg[stripe_pv]=${BASH_REMATCH[1]} seg[stripe_pe]=${BASH_REMATCH[2]}
			[[ $val == *"]"* ]] && stripes=0
			;;
		esac
	done <"$text"
}

# lvm_emit VG LV EXTENT_SIZE PE_START PVS: prints the logical volume (seg: its one segment) when
# it is linear on this physical volume alone.
lvm_emit() {
	local vg=$1 lv=$2 ext=$3 pe=$4 pvs=$5
	[[ $vg =~ ^[A-Za-z0-9_.+-]+$ && $lv =~ ^[A-Za-z0-9_.+-]+$ ]] || return 0
	[[ $ext =~ ^[0-9]+$ && $pe =~ ^[0-9]+$ ]] && ((pvs == 1 && ext > 0)) || return 0
	[[ ${seg[count]:-} == 1 && ${seg[type]:-} == '"striped"' && ${seg[stripe_count]:-} == 1 &&
		${seg[start_extent]:-} == 0 && ${seg[extent_count]:-} =~ ^[0-9]+$ && ${seg[stripe_pe]:-} =~ ^[0-9]+$ ]] || return 0
	printf '%s %s %s %s\n' "$vg" "$lv" $(((pe + seg[stripe_pe] * ext) * 512)) $((seg[extent_count] * ext * 512))
}

# lvm_attach IMAGE START SIZE DEV [-r]: a loop device over each linear logical volume of the
# physical volume DEV (the partition at START, SIZE bytes, of IMAGE), added to the partitions
# (PART_LV names it "vg/lv").
lvm_attach() {
	local image=$1 start=$2 size=$3 pv=$4 vg lv off len dev
	shift 4
	while read -r vg lv off len; do
		((off + len <= size)) || continue
		loop_attach dev "$image" "$@" --offset $((start + off)) --sizelimit "$len" || return 2
		PART_DEV+=("$dev")
		part_ids "$dev"
		PART_PARTUUID+=("") PART_PARTLABEL+=("") PART_NUM+=("") PART_LV+=("$vg/$lv")
	done < <(lvm_lvs "$pv")
	return 0
}

# lvm_mapper OUT VG/LV: the device-mapper name of a logical volume ("-" doubled in each part).
lvm_mapper() {
	local vg=${2%%/*} lv=${2#*/}
	printf -v "$1" '%s-%s' "${vg//-/--}" "${lv//-/--}"
}
