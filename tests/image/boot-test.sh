#!/bin/bash
# A customised live ISO boots: a Debian live ISO with a real kernel (make-boot-image.sh) goes
# through shell/main.sh with an extension script that leaves a marker and a systemd unit
# printing it on the console; the output ISO's kernel and initrd then boot it in qemu (live-boot
# finds the squashfs on the ISO given as a CD), and the marker must show on the serial console
# before the deadline.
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
for t in sudo mmdebstrap mksquashfs xorriso grub-mkrescue qemu-system-x86_64; do
	command -v "$t" >/dev/null || skip "tool $t is missing (install scripts/packages.d/test/image.txt)"
done
qemu-system-x86_64 -accel help 2>/dev/null | grep -qx tcg || skip "qemu-system-x86_64 has no TCG accelerator"

t0=$SECONDS
CACHE=$("$HERE/make-boot-image.sh" | tail -n 1) || {
	echo "FAIL - building the boot test image"
	echo "0 passed, 1 failed"
	exit 1
}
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
ln "$CACHE/live.iso" "$T/img/live.iso" 2>/dev/null || cp "$CACHE/live.iso" "$T/img/live.iso"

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
write_conf "$T/img/live.iso" out-boot CONFIG="$T/in/marker.sh"
s=$SECONDS
run_script "$T/build.log"
echo "# build: $((SECONDS - s)) s, exit $RC"
if ((RC != 0)); then
	bad "boot: build exits 0"
	sed 's/^/#   /' "$T/build.log" | tail -n 30
	echo "boot: $PASS passed, $FAIL failed"
	exit 1
fi
ok "boot: build exits 0"
OUT=$T/img/out-boot.iso
xorriso -osirrox on -indev "$OUT" -extract /live/vmlinuz "$T/x/vmlinuz" -extract /live/initrd.img "$T/x/initrd" >/dev/null 2>&1

# The marker line on the serial console, waited for with a deadline; qemu ends the wait early
# when the guest stops (panic=-1 with -no-reboot).
accel=tcg
[[ -w /dev/kvm ]] && accel=kvm
: >"$T/serial"
s=$SECONDS
qemu-system-x86_64 -accel "$accel" -m 1024 -smp 2 -no-reboot -display none -monitor none -serial "file:$T/serial" \
	-kernel "$T/x/vmlinuz" -initrd "$T/x/initrd" -append "boot=live console=ttyS0 panic=-1" \
	-drive "file=$OUT,media=cdrom,readonly=on" >"$T/qemu.log" 2>&1 &
QEMU=$!
want="KESTRIMOR-BOOT-MARKER: marker for out-boot"
while ((SECONDS - s < DEADLINE)) && ! grep -qF -- "$want" "$T/serial" && kill -0 "$QEMU" 2>/dev/null; do
	sleep 1
done
took=$((SECONDS - s))
kill "$QEMU" 2>/dev/null
wait "$QEMU" 2>/dev/null
QEMU=""
if grep -qF -- "$want" "$T/serial"; then
	ok "boot: the script's marker is on the serial console ($accel, $took s)"
else
	bad "boot: the script's marker is on the serial console ($accel, none after $took s; the console's last lines below)"
	tr -d '\r' <"$T/serial" | tail -n 25 | sed 's/^/#   /'
	sed 's/^/#   /' "$T/qemu.log" | tail -n 5
fi
check "boot: nothing left mounted or attached by the build" no_leftovers
echo "# boot test took $((SECONDS - t0)) s"
echo "boot: $PASS passed, $FAIL failed"
((FAIL == 0))
