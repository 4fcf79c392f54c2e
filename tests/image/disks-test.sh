#!/bin/bash
# Disk images as vendors ship them, each a small replica made here from the cached test images
# (partitioning, file systems and names as shipped): the build succeeds and what it added is in
# the root as the image mounts it at boot, or it refuses with the named cause before anything is
# copied, leaving no output and no work copy.
# Exit 77 (skipped) when the machine cannot run them, with the reason. KESTRIMOR_DISK_ROWS (a
# regular expression) picks rows by name.
# shellcheck disable=SC2016 # checks pass their arguments to bash -c on purpose
set -u -o pipefail
export LC_ALL=C
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
KVER=6.1.0-kestrimor-test

skip() {
	echo "SKIPPED disk image tests: $*"
	exit 77
}
((EUID == 0)) || skip "they need root (loop devices, mounts)"
[[ -e /dev/loop-control ]] || skip "no loop devices on this machine (/dev/loop-control missing)"
for t in sudo mmdebstrap mkfs.ext4 mkfs.vfat mkfs.btrfs btrfs sfdisk losetup dpkg-deb cc clang ld.lld \
	modinfo qemu-img convert; do
	command -v "$t" >/dev/null || skip "tool $t is missing (install scripts/packages.d/test/image.txt)"
done
grep -qw btrfs /proc/filesystems || skip "this kernel cannot mount btrfs"
[[ -n $(losetup -f 2>/dev/null) ]] || skip "no free loop device"

t0=$SECONDS
CACHE=$("$HERE/make-images.sh" | tail -n 1) || {
	echo "FAIL - building the test images"
	echo "disks: 0 passed, 1 failed"
	exit 1
}
T=$(mktemp -d /tmp/kestrimor-disks-test.XXXXXX)
cleanup() {
	mountpoint -q "$T/mnt" && umount "$T/mnt"
	rm -rf --one-file-system -- "$T"
}
trap cleanup EXIT
# shellcheck source-path=SCRIPTDIR
source "$HERE/lib.sh"
mkdir -p "$T/install" "$T/img" "$T/in" "$T/x" "$T/mnt" "$T/make"
install_shell "$T/install"
SCRIPT=$T/install/shell/main.sh
CONF=$T/install/build.conf

# ---- inputs: a package, a driver loaded from the root file system, a script leaving a marker
deb() { # NAME ARCH DEPENDS: a package into $T/in
	rm -rf -- "$T/pkg"
	mkdir -p "$T/pkg/DEBIAN" "$T/pkg/usr/share/$1"
	printf 'Package: %s\nVersion: 1.0\nArchitecture: %s\nMaintainer: Kestrimor tests <tests@localhost>\n%sDescription: test package\n test package for the build script\n' \
		"$1" "$2" "${3:+Depends: $3$'\n'}" >"$T/pkg/DEBIAN/control"
	echo "hello from a package" >"$T/pkg/usr/share/$1/hello.txt"
	dpkg-deb --build --root-owner-group "$T/pkg" "$T/in/$1_1.0_$2.deb" >/dev/null
}
deb kestrimor-hello all bash
# One whose dependency comes from the archive (a local one in the image, see make_debian_repo):
# apt fills its lists to fetch it.
deb kestrimor-dep all ""
deb kestrimor-needs all kestrimor-dep
mkdir -p "$T/repo"
mv "$T/in/kestrimor-dep_1.0_all.deb" "$T/repo/"
(cd "$T/repo" && dpkg-scanpackages . >Packages 2>/dev/null)
"$HERE/make-module.sh" "$T/in/kestrimor_plain.ko" kestrimor_plain "$KVER"
# A storage controller's: needed before the root file system is mounted.
"$HERE/make-module.sh" "$T/in/kestrimor_good.ko" kestrimor_good "$KVER" 'pci:v*d*sv*sd*bc01sc08i02*'
printf 'echo "marker for $KESTRIMOR_IMAGE_NAME" >/etc/kestrimor-disks-marker\n' >"$T/in/marker.sh"
deb kestrimor-hello arm64 bash
MODULE_TARGET=aarch64-linux-gnu "$HERE/make-module.sh" "$T/in/kestrimor_arm.ko" kestrimor_arm "$KVER"
# A real arm64 program (exits 0), standing for an arm64 image's busybox or dash.
printf '.globl _start\n_start:\n\tmov x0, #0\n\tmov x8, #93\n\tsvc #0\n' >"$T/make/start.s"
clang --target=aarch64-linux-gnu -nostdlib -static -fuse-ld=lld -o "$T/in/arm64-prog" "$T/make/start.s"
echo 'touch /home/fedora/kestrimor-home-marker' >"$T/in/home.sh"
convert -size 32x32 xc:orange "$T/in/logo.png"
ADD=(PACKAGE="$T/in/kestrimor-hello_1.0_all.deb" DRIVER="$T/in/kestrimor_plain.ko" CONFIG="$T/in/marker.sh")

