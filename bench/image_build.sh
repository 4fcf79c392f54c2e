#!/bin/bash
# Build script against the floor of each image kind: the work no build can avoid.
#   sudo bench/image_build.sh [--rounds N] [--before OLD_SHELL] [--kinds "iso raw tar"] [--no-warm]
#        [--replicas DIR [--rows "debian_raw ..."]] [IMAGE...]
# Without IMAGE it uses the small images the image tests make (tests/image/make-images.sh);
# an IMAGE given (.iso, .img/.wic, .tar[.gz|.xz|.zst], QCOW2 by its magic) is measured the same way.
# --replicas DIR: the disk replicas of tests/image/disks-test.sh (made by its disk-replicas.sh
# into DIR, kept there and reused), one per row of --rows (their make_* names; default: the
# rows that build).
# Kinds casper and layered are the Ubuntu replicas tests/image/replicas.sh makes.
# Floors:
#   iso  extract the root squashfs, unsquashfs it, mksquashfs it with the base's compressor, its
#        options and block size, write the ISO with xorriso's boot-image replay
#   iso with layered casper (several casper/*.squashfs): the same for each layer a package
#        install rewrites (the bottom one and those with dpkg's status), one ISO write for all
#   raw  sparse copy of the image, mount and unmount of its root file system (the partition
#        with /etc; a btrfs root by its subvolume, an LVM root by a loop over its extents)
#   qcow2  conversion to a sparse raw file, mount and unmount of the root as for raw, conversion
#        back to QCOW2 (compressed when the base is)
#   tar  unpack and repack the archive with the same compressor (parallel where it can be)
# Build: shell/main.sh adding one .deb, one .ko, one logo and one extension script.
# Floor and builds alternate inside each round; the figures are medians over the rounds.
# --before times an older script in the same rounds, for a before/after ratio from one run: its
# shell/ folder, or its main.sh alone (from before the script had parts).
# --no-warm skips the untimed first floor (for large images already in the page cache).
set -u -o pipefail
export LC_ALL=C
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/.." && pwd)
ROUNDS=5
BEFORE=""
KINDS="iso raw tar"
WARM=1
IMAGES=()
REPLICAS=""
ROWS="debian_raw yocto_wic debian_qcow2 ubuntu_img fedora opensuse rocky_lvm split_usr"
while (($#)); do
	case $1 in
	--rounds)
		ROUNDS=$2
		shift 2
		;;
	--before)
		BEFORE=$(realpath -e -- "$2") || exit 2
		shift 2
		;;
	--kinds)
		KINDS=$2
		shift 2
		;;
	--no-warm)
		WARM=0
		shift
		;;
	--replicas)
		REPLICAS=$(realpath -m -- "$2")
		shift 2
		;;
	--rows)
		ROWS=$2
		shift 2
		;;
	-h | --help)
		sed -n '2,25p' "$0"
		exit 0
		;;
	*)
		IMAGES+=("$(realpath -e -- "$1")") || exit 2
		shift
		;;
	esac
done
((EUID == 0)) || {
	echo "run as root (the build script and the floors mount and chroot)" >&2
	exit 2
}

T=$(mktemp -d /var/tmp/kestrimor-bench.XXXXXX)
LOOP=""
cleanup() {
	mountpoint -q "$T/mnt" 2>/dev/null && umount "$T/mnt"
	[[ -n $LOOP ]] && losetup -d "$LOOP" 2>/dev/null
	rm -rf --one-file-system -- "$T"
}
trap cleanup EXIT

# ---- disk replicas, made by the disk image test's own makers (tests/image/disk-replicas.sh)
# The extension each row's base has there (the Ubuntu one is QCOW2 named .img).
declare -A REPLICA_EXT=([debian_raw]=raw [yocto_wic]=wic [debian_qcow2]=qcow2 [ubuntu_img]=img [fedora]=raw
	[opensuse]=raw [rocky_lvm]=qcow2 [split_usr]=img)
