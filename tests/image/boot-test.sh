#!/bin/bash
# Customised live ISOs boot: each row's ISO (made from a live ISO with a real kernel,
# make-boot-image.sh: Debian live with live-boot, or Fedora's layout with dracut's
# dmsquash-live) goes through shell/main.sh with an extension script that leaves a marker and a
# systemd unit printing it, and what dpkg knows of the test package, on the console; the output
# ISO's own kernel and initrd then boot it in qemu (the ISO given as a CD, where the live system
# finds its root), and the row's lines must show on the serial console before the deadline.
# KESTRIMOR_BOOT_ROWS picks rows by their name (default: all).
# Exit 77 (skipped) when the machine cannot run it, with the reason.
set -u -o pipefail
export LC_ALL=C
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
# Under TCG (no KVM) on two shared cores a boot to the marker takes about a minute.
DEADLINE=${KESTRIMOR_BOOT_DEADLINE:-300}

skip() {
	echo "SKIPPED boot test: $*"
	exit 77
}
((EUID == 0)) || skip "it needs root (loop devices, mounts)"
[[ -e /dev/loop-control ]] || skip "no loop devices on this machine (/dev/loop-control missing)"
for t in sudo mmdebstrap mksquashfs unsquashfs xorriso grub-mkrescue dpkg-deb file cc qemu-system-x86_64; do
	command -v "$t" >/dev/null || skip "tool $t is missing (install scripts/packages.d/test/image.txt)"
done
qemu-system-x86_64 -accel help 2>/dev/null | grep -qx tcg || skip "qemu-system-x86_64 has no TCG accelerator"

t0=$SECONDS
T=$(mktemp -d /tmp/kestrimor-boot-test.XXXXXX)
QEMU=""
cleanup() {
	[[ -n $QEMU ]] && kill "$QEMU" 2>/dev/null && wait "$QEMU" 2>/dev/null
	rm -rf --one-file-system -- "$T"
}
trap cleanup EXIT
# shellcheck source-path=SCRIPTDIR
source "$HERE/lib.sh"
mkdir -p "$T/install/shell" "$T/img" "$T/in" "$T/x"
install_shell "$T/install"
make_package "$T/in"

cat >"$T/in/marker.sh" <<'S'
echo "marker for $KESTRIMOR_IMAGE_NAME" >/etc/kestrimor-marker
cat >/usr/local/sbin/kestrimor-marker <<'M'
#!/bin/sh
if command -v dpkg-query >/dev/null; then
	echo "KESTRIMOR-BOOT-PACKAGE: $(dpkg-query -W -f '${Package} ${Version} ${db:Status-Status}' kestrimor-hello 2>&1)" >/dev/console
fi
echo "KESTRIMOR-BOOT-MARKER: $(cat /etc/kestrimor-marker)" >/dev/console
M
chmod 0755 /usr/local/sbin/kestrimor-marker
cat >/etc/systemd/system/kestrimor-marker.service <<'U'
[Unit]
Description=Kestrimor boot marker
[Service]
Type=oneshot
ExecStart=/usr/local/sbin/kestrimor-marker
[Install]
WantedBy=multi-user.target
U
mkdir -p /etc/systemd/system/multi-user.target.wants
ln -sf ../kestrimor-marker.service /etc/systemd/system/multi-user.target.wants/kestrimor-marker.service
S