# ---- replicas. Each maker writes the image named by its first argument.
make_debian_raw() { cp --sparse=always -- "$CACHE/base.img" "$1"; }

# disk IMG SIZE_MIB LABEL PART...: a disk image of partitions (sfdisk lines), then each
# partition's content from the files named by DATA_<n> (none: left empty).
disk() {
	local img=$1 mib=$2 label=$3 n=0 p off size
	shift 3
	truncate -s "${mib}M" -- "$img"
	printf 'label: %s\n%s\n' "$label" "$(printf '%s\n' "$@")" | sfdisk -q -- "$img" || return 1
	for p in "$@"; do
		n=$((n + 1))
		local -n data=DATA_$n
		[[ -n ${data:-} ]] || continue
		read -r off size < <(part_offset "$img" "$n")
		dd if="$data" of="$img" bs=1M seek=$((off >> 20)) conv=notrunc,sparse status=none || return 1
	done
}

# OpenWrt's x86 "combined" image: an ext4 /boot and a squashfs root, on MBR.
make_openwrt() {
	local b=$T/make/boot r=$T/make/squash
	rm -rf -- "$b" "$r"
	mkdir -p "$b/boot/grub" "$r/etc" "$r/bin"
	echo 'menuentry OpenWrt {}' >"$b/boot/grub/grub.cfg"
	echo OpenWrt >"$r/etc/openwrt_release"
	mkfs.ext4 -q -F -d "$b" "$T/make/p1" 16M >/dev/null && mksquashfs "$r" "$T/make/p2" -noappend -quiet >/dev/null &&
		DATA_1=$T/make/p1 DATA_2=$T/make/p2 disk "$1" 40 dos 'start=2048, size=32768, type=83, bootable' 'start=34816, size=40960, type=83'
}

# Debian's cloud image as shipped: QCOW2, compressed clusters.
make_debian_qcow2() { qemu-img convert -c -f raw -O qcow2 -- "$CACHE/base.img" "$1"; }
# Ubuntu's cloud image: QCOW2 named .img, not compressed.
make_ubuntu_img() { qemu-img convert -f raw -O qcow2 -- "$CACHE/base.img" "$1"; }
# A QCOW2 overlay, reading the rest from a backing file elsewhere.
make_overlay() {
	qemu-img convert -f raw -O qcow2 -- "$CACHE/base.img" "$T/make/backing.qcow2" &&
		qemu-img create -q -f qcow2 -b "$T/make/backing.qcow2" -F qcow2 "$1"
}

# Debian's image whose apt source is an archive inside it (no network needed; apt copies its
# index into its lists as from any archive).
make_debian_repo() {
	local off size
	make_debian_raw "$1" && read -r off size < <(part_offset "$1" 2) &&
		printf 'deb [trusted=yes] copy:/srv/repo ./\n' >"$T/make/sources.list" &&
		debugfs -w -f - "$1?offset=$off" >/dev/null 2>&1 <<-DEBUGFS
			mkdir /srv/repo
			write $T/repo/Packages /srv/repo/Packages
			write $T/repo/kestrimor-dep_1.0_all.deb /srv/repo/kestrimor-dep_1.0_all.deb
			rm /etc/apt/sources.list
			write $T/make/sources.list /etc/apt/sources.list
		DEBUGFS
}

# make_tree DIR: the cached Debian root, unpacked afresh into DIR.
make_tree() {
	rm -rf -- "$1"
	mkdir -p -- "$1" && tar -xzf "$CACHE/base.tar.gz" --numeric-owner -C "$1"
}
# ext4_of DIR OUT: an ext4 file system of DIR's files, with room to spare; its size in MiB on
# standard output.
ext4_of() {
	local mib=$(($(du -sxm "$1" | cut -f1) * 13 / 10 + 48))
	mkfs.ext4 -q -F -d "$1" "$2" "${mib}M" >/dev/null 2>&1 && echo "$mib"
}

