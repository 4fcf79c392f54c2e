#!/bin/bash
# Builds customised images from real small Debian images through shell/main.sh, run the way
# the program runs it (sudo -S bash main.sh, build.conf in the folder above shell/), and checks
# what lands in the images, the history runs, the failures and the cleanup after a stop.
# Exit 77 (skipped) when the machine cannot run them, with the reason.
# Checks pass their arguments to bash -c on purpose.
# shellcheck disable=SC2016
set -u -o pipefail
export LC_ALL=C
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
KVER=6.1.0-kestrimor-test

skip() {
	echo "SKIPPED image tests: $*"
	exit 77
}
((EUID == 0)) || skip "they need root (loop devices, mounts, chroot)"
[[ -e /dev/loop-control ]] || skip "no loop devices on this machine (/dev/loop-control missing)"
for t in sudo mmdebstrap mksquashfs unsquashfs xorriso grub-mkrescue mkfs.ext4 mkfs.vfat mcopy sfdisk \
	losetup debugfs dpkg-deb convert cc modinfo; do
	command -v "$t" >/dev/null || skip "tool $t is missing (install scripts/packages.d/test/image.txt)"
done
dev=$(losetup -f 2>/dev/null) || skip "no free loop device"
[[ -n $dev ]] || skip "no free loop device"

# KESTRIMOR_IMAGE_TESTS picks sections (builds failures stop), KESTRIMOR_IMAGE_KINDS base kinds.
SECTIONS=${KESTRIMOR_IMAGE_TESTS:-builds failures stop}
want() { [[ " $SECTIONS " == *" $1 "* ]]; }

t0=$SECONDS
CACHE=$("$HERE/make-images.sh" | tail -n 1) || {
	echo "FAIL - building the test images"
	echo "0 passed, 1 failed"
	exit 1
}
echo "# test images: $CACHE (ready after $((SECONDS - t0)) s)"

T=$(mktemp -d /tmp/kestrimor-image-test.XXXXXX)
MNT_PIDS=()
cleanup() {
	local p
	for p in "${MNT_PIDS[@]}"; do kill -KILL "$p" 2>/dev/null; done
	rm -rf --one-file-system -- "$T"
}
trap cleanup EXIT
# shellcheck source-path=SCRIPTDIR
source "$HERE/lib.sh"

# The installed layout: <dir>/shell/main.sh with build.conf in <dir>.
mkdir -p "$T/install/shell" "$T/img" "$T/in" "$T/x"
install_shell "$T/install"
for f in base.tar.gz base.img base.iso; do
	ln -- "$CACHE/$f" "$T/img/$f" 2>/dev/null || cp -- "$CACHE/$f" "$T/img/$f"
done

# ---- inputs
make_inputs "$T/in" "$KVER"
"$HERE/make-module.sh" "$T/in/kestrimor_other.ko" kestrimor_other 5.10.0-elsewhere
printf '\xed\xab\xee\xdb\x03\x00\x00\x01kestrimor-test-rpm\n' >"$T/in/foreign.rpm"
cat >"$T/in/first.sh" <<'S'
# Needs the package to be installed already: packages come before scripts.
cat /usr/share/kestrimor-hello/hello.txt >/dev/null
echo "first.sh for $KESTRIMOR_IMAGE_NAME" >/etc/kestrimor-test-script
S
printf '#!/bin/sh\necho "second.run" >>/etc/kestrimor-test-script\n' >"$T/in/second.run"
printf 'echo "about to fail"\nexit 3\n' >"$T/in/failing.sh"
printf 'echo "slow script started"\nsleep 600\n' >"$T/in/slow.sh"

last_info_names() { # LOG FILE: the last [INFO] line before "Build completed" names FILE
	awk '/^\[INFO\]/ {last = $0} /^Build completed/ {print last; exit}' "$1" | grep -qF -- "$2"
}
# steps_timed LOG: each "Step k/n: ..." is followed by "Step k/n done in <time>" before the next
# step starts, all 7 steps appear, and the last line gives the build's time.
steps_timed() {
	awk -v t='[0-9]+ s|[0-9]+ min [0-9]+ s' '
		/^\[INFO\] Step [0-9]+\/[0-9]+: / { if (open != "") exit 1; split($3, a, ":"); open = a[1]; n++; next }
		/^\[INFO\] Step [0-9]+\/[0-9]+ done in / { if ($3 != open || !match($0, " done in (" t ")$")) exit 1; open = ""; done++ }
		{ last = $0 }
		END { if (open != "" || n != 7 || done != 7 || last !~ ("^\\[INFO\\] Build took (" t ")$")) exit 1 }' "$1"
}

