# shellcheck shell=bash
# Live ISOs: reading one (its table of contents, its root squashfs), unpacking, writing the
# new ISO with the base's boot setup, and reading the history.

# iso_survey ISO: reads the ISO's table of contents once (every xorriso run loads the whole
# directory tree): its files (ISO_TYPE: path -> type letter of ls -l, ISO_SIZE), the data
# addresses of its squashfs files (ISO_LBA), its boot setup as mkisofs options (ISO_BOOT) and
# the name extensions it offers (ISO_OFFERS). The sections come in a fixed order: a name
# that looks like a section mark cannot open an earlier one again.
iso_survey() {
	local line section="" path f
	local -a w
	ISO_TYPE=() ISO_SIZE=() ISO_LBA=() ISO_BOOT=() ISO_OFFERS=""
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
		boot/@@lba)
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
		lba)
			[[ $line == "File data lba:"* ]] || continue
			path=${line#*\'}
			path=${path%\'}
			IFS=, read -r -a w <<<"${line#File data lba:}"
			f=${w[1]//[^0-9]/}
			[[ -n $f && -n $path ]] && ISO_LBA["$path"]=$f
			;;
		list)
			[[ $line == *\'*\' ]] || continue
			path=${line#*\'}
			# A symbolic link's line ends in " -> 'target'".
			[[ ${line:0:1} == l ]] && path=${path%\' -> \'*}
			path=${path%\'}
			[[ -n $path ]] || continue
			read -r -a w <<<"$line"
			ISO_TYPE["$path"]=${line:0:1}
			ISO_SIZE["$path"]=${w[4]}
			;;
		esac
	done < <(bare xorriso -abort_on NEVER -indev "$1" -print @@toc -toc -print @@boot -report_el_torito as_mkisofs \
		-print @@lba -find / -type f -name '*.squashfs' -exec report_lba -- -print @@ls -find / -exec lsdl -- 2>/dev/null)
	((${#ISO_TYPE[@]})) || return 1
}

iso_exists() { [[ -n ${ISO_TYPE[$1]:-} ]]; }

# iso_find_squashfs OUT: the squashfs root on the ISO: Debian's live/, Ubuntu's casper/, else
# the largest one.
iso_find_squashfs() {
	local path best="" bestsize=-1
	for path in /live/filesystem.squashfs /casper/filesystem.squashfs; do
		if [[ ${ISO_TYPE[$path]:-} == - ]]; then
			printf -v "$1" '%s' "$path"
			return 0
		fi
	done
	for path in "${!ISO_TYPE[@]}"; do
		[[ ${ISO_TYPE[$path]} == - && $path == *.squashfs ]] || continue
		if ((${ISO_SIZE[$path]:-0} > bestsize)); then
			best=$path
			bestsize=${ISO_SIZE[$path]:-0}
		fi
	done
	[[ -n $best ]] || return 1
	printf -v "$1" '%s' "$best"
}

# iso_offset OUT PATH: the byte offset of a file's data on the ISO (xorriso stores a file in one
# piece).
iso_offset() {
	[[ -n ${ISO_LBA[$2]:-} ]] || return 1
	printf -v "$1" '%s' $((ISO_LBA[$2] * 2048))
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

# iso_root ISO NAME: finds the ISO's root squashfs (SQ_PATH) and, when it can be read in place,
# its byte offset on the ISO (SQ_OFF, with SQ_SRC the ISO); else SQ_SRC stays empty.
iso_root() {
	local off
	SQ_SRC=""
	iso_survey "$1"
	iso_find_squashfs SQ_PATH || fail "no squashfs root file system found on the ISO: $2; choose a live ISO"
	iso_offset off "$SQ_PATH" && (bare unsquashfs -o "$off" -s "$1") >/dev/null 2>&1 || return 1
	SQ_OFF=$off
	SQ_SRC=$1
}

iso_extract() {
	run xorriso -abort_on FAILURE -osirrox on -indev "$1" -extract "$2" "$3" 2>/dev/null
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

write_iso() {
	local sq=$1 comp=${SQ_OPTS[1]} livedir f name ver line cat="" i path
	local -a maps=() changed=() opts=() tokens=()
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
		if plain_file path "$WORK/iso" /boot/grub/grub.cfg; then
			{
				printf '%s\n' 'insmod all_video' 'insmod gfxterm' 'insmod png' \
					'if loadfont unicode ; then terminal_output gfxterm ; fi' \
					'background_image /boot/grub/kestrimor-background.png'
				grep -v -e '^background_image /boot/grub/kestrimor-background.png' -- "$path"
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
		if ! plain_file path "$WORK/iso" "$f"; then
			warn "the ISO's /$f is not a regular file; it is left as it is"
			continue
		fi
		update_sums "$f" "${changed[@]}" <"$path" >"$WORK/$f" || fail "cannot update the ISO's $f"
		maps+=(-map "$WORK/$f" "/$f")
	done
	# The base's own boot setup, as mkisofs options (boot images, MBR/GPT, volume date, which
	# GRUB uses to find its ISO); xorriso then lays the image out afresh around the new files.
	for line in "${ISO_BOOT[@]}"; do split_quoted tokens "$line"; done
	opts=("${tokens[@]}")
	((${#opts[@]})) || fail "cannot read the boot setup of $CONF_ISO; the ISO may be damaged"
	# Keep the name extensions the base offered.
	[[ $ISO_OFFERS == *Rock_Ridge* ]] && opts+=(-R)
	[[ $ISO_OFFERS == *Joliet* ]] && opts+=(-J -joliet-long)
	for ((i = 0; i + 1 < ${#opts[@]}; i++)); do [[ ${opts[i]} == -c ]] && cat=${opts[i + 1]}; done
	[[ -n $cat ]] && plain_file path "$WORK/iso" "$cat" && rm -f -- "$path"
	for ((i = 0; i + 2 < ${#maps[@]}; i += 3)); do
		iso_place "${maps[i + 1]}" "${maps[i + 2]}" || {
			detail "cannot place ${maps[i + 2]}"
			fail "cannot place a changed file on the new ISO (see the log)"
		}
	done
	info "Writing the ISO with the base image's boot setup"
	run sh -c 'exec "$@" >"$0"' "$OUT" xorriso -as mkisofs "${opts[@]}" -o - "$WORK/iso" ||
		fail "xorriso could not write $OUTPUT; see the log above"
}

# split_quoted ARRAY LINE: appends the line's words to ARRAY, undoing single and double quotes.
split_quoted() {
	local -n split_out=$1
	local s=$2 i c tok="" have=0 q=""
	for ((i = 0; i < ${#s}; i++)); do
		c=${s:i:1}
		if [[ -n $q ]]; then
			if [[ $c == "$q" ]]; then q=""; else tok+=$c; fi
		elif [[ $c == "'" || $c == '"' ]]; then
			q=$c have=1
		elif [[ $c == ' ' || $c == $'\t' ]]; then
			((have)) && split_out+=("$tok")
			tok="" have=0
		elif [[ $c == "\\" ]]; then
			i=$((i + 1))
			tok+=${s:i:1}
			have=1
		else
			tok+=$c have=1
		fi
	done
	((have)) && split_out+=("$tok")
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
		if [[ ${maps[i + 2]} == "$1" ]]; then
			printf '%s\0' "${maps[i + 1]}"
			return
		fi
	done
}

# history_iso IMAGE NAME: prints the history recorded in the ISO (opened as IMAGE).
history_iso() {
	local src=$1 img=$2
	need_tools xorriso unsquashfs
	iso_root "$src" "$img" || fail "cannot read the root file system on the ISO: $img; the image may be damaged"
	if (bare unsquashfs -o "$SQ_OFF" -l "$src" "$HISTORY_FILE") 2>/dev/null | grep -qF -- "${HISTORY_FILE#/}"; then
		(bare unsquashfs -o "$SQ_OFF" -cat "$src" "$HISTORY_FILE") 2>/dev/null || fail "cannot read $HISTORY_FILE in $img"
	fi
}