# ---- the ISOs the rows boot: ISO makers write OUT
# boot_image OUT TARGET: the boot test's live ISO TARGET (made once, then cached) as OUT.
boot_image() {
	local cache
	cache=$("$HERE/make-boot-image.sh" "$2" | tail -n 1) || return 1
	ln "$cache/live.iso" "$1" 2>/dev/null || cp "$cache/live.iso" "$1"
}
iso_debian() { boot_image "$1" live; }
# The same system as two live-boot layers: the upper one holds /etc and dpkg's database, so the
# system neither starts nor knows its packages without it; filesystem.module lists them bottom
# first, against their names' order. The ISO is written again with its own boot setup and
# volume id (xorriso's replay of it cannot lay out grub-mkrescue's GPT again).
iso_debian_stacked() {
	local w=$T/stacked l rc
	local -a boot
	boot_image "$T/debian-live.iso" live || return 1
	eval "boot=($(xorriso -indev "$T/debian-live.iso" -report_el_torito as_mkisofs 2>/dev/null | tr '\n' ' '))"
	xorriso -osirrox on -indev "$T/debian-live.iso" -extract / "$w/iso" >/dev/null 2>&1 && chmod -R u+w "$w/iso" &&
		unsquashfs -q -d "$w/root" "$w/iso/live/filesystem.squashfs" >/dev/null || return 1
	rm -f "$w/iso/boot.catalog" "$w/iso/live/filesystem.squashfs"
	mkdir -p "$w/upper/var/lib"
	mv "$w/root/etc" "$w/upper/etc" && mv "$w/root/var/lib/dpkg" "$w/upper/var/lib/dpkg" &&
		mksquashfs "$w/root" "$w/iso/live/filesystem.squashfs" -comp zstd -Xcompression-level 3 -noappend -no-progress -quiet >/dev/null &&
		mksquashfs "$w/upper" "$w/iso/live/etc.squashfs" -comp zstd -Xcompression-level 3 -noappend -no-progress -quiet >/dev/null || return 1
	rm -rf --one-file-system "$w/root" "$w/upper"
	printf 'filesystem.squashfs\netc.squashfs\n' >"$w/iso/live/filesystem.module"
	grep -v '  ./live/filesystem.squashfs$' "$w/iso/md5sum.txt" >"$w/md5sum.txt"
	for l in filesystem.module filesystem.squashfs etc.squashfs; do
		(cd "$w/iso" && md5sum "./live/$l") >>"$w/md5sum.txt"
	done
	mv "$w/md5sum.txt" "$w/iso/md5sum.txt"
	xorriso -as mkisofs "${boot[@]}" -R -J -joliet-long -o "$1" "$w/iso" >/dev/null 2>&1
	rc=$?
	# Only now: the boot options take the system area from the ISO they were read from.
	rm -rf --one-file-system "$w" "$T/debian-live.iso"
	return "$rc"
}
# Fedora's layout, with a storage controller's driver for the image's kernel: it must go into the
# initramfs, so the build regenerates it with the image's own dracut.
iso_dracut() {
	local kver
	boot_image "$1" dracut &&
		xorriso -osirrox on -indev "$1" -extract /images/pxeboot/vmlinuz "$T/in/vmlinuz" >/dev/null 2>&1 || return 1
	kver=$(file -b "$T/in/vmlinuz" | sed -n 's/.*, version \([^ ]*\) .*/\1/p')
	[[ -n $kver ]] && "$HERE/make-module.sh" "$T/in/kestrimor_boot.ko" kestrimor_boot "$kver" 'pci:v*d*sv*sd*bc01sc08i02*'
}

# initrd_lists FILE NAME: the (gzip, zstd or uncompressed) initramfs FILE holds a file NAME.
initrd_lists() {
	local -a cat=(cat)
	case $(head -c 4 "$1" | od -An -tx1 | tr -d ' ') in
	1f8b*) cat=(gzip -dc) ;;
	28b52ffd) cat=(zstd -dcq) ;;
	esac
	# All read (no grep -q): a decompressor cut short would fail the pipe.
	"${cat[@]}" "$1" | grep -acF -- "$2" >/dev/null
}

# Checks of a row beyond its boot (row_checks_ROW, where there is one): the build's log is
# $T/ROW.log, the output ISO's kernel and initrd are in $T/x.
# Fedora's layout: the build finds it and regenerates the initramfs with the root's own dracut,
# for a live system, and the ISO's initrd is the new one, holding the driver.
row_checks_dracut() {
	local log=$T/dracut.log
	check "dracut: the build sees Fedora's live layout" grep -q '^\[INFO\] .*Live layout: fedora, root file system /LiveOS/squashfs.img' "$log"
	check "dracut: the initramfs is regenerated in the build" grep -q '^\[INFO\] Regenerating the initramfs for kernel ' "$log"
	check "dracut: the ISO's images/pxeboot/initrd.img is replaced" grep -q "Replacing the ISO's /images/pxeboot/initrd.img" "$log"
	check "dracut: the new initrd holds the early driver" initrd_lists "$T/x/initrd" updates/kestrimor_boot.ko
	check "dracut: the new initrd is dracut's with dmsquash-live" initrd_lists "$T/x/initrd" dmsquash-live-root
}

