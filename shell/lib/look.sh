# shellcheck shell=bash
# Looking at the base before anything is copied: every refusal the base itself can cause (no
# root file system, a root on LVM, tools the image lacks, programs this machine cannot run)
# comes here, so that a refused build costs no copy and leaves nothing behind.

# link_at OUT ROOT PATH: whether PATH in the image's tree is a symbolic link, its target in OUT.
# ROOT is a mounted root; empty, the tree is the one listed from an archive (LOOK_LINK).
link_at() {
	if [[ -z $2 ]]; then
		[[ -n ${LOOK_LINK[$3]+set} ]] || return 1
		printf -v "$1" '%s' "${LOOK_LINK[$3]}"
	else
		[[ -L $2$3 ]] || return 1
		printf -v "$1" '%s' "$(readlink -- "$2$3")"
	fi
}

# resolve OUT ROOT PATH: PATH as the image itself would find it, its symbolic links followed
# (absolute ones from the image's root, ".." never above it), in OUT. Only for reading.
resolve() {
	local root=$2 rest=${3#/} cur="" name target n=0
	while [[ -n $rest ]]; do
		name=${rest%%/*}
		if [[ $rest == */* ]]; then rest=${rest#*/}; else rest=""; fi
		case $name in
		"" | .) continue ;;
		..)
			cur=${cur%/*}
			continue
			;;
		esac
		if link_at target "$root" "$cur/$name"; then
			((++n <= 40)) || return 1
			[[ $target == /* ]] && cur=""
			rest=${target#/}${rest:+/$rest}
		else
			cur+=/$name
		fi
	done
	printf -v "$1" '%s' "${cur:-/}"
}

# look_has ROOT TOOL: the image has TOOL on its PATH (a file of the mounted root, or a name of
# the listed archive).
look_has() {
	local d p
	for d in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do
		resolve p "$1" "$d/$2" || continue
		# On a partition of its own, not mounted for the look: it is checked once it is.
		look_unseen "$p" && LOOK_PARTIAL=1 && return 0
		if [[ -z $1 ]]; then
			[[ ${LOOK_FILE[$p]:-} == *x* ]] && return 0
		elif [[ -f $1$p && -x $1$p ]]; then
			return 0
		fi
	done
	return 1
}

# look_tools ROOT: the tools inside the image that what build.conf adds needs.
look_tools() {
	local root=$1 f t sys=none
	if look_has "$root" dpkg; then sys=deb; elif look_has "$root" rpm; then sys=rpm; fi
	packages_fit "$sys"
	if ((${#CONF_DRIVER[@]})); then
		look_has "$root" depmod || fail "the image has no depmod (package kmod), so driver ${CONF_DRIVER[0]##*/} cannot be registered"
		for t in install mkdir grep; do
			look_has "$root" "$t" || fail "the image has no $t (in Debian: coreutils, grep), which installing driver ${CONF_DRIVER[0]##*/} needs; choose an image with it or add it by a package"
		done
	fi
	if ((${#CONF_LOGO[@]})); then
		for t in install mkdir sed; do
			look_has "$root" "$t" || fail "the image has no $t (in Debian: coreutils, sed), which setting the boot logo needs; choose an image with it or add it by a package"
		done
	fi
	for f in "${CONF_CONFIG[@]}"; do
		[[ ${f,,} == *.sh ]] || continue
		look_has "$root" bash || fail "extension script ${f##*/} needs bash, which the image does not have"
	done
	return 0
}

# shellcheck disable=SC2034 # raw_open reads LOOK_PARTIAL
# look_root ROOT: everything that can be learnt from the image's root before the copy.
look_root() {
	local root=$1 sh dpkg
	resolve sh "$root" /bin/sh
	# A /usr of its own is not mounted for the look: the shell and the tools are checked later.
	if look_unseen "$sh"; then
		LOOK_PARTIAL=1
		return 0
	fi
	if [[ -n $root && ! -f $root$sh ]] || [[ -z $root && -z ${LOOK_FILE[$sh]:-} ]]; then
		fail "the image has no /bin/sh, so it cannot be customised; choose a Linux root file system image"
	fi
	resolve dpkg "$root" /var/lib/dpkg
	if [[ -z $root ]]; then
		[[ -n ${LOOK_HARD[$sh]:-} ]] && look_path sh "${LOOK_HARD[$sh]}"
		look_extract "$sh" "$dpkg/arch" "$dpkg/status"
		root=$WORK/look
	fi
	look_arch "$root$sh" "$root$dpkg"
	look_tools "$1"
}

# look_extract PATH...: those of the archive's files into WORK/look, in one pass.
look_extract() {
	local p
	local -a members=()
	for p in "$@"; do
		[[ -n ${LOOK_FILE[$p]:-} ]] && members+=("$LOOK_PREFIX${p#/}")
	done
	mkdir -p -- "$WORK/look" || fail "cannot create a work folder in $WORK"
	((${#members[@]})) || return 0
	(bare tar "${TAR_FILTER[@]}" -xf "$BASE" -C "$WORK/look" --no-same-owner --no-same-permissions -- "${members[@]}") 2>/dev/null ||
		fail "cannot read the archive $CONF_ISO; it may be damaged"
}

# look_raw [DISK]: the base's partitions (or DISK's), attached read-only: its root is found and looked at, then
# everything is let go again. Refusals name the cause and the way out.
look_raw() {
	local dev
	raw_mount_root "${1:-$BASE}" "$WORK/look" ro
	case $? in
	0) ;;
	2) fail "cannot attach a loop device; check that loop devices are available (modprobe loop)" ;;
	3) fail "no partition table found in $CONF_ISO; choose a disk image with partitions" ;;
	*) raw_refusal ;;
	esac
	look_mounts "$WORK/look"
	look_root "$WORK/look"
	LOOK_MOUNTS=()
	umount -- "$WORK/look" || fail "cannot let go of the base image's root file system"
	for dev in "${PART_DEV[@]}"; do losetup -d "$dev" 2>/dev/null; done
	return 0
}

# look_mounts ROOT: the mount points of the root's fstab other than "/" (LOOK_MOUNTS): what
# lies below them is on other partitions, which the look does not mount.
look_mounts() {
	local fstab src mp type
	LOOK_MOUNTS=()
	plain_file fstab "$1" /etc/fstab || return 0
	while read -r src mp type _ || [[ -n ${src:-} ]]; do
		[[ -n $src && $src != \#* && $mp == /?* && $type != swap ]] && LOOK_MOUNTS+=("${mp%/}")
	done <"$fstab"
	return 0
}

# look_unseen PATH: PATH lies on a partition the look did not mount.
look_unseen() {
	local m
	for m in "${LOOK_MOUNTS[@]}"; do
		[[ $1 == "$m" || $1 == "$m"/* ]] && return 0
	done
	return 1
}

# raw_refusal: no root file system found on the partitions; says why as closely as it can.
raw_refusal() {
	local i types="" vg lv
	for i in "${!PART_DEV[@]}"; do
		case ${PART_TYPE[i]} in
		LVM2_member)
			lvm_names vg lv "${PART_DEV[i]}"
			fail "the root file system is on LVM logical volume ${vg:-?}/${lv:-?}, which cannot be read here: only a linear logical volume on one physical volume is (volume groups are never activated on this machine); choose an image without LVM or with a linear root volume"
			;;
		crypto_LUKS) fail "the image's partition ${PART_NUM[i]:-$((i + 1))} is encrypted (LUKS); choose an image whose root file system is not encrypted" ;;
		esac
		types+="${types:+, }${PART_TYPE[i]:-unknown}"
	done
	fail "no ext4, xfs or btrfs root partition found in $CONF_ISO (its partitions: $types); choose an image whose root file system is one of these"
}

# lvm_names VG LV DEV: the volume group and the logical volume the root is likeliest on (one
# named root, else the first), from the physical volume's metadata text; only read, never
# activated.
lvm_names() {
	local text g="" v="" l first=""
	text=$(bare head -c 1048576 -- "$3" 2>/dev/null | tr -c '[:print:]\n' '\n' | grep -a -m 400 -E '^[A-Za-z0-9_.+-]+ \{|logical_volumes') || true
	while IFS= read -r l; do
		if [[ -z $g && $l =~ ^([A-Za-z0-9_.+-]+)\ \{$ ]]; then
			g=${BASH_REMATCH[1]}
		elif [[ $l == *logical_volumes* ]]; then
			first=next
		elif [[ $first == next && $l =~ ^([A-Za-z0-9_.+-]+)\ \{$ ]]; then
			first=${BASH_REMATCH[1]}
			v=$first
		elif [[ -n $first && $l =~ ^(root|rootlv|lv_root)\ \{$ ]]; then
			v=${BASH_REMATCH[1]}
		fi
	done <<<"$text"
	printf -v "$1" '%s' "$g"
	printf -v "$2" '%s' "$v"
}

# look_tar: the archive's listing, read once: its files (LOOK_FILE: their modes), symbolic
# links (LOOK_LINK) and hard links (LOOK_HARD: the member they repeat), by their path in the image.
look_tar() {
	local perm rest name
	tar_filter "$BASE"
	LOOK_LINK=() LOOK_FILE=() LOOK_HARD=()
	LOOK_PREFIX=""
	while read -r perm _ _ _ _ rest; do
		[[ $rest == ./* ]] && LOOK_PREFIX=./
		case $perm in
		l*)
			name=${rest%% -> *}
			look_path name "$name"
			LOOK_LINK["$name"]=${rest#* -> }
			;;
		h*)
			name=${rest%% link to *}
			look_path name "$name"
			LOOK_FILE["$name"]=$perm
			LOOK_HARD["$name"]=${rest#* link to }
			;;
		-*)
			look_path name "$rest"
			LOOK_FILE["$name"]=$perm
			;;
		esac
	done < <(bare tar "${TAR_FILTER[@]}" -tvf "$BASE" 2>/dev/null)
	((${#LOOK_FILE[@]})) || fail "cannot read the archive $CONF_ISO; it may be damaged"
	look_root ""
}

# look_path OUT MEMBER: the member's path in the image ("./usr/" is "/usr").
look_path() {
	local p=${2#./}
	p=${p%/}
	printf -v "$1" '/%s' "${p#/}"
}

# elf_arch OUT FILE: "debian-architecture machine" of an ELF file, in OUT (empty for anything
# else): the machine field is what the kernel runs it by.
elf_arch() {
	local hex m v
	hex=$(bare od -An -tx1 -N 20 -- "$2" 2>/dev/null)
	hex=${hex//[$' \n']/}
	printf -v "$1" '%s' ""
	[[ ${hex:0:8} == 7f454c46 && ${#hex} == 40 ]] || return 1
	# e_machine, in the file's own byte order (EI_DATA: 1 little, 2 big endian).
	if [[ ${hex:10:2} == 01 ]]; then m=${hex:38:2}${hex:36:2}; else m=${hex:36:4}; fi
	case ${hex:8:2}/${hex:10:2}/$m in
	02/01/003e) v="amd64 x86_64" ;;
	01/01/0003) v="i386 i686" ;;
	02/01/00b7) v="arm64 aarch64" ;;
	01/01/0028) v="armhf arm" ;;
	02/01/00f3) v="riscv64 riscv64" ;;
	02/01/0015) v="ppc64el ppc64le" ;;
	02/02/0015) v="ppc64 ppc64" ;;
	02/02/0016) v="s390x s390x" ;;
	02/01/0008) v="mips64el mips64" ;;
	01/01/0008) v="mipsel mips" ;;
	02/01/0102) v="loong64 loongarch64" ;;
	*) v="machine-0x$m machine-0x$m" ;;
	esac
	printf -v "$1" '%s' "$v"
}

# host_runs FILE MACHINE: this machine runs FILE's programs: natively, or through a binfmt_misc
# handler that matches it and is loaded at registration (flag F): only such a handler still
# works inside the box, where the host's interpreter path does not exist.
host_runs() {
	local host e line hex off magic mask enabled flags i b
	host=$(uname -m)
	[[ $2 == "$host" || $host/$2 == x86_64/i686 || $host/$2 == aarch64/arm ]] && return 0
	[[ $(cat /proc/sys/fs/binfmt_misc/status 2>/dev/null) == enabled ]] || return 1
	hex=$(bare od -An -tx1 -N 128 -- "$1" 2>/dev/null)
	hex=${hex//[$' \n']/}
	for e in /proc/sys/fs/binfmt_misc/*; do
		[[ ${e##*/} == status || ${e##*/} == register ]] && continue
		enabled="" flags="" off=0 magic="" mask=""
		while IFS= read -r line; do
			case $line in
			enabled) enabled=1 ;;
			"flags: "*) flags=${line#flags: } ;;
			"offset "*) off=${line#offset } ;;
			"magic "*) magic=${line#magic } ;;
			"mask "*) mask=${line#mask } ;;
			esac
		done <"$e"
		[[ -n $enabled && $flags == *F* && -n $magic && $off =~ ^[0-9]+$ ]] || continue
		[[ -n $mask ]] || mask=${magic//?/f}
		for ((i = 0; i < ${#magic}; i += 2)); do
			b=${hex:off*2+i:2}
			[[ -n $b ]] || continue 2
			(((16#$b & 16#${mask:i:2}) == (16#${magic:i:2} & 16#${mask:i:2}))) || continue 2
		done
		return 0
	done
	return 1
}

# look_arch SH DPKGDIR: the image's architecture, read from its own binaries (SH, its /bin/sh)
# and, when it has dpkg, dpkg's own (DPKGDIR/arch, else DPKGDIR/status), as IMG_ARCH and
# IMG_MACHINE; refuses what this machine cannot run, and added files built for another one.
look_arch() {
	local sh=$1 dir=$2 a d line f deb
	elf_arch a "$sh" || return 0
	IMG_ARCH=${a% *} IMG_MACHINE=${a#* }
	d=""
	if [[ -f $dir/arch && ! -L $dir/arch ]]; then
		read -r d <"$dir/arch"
	elif [[ -f $dir/status && ! -L $dir/status ]]; then
		d=$(awk '/^Package: dpkg$/ {p = 1} p && /^Architecture: / {print $2; exit} /^$/ {p = 0}' "$dir/status" 2>/dev/null)
	fi
	[[ $d =~ ^[a-z0-9-]+$ ]] && IMG_ARCH=$d
	host_runs "$sh" "$IMG_MACHINE" ||
		fail "the image is $IMG_ARCH ($IMG_MACHINE); running its programs here needs qemu-user-static with binfmt support (Debian: qemu-user-static binfmt-support)"
	for f in "${CONF_PACKAGE[@]}"; do
		deb_name line "$f"
		[[ -n $line ]] || continue
		deb=$(bare dpkg-deb -f -- "$f" Architecture 2>/dev/null)
		[[ -z $deb || $deb == all || $deb == "$IMG_ARCH" ]] ||
			fail "package ${f##*/} is built for $deb, but the image is $IMG_ARCH; choose the package built for $IMG_ARCH (or for all)"
	done
	for f in "${CONF_DRIVER[@]}"; do
		elf_arch a "$f" || continue
		[[ ${a#* } == "$IMG_MACHINE" ]] ||
			fail "driver ${f##*/} is built for ${a#* }, but the image is $IMG_ARCH ($IMG_MACHINE); build the module for the image's kernel"
	done
	return 0
}
