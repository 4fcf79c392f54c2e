#!/bin/bash
# Builds, once, a Debian live ISO that really boots (for the boot test): Debian's kernel,
# live-boot and systemd in a minimal root, live/filesystem.squashfs (zstd), live/vmlinuz and
# live/initrd.img beside it, a GRUB BIOS+EFI boot setup. Kept in the test images' cache folder
# (its Debian packages shared with make-images.sh). Prints the cache folder on its last line.
set -euo pipefail
export LC_ALL=C
STAMP=boot-v1
TOP=${KESTRIMOR_IMAGE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrimor-test-images}
CACHE=$TOP/$STAMP

# shellcheck source-path=SCRIPTDIR
source "$(cd "$(dirname "$0")" && pwd)/cache.sh"
cache_claim "$CACHE" "$TOP/.lock-$STAMP"

echo "== mmdebstrap (minbase, kernel, live-boot, systemd) into $T/root" >&2
cache_mmdebstrap "$T/root" linux-image-amd64,live-boot,systemd-sysv,kmod,initramfs-tools,zstd \
	--customize-hook="echo kestrimor-live >\"\$1/etc/hostname\""
R=$T/root
kver=$(basename "$(find "$R/lib/modules" -mindepth 1 -maxdepth 1 -type d | head -n 1)")

I=$T/iso
mkdir -p "$I/live" "$I/boot/grub"
cp "$R/boot/vmlinuz-$kver" "$I/live/vmlinuz"
cp "$R/boot/initrd.img-$kver" "$I/live/initrd.img"
mksquashfs "$R" "$I/live/filesystem.squashfs" -comp zstd -noappend -no-progress -quiet >&2
du -sx --block-size=1 "$R" | cut -f1 | tr -d '\n' >"$I/live/filesystem.size"
cat >"$I/boot/grub/grub.cfg" <<CFG
set timeout=1
serial --unit=0 --speed=115200
terminal_output serial console
menuentry "Kestrimor boot test" {
	linux /live/vmlinuz boot=live console=ttyS0
	initrd /live/initrd.img
}
CFG
(cd "$I" && find . -type f -print0 | sort -z | xargs -0 md5sum >"$T/md5sum.txt" && mv "$T/md5sum.txt" md5sum.txt)
grub-mkrescue -o "$CACHE/live.iso" "$I" -- -volid KESTRIMOR_BOOT >/dev/null 2>&1

touch "$CACHE/done"
echo "== boot test image ready in $((SECONDS - start)) s: $(du -sh "$CACHE" | cut -f1)" >&2
echo "$CACHE"