# ---- successful builds, one per base image kind
declare -A BASE=([tar]=base.tar.gz [raw]=base.img [iso]=base.iso)
# An existing file with the wanted name is kept; the output takes a numeric suffix.
echo "keep me" >"$T/img/custom-raw.img"
declare -A OUTNAME=([tar]=custom-tar.tar.gz [raw]=custom-raw-1.img [iso]=custom-iso.iso)

KINDS=${KESTRIMOR_IMAGE_KINDS:-tar raw iso}
want builds || KINDS=""
for kind in $KINDS; do
	base=$T/img/${BASE[$kind]}
	out=$T/img/${OUTNAME[$kind]}
	log=$T/build-$kind.log
	write_conf "$base" "custom-$kind" PACKAGE="$T/in/kestrimor-hello_1.0_all.deb" LOGO="$T/in/logo.png" \
		DRIVER="$T/in/kestrimor_good.ko" CONFIG="$T/in/first.sh" CONFIG="$T/in/second.run"
	build_ok "$kind" "$log" || continue
	check "$kind: log starts and completes the packaging" grep -q '^\[INFO\] Starting image packaging process' "$log"
	check "$kind: log shows the steps" grep -q '^\[INFO\] Step 2/7: installing 1 packages' "$log"
	check "$kind: last [INFO] line before 'Build completed' names the output" last_info_names "$log" "$out"
	check "$kind: every step is closed by its time, and the build's time ends the log" steps_timed "$log"
	check "$kind: no [ERROR] line" bash -c '! grep -q "\[ERROR\]" "$1"' _ "$log"
	check "$kind: output written beside the base" test -s "$out"
	check "$kind: base image unchanged" test "$(sha "$base")" = "$(sha "$CACHE/${BASE[$kind]}")"
	check "$kind: package installed" img_has "$kind" "$out" /usr/share/kestrimor-hello/hello.txt
	check "$kind: dpkg knows the package" bash -c "grep -A1 '^Package: kestrimor-hello' <<<\"\$1\" | grep -q 'install ok installed'" _ "$(img_text "$kind" "$out" /var/lib/dpkg/status)"
	check "$kind: scripts ran in order inside the image" test "$(img_text "$kind" "$out" /etc/kestrimor-test-script)" = "first.sh for custom-$kind"$'\n'"second.run"
	check "$kind: driver under updates/" img_has "$kind" "$out" "/usr/lib/modules/$KVER/updates/kestrimor_good.ko"
	check "$kind: depmod registered the driver" bash -c 'grep -q "^updates/kestrimor_good.ko:" <<<"$1"' _ "$(img_text "$kind" "$out" "/usr/lib/modules/$KVER/modules.dep")"
	check "$kind: driver loads at boot" test "$(img_text "$kind" "$out" /etc/modules-load.d/kestrimor.conf)" = kestrimor_good
	check "$kind: logo is the Plymouth theme's" test "$(img_sha "$kind" "$out" /usr/share/plymouth/themes/kestrimor/logo.png)" = "$(sha "$T/in/logo.png")"
	check "$kind: Plymouth theme is the default" grep -qx 'Theme=kestrimor' <(img_text "$kind" "$out" /etc/plymouth/plymouthd.conf)
	base_initrd=$(img_sha "$kind" "$base" "/boot/initrd.img-$KVER")
	new_initrd=$(img_sha "$kind" "$out" "/boot/initrd.img-$KVER")
	check "$kind: initramfs regenerated" test -n "$new_initrd" -a "$new_initrd" != "$base_initrd"
	check "$kind: initramfs regenerated once, though both the driver and the logo asked" test "$(grep -c '^\[INFO\] Regenerating the initramfs' "$log")" = 1
	check "$kind: the storage driver is named in the initramfs configuration" grep -qx kestrimor_good <(img_text "$kind" "$out" /etc/initramfs-tools/modules)
	check "$kind: resolver and helper files gone from the image" bash -c '! grep -q . <<<"$1"' _ "$(img_text "$kind" "$out" /usr/sbin/policy-rc.d)"
	hist=$(img_text "$kind" "$out" /etc/kestrimor/history.log)
	check "$kind: history entry names the image and base with its SHA-256" \
		bash -c 'grep -q "UTC  custom-'"$kind"'$" <<<"$1" && grep -qF "base image: '"${BASE[$kind]}"' sha256:'"$(sha "$base")"'" <<<"$1"' _ "$hist"
	check "$kind: history entry lists added files with SHA-256 and the version" \
		bash -c 'grep -qF "package: kestrimor-hello_1.0_all.deb sha256:'"$(sha "$T/in/kestrimor-hello_1.0_all.deb")"'" <<<"$1" &&
			grep -qF "script: second.run sha256:'"$(sha "$T/in/second.run")"'" <<<"$1" &&
			grep -qF "driver: kestrimor_good.ko sha256:" <<<"$1" && grep -qF "logo: logo.png sha256:" <<<"$1" &&
			grep -qF "kestrimor: $2" <<<"$1"' _ "$hist" "$VERSION"
	# History run as the program makes it: sudo drops ISO, so the script reads build.conf's ISO=.
	write_conf "$out" ""
	out_sha=$(sha "$out")
	run_script "$T/hist-$kind.log" --history
	check "$kind: --history exits 0" test "$RC" = 0
	check "$kind: --history prints the entry" test "$(grep -v '\[INFO\]' "$T/hist-$kind.log")" = "$(printf '%s' "$hist" | sed '$!b; /^$/d')"
	check "$kind: --history leaves the image unchanged" test "$(sha "$out")" = "$out_sha"
	write_conf "$base" ""
	run_script "$T/hist0-$kind.log" --history
	check "$kind: --history of a base image prints only [INFO] lines and exits 0" \
		bash -c '[[ $2 == 0 ]] && ! grep -v "^\[INFO\] " "$1" | grep -q .' _ "$T/hist0-$kind.log" "$RC"
	if [[ $kind == iso ]]; then
		check "iso: boot records kept (xorriso -report_el_torito)" test "$(torito "$base")" = "$(torito "$out")" -a -n "$(torito "$base")"
		xorriso -osirrox on -indev "$out" -extract /live/filesystem.squashfs "$T/x/new.sq" >/dev/null 2>&1
		check "iso: squashfs recompressed with the base's compressor (zstd)" grep -qx 'Compression zstd' <(unsquashfs -s "$T/x/new.sq")
		xorriso -osirrox on -indev "$out" -extract "/live/initrd.img-$KVER" "$T/x/live-initrd" >/dev/null 2>&1
		check "iso: live initrd replaced by the regenerated one" test "$(sha "$T/x/live-initrd")" = "$new_initrd"
		xorriso -osirrox on -indev "$out" -extract /md5sum.txt "$T/x/md5sum.txt" >/dev/null 2>&1
		check "iso: md5sum.txt updated for the new squashfs" grep -q "^$(md5sum <"$T/x/new.sq" | cut -d' ' -f1)  ./live/filesystem.squashfs" "$T/x/md5sum.txt"
		xorriso -osirrox on -indev "$out" -extract /live/filesystem.packages "$T/x/packages" >/dev/null 2>&1
		check "iso: live/filesystem.packages lists the new package" grep -q '^kestrimor-hello' "$T/x/packages"
		xorriso -osirrox on -indev "$out" -extract /boot/grub/grub.cfg "$T/x/grub.cfg" >/dev/null 2>&1
		check "iso: GRUB background set on the ISO" grep -q '^background_image /boot/grub/kestrimor-background.png' "$T/x/grub.cfg"
		check "iso: Rock Ridge and Joliet as on the base" test "$(xorriso -indev "$base" -toc 2>&1 | grep '^ISO offers')" = "$(xorriso -indev "$out" -toc 2>&1 | grep '^ISO offers')"
		check "iso: volume date kept (GRUB finds the ISO by it)" test "$(xorriso -indev "$base" -pvd_info 2>&1 | grep '^Modif. Time')" = "$(xorriso -indev "$out" -pvd_info 2>&1 | grep '^Modif. Time')"
	fi
	if [[ $kind == raw ]]; then
		check "raw: existing file of the wanted name kept" test "$(cat "$T/img/custom-raw.img")" = "keep me"
	fi
	check "$kind: nothing left mounted or attached" no_leftovers
