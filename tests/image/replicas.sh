#!/bin/bash
# Sourced by layouts-test.sh: small replicas of each family's live ISO, made from the cached
# Debian live ISO (BASE_ISO, its root unpacked in $T/tree), written into $T/img. Needs T,
# CACHE, BASE_ISO and KVER; sets R (the base's root), BASE_SIZE (its filesystem.size).
# Run directly (as root), it makes them into a folder, for the bench or by hand:
#   sudo tests/image/replicas.sh OUT_DIR
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
	set -u -o pipefail
	export LC_ALL=C
	[[ $# -eq 1 ]] || {
		echo "usage: $0 OUT_DIR" >&2
		exit 2
	}
	REPLICAS_OUT=$(realpath -m -- "$1")
	# shellcheck source-path=SCRIPTDIR
	source "$(dirname "$0")/lib.sh"
	KVER=6.1.0-kestrimor-test
	CACHE=$("$(dirname "$0")/make-images.sh" | tail -n 1)
	BASE_ISO=$CACHE/base.iso
	T=$(mktemp -d /var/tmp/kestrimor-replicas.XXXXXX)
	trap 'rm -rf --one-file-system -- "$T"' EXIT
	mkdir -p "$T/img" "$T/rep" "$REPLICAS_OUT"
fi

# The base's root, unpacked once; each family changes a copy of what it needs.
xorriso -osirrox on -indev "$BASE_ISO" -extract /live/filesystem.squashfs "$T/rep/base.sq" >/dev/null 2>&1
unsquashfs -q -d "$T/tree" "$T/rep/base.sq" >/dev/null
xorriso -osirrox on -indev "$BASE_ISO" -extract "/live/initrd.img-$KVER" "$T/rep/initrd" -extract /live/filesystem.size "$T/rep/size" >/dev/null 2>&1
BASE_SIZE=$(cat "$T/rep/size")
R=$T/tree

# The base's files but its live/ folder, and its boot setup as mkisofs options (volume id aside).
xorriso -osirrox on -indev "$BASE_ISO" -extract / "$T/rep/common" >/dev/null 2>&1
chmod -R u+w "$T/rep/common"
rm -rf "$T/rep/common/live" "$T/rep/common/md5sum.txt" "$T/rep/common/boot.catalog" "$T/rep/common/boot/grub/grub.cfg"
eval "BOOT=($(xorriso -indev "$BASE_ISO" -report_el_torito as_mkisofs 2>/dev/null | grep -v '^-V ' | tr '\n' ' '))"
# replica OUT LABEL DIR: DIR (the family's files) over the base's, with GRUB's menu from
# $T/rep/grub.cfg, written with the base's boot setup and descriptor ids of its own.
replica() {
	local out=$1 label=$2 dir=$3
	cp -al "$T/rep/common/." "$dir/"
	cp "$T/rep/grub.cfg" "$dir/boot/grub/grub.cfg"
	(cd "$CACHE" && xorriso -as mkisofs "${BOOT[@]}" -V "$label" -publisher "Kestrimor replica publisher" -A "Kestrimor live $label" \
		-sysid LINUX -p "kestrimor layouts test" -R -J -joliet-long -o "$out" "$dir") >/dev/null 2>&1
}
grub_menu() { # KERNEL INITRD OPTIONS
	printf 'set timeout=5\nmenuentry "Kestrimor replica" {\n\tlinux %s %s\n\tinitrd %s\n}\n' "$1" "$3" "$2" >"$T/rep/grub.cfg"
}
sums() { # DIR: md5sum.txt over the replica's own files, as the distributions write it
	(cd "$1" && find . -type f -print0 | sort -z | xargs -0 md5sum >"$T/rep/md5sum.txt" && mv "$T/rep/md5sum.txt" md5sum.txt)
}

# Ubuntu up to 22.04: casper/, with its size, manifest and a signature only Ubuntu can make.
C=$T/rep/casper
mkdir -p "$C/casper"
xorriso -osirrox on -indev "$BASE_ISO" -extract /live/filesystem.squashfs "$C/casper/filesystem.squashfs" >/dev/null 2>&1
cp "$T/rep/initrd" "$C/casper/initrd"
echo "stand-in kernel" >"$C/casper/vmlinuz"
printf '%s' "$BASE_SIZE" >"$C/casper/filesystem.size"
chroot "$R" dpkg-query -W >"$C/casper/filesystem.manifest"
echo "signature only Ubuntu can make" >"$C/casper/filesystem.squashfs.gpg"
sums "$C"
grub_menu /casper/vmlinuz /casper/initrd "boot=casper quiet splash ---"
replica "$T/img/casper.iso" "Ubuntu 22.04 KT amd64" "$C"

# Ubuntu 24.04: layered casper. minimal is the base's root; minimal.standard adds a tool (in
# dpkg's status), a file, and removes /etc/motd (an overlayfs whiteout); the live layer adds
# casper's initramfs script and its package. The installer offers minimal and, by default,
# minimal.standard; the boot entry stacks the live layer. A second ISO's live layer lacks
# casper's script.
status_add() { # STATUS PACKAGE: STATUS with an installed package stanza added
	cat "$1"
	printf 'Package: %s\nStatus: install ok installed\nPriority: optional\nSection: misc\nMaintainer: Kestrimor tests <tests@localhost>\nArchitecture: all\nVersion: 1.0\nDescription: %s layer package\n\n' "$2" "$2"
}
# Ubuntu Server names its layers after its variants and names no layer in its boot entry.
layer_names() { # LAYOUT: the bottom, default install and live layers' names
	case $1 in
	server) echo ubuntu-server-minimal ubuntu-server-minimal.ubuntu-server ubuntu-server-minimal.ubuntu-server.installer ;;
	*) echo minimal minimal.standard minimal.standard.live ;;
	esac
}
for v in layered layered-nocasper server; do
	read -r lb ls ll < <(layer_names "$v")
	L=$T/rep/$v
	S=$T/rep/$v-standard U=$T/rep/$v-live
	mkdir -p "$L/casper" "$S/etc" "$S/var/lib/dpkg" "$U/etc" "$U/var/lib/dpkg"
	ln "$T/rep/base.sq" "$L/casper/$lb.squashfs"
	echo standard >"$S/etc/kestrimor-standard"
	mknod "$S/etc/motd" c 0 0
	status_add "$R/var/lib/dpkg/status" standard-tool >"$S/var/lib/dpkg/status"
	echo live >"$U/etc/kestrimor-live"
	status_add "$S/var/lib/dpkg/status" casper >"$U/var/lib/dpkg/status"
	if [[ $v != layered-nocasper ]]; then
		mkdir -p "$U/usr/share/initramfs-tools/scripts"
		printf '#!/bin/sh\n# stand-in for casper: finds the live medium\n' >"$U/usr/share/initramfs-tools/scripts/casper"
	fi
	mksquashfs "$S" "$L/casper/$ls.squashfs" -comp lz4 -noappend -no-progress -quiet >/dev/null
	mksquashfs "$U" "$L/casper/$ll.squashfs" -comp lz4 -noappend -no-progress -quiet >/dev/null
	for m in "$lb" "$ls" "$ll"; do
		printf 'base-files\t12.4\n' >"$L/casper/$m.manifest"
		printf '%s' "$BASE_SIZE" >"$L/casper/$m.size"
	done
	echo "signature only Ubuntu can make" >"$L/casper/$lb.squashfs.gpg"
	cat >"$L/casper/install-sources.yaml" <<Y
