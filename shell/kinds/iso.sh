# shellcheck shell=bash
# Live ISOs: reading one (its table of contents, its root squashfs), unpacking, writing the
# new ISO with the base's boot setup, and reading the history.

# iso_survey ISO: reads the ISO's table of contents once (every xorriso run loads the whole
# directory tree): its files (ISO_TYPE: path -> type letter of ls -l), the data
# addresses and sizes of its files (ISO_LBA, ISO_BYTES), its boot setup as mkisofs options (ISO_BOOT), its
# descriptor ids (ISO_PVD) and the name extensions it offers (ISO_OFFERS). The sections come in a fixed order: a name
# that looks like a section mark cannot open an earlier one again.
# shellcheck disable=SC2034 # the layouts and the writing read what it sets
iso_survey() {
	local line section="" path f
	local -a w
	ISO_TYPE=() ISO_LBA=() ISO_BYTES=() ISO_BOOT=() ISO_PVD=() ISO_OFFERS=""
	while IFS= read -r line; do
		case $section/$line in
		/@@toc)
			section=toc
			continue
			;;
		toc/@@boot)
			section=boot
			continue
			;;
		boot/@@pvd)
			section=pvd
			continue
			;;
		pvd/@@lba)
			section=lba
			continue
			;;
		lba/@@ls)
			section=list
			continue
			;;
		esac
		case $section in
		toc) [[ $line == "ISO offers"* ]] && ISO_OFFERS=$line ;;
		boot) ISO_BOOT+=("$line") ;;
		pvd) [[ $line =~ ^(Volume\ Set\ Id|Publisher\ Id|Preparer\ Id|App\ Id|System\ Id)\ *:\ (.*)$ ]] && ISO_PVD["${BASH_REMATCH[1]}"]=${BASH_REMATCH[2]} ;;
		lba)
			[[ $line == "File data lba:"* ]] || continue
			path=${line#*\'}
			path=${path%\'}
			IFS=, read -r -a w <<<"${line#File data lba:}"
			f=${w[1]//[^0-9]/}
			[[ -n $f && -n $path ]] && ISO_LBA["$path"]=$f ISO_BYTES["$path"]=${w[3]//[^0-9]/}
			;;
		list)
			[[ $line == *\'*\' ]] || continue
			path=${line#*\'}
			# A symbolic link's line ends in " -> 'target'".
			[[ ${line:0:1} == l ]] && path=${path%\' -> \'*}
			path=${path%\'}
			[[ -n $path ]] || continue
			ISO_TYPE["$path"]=${line:0:1}
			;;
		esac
	done < <(bare xorriso -abort_on NEVER -indev "$1" -print @@toc -toc -print @@boot -report_el_torito as_mkisofs \
		-print @@pvd -pvd_info -print @@lba -find / -type f -exec report_lba -- -print @@ls -find / -exec lsdl -- 2>/dev/null)
	((${#ISO_TYPE[@]})) || return 1
}

iso_exists() { [[ -n ${ISO_TYPE[$1]:-} ]]; }

# iso_offset OUT PATH: the byte offset of a file's data on the ISO (xorriso stores a file in one
# piece).
iso_offset() {
	[[ -n ${ISO_LBA[$2]:-} ]] || return 1
	printf -v "$1" '%s' $((ISO_LBA[$2] * 2048))
}

# squashfs_options FILE OFFSET: the mksquashfs options that rebuild the squashfs as it was made
# (compressor with its options, block size, fragments, exports, duplicates) in SQ_OPTS.
# shellcheck disable=SC2034 # the writing reads SQ_OPTS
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
			"Filters selected: "*)
				v=${line#Filters selected: }
				x+=(-Xbcj "${v// /,}")
				;;
			"compression-level "*) x+=(-Xcompression-level "${line#compression-level }") ;;
			"window-size "*) x+=(-Xwindow-size "${line#window-size }") ;;
			"Strategies selected: "*)
				v=${line#Strategies selected: }
				x+=(-Xstrategy "${v// /,}")
				;;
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

# iso_root ISO NAME: finds the ISO's root image (SQ_PATH, its file system in ROOT_FS) and, when
# it can be read in place, its byte offset on the ISO (SQ_OFF, with SQ_SRC the ISO); else SQ_SRC
# stays empty.
iso_root() {
	local off
	SQ_SRC=""
	iso_survey "$1"
	iso_layout "$1"
	[[ -n $SQ_PATH ]] && iso_offset off "$SQ_PATH" && "${ROOT_FS}_readable" "$1" "$off" || return 1
	SQ_OFF=$off
	SQ_SRC=$1
}

squashfs_readable() { (bare unsquashfs -o "$2" -s "$1") >/dev/null 2>&1; }

# squashfs_unpack: the root squashfs's files into ROOT.
squashfs_unpack() {
	# Compressed squashfs roots hold a third to a fifth of their files' size.
	root_make $(($(stat -L -c '%s' -- "$SQ_SRC") * 5))
	root_unpack unsquashfs -n -q -f -o "$SQ_OFF" -d "$ROOT" "$SQ_SRC" >/dev/null || fail "unpacking the root file system failed; check free space in $WORK_BASE"
}

# squashfs_pack DIR FILE: DIR's files into a squashfs made with the base's options.
squashfs_pack() {
	run mksquashfs "$1" "$2" "${SQ_OPTS[@]}" -processors "$(nproc)" -noappend -no-progress -quiet >/dev/null
}

iso_extract() {
	run xorriso -abort_on FAILURE -osirrox on -indev "$1" -extract "$2" "$3" 2>/dev/null
}

unpack_iso() {
	iso_root "$BASE" "$CONF_ISO" || SQ_SRC=""
	if layered; then
		unpack_casper
		return
	fi
	[[ $ROOT_FS == erofs ]] && erofs_tools pack
	if [[ -z $SQ_SRC ]]; then
		# The root image is not readable in place: extract it.
		iso_extract "$BASE" "$SQ_PATH" "$WORK/base.$ROOT_FS" || fail "cannot extract the root file system from the ISO; the ISO may be damaged"
		SQ_OFF=0
		SQ_SRC=$WORK/base.$ROOT_FS
	fi
	detail "Root file system: $SQ_PATH"
	"${ROOT_FS}_options" "$SQ_SRC" "$SQ_OFF" || fail "cannot read the root file system's $ROOT_FS on the ISO; the ISO may be damaged"
	if [[ $ROOT_FS == erofs ]]; then erofs_ids "$SQ_SRC" "$SQ_OFF"; fi
	if [[ $LAYOUT == kiwi ]]; then
		unpack_kiwi
		return
	fi
	"${ROOT_FS}_unpack"
}

pack_iso() {
	layout_tidy
	[[ $LAYOUT == kiwi ]] && pack_kiwi
	layered && pack_casper
	write_iso "$SQ_PATH"
}

# history_iso IMAGE NAME: prints the history recorded in the ISO (opened as IMAGE).
history_iso() {
	local src=$1 img=$2
	need_tools xorriso unsquashfs
	iso_root "$src" "$img" || layered || fail "cannot read the root file system on the ISO: $img; the image may be damaged"
	if layered; then
		casper_history "$src" "$img"
	elif [[ $ROOT_FS == erofs ]]; then
		erofs_history "$src" "$img"
	elif [[ $LAYOUT == kiwi ]]; then
		history_kiwi "$src" "$img"
	elif (bare unsquashfs -o "$SQ_OFF" -l "$src" "$HISTORY_FILE") 2>/dev/null | grep -qF -- "${HISTORY_FILE#/}"; then
		(bare unsquashfs -o "$SQ_OFF" -cat "$src" "$HISTORY_FILE") 2>/dev/null || fail "cannot read $HISTORY_FILE in $img"
	fi
}