done

# A second build on a customised tar: history grows, default name is <base>-custom.
if want builds && [[ " $KINDS " == *" tar "* ]]; then
	write_conf "$T/img/custom-tar.tar.gz" "" CONFIG="$T/in/second.run"
	run_script "$T/build-again.log"
	check "tar: second build without a name writes custom-tar-custom.tar.gz" test "$RC" = 0 -a -s "$T/img/custom-tar-custom.tar.gz"
	check "tar: a build with only an extension script leaves the initramfs alone" \
		bash -c '! grep -qi initramfs "$1" && [[ $2 == "$3" ]]' _ "$T/build-again.log" \
		"$(img_sha tar "$T/img/custom-tar.tar.gz" "/boot/initrd.img-$KVER")" "$(img_sha tar "$T/img/custom-tar-custom.tar.gz" "/boot/initrd.img-$KVER")"
	write_conf "$T/img/custom-tar-custom.tar.gz" ""
	run_script "$T/hist-again.log" --history
	check "tar: --history prints both entries, oldest first" \
		bash -c 'grep -v "\[INFO\]" "$1" | grep -E "UTC  " | awk "{print \$NF}" | tr "\n" " " | grep -qx "custom-tar custom-tar-custom "' _ "$T/hist-again.log"
	# The image may also come in ISO= of the environment, which then wins over build.conf.
	(cd "$T/install/shell" && printf 'password\n' | ISO=$T/img/custom-tar.tar.gz sudo -S --preserve-env=ISO bash "$SCRIPT" --history) >"$T/hist-env.log" 2>&1
	check "tar: --history takes the image from ISO in the environment" \
		bash -c '[[ $(grep -c "UTC  " "$1") == 1 ]] && grep -q "UTC  custom-tar$" "$1"' _ "$T/hist-env.log"

	# Debian's dracut keeps Debian's initramfs name; without update-initramfs it is dracut's.
	D=$T/dracut-root
	mkdir -p "$D"
	tar -xzf "$T/img/base.tar.gz" -C "$D"
	rm -f "$D/usr/sbin/update-initramfs"
	stand_in_dracut "$D/usr/bin/dracut"
	tar -czf "$T/img/dracut.tar.gz" --numeric-owner -C "$D" .
	rm -rf "$D"
	write_conf "$T/img/dracut.tar.gz" "" DRIVER="$T/in/kestrimor_good.ko"
	run_script "$T/build-dracut.log"
	out=$T/img/dracut-custom.tar.gz
	check "tar with dracut: the build regenerates the initramfs with dracut, under Debian's name" \
		bash -c '[[ $2 == 0 ]] && grep -q "^\[INFO\] Regenerating the initramfs for kernel" "$1" && ! grep -q "^\[WARN\]" "$1" &&
			grep -q -- "--kver '"$KVER"' /boot/initrd.img-'"$KVER"'$" <<<"$3"' _ "$T/build-dracut.log" "$RC" "$(img_text tar "$out" /etc/kestrimor-dracut-args)"
	check "tar with dracut: the new initramfs replaces the old one" \
		test "$(img_sha tar "$out" "/boot/initrd.img-$KVER")" != "$(img_sha tar "$T/img/dracut.tar.gz" "/boot/initrd.img-$KVER")"
	check "tar with dracut: nothing left mounted or attached" no_leftovers
