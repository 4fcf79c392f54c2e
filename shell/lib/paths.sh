# shellcheck shell=bash
# Paths below a root we do not trust (the image's root, the unpacked ISO): one walk, so that
# the rule is written once. A path is taken apart at "/" and followed one name at a time;
# ".." and symbolic links are refused, as they could lead out of the root onto the host.

# below OUT ROOT PATH [make|parent]: the path of PATH below ROOT in OUT (unless OUT is ""), when no name on the way
# is ".." or a symbolic link. "make" creates the folders that are missing; "parent" does so for
# all but the last name, which is only appended (the caller decides about it).
below() {
	local cur=$2 mode=${4:-} name last=""
	local -a names
	IFS=/ read -r -a names <<<"${3#/}"
	if [[ $mode == parent ]]; then
		((${#names[@]})) || return 1
		last=${names[${#names[@]} - 1]}
		names=("${names[@]:0:${#names[@]}-1}")
	fi
	for name in "${names[@]}"; do
		[[ -z $name || $name == . ]] && continue
		[[ $name == .. ]] && return 1
		cur=$cur/$name
		[[ -L $cur ]] && return 1
		if [[ -n $mode && ! -d $cur ]]; then mkdir -- "$cur" || return 1; fi
	done
	[[ $mode == parent ]] && cur=$cur/$last
	[[ -z $1 ]] || printf -v "$1" '%s' "$cur"
}

# plain_file OUT DIR PATH: PATH below DIR is a regular file reached without symbolic links or
# "..", so that reading it on our side reads the image's data and nothing of the host's. Its
# path in OUT.
plain_file() {
	local found
	below found "$2" "$3" && [[ -f $found ]] || return 1
	printf -v "$1" '%s' "$found"
}

# root_dir PATH: creates /PATH inside ROOT, refusing symbolic links on the way (they would lead
# out of it).
root_dir() {
	below "" "$ROOT" "$1" make
}

# iso_place SRC PATH: puts our file SRC at PATH of the unpacked ISO. The ISO's own folders and
# files on the way may be symbolic links; these are never followed (they would lead onto the host).
iso_place() {
	local dst
	below dst "$WORK/iso" "$2" parent || return 1
	[[ ${dst##*/} == .. || -d $dst && ! -L $dst ]] && return 1
	rm -f -- "$dst"
	ln -- "$1" "$dst" 2>/dev/null || cp -- "$1" "$dst"
}