# make_replicas DIR ROW...: each row's base into DIR (one already there is reused), added to IMAGES.
make_replicas() {
	local dir=$1 row f CACHE KVER T=$T/replicas
	shift
	CACHE=$("$SRC/tests/image/make-images.sh" | tail -n 1) || return 1
	# shellcheck disable=SC2034 # the makers read it
	KVER=$(tar -tzf "$CACHE/base.tar.gz" | sed -nE 's|^(\./)?(usr/)?lib/modules/([^/]+)/.+|\3|p' | head -n 1)
	# shellcheck source=/dev/null
	source "$SRC/tests/image/disk-replicas.sh"
	mkdir -p -- "$dir" "$T/make" "$T/in"
	for row; do
		f=$dir/$row.${REPLICA_EXT[$row]:-img}
		if [[ ! -s $f ]]; then
			declare -F "make_$row" >/dev/null || {
				echo "no replica maker make_$row in tests/image/disk-replicas.sh" >&2
				return 1
			}
			rm -f -- "$f.part"
			if ! "make_$row" "$f.part" || ! mv -- "$f.part" "$f"; then
				echo "making the replica $row failed" >&2
				return 1
			fi
		fi
		IMAGES+=("$f")
	done
	rm -rf -- "$T"
}

# replica_kind KIND: for casper and layered, the Ubuntu replica, made once into $T/replicas.
replica_kind() {
	case $1 in
	casper | layered)
		[[ -d $T/replicas ]] || "$SRC/tests/image/replicas.sh" "$T/replicas" >"$T/replicas.log" 2>&1 || {
			echo "making the replicas failed:" >&2
			tail -n 20 "$T/replicas.log" >&2
			exit 1
		}
		IMAGES+=("$T/replicas/$1.iso")
		;;
	esac
}
if [[ -n $REPLICAS ]]; then
	# shellcheck disable=SC2086 # one row a word
	make_replicas "$REPLICAS" $ROWS || exit 1
elif ((${#IMAGES[@]} == 0)); then
	CACHE=$("$SRC/tests/image/make-images.sh" | tail -n 1) || exit 1
	for k in $KINDS; do
		case $k in iso) IMAGES+=("$CACHE/base.iso") ;; raw) IMAGES+=("$CACHE/base.img") ;; tar) IMAGES+=("$CACHE/base.tar.gz") ;; esac
		replica_kind "$k"
	done
fi

now() { date +%s.%N; }
# mount_root IMAGE [ro]: mounts the root file system of IMAGE on $T/mnt as the build finds it:
# the largest partition holding /etc (attached by offset: partition nodes need udev, which a
# container may lack); on btrfs the subvolume holding it, on LVM the largest linear logical
# volume by a loop over its extents.
mount_root() {
	local img=$1 ro=${2:-} start size off len dev c
	local -a lo=()
	[[ -n $ro ]] && lo=(-r)
	mkdir -p -- "$T/mnt"
	while read -r size start; do
		[[ -n $size ]] || continue
		dev=$(losetup "${lo[@]}" -f --show --offset "$start" --sizelimit "$size" -- "$img") || return 1
		if [[ $(blkid -p -o value -s TYPE -- "$dev" 2>/dev/null) == LVM2_member ]]; then
			read -r _ _ off len < <(lvm_lvs "$dev" | sort -k4,4nr)
			losetup -d "$dev"
			[[ -n ${off:-} ]] || continue
			dev=$(losetup "${lo[@]}" -f --show --offset $((start + off)) --sizelimit "$len" -- "$img") || return 1
		fi
		LOOP=$dev
		if mount ${ro:+-o ro} -- "$dev" "$T/mnt" 2>/dev/null; then
			[[ -d $T/mnt/etc ]] && return 0
			# btrfs: the subvolume whose fstab the build would read.
			for c in "$T/mnt"/*/; do
				c=${c%/}
				[[ -f $c/etc/fstab ]] || continue
				umount -- "$T/mnt"
				mount -o "subvol=${c##*/}${ro:+,ro}" -- "$dev" "$T/mnt" && return 0
			done
			mountpoint -q "$T/mnt" && umount -- "$T/mnt"
		fi
		losetup -d "$dev"
		LOOP=""
	done < <(disk_parts "$img" | sort -rn)
	return 1
}
# disk_parts IMAGE: its partitions as lines "size offset" (bytes).
disk_parts() {
	local line sector=512 start size
	while IFS= read -r line; do
		case $line in
		"sector-size: "*) sector=${line#sector-size: } ;;
		*" : start="*)
			start=$(sed -nE 's/.*start= *([0-9]+).*/\1/p' <<<"$line")
			size=$(sed -nE 's/.*size= *([0-9]+).*/\1/p' <<<"$line")
			echo "$((size * sector)) $((start * sector))"
			;;
		esac
	done < <(sfdisk -d -- "$1" 2>/dev/null)
}
# lvm_lvs, read as the build reads it (no device-mapper, nothing activated).
bare() { "$@"; }
# shellcheck disable=SC2034 # lvm_lvs reads it
WORK=$T
# shellcheck source=/dev/null
source "$SRC/shell/lib/lvm.sh"
umount_root() {
	mountpoint -q "$T/mnt" && umount -- "$T/mnt"
	[[ -n $LOOP ]] && losetup -d "$LOOP"
	LOOP=""
}
median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