# Yocto's core-image-minimal .wic: MBR, /boot and the root by device path in fstab (as wic
# writes it), no initramfs, no Plymouth; GRUB's settings in the image.
make_yocto_wic() {
	local r=$T/make/root b=$T/make/boot mib
	make_tree "$r" || return 1
	rm -rf -- "$b" && mkdir -p "$b/grub" && mv "$r/boot/config-$KVER" "$b/" && rm -rf "${r:?}/boot/"*
	printf '/dev/root / ext4 defaults 1 1\nproc /proc proc defaults 0 0\n/dev/sda1 /boot ext4 defaults 0 2\ntmpfs /run tmpfs mode=0755 0 0\n' >"$r/etc/fstab"
	mkdir -p "$r/etc/default" && echo GRUB_TIMEOUT=1 >"$r/etc/default/grub"
	mkfs.ext4 -q -F -d "$b" "$T/make/p1" 16M >/dev/null 2>&1 && mib=$(ext4_of "$r" "$T/make/p2") &&
		DATA_1=$T/make/p1 DATA_2=$T/make/p2 disk "$1" $((mib + 18)) dos 'start=2048, size=32768, type=83, bootable' "start=34816, size=$((mib * 2048)), type=83"
}

# qcow2_kept BASE OUT PART OPTS: the output is QCOW2, compressed as the base is, and --history
# reads it.
qcow2_kept() {
	[[ $(od -An -tx1 -N 4 -- "$2" | tr -d ' \n') == 514649fb && $(compressed "$1") == "$(compressed "$2")" ]] || return 1
	write_conf "$2" ""
	run_script "$T/x/history.log" --history
	((RC == 0)) && grep -q "^  base image: ${1##*/} sha256:" "$T/x/history.log"
}
compressed() { # yes when some data clusters have no offset of their own (counted, to read all)
	local n
	n=$(qemu-img map -f qcow2 --output=json -- "$1" | grep '"data": true' | grep -vc '"offset"')
	if ((n > 0)); then echo yes; else echo no; fi
}

# fedora_home BASE OUT PART OPTS: the home subvolume was mounted at /home (the marker script
# of this row writes there).
fedora_home() {
	local rc=0
	mount_root "$2" "$3" subvol=home || return 1
	[[ -f $T/mnt/fedora/kestrimor-home-marker ]] || rc=1
	umount -- "$T/mnt"
	return "$rc"
}

# wic_honest BASE OUT PART OPTS: the /boot partition found by its device path took GRUB's
# background; the log says there is no initramfs and no Plymouth.
wic_honest() {
	local rc=0
	grep -q "^\[WARN\] .*has no initramfs: the driver is loaded from the root file system at boot" "$log" &&
		grep -q "^\[WARN\] .*has no Plymouth: no boot splash was set" "$log" &&
		! grep -qi "into the initramfs\|Boot splash set" "$log" || return 1
	mount_root "$2" 1 "" || return 1
	[[ -f $T/mnt/grub/kestrimor-background.png ]] || rc=1
	umount -- "$T/mnt"
	return "$rc"
}

# Buildroot's rootfs.tar: busybox built without its install applet.
make_buildroot() {
	local r=$T/make/buildroot t
	rm -rf -- "$r"
	mkdir -p "$r/bin" "$r/sbin" "$r/etc"
	cp -- /usr/bin/true "$r/bin/busybox"
	for t in sh mkdir grep sed; do ln -s busybox "$r/bin/$t"; done
	ln -s ../bin/busybox "$r/sbin/depmod"
	tar -cf "$1" --numeric-owner -C "$r" .
}

# btrfs_of FILE MIB SETUP: a btrfs file system in FILE; SETUP runs with it mounted at T/make/m.
btrfs_of() {
	local rc=0
	rm -f -- "$1"
	truncate -s "${2}M" -- "$1" && mkfs.btrfs -q -U "$BTRFS_UUID" "$1" >/dev/null || return 1
	mkdir -p "$T/make/m" && mount -o loop -- "$1" "$T/make/m" || return 1
	"$3" "$T/make/m" || rc=1
	umount -- "$T/make/m" || rc=1
	return "$rc"
}
BTRFS_UUID=6f1c5b2a-3d4e-4f50-8a61-7b2c3d4e5f60
BOOT_UUID=0b1c2d3e-4f50-4a61-9b72-8c3d4e5f6071