- default: false
  description:
    en: A minimal installation.
  id: ubuntu-desktop-minimal
  name:
    en: Ubuntu Desktop (minimized)
  path: $lb.squashfs
  size: 1000
  type: fsimage-layered
  variant: desktop
- default: true
  description:
    en: The default installation.
  id: ubuntu-desktop
  name:
    en: Ubuntu Desktop
  path: $ls.squashfs
  size: 2000
  type: fsimage-layered
  variant: desktop
Y
	cp "$T/rep/initrd" "$L/casper/initrd"
	echo "stand-in kernel" >"$L/casper/vmlinuz"
	sums "$L"
	if [[ $v == server ]]; then
		grub_menu /casper/vmlinuz /casper/initrd "--- quiet"
	else
		grub_menu /casper/vmlinuz /casper/initrd "layerfs-path=$ll.squashfs --- quiet splash"
	fi
	replica "$T/img/$v.iso" "Ubuntu 24.04 KT amd64" "$L"
done

# Debian live with a stack of squashfs layers: the base's root at the bottom, an upper layer
# (lz4) with its own dpkg status (a package of its own), a file and live-boot's initramfs
# script; filesystem.module lists both, bottom first. Another ISO's stack lacks the script; one
# has no filesystem.module, so live-boot stacks its layers by name; one's filesystem.module
# names a layer the ISO does not have.
for v in debian-stacked debian-stacked-nolive debian-stacked-nomodule debian-stacked-badmodule; do
	D=$T/rep/$v X=$T/rep/$v-extra
	lb=filesystem lu=zz-extra
	[[ $v == debian-stacked-nomodule ]] && lb=10-root lu=20-extra
	mkdir -p "$D/live" "$X/etc" "$X/var/lib/dpkg"
	ln "$T/rep/base.sq" "$D/live/$lb.squashfs"
	echo extra >"$X/etc/kestrimor-extra"
	status_add "$R/var/lib/dpkg/status" live-boot >"$X/var/lib/dpkg/status"
	if [[ $v != debian-stacked-nolive ]]; then
		mkdir -p "$X/usr/share/initramfs-tools/scripts"
		printf '#!/bin/sh\n# stand-in for live-boot: finds the live medium\n' >"$X/usr/share/initramfs-tools/scripts/live"
	fi
	mksquashfs "$X" "$D/live/$lu.squashfs" -comp lz4 -noappend -no-progress -quiet >/dev/null
	case $v in
	debian-stacked-nomodule) ;;
	debian-stacked-badmodule) printf '%s.squashfs\nzz-gone.squashfs\n%s.squashfs\n' "$lb" "$lu" >"$D/live/filesystem.module" ;;
	*) printf '%s.squashfs\n%s.squashfs\n' "$lb" "$lu" >"$D/live/filesystem.module" ;;
	esac
	printf '%s' "$BASE_SIZE" >"$D/live/filesystem.size"
	chroot "$R" dpkg-query -W >"$D/live/filesystem.packages"
	cp "$T/rep/initrd" "$D/live/initrd.img-$KVER"
	echo "stand-in kernel" >"$D/live/vmlinuz-$KVER"
	sums "$D"
	grub_menu "/live/vmlinuz-$KVER" "/live/initrd.img-$KVER" "boot=live components quiet splash"
	replica "$T/img/$v.iso" "Debian KT stacked" "$D"