kind_of() {
	case ${1,,} in
	*.iso) echo iso ;;
	*.img | *.wic) echo raw ;;
	*.tar | *.tar.gz | *.tgz | *.tar.xz | *.tar.zst) echo tar ;;
	*) echo unknown ;;
	esac
}

# ---- floors
declare -A NO_REPLAY=()
iso_squashfs() { # the largest squashfs on the ISO
	xorriso -abort_on NEVER -indev "$1" -find / -type f -name '*.squashfs' -exec lsdl -- 2>/dev/null |
		awk '{print $5, $0}' | sort -n | tail -n 1 | sed "s/.*'\(.*\)'\$/\1/"
}

# sq_options SQUASHFS: the mksquashfs options that make it again as it was made, one a line:
# compressor with its options (an xz filter such as -Xbcj x86 doubles the work), block size.
sq_options() { # SQUASHFS, or -o OFFSET IMAGE
	unsquashfs -s "$@" 2>/dev/null | awk '
		/^Compression / { print "-comp"; print $2 }
		/^Block size / { print "-b"; print $3 }
		/^\tDictionary size / { print "-Xdict-size"; print $3 }
		/^\tFilters selected: / { f = $0; sub(/^\tFilters selected: /, "", f); gsub(/ /, ",", f); print "-Xbcj"; print f }
		/^\tcompression-level / { print "-Xcompression-level"; print $2 }'
}

