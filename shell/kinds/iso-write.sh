# shellcheck shell=bash
# Writing a live ISO: the new root image, the files the layout keeps beside it, the checksum
# lists, and the ISO itself with the base's boot setup and descriptors.

write_iso() {
	local sq=$1 comp=${SQ_OPTS[1]-} f line cat="" i path k v
	local -a maps=() changed=() opts=() tokens=()
	# Layered roots have been written layer by layer.
	[[ -n $sq ]] && {
		info "Compressing the root file system ($ROOT_FS, ${comp:-uncompressed})"
		"${ROOT_FS}_pack" "${SQ_TREE:-$ROOT}" "$WORK/new.root" ||
			fail "compressing the root file system failed; check free space in $WORK_BASE"
		maps+=(-map "$WORK/new.root" "$sq")
		changed+=("$sq")
	}
	# The checksum lists need the new root's sums: taken beside the unpacking below.
	[[ -n $sq ]] && for f in md5sum sha256sum; do
		iso_exists "/$f.txt" || continue
		(cd -- "$WORK" && bare "$f" -- new.root) </dev/null >"$WORK/new.root.$f" &
		SUM_PIDS+=("$!")
	done
	layout_files
	# The live system boots from the ISO's own initrd: give it the regenerated one.
	layout_initrds
	# The ISO's other files, as they are; the changed ones are put in their place below.
	info "Unpacking the ISO's other files"
	local -a skip=()
	for f in "${changed[@]}"; do [[ $f == *.squashfs || $f == "$sq" ]] && skip+=(-rm "$f" --); done
	run xorriso -abort_on FAILURE -osirrox on -indev "$BASE" "${skip[@]}" -extract / "$WORK/iso" -rollback_end >/dev/null 2>&1 ||
		fail "cannot unpack $CONF_ISO; check free space in $WORK_BASE"
	chmod -R u+w -- "$WORK/iso"
	drop_signatures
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
	# The base's descriptor ids, which some boot setups and installers look for.
	for k in 'Volume Set Id:-volset' 'Publisher Id:-publisher' 'Preparer Id:-p' 'App Id:-A' 'System Id:-sysid'; do
		v=${ISO_PVD[${k%%:*}]-}
		opts+=("${k#*:}" "$v")
	done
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
		for p in "${ISO_REMOVED[@]}"; do
			[[ $path == ".$p" || $path == "$p" ]] && continue 2
		done
		if [[ -n $found ]]; then
			if [[ $found == "$SQ_PATH" && -s $WORK/new.root.$tool ]]; then
				new=$(awk '{print $1; exit}' "$WORK/new.root.$tool")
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