# boot_row ROW MAKER VOLID KERNEL INITRD APPEND WANTED [KEY=VALUE...]: the ISO MAKER writes
# (volume id VOLID), built with the build.conf entries given, its volume id kept; then its KERNEL
# and INITRD (paths on the output ISO) booted with APPEND until every line of WANTED
# (";"-separated) is on the serial console.
boot_row() {
	local row=$1 maker=$2 volid=$3 kernel=$4 initrd=$5 append=$6 wanted=$7 base=$T/img/$1.iso out=$T/img/out-$1.iso
	shift 7
	local -a want
	IFS=';' read -r -a want <<<"$wanted"
	local s=$SECONDS
	if ! "$maker" "$base"; then
		bad "$row: making its ISO"
		return
	fi
	echo "# $row: ISO made in $((SECONDS - s)) s"
	write_conf "$base" "out-$row" "$@"
	build_ok "$row" "$T/$row.log" || return
	rm -f -- "$base"
	check "$row: nothing left mounted or attached by the build" no_leftovers
	check "$row: the output ISO keeps the volume id $volid" grep -qx "Volume Id *: $volid" <(xorriso -indev "$out" -pvd_info 2>/dev/null)
	xorriso -osirrox on -indev "$out" -extract "$kernel" "$T/x/kernel" -extract "$initrd" "$T/x/initrd" >/dev/null 2>&1
	[[ $(type -t "row_checks_$row") == function ]] && "row_checks_$row"

	# The lines on the serial console, waited for with a deadline; qemu ends the wait early when
	# the guest stops (panic=-1 with -no-reboot).
	local accel=tcg serial=$T/$row.serial w seen took
	[[ -w /dev/kvm ]] && accel=kvm
	: >"$serial"
	s=$SECONDS
	qemu-system-x86_64 -accel "$accel" -m 1536 -smp 2 -no-reboot -display none -monitor none -serial "file:$serial" \
		-kernel "$T/x/kernel" -initrd "$T/x/initrd" -append "$append" \
		-drive "file=$out,media=cdrom,readonly=on" >"$T/qemu.log" 2>&1 &
	QEMU=$!
	while ((SECONDS - s < DEADLINE)) && kill -0 "$QEMU" 2>/dev/null; do
		seen=0
		for w in "${want[@]}"; do grep -qF -- "$w" "$serial" && seen=$((seen + 1)); done
		((seen == ${#want[@]})) && break
		sleep 1
	done
	took=$((SECONDS - s))
	kill "$QEMU" 2>/dev/null
	wait "$QEMU" 2>/dev/null
	QEMU=""
	for w in "${want[@]}"; do
		if grep -qF -- "$w" "$serial"; then
			ok "$row: \"$w\" on the serial console ($accel, $took s)"
		else
			bad "$row: \"$w\" on the serial console ($accel, none after $took s; the console's last lines below)"
			tr -d '\r' <"$serial" | tail -n 25 | sed 's/^/#   /'
			sed 's/^/#   /' "$T/qemu.log" | tail -n 5
		fi
	done
	rm -f -- "$out" "$T/x/kernel" "$T/x/initrd"
}

# ---- the table: row | ISO maker | volume id | kernel and initrd on the ISO | kernel command
# line | the console lines wanted (";" between) | build.conf entries
PKG="KESTRIMOR-BOOT-PACKAGE: kestrimor-hello 1.0 installed"
IN="CONFIG=$T/in/marker.sh PACKAGE=$T/in/kestrimor-hello_1.0_all.deb"
ROWS=${KESTRIMOR_BOOT_ROWS:-debian debian-stacked dracut}
while IFS='|' read -r row maker volid kernel initrd append wanted conf; do
	[[ -n $row && " $ROWS " == *" $row "* ]] || continue
	# shellcheck disable=SC2086 # the entries are words
	boot_row "$row" "$maker" "$volid" "$kernel" "$initrd" "$append console=ttyS0 panic=-1" "$wanted" $conf
done <<EOF_ROWS
debian|iso_debian|KESTRIMOR_BOOT|/live/vmlinuz|/live/initrd.img|boot=live|$PKG;KESTRIMOR-BOOT-MARKER: marker for out-debian|$IN
debian-stacked|iso_debian_stacked|KESTRIMOR_BOOT|/live/vmlinuz|/live/initrd.img|boot=live|$PKG;KESTRIMOR-BOOT-MARKER: marker for out-debian-stacked|$IN
dracut|iso_dracut|KT-Fedora-Live|/images/pxeboot/vmlinuz|/images/pxeboot/initrd.img|root=live:CDLABEL=KT-Fedora-Live rd.live.image|$PKG;KESTRIMOR-BOOT-MARKER: marker for out-dracut|$IN DRIVER=$T/in/kestrimor_boot.ko
EOF_ROWS

echo "# boot test took $((SECONDS - t0)) s"
echo "boot: $PASS passed, $FAIL failed"
((FAIL == 0))