# Fedora Cloud: GPT with BIOS boot, ESP, an ext4 /boot and btrfs with the subvolumes root and
# home; the default subvolume is the top level, fstab names the root's.
make_fedora() {
	local r=$T/make/root b=$T/make/boot
	make_tree "$r" || return 1
	rm -rf -- "$b" && mkdir -p "$b" && mv "$r/boot/"* "$b/" && rmdir "$b/efi" && mkdir -p "$r/boot/efi"
	printf 'UUID=%s / btrfs subvol=root,compress=zstd:1 0 0\nUUID=%s /boot ext4 defaults 1 2\nUUID=%s /home btrfs subvol=home,compress=zstd:1 0 0\n' \
		"$BTRFS_UUID" "$BOOT_UUID" "$BTRFS_UUID" >"$r/etc/fstab"
	rm -f -- "$T/make/p2" && mkfs.ext4 -q -F -U "$BOOT_UUID" -d "$b" "$T/make/p3" 48M >/dev/null 2>&1 &&
		mkfs.vfat -C "$T/make/p2" 8192 >/dev/null &&
		btrfs_of "$T/make/p4" 400 fedora_subvols &&
		DATA_2=$T/make/p2 DATA_3=$T/make/p3 DATA_4=$T/make/p4 disk "$1" 460 gpt \
			'start=2048, size=2048, type=21686148-6449-6E6F-744E-656564454649' \
			'start=4096, size=16384, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B' \
			'start=20480, size=98304, type=BC13C2FF-59E6-4262-A352-B275FD6F7172' \
			'start=118784, size=819200, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4'
}
fedora_subvols() {
	btrfs -q subvolume create "$1/root" && btrfs -q subvolume create "$1/home" &&
		cp -a "$T/make/root/." "$1/root/" && mkdir -p "$1/home/fedora"
}

# openSUSE: btrfs whose default subvolume is a snapshot (@/.snapshots/1/snapshot); fstab
# mounts "/" without naming it.
make_opensuse() {
	local r=$T/make/root
	make_tree "$r" || return 1
	printf 'UUID=%s / btrfs defaults 0 0\n' "$BTRFS_UUID" >"$r/etc/fstab"
	btrfs_of "$T/make/p2" 400 suse_subvols &&
		DATA_2=$T/make/p2 disk "$1" 410 gpt \
			'start=2048, size=16384, type=21686148-6449-6E6F-744E-656564454649' \
			'start=18432, size=819200, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4'
}
suse_subvols() {
	btrfs -q subvolume create "$1/@" && btrfs -q subvolume create "$1/@/.snapshots" && mkdir "$1/@/.snapshots/1" &&
		btrfs -q subvolume create "$1/@/.snapshots/1/snapshot" && cp -a "$T/make/root/." "$1/@/.snapshots/1/snapshot/" &&
		btrfs subvolume set-default "$1/@/.snapshots/1/snapshot"
}

# le N BYTES: N as little-endian bytes (printf escapes).
le() {
	local n=$1 i out=""
	for ((i = 0; i < $2; i++)); do
		out+=$(printf '\\x%02x' $((n & 255)))
		n=$((n >> 8))
	done
	printf '%s' "$out"
}