floor_iso() {
	local img=$1 d=$T/floor sq
	casper_layers "$img"
	[[ -n ${CASPER_LAYERS[$img]} ]] && {
		floor_iso_layered "$img"
		return
	}
	rm -rf -- "$d"
	mkdir -p -- "$d"
	sq=$(iso_squashfs "$img")
	xorriso -osirrox on -indev "$img" -extract "$sq" "$d/base.sq" >/dev/null 2>&1 || return 1
	local -a sqopts
	mapfile -t sqopts < <(sq_options "$d/base.sq")
	((${#sqopts[@]})) || return 1
	unsquashfs -n -q -d "$d/root" "$d/base.sq" >/dev/null || return 1
	mksquashfs "$d/root" "$d/new.sq" "${sqopts[@]}" -noappend -no-progress -quiet >/dev/null || return 1
	write_floor_iso "$img" "$d" "$d/new.sq" "$sq" || return 1
	rm -rf --one-file-system -- "$d"
}

# write_floor_iso IMAGE DIR FILE ISO_PATH...: the ISO written to DIR/out.iso with each FILE in
# place of its ISO_PATH.
write_floor_iso() {
	local img=$1 d=$2 i
	shift 2
	local -a pairs=("$@") maps=() rms=()
	for ((i = 0; i < ${#pairs[@]}; i += 2)); do
		maps+=(-map "${pairs[i]}" "${pairs[i + 1]}")
		rms+=(-rm "${pairs[i + 1]}" --)
	done
	if [[ ${NO_REPLAY[$img]:-} ]] ||
		! xorriso -indev "$img" -outdev "$d/out.iso" -boot_image any replay "${maps[@]}" -commit >/dev/null 2>&1; then
		NO_REPLAY[$img]=1
		# Some layouts (grub-mkrescue's HFS+ and GPT together) cannot be replayed in place:
		# then the boot setup replayed as mkisofs options around the ISO's other files.
		local -a opts
		mapfile -t opts < <(xorriso -abort_on NEVER -indev "$img" -report_el_torito as_mkisofs 2>/dev/null | xargs -n 1 printf '%s\n')
		rm -rf -- "$d/iso" "$d/out.iso"
		xorriso -osirrox on -indev "$img" "${rms[@]}" -extract / "$d/iso" -rollback_end >/dev/null 2>&1 || return 1
		chmod -R u+w -- "$d/iso"
		for ((i = 0; i < ${#pairs[@]}; i += 2)); do mv -- "${pairs[i]}" "$d/iso${pairs[i + 1]}"; done
		xorriso -as mkisofs "${opts[@]}" -R -J -joliet-long -o "$d/out.iso" "$d/iso" >/dev/null 2>&1 || return 1
	fi
}

# casper_layers IMAGE: in CASPER_LAYERS[IMAGE], "OFFSET PATH" lines for each layer of a layered casper ISO that a package
# install rewrites: the bottom one (every stack holds it) and each holding dpkg's status
# (merged there); nothing for other layouts. Listed once per image (the untimed floor).
declare -A CASPER_LAYERS=()
casper_layers() {
	local img=$1 lba path
	if [[ -z ${CASPER_LAYERS[$img]+set} ]]; then
		CASPER_LAYERS[$img]=""
		local -a all=()
		mapfile -t all < <(xorriso -abort_on NEVER -indev "$img" -find /casper -type f -name '*.squashfs' -exec report_lba -- 2>/dev/null |
			sed -nE "s/^File data lba: *[0-9]+ *, *([0-9]+) *,.*'(.*)'\$/\1 \2/p")
		if ((${#all[@]} > 1)); then
			for path in "${all[@]}"; do
				lba=${path%% *} path=${path#* }
				if [[ $(basename -- "$path" .squashfs) != *.* ]] ||
					unsquashfs -o $((lba * 2048)) -l "$img" /var/lib/dpkg/status 2>/dev/null | grep -q 'var/lib/dpkg/status$'; then
					CASPER_LAYERS[$img]+="$((lba * 2048)) $path"$'\n'
				fi
			done
		fi
	fi
}

# floor_iso_layered IMAGE: each layer a build rewrites unpacked and packed again with its own
# options, then one ISO write.
floor_iso_layered() {
	local img=$1 d=$T/floor off path n=0
	local -a sqopts pairs=()
	rm -rf -- "$d"
	mkdir -p -- "$d"
	while read -r off path; do
		[[ -n $off ]] || continue
		n=$((n + 1))
		mapfile -t sqopts < <(sq_options -o "$off" "$img")
		((${#sqopts[@]})) || return 1
		unsquashfs -n -q -o "$off" -d "$d/l$n" "$img" >/dev/null || return 1
		mksquashfs "$d/l$n" "$d/l$n.sq" "${sqopts[@]}" -noappend -no-progress -quiet >/dev/null || return 1
		pairs+=("$d/l$n.sq" "$path")
	done <<<"${CASPER_LAYERS[$img]}"
	write_floor_iso "$img" "$d" "${pairs[@]}" || return 1
	rm -rf --one-file-system -- "$d"
}

floor_raw() {
	local img=$1 d=$T/floor
	rm -rf -- "$d"
	mkdir -p -- "$d"
	cp --sparse=always --reflink=auto -- "$img" "$d/img" || return 1
	mount_root "$d/img" || {
		umount_root
		return 1
	}
	umount_root
	rm -rf -- "$d"
}

# disk_kind IMAGE: qcow2 by its magic, whatever its name; a disk by .raw; else by kind_of.
disk_kind() {
	if [[ $(od -An -tx1 -N 4 -- "$1" | tr -d ' \n') == 514649fb ]]; then
		echo qcow2
	elif [[ ${1,,} == *.raw ]]; then
		echo raw
	else
		kind_of "$1"
	fi
}

# qcow2_compress IMAGE: -c when some of its data clusters are compressed (no offset of their
# own in the map; counted, so that every reader reads to the end).
declare -A QCOW_C=()
qcow2_compress() {
	local n
	n=$(qemu-img map -f qcow2 --output=json -- "$1" | grep '"data": true' | grep -vc '"offset"')
	((n > 0)) && echo -c
}

floor_qcow2() {
	local img=$1 d=$T/floor
	[[ -n ${QCOW_C[$img]+set} ]] || QCOW_C[$img]=$(qcow2_compress "$img")
	rm -rf -- "$d"
	mkdir -p -- "$d"
	qemu-img convert -W -f qcow2 -O raw -- "$img" "$d/img" || return 1
	mount_root "$d/img" || {
		umount_root
		return 1
	}
	umount_root
	# shellcheck disable=SC2086 # empty or -c
	qemu-img convert -W -f raw -O qcow2 ${QCOW_C[$img]} -- "$d/img" "$d/out.qcow2" || return 1
	rm -rf -- "$d"
}

tar_filter() { # the compressor a tar archive uses, parallel where the tool is installed
	case $(od -An -tx1 -N 6 -- "$1" | tr -d ' \n') in
	1f8b*) if command -v pigz >/dev/null; then echo pigz; else echo gzip; fi ;;
	fd377a585a00) echo "xz -T0" ;;
	28b52ffd*) echo "zstd -T0" ;;
	*) echo "" ;;
	esac
}

floor_tar() {
	local img=$1 d=$T/floor f
	rm -rf -- "$d"
	mkdir -p -- "$d/root"
	f=$(tar_filter "$img")
	tar ${f:+-I "$f"} -xpf "$img" --numeric-owner --xattrs --xattrs-include='*' --acls -C "$d/root" || return 1
	tar ${f:+-I "$f"} -cpf "$d/out.tar" --numeric-owner --xattrs --xattrs-include='*' --acls -C "$d/root" . || return 1
	rm -rf -- "$d"
}

# disk_kver IMAGE: the release in its root's modules folder, else in a partition's own (a /usr
# apart).
disk_kver() {
	local k="" size start
	mount_root "$1" ro && k=$(find "$T/mnt/usr/lib/modules" "$T/mnt/lib/modules" -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | head -n 1)
	umount_root
	while [[ -z $k ]] && read -r size start; do
		LOOP=$(losetup -r -f --show --offset "$start" --sizelimit "$size" -- "$1") || break
		mount -o ro -- "$LOOP" "$T/mnt" 2>/dev/null &&
			k=$(find "$T/mnt/lib/modules" -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | head -n 1)
		umount_root
	done < <(disk_parts "$1")
	echo "$k"
}

# ---- inputs for the builds: made for the image's own kernel release
image_kver() {
	local img=$1 kind=$2 d=$T/probe
	rm -rf -- "$d"
	mkdir -p -- "$d"
	case $kind in
	iso)
		xorriso -osirrox on -indev "$img" -extract "$(iso_squashfs "$img")" "$d/sq" >/dev/null 2>&1
		unsquashfs -l "$d/sq" 2>/dev/null | sed -nE 's|^squashfs-root/(usr/)?lib/modules/([^/]+)/.*|\2|p' | head -n 1
		;;
	tar) tar -tf "$img" 2>/dev/null | sed -nE 's|^(\./)?(usr/)?lib/modules/([^/]+)/.+|\3|p' | head -n 1 ;;
	qcow2) qemu-img convert -f qcow2 -O raw -- "$img" "$d/raw" && disk_kver "$d/raw" ;;
	raw) disk_kver "$img" ;;
	esac
	rm -rf -- "$d"
}

mkdir -p "$T/in/pkg/DEBIAN" "$T/in/pkg/usr/share/kestrimor-bench"
printf 'Package: kestrimor-bench\nVersion: 1.0\nArchitecture: all\nMaintainer: bench <bench@localhost>\nDescription: bench package\n bench\n' >"$T/in/pkg/DEBIAN/control"
head -c 1048576 /dev/urandom >"$T/in/pkg/usr/share/kestrimor-bench/data"
dpkg-deb --build --root-owner-group "$T/in/pkg" "$T/in/bench.deb" >/dev/null
convert -size 640x480 gradient:orange-navy "$T/in/logo.png"
printf 'echo bench >/etc/kestrimor-bench\n' >"$T/in/script.sh"

# install_script NAME SHELL: the installed layout (<dir>/shell/main.sh with its parts, build.conf
# in <dir>), from a shell/ folder or a lone main.sh, with the box helper beside it (the build's,
# else compiled here).
install_script() {
	mkdir -p -- "$T/$1/shell"
	if [[ -d $2 ]]; then
		cp -R -- "$2"/. "$T/$1/shell/"
	else
		cp -- "$2" "$T/$1/shell/main.sh"
	fi
	if [[ -x $SRC/out/shell/kestrimor-box ]]; then
		cp -- "$SRC/out/shell/kestrimor-box" "$T/$1/shell/"
	else
		gcc -O2 -static -o "$T/$1/shell/kestrimor-box" "$SRC/sandbox/kestrimor-box.c" -lseccomp
	fi
}
VARIANTS=(after)
install_script after "$SRC/shell"
if [[ -n $BEFORE ]]; then
	VARIANTS=(before after)
	install_script before "$BEFORE"
fi

# build VARIANT IMAGE KVER: one build beside a hard link of the image; the output is removed.
build() {
	local v=$1 img=$2 kver=$3 d=$T/$1/img base
	rm -rf -- "$d"
	mkdir -p -- "$d"
	base=$d/$(basename -- "$img")
	ln -- "$img" "$base" 2>/dev/null || cp --sparse=always -- "$img" "$base"
	{
		printf 'ISO=%s\nPACKAGE=%s\nLOGO=%s\nDRIVER=%s\nCONFIG=%s\nISOVERSION=bench-out\n' \
			"$base" "$T/in/bench.deb" "$T/in/logo.png" "$T/in/drv-$kver.ko" "$T/in/script.sh"
	} >"$T/$v/build.conf"
	chmod 0644 "$T/$v/build.conf"
	(cd "$T/$v/shell" && bash main.sh) </dev/null >"$T/$v/log" 2>&1
	local rc=$?
	rm -rf -- "$d"
	return "$rc"
}

printf '%-5s %-40s %7s %10s %10s %7s\n' kind image rounds floor_s build_s ratio
for img in "${IMAGES[@]}"; do
	kind=$(disk_kind "$img")
	[[ $kind != unknown ]] || {
		echo "unknown image kind: $img" >&2
		continue
	}
	kver=$(image_kver "$img" "$kind")
	[[ -n $kver ]] || {
		echo "no kernel modules folder found in $img" >&2
		continue
	}
	[[ -f $T/in/drv-$kver.ko ]] || "$SRC/tests/image/make-module.sh" "$T/in/drv-$kver.ko" kestrimor_bench "$kver"
	declare -A times=()
	# One untimed floor first: the page cache holds the image for every timed run alike.
	if ((WARM)); then "floor_$kind" "$img" || {
		echo "floor failed on $img" >&2
		exit 1
	}; fi
	for ((r = 1; r <= ROUNDS; r++)); do
		s=$(now)
		"floor_$kind" "$img" || {
			echo "floor failed on $img" >&2
			exit 1
		}
		times[floor]+="$(echo "$(now) - $s" | bc) "
		for v in "${VARIANTS[@]}"; do
			s=$(now)
			if ! build "$v" "$img" "$kver"; then
				echo "build ($v) failed on $img; its log:" >&2
				tail -n 20 "$T/$v/log" >&2
				exit 1
			fi
			times[$v]+="$(echo "$(now) - $s" | bc) "
			cp -- "$T/$v/log" "$T/last-$kind-$v.log"
		done
	done
	f=$(tr ' ' '\n' <<<"${times[floor]}" | grep . | median)
	for v in "${VARIANTS[@]}"; do
		b=$(tr ' ' '\n' <<<"${times[$v]}" | grep . | median)
		printf '%-5s %-40s %7s %10.1f %10.1f %7.2f  %s\n' "$kind" "$(basename -- "$img")" "$ROUNDS" "$f" "$b" \
			"$(echo "$b / $f" | bc -l)" "$v"
	done
	unset times
	echo "# step times of the last $kind build (after):"
	grep -E '^\[INFO\] (Step [0-9]+/[0-9]+ done in|Build took)' "$T/last-$kind-after.log" | sed 's/^/#   /'
done
