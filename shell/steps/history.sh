# shellcheck shell=bash
# The history: the entry the build records in the image (with the base's hash, taken beside
# the unpacking), the last box that writes it and puts the image back, and the history run.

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

# shellcheck disable=SC2034 # the ISO's packing reads MANIFEST and PACKAGES_LIST
# Writes the history entry, reads what a live ISO lists of the image (its packages, the
# regenerated initrds) and leaves the image as it was but for the build's changes.
chroot_down() {
	local list=0 k w bp v failed="" initrd
	local -a manifest=() packages=()
	[[ $KIND == iso ]] && list=1
	if ! box_sh "$WORK/finish" finish.sh "$BOX_STAGE/history.entry" "$HISTORY_FILE" "$STAGE_NAME" "$list"; then
		answer failed "$WORK/finish" failed
		[[ $failed == history ]] && fail "cannot write the history entry into the image"
		fail "cannot restore the image's resolver"
	fi
	((list)) || return 0
	while IFS=$'\t' read -r w _ bp v; do
		[[ $w == pkg ]] || continue
		# As `dpkg-query -W` lists them, which is how the distributions write their manifests.
		manifest+=("$bp"$'\t'"$v")
		packages+=("$bp"$'\t'"$v")
	done <"$WORK/finish"
	MANIFEST=$(printf '%s\n' "${manifest[@]}")
	PACKAGES_LIST=$(printf '%s\n' "${packages[@]}")
	((${#manifest[@]})) || MANIFEST="" PACKAGES_LIST=""
	# No image code runs any more: its files are read here, never through a symbolic link.
	for k in "${REGENERATED[@]}"; do
		if plain_file initrd "$ROOT" "$(initrd_path "$k")"; then
			cp -- "$initrd" "$WORK/initrd-$k" || rm -f -- "$WORK/initrd-$k"
		fi
	done
}

# open_image OUT PATH: opens an image to read (its real path, no symbolic link at the end) and
# puts a path to the opened file in OUT, so that a later swap of the name changes nothing.
open_image() {
	local real fd opened
	real=$(realpath -e -- "$2") || fail "image not found or not readable: $2; choose an existing image file"
	exec {fd}<"$real" || fail "image not found or not readable: $2; choose an existing image file"
	hold "$fd"
	opened=/proc/$$/fd/$fd
	[[ ! -L $real && -f $opened && $(fd_id "$opened") == "$(name_id "$real")" ]] ||
		fail "the image changed while it was opened: $2"
	printf -v "$1" '%s' "$opened"
}

history_run() {
	local img=${ISO:-} src
	if [[ -z $img ]]; then
		conf_load
		img=$CONF_ISO
	fi
	[[ -n $img ]] || fail "no image given: set ISO or choose a base image in Kestrimor"
	[[ -f $img && -r $img ]] || fail "image not found or not readable: $img; choose an existing image file"
	open_image src "$img"
	info "Reading the history of $img"
	image_kind "$img" "$src" || fail "unknown image type: $img; choose an ISO, IMG, WIC or tar archive"
	"history_$KIND" "$src" "$img"
	info "History read"
}