# lvm_pv FILE MIB VG LV:PE:EXTENTS[:SEGMENTS]...: an LVM physical volume as pvcreate and
# vgcreate write it (no device-mapper here to run them): the label in sector 1 with its
# checksum (LVM's CRC-32, initial value 0xf597a6cf, over the label from its offset field on),
# the metadata area's header at 4 KiB pointing at the volume group's text, extents of 4 MiB
# from 1 MiB on. A logical volume of two segments is not linear.
lvm_pv() {
	local f=$1 mib=$2 vg=$3 lv name pe n segs crc=$((0xf597a6cf)) b i text
	shift 3
	rm -f -- "$f"
	truncate -s "${mib}M" -- "$f"
	{
		printf 'LABELONE%b%b%bLVM2 001' "$(le 1 8)" "$(le 0 4)" "$(le 32 4)"
		printf 'Kst1Lv0Pv2Uuid3Xyz4Abc5Def6Ghi7J%b' "$(le $((mib << 20)) 8)"
		printf '%b' "$(le $((1 << 20)) 8)$(le 0 8)$(le 0 8)$(le 0 8)$(le 4096 8)$(le $(((1 << 20) - 4096)) 8)$(le 0 8)$(le 0 8)"
	} | dd of="$T/make/label" bs=512 count=1 iflag=fullblock conv=sync status=none
	for b in $(od -An -v -tu1 -j 20 -N 492 -- "$T/make/label"); do
		crc=$((crc ^ b))
		for ((i = 0; i < 8; i++)); do crc=$(((crc >> 1) ^ (0xedb88320 & -(crc & 1)))); done
	done
	printf '%b' "$(le "$crc" 4)" | dd of="$T/make/label" bs=1 seek=16 conv=notrunc status=none
	dd if="$T/make/label" of="$f" bs=512 seek=1 conv=notrunc status=none
	text=$(
		printf '%s {\n\tid = "Kst1Lv-0Pv2-Uuid-3Xyz"\n\tseqno = 3\n\tformat = "lvm2" # informational\n\tstatus = ["RESIZEABLE", "READ", "WRITE"]\n\tflags = []\n\textent_size = 8192\n\tmax_lv = 0\n\n' "$vg"
		printf '\tphysical_volumes {\n\n\t\tpv0 {\n\t\t\tid = "Kst1Lv-0Pv2-Uuid3Xyz4Abc5Def6Ghi7J"\n\t\t\tdevice = "/dev/vda2"\n\t\t\tstatus = ["ALLOCATABLE"]\n\t\t\tdev_size = %d\n\t\t\tpe_start = 2048\n\t\t\tpe_count = %d\n\t\t}\n\t}\n\n' $((mib * 2048)) $(((mib - 1) / 4))
		printf '\tlogical_volumes {\n'
		for lv in "$@"; do
			IFS=: read -r name pe n segs <<<"$lv"
			printf '\n\t\t%s {\n\t\t\tid = "x"\n\t\t\tstatus = ["READ", "WRITE", "VISIBLE"]\n\t\t\tflags = []\n\t\t\tsegment_count = %d\n' "$name" "${segs:-1}"
			for ((i = 1; i <= ${segs:-1}; i++)); do
				printf '\n\t\t\tsegment%d {\n\t\t\t\tstart_extent = %d\n\t\t\t\textent_count = %d\n\t\t\t\ttype = "striped"\n\t\t\t\tstripe_count = 1 # linear\n\n\t\t\t\tstripes = [\n\t\t\t\t\t"pv0", %d\n\t\t\t\t]\n\t\t\t}\n' \
					"$i" $(((i - 1) * n)) "$n" $((pe + (i - 1) * n))
			done
			printf '\t\t}\n'
		done
		printf '\t}\n}\n# Generated by LVM2\n\ncontents = "Text Format Volume Group"\nversion = 1\n'
	)
	printf '%s\n' "$text" | dd of="$f" bs=512 seek=9 conv=notrunc status=none
	printf ' LVM2 x[5A%%r0N*>%b%b%b%b%b%b%b' "$(le 1 4)" "$(le 4096 8)" "$(le $(((1 << 20) - 4096)) 8)" \
		"$(le 512 8)" "$(le $((${#text} + 1)) 8)" "$(le 0 4)" "$(le 0 4)" |
		dd of="$f" bs=1 seek=4100 conv=notrunc status=none
}

# Rocky Linux's LVM cloud image: /boot, and the root on the linear logical volume rocky/root.
make_rocky_lvm() {
	local r=$T/make/root b=$T/make/boot mib ext
	make_tree "$r" || return 1
	rm -rf -- "$b" && mkdir -p "$b" && mv "$r/boot/"* "$b/"
	printf '/dev/mapper/rocky-root / ext4 defaults 0 0\nUUID=%s /boot ext4 defaults 0 0\n/dev/mapper/rocky-swap none swap defaults 0 0\n' "$BOOT_UUID" >"$r/etc/fstab"
	mib=$(ext4_of "$r" "$T/make/lv") && ext=$(((mib + 3) / 4)) &&
		lvm_pv "$T/make/p2" $((ext * 4 + 9)) rocky "root:0:$ext" "swap:$ext:1" &&
		dd if="$T/make/lv" of="$T/make/p2" bs=1M seek=1 conv=notrunc,sparse status=none &&
		mkfs.ext4 -q -F -U "$BOOT_UUID" -d "$b" "$T/make/p1" 48M >/dev/null 2>&1 &&
		DATA_1=$T/make/p1 DATA_2=$T/make/p2 disk "$T/make/rocky.raw" $((ext * 4 + 60)) gpt \
			'start=2048, size=98304, type=BC13C2FF-59E6-4262-A352-B275FD6F7172' \
			"start=100352, size=$(((ext * 4 + 9) * 2048)), type=E6D6D379-F507-44C2-A23C-238F2A3DF928" &&
		qemu-img convert -f raw -O qcow2 -- "$T/make/rocky.raw" "$1"
}

