# shellcheck shell=bash
# The build.conf reader: the same rules as the program's own reader.

# trim OUT TEXT: TEXT without the white space at its ends (TRIM_SET), in OUT.
trim() {
	local s=$2 w changed=1
	while ((changed)); do
		changed=0
		for w in "${TRIM_SET[@]}"; do
			if [[ $s == "$w"* ]]; then
				s=${s#"$w"}
				changed=1
			fi
			if [[ $s == *"$w" ]]; then
				s=${s%"$w"}
				changed=1
			fi
		done
	done
	printf -v "$1" '%s' "$s"
}

# shellcheck disable=SC2034 # the run reads what it sets
# conf_read FILE: sets CONF_ISO, CONF_ISOVERSION and the arrays CONF_PACKAGE, CONF_LOGO,
# CONF_DRIVER, CONF_CONFIG with the same rules as the program's own reader.
conf_read() {
	local file=$1 line t key val cur=""
	CONF_ISO="" CONF_ISOVERSION=""
	CONF_PACKAGE=() CONF_LOGO=() CONF_DRIVER=() CONF_CONFIG=()
	while IFS= read -r line || [[ -n $line ]]; do
		trim t "$line"
		[[ -z $t || $t == "#"* ]] && continue
		# A key line only when the text before the first "=" is one of the six keys;
		# any other line under a list key is an element, "=" or not.
		key=""
		if [[ $t == *=* ]]; then trim key "${t%%=*}"; fi
		case $key in
		ISO | ISOVERSION | PACKAGE | LOGO | DRIVER | CONFIG)
			trim val "${t#*=}"
			cur=""
			# A list key with an empty value ends the list; a quoted empty one is an element.
			[[ $key != ISO* && -z $val ]] && continue
			# A value in double quotes is what lies between them (the writer adds them
			# to keep white space at the ends, empty elements and look-alikes).
			[[ $val == \"*\" ]] && val=${val:1:${#val}-2}
			case $key in
			ISO) CONF_ISO=$val ;;
			ISOVERSION) CONF_ISOVERSION=$val ;;
			*)
				conf_append "$key" "$val"
				cur=$key
				;;
			esac
			;;
		*)
			[[ -z $cur ]] && continue
			[[ $t == \"*\" ]] && t=${t:1:${#t}-2}
			conf_append "$cur" "$t"
			;;
		esac
	done <"$file"
}

# shellcheck disable=SC2034 # the run reads what it sets
conf_append() {
	case $1 in
	PACKAGE) CONF_PACKAGE+=("$2") ;;
	LOGO) CONF_LOGO+=("$2") ;;
	DRIVER) CONF_DRIVER+=("$2") ;;
	CONFIG) CONF_CONFIG+=("$2") ;;
	esac
}

# conf_load: finds build.conf (the --config path, else in the folder above the script's),
# refuses one that another user could have written (its contents decide what runs as root),
# and reads it.
conf_load() {
	local owner mode
	[[ -n ${CONF_PATH:-} ]] || CONF_PATH=${SCRIPT_DIR%/*}/build.conf
	if [[ ! -e $CONF_PATH ]]; then
		fail "build.conf not found: $CONF_PATH; choose a base image in Kestrimor so that it writes the file"
	fi
	if ! read -r owner mode < <(stat -L -c '%u %a' -- "$CONF_PATH") || [[ -z $mode ]]; then
		fail "cannot read build.conf: $CONF_PATH; check that the file is readable"
	fi
	if { [[ $owner != 0 && $owner != "${SUDO_UID:-0}" ]]; } || (((8#$mode & 8#022) != 0)) || [[ ! -f $CONF_PATH ]]; then
		fail "build.conf can be changed by other users: $CONF_PATH"
	fi
	if [[ ! -r $CONF_PATH ]]; then
		fail "cannot read build.conf: $CONF_PATH; check that the file is readable"
	fi
	conf_read "$CONF_PATH"
}
