#!/bin/bash
# A customised live ISO boots: a live ISO with a real kernel (make-boot-image.sh) goes through
# shell/main.sh with an extension script that leaves a marker and a systemd unit printing it on
# the console; the output ISO's kernel and initrd then boot it in qemu (the initramfs finds the
# root on the ISO given as a CD), and the marker must show on the serial console before the
# deadline. One row per live layout: Debian live (live-boot) and Fedora's (dracut's
# dmsquash-live, its initramfs regenerated in the build for an early driver).
# KESTRIMOR_BOOT_ROWS picks rows (default: all).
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
for t in sudo mmdebstrap mksquashfs xorriso grub-mkrescue qemu-system-x86_64 cc; do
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
mkdir -p "$T/install/shell" "$T/img" "$T/in"
install_shell "$T/install"

cat >"$T/in/marker.sh" <<'S'
echo "marker for $KESTRIMOR_IMAGE_NAME" >/etc/kestrimor-marker
cat >/usr/local/sbin/kestrimor-marker <<'M'
#!/bin/sh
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

# boot_row ROW TARGET VOLID KERNEL INITRD CMDLINE [KEY=VALUE...]: the boot image TARGET (with
# volume id VOLID) built through main.sh as out-ROW with the marker script (and the KEY=VALUE
# build settings), its volume id kept; then its KERNEL and INITRD (paths on the output ISO) boot
# it with CMDLINE, the ISO as a CD, until the marker shows on the serial console. A function
# row_checks_ROW, where there is one, checks the build further (the build log, output ISO and
# its extracted kernel and initrd in $T/x are there).
boot_row() {
	local row=$1 target=$2 volid=$3 kernel=$4 initrd=$5 cmdline=$6 cache s took accel want
	shift 6
	cache=$("$HERE/make-boot-image.sh" "$target" | tail -n 1) || {
		bad "$row: building the boot test image ($target)"
		return
	}
	rm -rf -- "$T/x" && mkdir -p "$T/x"
	ln "$cache/live.iso" "$T/img/$row.iso" 2>/dev/null || cp "$cache/live.iso" "$T/img/$row.iso"
	write_conf "$T/img/$row.iso" "out-$row" CONFIG="$T/in/marker.sh" "$@"
	s=$SECONDS
	run_script "$T/build-$row.log"
	echo "# $row: build $((SECONDS - s)) s, exit $RC"
	if ((RC != 0)); then
		bad "$row: build exits 0"
		sed 's/^/#   /' "$T/build-$row.log" | tail -n 30
		return
	fi
	ok "$row: build exits 0"
	OUT=$T/img/out-$row.iso
	check "$row: the output ISO keeps the volume id $volid" grep -qx "Volume Id *: $volid" <(xorriso -indev "$OUT" -pvd_info 2>/dev/null)
	xorriso -osirrox on -indev "$OUT" -extract "$kernel" "$T/x/vmlinuz" -extract "$initrd" "$T/x/initrd" >/dev/null 2>&1
	[[ $(type -t "row_checks_$row") == function ]] && "row_checks_$row"

	# The marker line on the serial console, waited for with a deadline; qemu ends the wait
	# early when the guest stops (panic=-1 with -no-reboot).
	accel=tcg
	[[ -w /dev/kvm ]] && accel=kvm
	: >"$T/serial"
	s=$SECONDS
	qemu-system-x86_64 -accel "$accel" -m 1536 -smp 2 -no-reboot -display none -monitor none -serial "file:$T/serial" \
		-kernel "$T/x/vmlinuz" -initrd "$T/x/initrd" -append "$cmdline console=ttyS0 panic=-1" \
		-drive "file=$OUT,media=cdrom,readonly=on" >"$T/qemu.log" 2>&1 &
	QEMU=$!
	want="KESTRIMOR-BOOT-MARKER: marker for out-$row"
	while ((SECONDS - s < DEADLINE)) && ! grep -qF -- "$want" "$T/serial" && kill -0 "$QEMU" 2>/dev/null; do
		sleep 1
	done
	took=$((SECONDS - s))
	kill "$QEMU" 2>/dev/null
	wait "$QEMU" 2>/dev/null
	QEMU=""
	if grep -qF -- "$want" "$T/serial"; then
		ok "$row: the script's marker is on the serial console ($accel, $took s)"
	else
		bad "$row: the script's marker is on the serial console ($accel, none after $took s; the console's last lines below)"
		tr -d '\r' <"$T/serial" | tail -n 25 | sed 's/^/#   /'
		sed 's/^/#   /' "$T/qemu.log" | tail -n 5
	fi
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

# Fedora's layout: the build finds it and regenerates the initramfs with the root's own dracut,
# for a live system, and the ISO's initrd is the new one, holding the driver.
row_checks_dracut() {
	local log=$T/build-dracut.log
	check "dracut: the build sees Fedora's live layout" grep -q '^\[INFO\] .*Live layout: fedora, root file system /LiveOS/squashfs.img' "$log"
	check "dracut: the initramfs is regenerated in the build" grep -q '^\[INFO\] Regenerating the initramfs for kernel ' "$log"
	check "dracut: the ISO's images/pxeboot/initrd.img is replaced" grep -q "Replacing the ISO's /images/pxeboot/initrd.img" "$log"
	check "dracut: the new initrd holds the early driver" initrd_lists "$T/x/initrd" updates/kestrimor_boot.ko
	check "dracut: the new initrd is dracut's with dmsquash-live" initrd_lists "$T/x/initrd" dmsquash-live-root
}

rows=${KESTRIMOR_BOOT_ROWS:-live dracut}
if [[ " $rows " == *" live "* ]]; then
	boot_row live live KESTRIMOR_BOOT /live/vmlinuz /live/initrd.img "boot=live"
fi
if [[ " $rows " == *" dracut "* ]]; then
	# A storage controller's driver for the image's kernel: it must go into the initramfs, so
	# the build regenerates it with the image's dracut.
	cache=$("$HERE/make-boot-image.sh" dracut | tail -n 1) &&
		xorriso -osirrox on -indev "$cache/live.iso" -extract /images/pxeboot/vmlinuz "$T/in/vmlinuz" >/dev/null 2>&1
	kver=$(file -b "$T/in/vmlinuz" 2>/dev/null | sed -n 's/.*, version \([^ ]*\) .*/\1/p')
	"$HERE/make-module.sh" "$T/in/kestrimor_boot.ko" kestrimor_boot "${kver:-unknown}" 'pci:v*d*sv*sd*bc01sc08i02*'
	boot_row dracut dracut KT-Fedora-Live /images/pxeboot/vmlinuz /images/pxeboot/initrd.img \
		"root=live:CDLABEL=KT-Fedora-Live rd.live.image" DRIVER="$T/in/kestrimor_boot.ko"
fi
check "boot: nothing left mounted or attached by the builds" no_leftovers
echo "# boot test took $((SECONDS - t0)) s"
echo "boot: $PASS passed, $FAIL failed"
((FAIL == 0))
