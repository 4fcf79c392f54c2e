#!/bin/bash
# make-boot-image.sh [live|dracut]: builds, once, a live ISO that really boots (for the boot
# test), from Debian's packages: its kernel and systemd in a minimal root, with a GRUB BIOS+EFI
# boot setup. Kept in the test images' cache folder (its Debian packages shared with
# make-images.sh). Prints the cache folder, which holds live.iso, on its last line.
#   live    (default) Debian live: live-boot, live/filesystem.squashfs (zstd), live/vmlinuz and
#           live/initrd.img beside it.
#   dracut  laid out as Fedora 35 and later: the root directly in LiveOS/squashfs.img, the kernel
#           and a dracut initramfs (dmsquash-live, made by the root's own dracut, named as
#           Fedora names it) in images/pxeboot/, the root found by the ISO's volume id.
set -euo pipefail
export LC_ALL=C
TARGET=${1:-live}
case $TARGET in
live) STAMP=boot-v1 ;;
dracut) STAMP=boot-dracut-v1 ;;
*)
	echo "usage: $0 [live|dracut]" >&2
	exit 2
	;;
esac
# The dracut image's volume id, which its boot line names (root=live:CDLABEL=...).
DRACUT_LABEL=KT-Fedora-Live
TOP=${KESTRIMOR_IMAGE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrimor-test-images}
CACHE=$TOP/$STAMP

# shellcheck source-path=SCRIPTDIR
source "$(cd "$(dirname "$0")" && pwd)/cache.sh"
cache_claim "$CACHE" "$TOP/.lock-$STAMP"

I=$T/iso
R=$T/root
if [[ $TARGET == live ]]; then
	echo "== mmdebstrap (minbase, kernel, live-boot, systemd) into $R" >&2
	cache_mmdebstrap "$R" linux-image-amd64,live-boot,systemd-sysv,kmod,initramfs-tools,zstd \
		--customize-hook="echo kestrimor-live >\"\$1/etc/hostname\""
	kver=$(basename "$(find "$R/lib/modules" -mindepth 1 -maxdepth 1 -type d | head -n 1)")

	mkdir -p "$I/live" "$I/boot/grub"
	cp "$R/boot/vmlinuz-$kver" "$I/live/vmlinuz"
	cp "$R/boot/initrd.img-$kver" "$I/live/initrd.img"
	mksquashfs "$R" "$I/live/filesystem.squashfs" -comp zstd -noappend -no-progress -quiet >&2
	du -sx --block-size=1 "$R" | cut -f1 | tr -d '\n' >"$I/live/filesystem.size"
	kernel=/live/vmlinuz initrd=/live/initrd.img cmdline="boot=live" volid=KESTRIMOR_BOOT
else
	echo "== mmdebstrap (minbase, kernel, dracut with dmsquash-live, systemd) into $R" >&2
	# Bookworm's dracut (059) mounts a root squashfs without rootfs.img through overlayfs but
	# makes the overlay's folders only when the boot line asks for overlayfs: a module of the
	# root's, which its dracut includes whenever it runs, makes them before the root is mounted
	# (as later dracut releases do themselves).
	O=$T/overlay/usr/lib/dracut/modules.d/99kt-live-overlay
	mkdir -p "$O" "$T/overlay/etc/dracut.conf.d"
	# shellcheck disable=SC2016 # dracut expands $moddir
	printf '%s\n' '#!/bin/bash' 'check() { return 0; }' 'depends() { echo dmsquash-live; }' \
		'install() { inst_hook pre-mount 01 "$moddir/overlay-folders.sh"; }' >"$O/module-setup.sh"
	printf '%s\n' '#!/bin/sh' 'mkdir -m 0755 -p /run/overlayfs /run/ovlwork' >"$O/overlay-folders.sh"
	chmod 0755 "$O/module-setup.sh" "$O/overlay-folders.sh"
	echo 'add_dracutmodules+=" kt-live-overlay "' >"$T/overlay/etc/dracut.conf.d/kt-live-overlay.conf"
	# Debian's dracut names its initramfs initrd.img-K; Fedora's root holds initramfs-K.img,
	# made for a live system (no host-only), and no initrd.img links at its top.
	# shellcheck disable=SC2016 # expanded by mmdebstrap's hook shell
	cache_mmdebstrap "$R" linux-image-amd64,dracut,dracut-live,systemd-sysv,kmod,zstd \
		--customize-hook="echo kestrimor-live >\"\$1/etc/hostname\"" \
		--customize-hook="sync-in '$T/overlay' /" \
		--customize-hook='for m in "$1"/lib/modules/*/; do k=${m%/}; k=${k##*/};
			chroot "$1" dracut -f --no-hostonly --add dmsquash-live "/boot/initramfs-$k.img" "$k" &&
			rm -f "$1/boot/initrd.img-$k"; done; rm -f "$1/initrd.img" "$1/initrd.img.old"'
	kver=$(basename "$(find "$R/lib/modules" -mindepth 1 -maxdepth 1 -type d | head -n 1)")
	[[ -f $R/boot/initramfs-$kver.img ]] || {
		echo "dracut made no /boot/initramfs-$kver.img in the root" >&2
		exit 1
	}

	mkdir -p "$I/LiveOS" "$I/images/pxeboot" "$I/boot/grub"
	cp "$R/boot/vmlinuz-$kver" "$I/images/pxeboot/vmlinuz"
	cp "$R/boot/initramfs-$kver.img" "$I/images/pxeboot/initrd.img"
	mksquashfs "$R" "$I/LiveOS/squashfs.img" -comp zstd -noappend -no-progress -quiet >&2
	kernel=/images/pxeboot/vmlinuz initrd=/images/pxeboot/initrd.img volid=$DRACUT_LABEL
	cmdline="root=live:CDLABEL=$DRACUT_LABEL rd.live.image"
fi
cat >"$I/boot/grub/grub.cfg" <<CFG
set timeout=1
serial --unit=0 --speed=115200
terminal_output serial console
menuentry "Kestrimor boot test" {
	linux $kernel $cmdline console=ttyS0
	initrd $initrd
}
CFG
[[ $TARGET == live ]] && (cd "$I" && find . -type f -print0 | sort -z | xargs -0 md5sum >"$T/md5sum.txt" && mv "$T/md5sum.txt" md5sum.txt)
grub-mkrescue -o "$CACHE/live.iso" "$I" -- -volid "$volid" >/dev/null 2>&1

touch "$CACHE/done"
echo "== boot test image ($TARGET) ready in $((SECONDS - start)) s: $(du -sh "$CACHE" | cut -f1)" >&2
echo "$CACHE"