fi

# ---- failures: one [ERROR] line naming the cause, non-zero exit, no output, nothing left
listing() { find "$T/img" -maxdepth 1 -type f ! -name '*.sq' -printf '%f\n' | sort; }
before=$(listing)
want failures && while IFS='|' read -r name base expect extra; do
	[[ -n $name ]] || continue
	# shellcheck disable=SC2086
	write_conf "$T/img/$base" "fail-case" $extra
	run_script "$T/fail.log"
	if ((RC != 0)) && one_error "$T/fail.log" && grep -q "^\[ERROR\] .*$expect" "$T/fail.log" &&
		! grep -q '^Build completed' "$T/fail.log" && [[ $(listing) == "$before" ]] && no_leftovers; then
		ok "failure: $name"
	else
		bad "failure: $name (exit $RC, $(leftovers))"
		sed 's/^/#   /' "$T/fail.log" | tail -n 15
	fi
done <<EOF_CASES
missing package file|base.tar.gz|package file not found: $T/in/missing.deb|PACKAGE=$T/in/missing.deb
missing base image|nothing.iso|base image not found|
package of the wrong kind|base.tar.gz|package foreign.rpm is an RPM package|PACKAGE=$T/in/foreign.rpm
failing extension script|base.img|extension script failed: failing.sh (exit status 3)|CONFIG=$T/in/failing.sh
driver for another kernel|base.img|driver kestrimor_other.ko does not fit the image's kernels: .*5.10.0-elsewhere.*kernels found: $KVER|DRIVER=$T/in/kestrimor_other.ko
EOF_CASES