# The same with the root volume in two segments: not linear.
make_rocky_split() {
	local b=$T/make/boot
	rm -rf -- "$b" && mkdir -p "$b/grub2" && mkfs.ext4 -q -F -d "$b" "$T/make/p1" 16M >/dev/null 2>&1 &&
		lvm_pv "$T/make/p2" 41 rocky "swap:0:1" "root:1:4:2" &&
		DATA_1=$T/make/p1 DATA_2=$T/make/p2 disk "$1" 60 gpt \
			'start=2048, size=32768, type=BC13C2FF-59E6-4262-A352-B275FD6F7172' \
			'start=34816, size=83968, type=E6D6D379-F507-44C2-A23C-238F2A3DF928'
}

# A Debian server installed with /usr on a partition of its own (merged /usr: /bin/sh is on it).
make_split_usr() {
	local r=$T/make/root u=$T/make/usr mib umib
	make_tree "$r" || return 1
	rm -rf -- "$u" && mv "$r/usr" "$u" && mkdir "$r/usr"
	printf 'UUID=3f0b6c2e-1d4a-4c55-9a61-6f1e2d3c4b5a / ext4 errors=remount-ro 0 1\nUUID=%s /usr ext4 defaults 0 2\n' "$BOOT_UUID" >"$r/etc/fstab"
	umib=$(($(du -sxm "$u" | cut -f1) * 13 / 10 + 48))
	mib=$(ext4_of "$r" "$T/make/p1") && mkfs.ext4 -q -F -U "$BOOT_UUID" -d "$u" "$T/make/p2" "${umib}M" >/dev/null 2>&1 &&
		DATA_1=$T/make/p1 DATA_2=$T/make/p2 disk "$1" $((mib + umib + 2)) gpt \
			"start=2048, size=$((mib * 2048)), type=0FC63DAF-8483-4772-8E79-3D69D8477DE4" \
			"start=$(((mib + 1) * 2048)), size=$((umib * 2048)), type=8484680C-9521-48C6-9C11-B0720656F69E"
}

# Alpine's arm64 mini root file system: /bin/sh a link to busybox.
make_alpine_arm64() {
	local r=$T/make/alpine
	rm -rf -- "$r"
	mkdir -p "$r/bin" "$r/etc" "$r/lib"
	install -m 0755 "$T/in/arm64-prog" "$r/bin/busybox"
	ln -s /bin/busybox "$r/bin/sh"
	echo 3.20.0 >"$r/etc/alpine-release"
	tar -czf "$1" --numeric-owner -C "$r" .
}

# Debian's arm64 cloud image: the same disk, its programs arm64 (dash replaced, dpkg's own
# architecture arm64).
make_debian_arm64() {
	local off size
	make_debian_raw "$1" && read -r off size < <(part_offset "$1" 2) && printf 'arm64\n' >"$T/make/arch" &&
		debugfs -w -f - "$1?offset=$off" >/dev/null 2>&1 <<-DEBUGFS
			rm /usr/bin/dash
			rm /var/lib/dpkg/arch
			write $T/in/arm64-prog /usr/bin/dash
			sif /usr/bin/dash mode 0100755
			write $T/make/arch /var/lib/dpkg/arch
		DEBUGFS
}

# part_offset IMG N: byte offset and size of partition N.
part_offset() {
	sfdisk -d -- "$1" | sed -nE "s/^.*[^0-9]$2 : start= *([0-9]+), size= *([0-9]+).*/\\1 \\2/p" |
		awk '{print $1 * 512, $2 * 512}'
}

