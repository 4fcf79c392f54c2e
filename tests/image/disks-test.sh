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
	modinfo qemu-img convert cryptsetup; do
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
	arm_undo
	mountpoint -q "$T/mnt" && umount "$T/mnt"
	rm -rf --one-file-system -- "$T"
}
trap cleanup EXIT
# shellcheck source-path=SCRIPTDIR
source "$HERE/lib.sh"
mkdir -p "$T/install" "$T/img" "$T/in" "$T/x" "$T/mnt" "$T/make"
install_shell "$T/install"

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
deb kestrimor-hello amd64 bash
MODULE_TARGET=aarch64-linux-gnu "$HERE/make-module.sh" "$T/in/kestrimor_arm.ko" kestrimor_arm "$KVER"
# A real arm64 program (exits 0), standing for an arm64 image's busybox or dash.
printf '.globl _start\n_start:\n\tmov x0, #0\n\tmov x8, #93\n\tsvc #0\n' >"$T/make/start.s"
clang --target=aarch64-linux-gnu -nostdlib -static -fuse-ld=lld -o "$T/in/arm64-prog" "$T/make/start.s"
# An arm64 /bin/sh: runs the image's original dash (dash.amd64) with its own arguments and
# environment, so that every shell the build starts in the box goes through the arm64 handler.
printf '%s\n' .globl\ _start _start: 'ldr x3, [sp]' 'add x1, sp, #8' 'add x2, x1, x3, lsl #3' 'add x2, x2, #8' \
	'adr x0, dash' 'mov x8, #221' 'svc #0' 'mov x0, #127' 'mov x8, #93' 'svc #0' 'dash: .asciz "/usr/bin/dash.amd64"' >"$T/make/sh.s"
clang --target=aarch64-linux-gnu -nostdlib -static -fuse-ld=lld -o "$T/in/arm64-sh" "$T/make/sh.s"
echo 'touch /home/fedora/kestrimor-home-marker' >"$T/in/home.sh"
convert -size 32x32 xc:orange "$T/in/logo.png"
ADD=(PACKAGE="$T/in/kestrimor-hello_1.0_all.deb" DRIVER="$T/in/kestrimor_plain.ko" CONFIG="$T/in/marker.sh")

