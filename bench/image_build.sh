#!/bin/bash
# Build script against the floor of each image kind: the work no build can avoid.
#   sudo bench/image_build.sh [--rounds N] [--before OLD_SHELL] [--kinds "iso raw tar"] [--no-warm] [IMAGE...]
# Without IMAGE it uses the small images the image tests make (tests/image/make-images.sh);
# kinds casper and layered are the Ubuntu replicas tests/image/replicas.sh makes from them.
# An IMAGE given (.iso, .img/.wic, .tar[.gz|.xz|.zst]) is measured the same way.
# Floors:
#   iso  extract the root squashfs, unsquashfs it, mksquashfs it with the base's compressor, its
#        options and block size, write the ISO with xorriso's boot-image replay
#   iso with layered casper (several casper/*.squashfs): the same for each layer a package
#        install rewrites (the bottom one and those with dpkg's status), one ISO write for all
#   raw  sparse copy of the image, mount and unmount of its root file system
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
	-h | --help)
		sed -n '2,18p' "$0"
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
if ((${#IMAGES[@]} == 0)); then
	CACHE=$("$SRC/tests/image/make-images.sh" | tail -n 1) || exit 1
	for k in $KINDS; do
		case $k in iso) IMAGES+=("$CACHE/base.iso") ;; raw) IMAGES+=("$CACHE/base.img") ;; tar) IMAGES+=("$CACHE/base.tar.gz") ;; esac
		replica_kind "$k"
	done
fi

now() { date +%s.%N; }
# mount_root IMAGE [ro]: attaches the largest ext*/xfs/btrfs partition of IMAGE (by offset:
# partition nodes need udev, which a container may lack) and mounts it on $T/mnt.
mount_root() {
	local img=$1 ro=${2:-} sector=512 line start size best="" bestsize=0
	local -a lo=()
	[[ -n $ro ]] && lo=(-r)
	while IFS= read -r line; do
		case $line in
		"sector-size: "*) sector=${line#sector-size: } ;;
		*" : start="*)
			start=$(sed -nE 's/.*start= *([0-9]+).*/\1/p' <<<"$line")
			size=$(sed -nE 's/.*size= *([0-9]+).*/\1/p' <<<"$line")
			((size > bestsize)) && {
				best=$start
				bestsize=$size
			}
			;;
		esac
	done < <(sfdisk -d -- "$img" 2>/dev/null)
	[[ -n $best ]] || return 1
	LOOP=$(losetup "${lo[@]}" -f --show --offset $((best * sector)) --sizelimit $((bestsize * sector)) -- "$img") || return 1
	mkdir -p -- "$T/mnt"
	mount ${ro:+-o ro} -- "$LOOP" "$T/mnt"
}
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
	raw)
		if mount_root "$img" ro; then
			find "$T/mnt/usr/lib/modules" "$T/mnt/lib/modules" -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | head -n 1
		fi
		umount_root
		;;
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
	kind=$(kind_of "$img")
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