# mount_root IMG PART OPTS: the root (partition PART, mount options OPTS) mounted read-only
# at T/mnt, as the image mounts it at boot.
# A QCOW2 image is read through a raw copy of it.
mount_root() {
	local img=$1 off size
	if [[ $(od -An -tx1 -N 4 -- "$img" | tr -d ' \n') == 514649fb ]]; then
		img=$T/x/disk.raw
		qemu-img convert -f qcow2 -O raw -- "$1" "$img" || return 1
	fi
	# "N@M": M MiB into partition N (a logical volume's extents).
	read -r off size < <(part_offset "$img" "${2%@*}")
	[[ $2 == *@* && -n $off ]] && off=$((off + (${2#*@} << 20))) size=$((size - (${2#*@} << 20)))
	[[ -n $off ]] && mount -o "ro,loop,offset=$off,sizelimit=$size${3:+,$3}" -- "$img" "$T/mnt"
}

# root_has_all IMG PART OPTS [N=/PATH...]: the root (with partition N mounted at PATH, as its
# fstab says) holds what the build added.
root_has_all() {
	local rc=0 m off size
	mount_root "$1" "$2" "$3" || return 1
	for m in "${@:4}"; do
		read -r off size < <(part_offset "$1" "${m%%=*}")
		mount -o "ro,loop,offset=$off,sizelimit=$size" -- "$1" "$T/mnt${m#*=}" || rc=1
	done
	[[ -f $T/mnt/etc/kestrimor-disks-marker && -f $T/mnt/usr/share/kestrimor-hello/hello.txt &&
		-f $T/mnt/usr/lib/modules/$KVER/updates/kestrimor_plain.ko ]] || rc=1
	grep -qx kestrimor_plain "$T/mnt/etc/modules-load.d/kestrimor.conf" || rc=1
	umount -R -- "$T/mnt"
	return "$rc"
}

# apt_state IMG PART OPTS: apt's lists and caches, the resolver and policy-rc.d as listed
# files (name, size, mode, owner) with the resolver's content.
apt_state() {
	mount_root "$@" || return 1
	(cd "$T/mnt" && find var/lib/apt/lists var/cache/apt etc/resolv.conf usr/sbin/policy-rc.d -printf '%p %s %m %u %l\n' 2>/dev/null | sort &&
		cat etc/resolv.conf 2>/dev/null)
	umount -- "$T/mnt"
}
# apt_kept BASE OUT PART OPTS: apt's state and our files in OUT are as in BASE.
declare -A ALSO=([apt_kept]="apt's lists and caches, the resolver and policy-rc.d as in the base; the dependency installed"
	[qcow2_kept]="written as QCOW2, compressed as the base is; --history reads it"
	[fedora_home]="the home subvolume mounted at /home as fstab says"
	[wic_honest]="/boot found by its device path (/dev/sda1); warned of no initramfs and no Plymouth")
apt_kept() {
	local a b rc=0
	a=$(apt_state "$1" "$3" "$4") && b=$(apt_state "$2" "$3" "$4") && [[ -n $a && $a == "$b" ]] || return 1
	# The dependency did come from the archive.
	mount_root "$2" "$3" "$4" || return 1
	[[ -f $T/mnt/usr/share/kestrimor-dep/hello.txt ]] || rc=1
	umount -- "$T/mnt"
	return "$rc"
}

# The arm64 refusals hold where no handler runs arm64 programs for the box (binfmt_misc, flag F).
ARM_RUNS=$(grep -l -e '^magic 7f454c460201010000000000000000000200b700' /proc/sys/fs/binfmt_misc/* 2>/dev/null | xargs -r grep -l '^flags: .*F')

listing() { find "$T/img" -maxdepth 1 -printf '%f\n' | sort; }

# ---- the table: name | base file | maker | expected output (or "!" and the refusal) | root
# partition, its mount options and other partitions to mount (N=/path,...) | a check of the base and the output with them | more build.conf
# lines
while IFS='|' read -r name file maker expect root also extra; do
	[[ -n $name && $name =~ ${KESTRIMOR_DISK_ROWS:-.} ]] || continue
	if [[ $name == *arm64* && -n $ARM_RUNS ]]; then
		echo "# $name: skipped, this machine runs arm64 programs ($ARM_RUNS)"
		continue
	fi
	rm -rf -- "${T:?}/img"/* "$T/img"/.[!.]*
	"$maker" "$T/img/$file" || {
		bad "$name: making the replica"
		continue
	}
	base_sha=$(sha "$T/img/$file")
	before=$(listing)
	# shellcheck disable=SC2086 # the extra lines are split on purpose
	if [[ $expect == !* ]]; then
		write_conf "$T/img/$file" "" $extra
	else
		write_conf "$T/img/$file" "" "${ADD[@]}" $extra
	fi
	log=$T/$name.log
	failed=$FAIL
	s=$SECONDS
	run_script "$log"
	echo "# $name: $((SECONDS - s)) s, exit $RC"
	if [[ $expect == !* ]]; then
		check "$name: refused: ${expect#!}" bash -c '(($2 != 0)) && grep -q "^\[ERROR\] .*$3" "$1"' _ "$log" "$RC" "${expect#!}"
		check "$name: one [ERROR] line" one_error "$log"
		check "$name: refused before the copy" bash -c '! grep -q "Step 1/7" "$1"' _ "$log"
		check "$name: no output left beside the base" test "$(listing)" = "$before"
	else
		check "$name: build exits 0" test "$RC" = 0
		check "$name: output named $expect" test -s "$T/img/$expect"
		IFS=: read -r part opts more <<<"$root"
		IFS=, read -r -a more <<<"$more"
		check "$name: marker, package and driver in the root as it mounts at boot" root_has_all "$T/img/$expect" "$part" "$opts" "${more[@]}"
		[[ -z $also ]] || check "$name: ${ALSO[$also]}" "$also" "$T/img/$file" "$T/img/$expect" "$part" "$opts"
		check "$name: no partial output left" test "$(listing)" = "$(printf '%s\n' "$before" "$expect" | sort)"
	fi
	check "$name: base unchanged" test "$(sha "$T/img/$file")" = "$base_sha"
	check "$name: nothing left mounted, attached or in the work area" no_leftovers
	((FAIL == failed)) || sed 's/^/#   /' "$log" | tail -n 20
done <<EOF_ROWS
debian raw|debian-12-nocloud-amd64.raw|make_debian_raw|debian-12-nocloud-amd64-custom.raw|2:noload||
yocto wic|core-image-minimal-qemux86-64.rootfs.wic|make_yocto_wic|core-image-minimal-qemux86-64.rootfs-custom.wic|2:noload|wic_honest|DRIVER=$T/in/kestrimor_good.ko LOGO=$T/in/logo.png
debian qcow2|debian-12-genericcloud-amd64.qcow2|make_debian_qcow2|debian-12-genericcloud-amd64-custom.qcow2|2:noload|qcow2_kept|
ubuntu img that is qcow2|jammy-server-cloudimg-amd64.img|make_ubuntu_img|jammy-server-cloudimg-amd64-custom.img|2:noload|qcow2_kept|
qcow2 with a backing file|overlay.qcow2|make_overlay|!the QCOW2 image .*overlay.qcow2 has a backing file, which is not read; choose a standalone image (qemu-img convert -O qcow2 makes one)$||
fedora cloud btrfs|Fedora-Cloud-Base-Generic-41-1.4.x86_64.raw|make_fedora|Fedora-Cloud-Base-Generic-41-1.4.x86_64-custom.raw|4:subvol=root|fedora_home|CONFIG=$T/in/home.sh
opensuse default subvolume|openSUSE-Leap-15.6-Minimal-VM.x86_64-Cloud.raw|make_opensuse|openSUSE-Leap-15.6-Minimal-VM.x86_64-Cloud-custom.raw|2:||
rocky lvm|Rocky-9-GenericCloud-LVM.latest.x86_64.qcow2|make_rocky_lvm|Rocky-9-GenericCloud-LVM.latest.x86_64-custom.qcow2|2@1:||
rocky lvm root in two segments|rocky-split.raw|make_rocky_split|!the root file system is on LVM logical volume rocky/root, which cannot be read here: only a linear logical volume on one physical volume is (volume groups are never activated on this machine); choose an image without LVM or with a linear root volume$||
debian with usr apart|debian-12-server.img|make_split_usr|debian-12-server-custom.img|1:noload:2=/usr||
openwrt squashfs root|openwrt-23.05.3-x86-64-generic-squashfs-combined.img|make_openwrt|!no ext4, xfs or btrfs root partition found in .*(its partitions: ext4, squashfs); choose an image whose root file system is one of these||
buildroot without install|rootfs.tar|make_buildroot|!the image has no install (in Debian: coreutils, grep), which installing driver kestrimor_plain.ko needs; choose an image with it or add it by a package$|||DRIVER=$T/in/kestrimor_plain.ko
alpine arm64 tar|alpine-minirootfs-3.20.0-aarch64.tar.gz|make_alpine_arm64|!the image is arm64 (aarch64); running its programs here needs qemu-user-static with binfmt support (Debian: qemu-user-static binfmt-support)$||
debian arm64 raw|debian-12-genericcloud-arm64.raw|make_debian_arm64|!the image is arm64 (aarch64); running its programs here needs qemu-user-static with binfmt support (Debian: qemu-user-static binfmt-support)$||
package with a dependency from the archive|debian-12-nocloud-amd64.raw|make_debian_repo|debian-12-nocloud-amd64-custom.raw|2:noload|apt_kept|PACKAGE=$T/in/kestrimor-needs_1.0_all.deb
package for another architecture|debian-12-nocloud-amd64.raw|make_debian_raw|!package kestrimor-hello_1.0_arm64.deb is built for arm64, but the image is amd64; choose the package built for amd64 (or for all)$|||PACKAGE=$T/in/kestrimor-hello_1.0_arm64.deb
driver for another machine|debian-12-nocloud-amd64.raw|make_debian_raw|!driver kestrimor_arm.ko is built for aarch64, but the image is amd64 (x86_64); build the module for the image's kernel$|||DRIVER=$T/in/kestrimor_arm.ko
EOF_ROWS

echo "# disk image tests took $((SECONDS - t0)) s"
echo "disks: $PASS passed, $FAIL failed"
((FAIL == 0))