# ---- replicas (make_*: each writes the image named by its first argument)
# shellcheck source-path=SCRIPTDIR
source "$HERE/disk-replicas.sh"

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
# fstab says) holds what the build added: the marker, the package (installed, for dpkg) and the
# driver (DRV: the row's).
root_has_all() {
	local rc=0 m off size
	mount_root "$1" "$2" "$3" || return 1
	for m in "${@:4}"; do
		read -r off size < <(part_offset "$1" "${m%%=*}")
		mount -o "ro,loop,offset=$off,sizelimit=$size" -- "$1" "$T/mnt${m#*=}" || rc=1
	done
	[[ -f $T/mnt/etc/kestrimor-disks-marker && -f $T/mnt/usr/share/kestrimor-hello/hello.txt &&
		-f $T/mnt/usr/lib/modules/$KVER/updates/$DRV.ko ]] || rc=1
	grep -qx "$DRV" "$T/mnt/etc/modules-load.d/kestrimor.conf" || rc=1
	awk '/^Package: kestrimor-hello$/ {p = 1} p && /^Status: install ok installed$/ {ok = 1} /^$/ {p = 0} END {exit !ok}' \
		"$T/mnt/var/lib/dpkg/status" || rc=1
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
	[rpi_boots]="the partition table (whose identifier the fstab's and cmdline.txt's PARTUUIDs name) and the firmware partition as in the base"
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

# rpi_boots BASE OUT PART OPTS: what the firmware and the kernel find the root by is unchanged.
rpi_boots() {
	local off size
	[[ $(table "$1") == *label-id:\ 0x$RPI_ID* && $(table "$1") == "$(table "$2")" ]] || return 1
	read -r off size < <(part_offset "$1" 1)
	cmp -n "$size" -- <(tail -c +$((off + 1)) -- "$1") <(tail -c +$((off + 1)) -- "$2")
}

table() { sfdisk -d -- "$1" | sed -nE -e 's/^(label-id: .*)/\1/p' -e 's/^[^ ]+ : //p'; }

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

# The arm64 refusals hold where no handler runs arm64 programs for the box (binfmt_misc, flag F).
ARM_RUNS=$(grep -l -e '^magic 7f454c460201010000000000000000000200b700' /proc/sys/fs/binfmt_misc/* 2>/dev/null | xargs -r grep -l '^flags: .*F')
# Rows "... under qemu" need one: qemu-user-static's, registered for the row (binfmt_misc
# mounted first if it is not) when none is there, and undone after it. ARM_WHY: why it cannot be.
ARM_OWN="" ARM_MOUNTED=0 ARM_WHY=""
arm_register() {
	local q=/usr/bin/qemu-aarch64-static bf=/proc/sys/fs/binfmt_misc
	[[ -z $ARM_RUNS ]] || return 0
	[[ -x $q ]] || {
		ARM_WHY="qemu-user-static is not installed ($q missing)"
		return 1
	}
	if [[ ! -e $bf/register ]]; then
		mount -t binfmt_misc binfmt_misc "$bf" 2>/dev/null || {
			ARM_WHY="binfmt_misc cannot be mounted on $bf here"
			return 1
		}
		ARM_MOUNTED=1
	fi
	printf ':kestrimor-test-arm64-%s:M::%s:%s:%s:F\n' "$$" \
		'\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00' \
		'\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff' "$q" 2>/dev/null >"$bf/register" || {
		ARM_WHY="the kernel refuses to register an arm64 handler with flag F in $bf"
		arm_undo
		return 1
	}
	ARM_OWN=$bf/kestrimor-test-arm64-$$
}
arm_undo() {
	[[ -z $ARM_OWN ]] || echo -1 >"$ARM_OWN"
	((ARM_MOUNTED == 0)) || umount /proc/sys/fs/binfmt_misc
	ARM_OWN="" ARM_MOUNTED=0
}

listing() { find "$T/img" -maxdepth 1 -printf '%f\n' | sort; }

# ---- the table: name | base file | maker | expected output (or "!" and the refusal) | root
# partition, its mount options and other partitions to mount (N=/path,...) | a check of the base and the output with them | more build.conf
# lines
while IFS='|' read -r name file maker expect root also extra; do
	[[ -n $name && $name =~ ${KESTRIMOR_DISK_ROWS:-.} ]] || continue
	if [[ $name == *"under qemu" ]]; then
		arm_register || {
			echo "# $name: skipped, this machine cannot run arm64 programs: $ARM_WHY"
			continue
		}
	elif [[ $name == *arm64* && -n $ARM_RUNS ]]; then
		echo "# $name: skipped, this machine runs arm64 programs ($ARM_RUNS)"
		continue
	fi
	# An arm64 image's build adds the arm64 driver.
	DRV=kestrimor_plain add=("${ADD[@]}")
	[[ $name == *arm64* ]] && DRV=kestrimor_arm add=("${ADD[@]/#DRIVER=*/DRIVER=$T/in/kestrimor_arm.ko}")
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
		write_conf "$T/img/$file" "" "${add[@]}" $extra
	fi
	log=$T/$name.log
	failed=$FAIL
	build_timed "$name" "$log"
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
	arm_undo
done <<EOF_ROWS
debian raw|debian-12-nocloud-amd64.raw|make_debian_raw|debian-12-nocloud-amd64-custom.raw|2:noload||
yocto wic|core-image-minimal-qemux86-64.rootfs.wic|make_yocto_wic|core-image-minimal-qemux86-64.rootfs-custom.wic|2:noload|wic_honest|DRIVER=$T/in/kestrimor_good.ko LOGO=$T/in/logo.png
debian qcow2|debian-12-genericcloud-amd64.qcow2|make_debian_qcow2|debian-12-genericcloud-amd64-custom.qcow2|2:noload|qcow2_kept|
ubuntu img that is qcow2|jammy-server-cloudimg-amd64.img|make_ubuntu_img|jammy-server-cloudimg-amd64-custom.img|2:noload|qcow2_kept|
qcow2 with a backing file|overlay.qcow2|make_overlay|!the QCOW2 image .*overlay.qcow2 has a backing file, which is not read; choose a standalone image (qemu-img convert -O qcow2 makes one)$||
fedora cloud btrfs|Fedora-Cloud-Base-Generic-41-1.4.x86_64.raw|make_fedora|Fedora-Cloud-Base-Generic-41-1.4.x86_64-custom.raw|4:subvol=root|fedora_home|CONFIG=$T/in/home.sh
opensuse default subvolume|openSUSE-Leap-15.6-Minimal-VM.x86_64-Cloud.raw|make_opensuse|openSUSE-Leap-15.6-Minimal-VM.x86_64-Cloud-custom.raw|2:||
btrfs root in @ without fstab entry|ubuntu-24.04-btrfs.img|make_btrfs_at|ubuntu-24.04-btrfs-custom.img|2:subvol=@||
luks encrypted root|ubuntu-24.04-encrypted.img|make_luks|!the image's partition 2 is encrypted (LUKS); choose an image whose root file system is not encrypted$||
rocky lvm|Rocky-9-GenericCloud-LVM.latest.x86_64.qcow2|make_rocky_lvm|Rocky-9-GenericCloud-LVM.latest.x86_64-custom.qcow2|2@1:||
rocky lvm root in two segments|rocky-split.raw|make_rocky_split|!the root file system is on LVM logical volume rocky/root, which cannot be read here: only a linear logical volume on one physical volume is (volume groups are never activated on this machine); choose an image without LVM or with a linear root volume$||
debian with usr apart|debian-12-server.img|make_split_usr|debian-12-server-custom.img|1:noload:2=/usr||
openwrt squashfs root|openwrt-23.05.3-x86-64-generic-squashfs-combined.img|make_openwrt|!no ext4, xfs or btrfs root partition found in .*(its partitions: ext4, squashfs); choose an image whose root file system is one of these||
buildroot without install|rootfs.tar|make_buildroot|!the image has no install (in Debian: coreutils, grep), which installing driver kestrimor_plain.ko needs; choose an image with it or add it by a package$|||DRIVER=$T/in/kestrimor_plain.ko
alpine arm64 tar|alpine-minirootfs-3.20.0-aarch64.tar.gz|make_alpine_arm64|!the image is arm64 (aarch64); running its programs here needs qemu-user-static with binfmt support (Debian: qemu-user-static binfmt-support)$||
debian arm64 raw|debian-12-genericcloud-arm64.raw|make_debian_arm64|!the image is arm64 (aarch64); running its programs here needs qemu-user-static with binfmt support (Debian: qemu-user-static binfmt-support)$||
raspios arm64 under qemu|2024-11-19-raspios-bookworm-arm64-lite.img|make_raspios|2024-11-19-raspios-bookworm-arm64-lite-custom.img|2:noload|rpi_boots|
raspios arm64 without qemu|2024-11-19-raspios-bookworm-arm64-lite.img|make_raspios|!the image is arm64 (aarch64); running its programs here needs qemu-user-static with binfmt support (Debian: qemu-user-static binfmt-support)$||
arm64 tar with an amd64 package|debian-12-arm64-rootfs.tar.gz|make_debian_arm64_tar|!the image is arm64 (aarch64); running its programs here needs qemu-user-static|||PACKAGE=$T/in/kestrimor-hello_1.0_amd64.deb
arm64 tar with an amd64 package under qemu|debian-12-arm64-rootfs.tar.gz|make_debian_arm64_tar|!package kestrimor-hello_1.0_amd64.deb is built for amd64, but the image is arm64; choose the package built for arm64 (or for all)$|||PACKAGE=$T/in/kestrimor-hello_1.0_amd64.deb
arm64 tar with an x86-64 module|debian-12-arm64-rootfs.tar.gz|make_debian_arm64_tar|!the image is arm64 (aarch64); running its programs here needs qemu-user-static|||DRIVER=$T/in/kestrimor_plain.ko
arm64 tar with an x86-64 module under qemu|debian-12-arm64-rootfs.tar.gz|make_debian_arm64_tar|!driver kestrimor_plain.ko is built for x86_64, but the image is arm64 (aarch64); build the module for the image's kernel$|||DRIVER=$T/in/kestrimor_plain.ko
package with a dependency from the archive|debian-12-nocloud-amd64.raw|make_debian_repo|debian-12-nocloud-amd64-custom.raw|2:noload|apt_kept|PACKAGE=$T/in/kestrimor-needs_1.0_all.deb
package for another architecture|debian-12-nocloud-amd64.raw|make_debian_raw|!package kestrimor-hello_1.0_arm64.deb is built for arm64, but the image is amd64; choose the package built for amd64 (or for all)$|||PACKAGE=$T/in/kestrimor-hello_1.0_arm64.deb
driver for another machine|debian-12-nocloud-amd64.raw|make_debian_raw|!driver kestrimor_arm.ko is built for aarch64, but the image is amd64 (x86_64); build the module for the image's kernel$|||DRIVER=$T/in/kestrimor_arm.ko
EOF_ROWS

echo "# disk image tests took $((SECONDS - t0)) s"
echo "disks: $PASS passed, $FAIL failed"
((FAIL == 0))