done

# Fedora 35 and later: the root directly in LiveOS/squashfs.img, found by the volume label. The
# root gets a stand-in dracut (the build names the output /boot/initramfs-K.img).
F=$T/rep/fedora
mkdir -p "$F/LiveOS" "$F/images/pxeboot"
mv "$R/boot/initrd.img-$KVER" "$R/boot/initramfs-$KVER.img"
stand_in_dracut "$R/usr/bin/dracut"
mksquashfs "$R" "$F/LiveOS/squashfs.img" -comp lz4 -b 262144 -noappend -no-progress -quiet >/dev/null
rm -f "$R/usr/bin/dracut"
mv "$R/boot/initramfs-$KVER.img" "$R/boot/initrd.img-$KVER"
cp "$T/rep/initrd" "$F/images/pxeboot/initrd.img"
echo "stand-in kernel" >"$F/images/pxeboot/vmlinuz"
grub_menu /images/pxeboot/vmlinuz /images/pxeboot/initrd.img "root=live:CDLABEL=Fedora-KT-Live-39 rd.live.image quiet"
replica "$T/img/fedora.iso" Fedora-KT-Live-39 "$F"

# Fedora up to 34 (and kiwi): the squashfs holds LiveOS/rootfs.img, an ext4 image of the root
# with little room to spare; the same stand-in dracut.
K=$T/rep/kiwi
mkdir -p "$K/LiveOS" "$K/images/pxeboot" "$T/rep/kiwi-sq/LiveOS"
mv "$R/boot/initrd.img-$KVER" "$R/boot/initramfs-$KVER.img"
stand_in_dracut "$R/usr/bin/dracut"
mkfs.ext4 -q -F -L Anaconda -d "$R" "$T/rep/kiwi-sq/LiveOS/rootfs.img" "$(($(du -sxm "$R" | cut -f1) + 64))M" >/dev/null
mksquashfs "$T/rep/kiwi-sq" "$K/LiveOS/squashfs.img" -comp lz4 -noappend -no-progress -quiet >/dev/null
rm -rf "$T/rep/kiwi-sq" "$R/usr/bin/dracut"
mv "$R/boot/initramfs-$KVER.img" "$R/boot/initrd.img-$KVER"
cp "$T/rep/initrd" "$K/images/pxeboot/initrd.img"
echo "stand-in kernel" >"$K/images/pxeboot/vmlinuz"
grub_menu /images/pxeboot/vmlinuz /images/pxeboot/initrd.img "root=live:CDLABEL=Fedora-KT-Live-34 rd.live.image quiet"
replica "$T/img/kiwi.iso" Fedora-KT-Live-34 "$K"

