# shellcheck shell=bash
# The base image and the output, opened once and used through their descriptors.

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
	BASE_SIZE=${BASE_ID#*:*:}
	BASE_SIZE=${BASE_SIZE%%:*}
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
# shellcheck disable=SC2034 # the steps read IMAGE_NAME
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
# shellcheck disable=SC2034 # OUTPUT_DONE is read by the exit trap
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
