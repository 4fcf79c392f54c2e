# shellcheck shell=bash
# Replicas of disk images as vendors ship them, made from the cached test images (sourced by
# disks-test.sh): partition tables, file systems, subvolumes, logical volumes and names as
# shipped, small enough to build in seconds (also made for bench/image_build.sh --replicas).
# Each make_* writes the image named by its first argument. Needs T (the test's temporary
# folder, with T/make and T/in), CACHE and KVER.

make_debian_raw() { cp --sparse=always -- "$CACHE/base.img" "$1"; }

# disk IMG SIZE_MIB LABEL PART...: a disk image of partitions (sfdisk lines), then each
# partition's content from the files named by DATA_<n> (none: left empty); DISK_ID, when set,
# is the table's identifier.
disk() {
	local img=$1 mib=$2 label=$3 n name data off
	shift 3
	truncate -s "${mib}M" -- "$img"
	printf 'label: %s\n%s%s\n' "$label" "${DISK_ID:+label-id: $DISK_ID$'\n'}" "$(printf '%s\n' "$@")" | sfdisk -q -- "$img" || return 1
	for ((n = 1; n <= $#; n++)); do
		name=DATA_$n
		data=${!name:-}
		[[ -n $data ]] || continue
		read -r off _ < <(part_offset "$img" "$n")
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
	local off
	make_debian_raw "$1" && read -r off _ < <(part_offset "$1" 2) &&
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

# A btrfs root in the subvolume "@" alone: the default subvolume is the top level (5) and the
# fstab has no "/" line (the boot loader's rootflags=subvol=@ names it).
make_btrfs_at() {
	local r=$T/make/root
	make_tree "$r" || return 1
	printf 'proc /proc proc defaults 0 0\n' >"$r/etc/fstab"
	btrfs_of "$T/make/p2" 400 at_subvol &&
		DATA_2=$T/make/p2 disk "$1" 410 gpt \
			'start=2048, size=16384, type=21686148-6449-6E6F-744E-656564454649' \
			'start=18432, size=819200, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4'
}
at_subvol() { btrfs -q subvolume create "$1/@" && cp -a "$T/make/root/." "$1/@/"; }

# An installer's encrypted root: an ext4 /boot, then the root inside LUKS2 (a header written
# to a plain file: no device-mapper needed).
make_luks() {
	local b=$T/make/boot
	rm -rf -- "$b" && mkdir -p "$b/grub" && mkfs.ext4 -q -F -d "$b" "$T/make/p1" 16M >/dev/null 2>&1 &&
		rm -f -- "$T/make/p2" && truncate -s 32M -- "$T/make/p2" &&
		printf 'kestrimor' | cryptsetup luksFormat --type luks2 -q --pbkdf pbkdf2 --pbkdf-force-iterations 1000 --key-file=- "$T/make/p2" &&
		DATA_1=$T/make/p1 DATA_2=$T/make/p2 disk "$1" 50 gpt \
			'start=2048, size=32768, type=BC13C2FF-59E6-4262-A352-B275FD6F7172' \
			'start=34816, size=65536, type=CA7D7CCB-63ED-4C53-861C-1742536059CC'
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
	local off
	make_debian_raw "$1" && read -r off _ < <(part_offset "$1" 2) && printf 'arm64\n' >"$T/make/arch" &&
		debugfs -w -f - "$1?offset=$off" >/dev/null 2>&1 <<-DEBUGFS
			rm /usr/bin/dash
			rm /var/lib/dpkg/arch
			write $T/in/arm64-prog /usr/bin/dash
			sif /usr/bin/dash mode 0100755
			write $T/make/arch /var/lib/dpkg/arch
		DEBUGFS
}

# arm64_root DIR: the root made arm64 as far as the build can tell: its /bin/sh an arm64
# program (T/in/arm64-sh: runs the original dash, so it works wherever arm64 programs run),
# dpkg's own architecture arm64.
arm64_root() {
	mv -- "$1/usr/bin/dash" "$1/usr/bin/dash.amd64" && install -m 0755 "$T/in/arm64-sh" "$1/usr/bin/dash" &&
		echo arm64 >"$1/var/lib/dpkg/arch"
}

# Debian's arm64 root file system as a tar archive.
make_debian_arm64_tar() {
	local r=$T/make/root
	make_tree "$r" && arm64_root "$r" && tar -czf "$1" --numeric-owner -C "$r" .
}

# Raspberry Pi OS (arm64, lite) as shipped: MBR, a FAT32 /boot/firmware (partition 1, with the
# firmware's config.txt and cmdline.txt) and an ext4 root (partition 2), both named in fstab and
# on the kernel's command line by PARTUUID (the table's identifier, then -01 and -02); no
# initramfs.
RPI_ID=4f1c2d3e
make_raspios() {
	local r=$T/make/root f=$T/make/firmware mib
	make_tree "$r" && arm64_root "$r" || return 1
	mkdir -p "$r/boot/firmware" && rm -f "$r/boot/initrd.img"* && rm -rf -- "$f" && mkdir -p "$f" || return 1
	printf 'proc            /proc           proc    defaults          0       0\nPARTUUID=%s-01  /boot/firmware  vfat    defaults          0       2\nPARTUUID=%s-02  /               ext4    defaults,noatime  0       1\n' \
		"$RPI_ID" "$RPI_ID" >"$r/etc/fstab"
	printf 'dtparam=audio=on\ncamera_auto_detect=1\ndisplay_auto_detect=1\nauto_initramfs=1\ndtoverlay=vc4-kms-v3d\narm_64bit=1\n\n[all]\n' >"$f/config.txt"
	printf 'console=serial0,115200 console=tty1 root=PARTUUID=%s-02 rootfstype=ext4 fsck.repair=yes rootwait\n' "$RPI_ID" >"$f/cmdline.txt"
	rm -f -- "$T/make/p1" && mkfs.vfat -F 32 -s 1 -n bootfs -C "$T/make/p1" 40960 >/dev/null 2>&1 && mcopy -i "$T/make/p1" "$f/config.txt" "$f/cmdline.txt" ::/ &&
		mib=$(ext4_of "$r" "$T/make/p2") &&
		DISK_ID=0x$RPI_ID DATA_1=$T/make/p1 DATA_2=$T/make/p2 disk "$1" $((mib + 44)) dos \
			'start=8192, size=81920, type=c' "start=90112, size=$((mib * 2048)), type=83"
}

# part_offset IMG N: byte offset and size of partition N.
part_offset() {
	sfdisk -d -- "$1" | sed -nE "s/^.*[^0-9]$2 : start= *([0-9]+), size= *([0-9]+).*/\\1 \\2/p" |
		awk '{print $1 * 512, $2 * 512}'
}
