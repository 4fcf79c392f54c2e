# shellcheck shell=bash
# Tar archives: unpacking, packing and reading the history.

# tar_filter ARCHIVE: tar options for the archive's compressor (TAR_FILTER), run on every
# core where the parallel tool is installed; the output keeps the base's compressor.
tar_filter() {
	local bytes
	TAR_FILTER=()
	magic bytes "$1" 6
	case $bytes in
	1f8b*) if command -v pigz >/dev/null; then TAR_FILTER=(-I pigz); else TAR_FILTER=(-z); fi ;;
	fd377a585a00) TAR_FILTER=(-I "xz -T0") ;;
	28b52ffd*) TAR_FILTER=(-I "zstd -T0") ;;
	425a68*) if command -v pbzip2 >/dev/null; then TAR_FILTER=(-I pbzip2); else TAR_FILTER=(-j); fi ;;
	esac
}

unpack_tar() {
	local size=$BASE_SIZE
	tar_filter "$BASE"
	((${#TAR_FILTER[@]})) && size=$((size * 6))
	root_make "$size"
	root_unpack tar "${TAR_FILTER[@]}" -xpf "$BASE" --numeric-owner --xattrs --xattrs-include='*' --acls -C "$ROOT" ||
		fail "unpacking $CONF_ISO failed; the archive may be damaged or the disk full"
}

pack_tar() {
	run tar -cpf "$OUT" "${TAR_FILTER[@]}" --numeric-owner --xattrs --xattrs-include='*' --acls -C "$ROOT" . ||
		fail "cannot write $OUTPUT; check free space"
}

# history_tar IMAGE NAME: prints the history recorded in the archive (opened as IMAGE).
history_tar() {
	local src=$1 img=$2 out err rc
	need_tools tar gzip xz
	err=$(mktemp) || fail "cannot create a temporary file"
	out=$(bare tar -xOf "$src" "./${HISTORY_FILE#/}" "${HISTORY_FILE#/}" 2>"$err")
	rc=$?
	if ((rc != 0)) && grep -v -e 'Not found in archive' -e 'Exiting with failure status' -- "$err" | grep -q .; then
		rm -f -- "$err"
		fail "cannot read the archive $img; it may be damaged"
	fi
	rm -f -- "$err"
	if [[ -n $out ]]; then printf '%s\n' "$out"; fi
}
