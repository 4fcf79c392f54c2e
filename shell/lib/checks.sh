# shellcheck shell=bash
# Checks before a run: the tools, the inputs build.conf names, their kinds, the free space.

need_tools() {
	local t
	for t in "$@"; do
		command -v -- "$t" >/dev/null 2>&1 || fail "missing tool: $t (Debian package ${TOOL_PACKAGE[$t]:-$t})"
	done
}

# image_kind NAME [CONTENT]: the image's kind (KIND: iso, raw, qcow2 or tar) and name extension (EXT)
# from the file name, else from its contents: CONTENT (default NAME) is what is sniffed when
# the name says nothing.
# shellcheck disable=SC2034 # the run reads what it sets
image_kind() {
	local name=${1##*/} path=${2:-$1} bytes
	local lower=${name,,}
	# A QCOW2 image is known by its magic, whatever its name (Ubuntu's cloud images are .img).
	magic bytes "$path" 4
	if [[ $bytes == 514649fb ]]; then
		KIND=qcow2 EXT=""
		[[ $lower =~ \.(qcow2|qcow|img|raw)$ ]] && EXT=${name: -$((${#BASH_REMATCH[1]} + 1))}
		return 0
	fi
	case $lower in
	*.iso)
		KIND=iso
		EXT=${name: -4}
		;;
	*.img | *.wic | *.raw)
		KIND=raw
		EXT=${name: -4}
		;;
	*.tar.gz)
		KIND=tar
		EXT=${name: -7}
		;;
	*.tar.xz)
		KIND=tar
		EXT=${name: -7}
		;;
	*.tar.zst)
		KIND=tar
		EXT=${name: -8}
		;;
	*.tgz | *.tar)
		KIND=tar
		EXT=${name: -4}
		;;
	*)
		EXT=""
		if [[ $(bare od -An -tx1 -j 32769 -N 5 -- "$path" 2>/dev/null) == *' 43 44 30 30 31'* ]]; then
			KIND=iso
		elif (bare tar -tf "$path") >/dev/null 2>&1 </dev/null; then
			KIND=tar
		elif (bare sfdisk -d -- "$path") >/dev/null 2>&1; then
			KIND=raw
		else
			return 1
		fi
		;;
	esac
}

# magic OUT FILE N: the first N bytes of FILE in hex, in OUT.
magic() {
	local hex
	hex=$(bare od -An -tx1 -N "$3" -- "$2" 2>/dev/null)
	printf -v "$1" '%s' "${hex//[$' \n']/}"
}

# package_kind OUT FILE: deb, rpm or unknown, in OUT; read once per file.
package_kind() {
	local bytes
	if [[ -z ${PKG_KIND[$2]:-} ]]; then
		magic bytes "$2" 8
		case $bytes in
		213c617263683e0a) PKG_KIND["$2"]=deb ;; # "!<arch>\n"
		edabeedb*) PKG_KIND["$2"]=rpm ;;
		*) PKG_KIND["$2"]=unknown ;;
		esac
	fi
	printf -v "$1" '%s' "${PKG_KIND[$2]}"
}

# packages_fit SYSTEM: fails when a package does not fit the image's package system (deb, rpm
# or none).
packages_fit() {
	local f kind
	for f in "${CONF_PACKAGE[@]}"; do
		package_kind kind "$f"
		case $1/$kind in
		deb/rpm) fail "package ${f##*/} is an RPM package, but the image uses Debian packages (dpkg); choose a .deb package" ;;
		rpm/deb) fail "package ${f##*/} is a Debian package, but the image uses RPM packages; choose a .rpm package" ;;
		none/*) fail "package ${f##*/} cannot be installed: the image has neither dpkg nor rpm" ;;
		esac
	done
}

check_inputs() {
	local f kind bytes
	[[ -n $CONF_ISO ]] || fail "no base image chosen in build.conf; choose a base image and start again"
	[[ -e $CONF_ISO ]] || fail "base image not found: $CONF_ISO; choose an existing image"
	[[ -f $CONF_ISO ]] || fail "base image is not a regular file: $CONF_ISO; choose an image file"
	[[ -r $CONF_ISO ]] || fail "base image cannot be read: $CONF_ISO"
	for f in "${CONF_PACKAGE[@]}"; do
		[[ -f $f ]] || fail "package file not found: $f; choose it again or remove it from the list"
		package_kind kind "$f"
		[[ $kind != unknown ]] || fail "not a .deb or .rpm package: $f; remove it from the list"
	done
	for f in "${CONF_LOGO[@]}"; do
		[[ -f $f ]] || fail "logo file not found: $f; choose it again or remove it from the list"
	done
	if ((${#CONF_LOGO[@]})); then
		magic bytes "${CONF_LOGO[0]}" 8
		[[ $bytes == 89504e470d0a1a0a ]] || fail "logo is not a PNG image: ${CONF_LOGO[0]}; convert it to PNG"
	fi
	for f in "${CONF_DRIVER[@]}"; do
		[[ -f $f ]] || fail "driver file not found: $f; choose it again or remove it from the list"
	done
	for f in "${CONF_CONFIG[@]}"; do
		[[ -f $f ]] || fail "extension script not found: $f; choose it again or remove it from the list"
		case ${f,,} in
		*.sh | *.run) ;;
		*) fail "extension script must end in .sh or .run: $f" ;;
		esac
	done
	case $CONF_ISOVERSION in
	*/* | . | ..) fail "image name must not contain '/' or be '.' or '..': $CONF_ISOVERSION" ;;
	esac
}

check_space() {
	local avail=""
	{ read -r _ && read -r avail; } < <(df -B1 --output=avail -- "$WORK_BASE")
	if ((avail < 3 * BASE_SIZE)); then
		fail "not enough free space in $WORK_BASE: $((avail / 1048576)) MiB free, $((3 * BASE_SIZE / 1048576)) MiB needed; free some space and try again"
	fi
}