if want failures; then
	write_conf "$T/img/base.tar.gz" ""
	chmod 0666 "$CONF"
	run_script "$T/conf.log"
	check "failure: build.conf writable by others is refused" grep -qx "\[ERROR\] build.conf can be changed by other users: $CONF" "$T/conf.log"
	chmod 0644 "$CONF"
	chown 4242 "$CONF"
	run_script "$T/conf2.log" --history
	check "failure: build.conf owned by another user is refused" bash -c '[[ $2 != 0 ]] && grep -q "^\[ERROR\] build.conf can be changed by other users" "$1"' _ "$T/conf2.log" "$RC"
	chown 0 "$CONF"
	printf 'not an image\n' >"$T/img/broken.iso"
	write_conf "$T/img/broken.iso" ""
	run_script "$T/hist-broken.log" --history
	check "failure: --history of an unreadable image is an [ERROR] with non-zero exit" \
		bash -c '[[ $2 != 0 ]] && grep -q "^\[ERROR\] " "$1"' _ "$T/hist-broken.log" "$RC"
fi

# ---- stopped in the middle: SIGINT to sudo (cancel) and SIGKILL to the group (pkill -9), then -c
STOPS="INT KILL"
want stop || STOPS=""
for how in $STOPS; do
	write_conf "$T/img/base.img" "stopped" CONFIG="$T/in/slow.sh"
	log=$T/stop-$how.log
	: >"$log"
	(cd "$T/install/shell" && printf 'password\n' | exec setsid sudo -S bash "$SCRIPT") >"$log" 2>&1 &
	sub=$!
	deadline=$((SECONDS + 180))
	until grep -q 'slow script started' "$log" || ((SECONDS > deadline)); do sleep 0.2; done
	sudo_pid=$(pgrep -P "$sub" -x sudo || true)
	[[ -n $sudo_pid ]] || sudo_pid=$(pgrep -f "sudo -S bash $SCRIPT" | head -n 1)
	if ! grep -q 'slow script started' "$log" || [[ -z $sudo_pid ]]; then
		bad "stop ($how): build reached the extension script"
		kill -KILL "$sub" 2>/dev/null
		continue
	fi
	check "stop ($how): mounts and loop devices exist while it runs" bash -c 'grep -q -e " '"$WB"'/" -e " '"$WB_LEGACY"'/" /proc/mounts && losetup -l -n -O BACK-FILE | grep -q -e "^'"$WB"'/" -e "^'"$WB_LEGACY"'/" -e "^'"$T"'/img/"'
	s=$SECONDS
	if [[ $how == INT ]]; then kill -INT "$sudo_pid"; else kill -KILL -- "-$(ps -o pgid= "$sudo_pid" | tr -d ' ')"; fi
	deadline=$((SECONDS + 60))
	while kill -0 "$sub" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
	wait "$sub"
	rc=$?
	echo "# stop ($how): ended $((SECONDS - s)) s after the signal, exit $rc"
	check "stop ($how): run ends promptly with a non-zero status" test "$rc" != 0 -a $((SECONDS - s)) -lt 30
	run_script "$T/clean-$how.log" -c
	check "stop ($how): cleanup run exits 0" test "$RC" = 0
	check "stop ($how): no mount, loop device or work folder left after -c" no_leftovers
	check "stop ($how): no process left inside the image" bash -c '! pgrep -f "[s]leep 600" >/dev/null'
	run_script "$T/clean2-$how.log" -c
	check "stop ($how): a second cleanup run is harmless" test "$RC" = 0
	check "stop ($how): no partial output left" bash -c '! compgen -G "$1/.stopped.img.partial-*" && test ! -e "$1/stopped.img"' _ "$T/img"
done

echo "# image tests took $((SECONDS - t0)) s"
echo "image: $PASS passed, $FAIL failed"
((FAIL == 0))