# Arch: arch/x86_64/airootfs.sfs with archiso's checksum and signature; the kernel package's
# name beside its modules and no initramfs in the root (archiso keeps it on the ISO only). One
# root has a stand-in mkinitcpio (its preset's work done by the initramfs-tools it has), the
# other none. Newer archiso's EROFS root (airootfs.erofs, lz4hc) has the stand-in as well.
echo linux >"$R/usr/lib/modules/$KVER/pkgbase"
mv "$R/boot/initrd.img-$KVER" "$T/rep/initrd.moved"
for v in arch arch-bare arch-erofs; do
	A=$T/rep/$v fs=sfs
	[[ $v == arch-erofs ]] && fs=erofs
	mkdir -p "$A/arch/x86_64" "$A/arch/boot/x86_64"
	if [[ $v != arch-bare ]]; then
		cat >"$R/usr/bin/mkinitcpio" <<'M'
#!/bin/sh
echo "$*" >/etc/kestrimor-mkinitcpio-args
mkinitramfs -o /boot/initramfs-linux.img "$(basename "$(dirname "$(grep -lx linux /usr/lib/modules/*/pkgbase)")")" &&
	sha256sum </boot/initramfs-linux.img >/etc/kestrimor-mkinitcpio-sum
M
		chmod 0755 "$R/usr/bin/mkinitcpio"
	fi
	if [[ $fs == erofs ]]; then
		mkfs.erofs --quiet -zlz4hc -U 6b657374-7269-4d6f-b272-65726f667321 "$A/arch/x86_64/airootfs.erofs" "$R" >/dev/null
	else
		mksquashfs "$R" "$A/arch/x86_64/airootfs.sfs" -comp gzip -Xcompression-level 1 -b 1048576 -noappend -no-progress -quiet >/dev/null
	fi
	rm -f "$R/usr/bin/mkinitcpio"
	(cd "$A/arch/x86_64" && sha512sum "airootfs.$fs" >airootfs.sha512)
	echo "signature only Arch can make" >"$A/arch/x86_64/airootfs.$fs.sig"
	cp "$T/rep/initrd" "$A/arch/boot/x86_64/initramfs-linux.img"
	echo "stand-in kernel" >"$A/arch/boot/x86_64/vmlinuz-linux"
	grub_menu /arch/boot/x86_64/vmlinuz-linux /arch/boot/x86_64/initramfs-linux.img "archisobasedir=arch archisolabel=ARCH_202612"
	replica "$T/img/$v.iso" ARCH_202612 "$A"
done
mv "$T/rep/initrd.moved" "$R/boot/initrd.img-$KVER"
rm -f "$R/usr/lib/modules/$KVER/pkgbase"

# No rule fits: a root squashfs under a name no family uses; an ISO with no root at all.
mkdir -p "$T/rep/odd/images" "$T/rep/plain"
ln "$T/rep/base.sq" "$T/rep/odd/images/root.sfs"
grub_menu /boot/vmlinuz /boot/initrd "root=live"
replica "$T/img/odd.iso" ODD_LIVE "$T/rep/odd"
replica "$T/img/plain.iso" PLAIN_DATA "$T/rep/plain"

if [[ -n ${REPLICAS_OUT:-} ]]; then
	mv -- "$T"/img/*.iso "$REPLICAS_OUT/"
	echo "$REPLICAS_OUT"
fi
