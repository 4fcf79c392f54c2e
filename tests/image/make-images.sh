#!/bin/bash
# Builds the small test images once and keeps them in the cache folder:
#   base.tar.gz   a minimal Debian root file system
#   base.img      the same root on a GPT disk (EFI vfat + ext4 root), made without mounting
#   base.iso      a live ISO (live/filesystem.squashfs, zstd) with a GRUB BIOS+EFI boot setup
# The root holds a stand-in kernel release (modules folder, config, real initramfs) so that
# drivers and initramfs regeneration can be exercised without a real kernel package.
# Prints the cache folder on its last line.
set -euo pipefail
export LC_ALL=C
STAMP=v3
KVER=6.1.0-kestrimor-test
CACHE=${KESTRIMOR_IMAGE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrimor-test-images}/$STAMP
HERE=$(cd "$(dirname "$0")" && pwd)

# shellcheck source-path=SCRIPTDIR
source "$HERE/cache.sh"
cache_claim "$CACHE" "$(dirname "$CACHE")/.lock"

echo "== debootstrap (mmdebstrap, minbase) into $T/root" >&2
cache_mmdebstrap "$T/root" kmod,initramfs-tools
R=$T/root

# Stand-in kernel: modules folder with one reference module carrying its vermagic.
M=$R/lib/modules/$KVER
mkdir -p "$M/kernel/drivers/misc"
"$HERE/make-module.sh" "$M/kernel/drivers/misc/kestrimor_ref.ko" kestrimor_ref "$KVER" >&2
printf 'kernel/drivers/misc/kestrimor_ref.ko\n' >"$M/modules.order"
: >"$M/modules.builtin"
: >"$M/modules.builtin.modinfo"
printf 'CONFIG_RD_GZIP=y\nCONFIG_BLK_DEV_INITRD=y\n' >"$R/boot/config-$KVER"
echo 'COMPRESS=gzip' >"$R/etc/initramfs-tools/conf.d/kestrimor-test.conf"
chroot "$R" depmod -a "$KVER" >&2
chroot "$R" update-initramfs -c -k "$KVER" >&2
ROOT_UUID=3f0b6c2e-1d4a-4c55-9a61-6f1e2d3c4b5a
EFI_ID=1A2B3C4D
printf 'UUID=%s / ext4 defaults 0 1\nUUID=%s /boot/efi vfat umask=0077 0 1\n' \
	"$ROOT_UUID" "${EFI_ID:0:4}-${EFI_ID:4:4}" >"$R/etc/fstab"
mkdir -p "$R/boot/efi"
echo kestrimor-test >"$R/etc/hostname"

echo "== base.tar.gz" >&2
tar -czf "$CACHE/base.tar.gz" --numeric-owner -C "$R" .

echo "== base.img (GPT: EFI vfat + ext4 root)" >&2
size_mb=$(($(du -sxm "$R" | cut -f1) * 13 / 10 + 64))
mkfs.ext4 -q -F -L kroot -U "$ROOT_UUID" -d "$R" "$T/root.ext4" "${size_mb}M"
mkfs.vfat -C -i "$EFI_ID" -n KEFI "$T/efi.vfat" 8192 >/dev/null
echo "efi partition of the Kestrimor test image" >"$T/marker.txt"
MTOOLS_SKIP_CHECK=1 mcopy -i "$T/efi.vfat" "$T/marker.txt" ::/kestrimor-efi.txt
img=$CACHE/base.img
truncate -s $((1 + 8 + size_mb + 1))M "$img"
sfdisk -q "$img" <<SF
label: gpt
start=2048, size=16384, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name="EFI"
start=18432, size=$((size_mb * 2048)), type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name="root"
SF
dd if="$T/efi.vfat" of="$img" bs=1M seek=1 conv=notrunc,sparse status=none
dd if="$T/root.ext4" of="$img" bs=1M seek=9 conv=notrunc,sparse status=none
rm -f "$T/root.ext4" "$T/efi.vfat"

echo "== base.iso (live/, squashfs zstd, GRUB BIOS + EFI)" >&2
I=$T/iso
mkdir -p "$I/live" "$I/boot/grub"
mksquashfs "$R" "$I/live/filesystem.squashfs" -comp zstd -noappend -no-progress -quiet >&2
cp "$R/boot/initrd.img-$KVER" "$I/live/initrd.img-$KVER"
# No real kernel: the boot records and menu are real, the kernel file is a stand-in.
echo "stand-in kernel" >"$I/live/vmlinuz-$KVER"
du -sx --block-size=1 "$R" | cut -f1 | tr -d '\n' >"$I/live/filesystem.size"
chroot "$R" dpkg-query -W >"$I/live/filesystem.packages"
cat >"$I/boot/grub/grub.cfg" <<CFG
set timeout=5
menuentry "Kestrimor test live" {
	linux /live/vmlinuz-$KVER boot=live
	initrd /live/initrd.img-$KVER
}
CFG
(cd "$I" && find . -type f -print0 | sort -z | xargs -0 md5sum >"$T/md5sum.txt" && mv "$T/md5sum.txt" md5sum.txt)
grub-mkrescue -o "$CACHE/base.iso" "$I" -- -volid KESTRIMOR_TEST >/dev/null 2>&1

touch "$CACHE/done"
echo "== test images ready in $((SECONDS - start)) s: $(du -sh "$CACHE" | cut -f1)" >&2
echo "$CACHE"
