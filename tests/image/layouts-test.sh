#!/bin/bash
# Live ISOs of each family: small replicas made here from the cached Debian live ISO (its root,
# initrd and GRUB boot setup rearranged into each family's file names, boot entries and
# descriptors), customised through shell/main.sh as the program runs it; then what must hold
# in each output, or the named refusal with nothing left behind.
# Exit 77 (skipped) when the machine cannot run them, with the reason.
# Checks pass their arguments to bash -c on purpose.
# shellcheck disable=SC2016
set -u -o pipefail
export LC_ALL=C
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
KVER=6.1.0-kestrimor-test

skip() {
	echo "SKIPPED live layout tests: $*"
	exit 77
}
((EUID == 0)) || skip "they need root (loop devices, mounts)"
[[ -e /dev/loop-control ]] || skip "no loop devices on this machine (/dev/loop-control missing)"
for t in sudo mmdebstrap mksquashfs unsquashfs xorriso grub-mkrescue mkfs.ext4 dpkg-deb convert cc modinfo sha512sum debugfs mkfs.erofs fsck.erofs dump.erofs; do
	command -v "$t" >/dev/null || skip "tool $t is missing (install scripts/packages.d/test/image.txt)"
done

t0=$SECONDS
CACHE=$("$HERE/make-images.sh" | tail -n 1) || {
	echo "FAIL - building the test images"
	echo "0 passed, 1 failed"
	exit 1
}
T=$(mktemp -d /tmp/kestrimor-layouts-test.XXXXXX)
trap 'rm -rf --one-file-system -- "$T"' EXIT
# shellcheck source-path=SCRIPTDIR
source "$HERE/lib.sh"

mkdir -p "$T/install/shell" "$T/img" "$T/in" "$T/x" "$T/rep"
install_shell "$T/install"
BASE_ISO=$CACHE/base.iso
make_inputs "$T/in" "$KVER"
printf 'echo "marker for $KESTRIMOR_IMAGE_NAME" >/etc/kestrimor-marker\n' >"$T/in/marker.sh"

# ---- the replicas, in $T/img (see replicas.sh)
# shellcheck source-path=SCRIPTDIR
source "$HERE/replicas.sh"
echo "# replicas ready after $((SECONDS - t0)) s"

# ---- reading the outputs
iso_x() { xorriso -osirrox on -indev "$1" -extract "$2" "$3" >/dev/null 2>&1; } # ISO PATH DEST
iso_cat() { iso_x "$1" "$2" "$T/x/cat" && cat "$T/x/cat"; }
iso_has() { [[ -n $(xorriso -indev "$1" -find "$2" 2>/dev/null) ]]; }
pvd() { xorriso -indev "$1" -pvd_info 2>/dev/null | grep -E '^(Volume Id|Volume Set Id|Publisher Id|Preparer Id|App Id|System Id|Creation Time|Modif. Time)'; }
# root_get ISO SQUASHFS PATH DEST: a file of the root the live system mounts; SQUASHFS:rootfs
# for the ext4 image inside it, "stack:LAYER..." (top first) for a stack's layers: casper's by
# their names, others by their paths on the ISO; an .erofs root is read from its extracted files.
root_get() {
	[[ $2 == stack:* ]] && {
		stack_get "$1" "${2#stack:}" "$3" "$4"
		return
	}
	[[ -f $1.sq ]] || iso_x "$1" "${2%:rootfs}" "$1.sq" || return 1
	rm -f -- "$4"
	if [[ $2 == *.erofs ]]; then
		[[ -d $1.tree ]] || fsck.erofs --extract="$1.tree" "$1.sq" >/dev/null 2>&1 || return 1
		[[ -f $1.tree$3 && ! -L $1.tree$3 ]] && cp -- "$1.tree$3" "$4"
	elif [[ $2 == *:rootfs ]]; then
		[[ -f $1.ext4 ]] || unsquashfs -cat "$1.sq" LiveOS/rootfs.img >"$1.ext4" 2>/dev/null || return 1
		debugfs -R "dump -p $3 $4" "$1.ext4" >/dev/null 2>&1
		[[ -f $4 ]]
	else
		unsquashfs -cat "$1.sq" "$3" >"$4" 2>/dev/null
	fi
}
# stack_get ISO LAYERS PATH DEST: PATH as overlayfs shows it through LAYERS (top first): from
# the topmost layer that has it, none when that is a whiteout.
stack_get() {
	local iso=$1 path=$3 dest=$4 l sq line
	rm -f -- "$dest"
	for l in $2; do
		sq=$iso.${l//\//_}.sq
		[[ $l == /* ]] || l=/casper/$l.squashfs
		[[ -f $sq ]] || iso_x "$iso" "$l" "$sq" || return 1
		line=$(unsquashfs -lls "$sq" "$path" 2>/dev/null | grep -F " squashfs-root$path" | grep -v -F " squashfs-root$path/")
		[[ -n $line ]] || continue
		[[ $line == c* ]] && return 1
		unsquashfs -cat "$sq" "$path" >"$dest" 2>/dev/null
		return
	done
	return 1
}
sq_main() { # the column's squashfs path on the ISO
	case $1 in
	stack:*/*) printf '%s' "${1##* }" ;;
	stack:*) printf '/casper/%s.squashfs' "${1##* }" ;;
	*) printf '%s' "${1%:rootfs}" ;;
	esac
}
root_text() { root_get "$1" "$2" "$3" "$T/x/probe" && cat "$T/x/probe"; }
# The options a root image was made with that show: squashfs's compression and block size,
# EROFS's features (compression among them).
sq_opts() {
	if [[ $(od -An -tx1 -j 1024 -N 4 "$1") == " e2 e1 f5 e0" ]]; then
		dump.erofs -s "$1" 2>/dev/null | grep '^Filesystem features:'
	else
		unsquashfs -s "$1" 2>/dev/null | grep -E '^(Compression|Block size)'
	fi
}
listing() { find "$T/img" -maxdepth 1 -type f ! -name '*.sq' -printf '%f\n' | sort; }

# ---- per family: what must hold beyond what every layout keeps
extra_casper() { # OUT LOG
	local out=$1 log=$2 size ref
	iso_x "$out" /casper/filesystem.squashfs "$T/x/new.sq"
	rm -rf "$T/x/tree"
	unsquashfs -q -d "$T/x/tree" "$T/x/new.sq" >/dev/null
	ref=$(du -sx --block-size=1 "$T/x/tree" | cut -f1)
	size=$(iso_cat "$out" /casper/filesystem.size)
	echo "# casper: filesystem.size $BASE_SIZE -> $size (du of the new root on $(stat -f -c %T "$T"): $ref)"
	check "casper: filesystem.size grows with the package" test "$size" -gt "$BASE_SIZE"
	check "casper: filesystem.size is du of the root on a disk file system (within 0.1 %)" \
		bash -c '(( $1 * 1000 >= $2 * 999 && $1 * 1000 <= $2 * 1001 ))' _ "$size" "$ref"
	check "casper: filesystem.size is a bare number" bash -c '[[ $1 =~ ^[0-9]+$ ]]' _ "$(iso_cat "$out" /casper/filesystem.size)"
	iso_x "$out" /casper/filesystem.manifest "$T/x/manifest"
	check "casper: manifest in dpkg-query -W form, the new package included" grep -qx $'kestrimor-hello\t1.0' "$T/x/manifest"
	check "casper: manifest keeps the architecture qualifiers" grep -qx $'libc6:amd64\t[^ ]*' "$T/x/manifest"
	check "casper: manifest lines all name<TAB>version" bash -c '! grep -qv $'"'"'^[^\t ]\+\t[^\t ]\+$'"'"' "$1"' _ "$T/x/manifest"
	check "casper: the stale signature is gone" bash -c '! iso_has "$1" /casper/filesystem.squashfs.gpg' _ "$out"
	check "casper: a [WARN] names the removed signature" grep -q '^\[WARN\] .*/casper/filesystem.squashfs.gpg' "$log"
	iso_x "$out" /md5sum.txt "$T/x/md5sum.txt"
	check "casper: md5sum.txt has the new squashfs's sum and no line for the signature" \
		bash -c 'grep -q "^$(md5sum <"$2" | cut -d" " -f1)  ./casper/filesystem.squashfs$" "$1" && ! grep -q gpg "$1"' _ "$T/x/md5sum.txt" "$T/x/new.sq"
	check "casper: the ISO's initrd is the regenerated one" \
		test "$(iso_cat "$out" /casper/initrd | sha256sum)" = "$(root_text "$out" /casper/filesystem.squashfs "/boot/initrd.img-$KVER" | sha256sum)"
}
extra_fedora() {
	local out=$1 log=$2
	check "fedora: the boot entry still finds the ISO by its label" grep -q "root=live:CDLABEL=$(xorriso -indev "$out" -pvd_info 2>/dev/null | sed -n 's/^Volume Id *: //p') " <(iso_cat "$out" /boot/grub/grub.cfg)
	check "fedora: dracut ran in the image for a live system" grep -q -- '--no-hostonly --add dmsquash-live --kver' <(root_text "$out" /LiveOS/squashfs.img /etc/kestrimor-dracut-args)
	check "fedora: the ISO's initrd is the regenerated one" \
		test "$(iso_cat "$out" /images/pxeboot/initrd.img | sha256sum)" = "$(root_text "$out" /LiveOS/squashfs.img "/boot/initramfs-$KVER.img" | sha256sum)"
	check "fedora: the driver is in the regenerated initrd's list" grep -qx kestrimor_good <(root_text "$out" /LiveOS/squashfs.img /etc/initramfs-tools/modules)
}
extra_layered() {
	local out=$1 log=$2 lb ls ll top std s n
	read -r lb ls ll < <(layer_names "$layout")
	top="$ll $ls $lb" std="$ls $lb"
	for s in "$top" "$std" "$lb"; do
		n=${s%% *}
		check "$layout: $n stack: dpkg knows the package, the marker is there" \
			bash -c 'grep -A1 "^Package: kestrimor-hello$" <<<"$1" | grep -q "install ok installed" && [[ $2 == "marker for out-$3" ]]' _ \
			"$(root_text "$out" "stack:$s" /var/lib/dpkg/status)" "$(root_text "$out" "stack:$s" /etc/kestrimor-marker)" "$layout"
	done
	check "$layout: each stack's dpkg status keeps its own layers' packages" \
		bash -c '[[ $1 == *"Package: casper"* && $1 == *"Package: standard-tool"* && $2 != *"Package: casper"* &&
			$2 == *"Package: standard-tool"* && $3 != *"Package: standard-tool"* ]]' _ \
		"$(root_text "$out" "stack:$top" /var/lib/dpkg/status)" "$(root_text "$out" "stack:$std" /var/lib/dpkg/status)" \
		"$(root_text "$out" "stack:$lb" /var/lib/dpkg/status)"
	check "$layout: the layers' own files and whiteouts kept" bash -c '[[ $1 == standard && $2 == live ]] && ! stack_get "$3" "$4" /etc/motd "$5"' _ \
		"$(root_text "$out" "stack:$std" /etc/kestrimor-standard)" "$(root_text "$out" "stack:$top" /etc/kestrimor-live)" "$out" "$std" "$T/x/motd"
	check "$layout: /etc/motd is still there in the bottom stack" stack_get "$out" "$lb" /etc/motd "$T/x/motd"
	iso_x "$out" /casper/initrd "$R/tmp/kestrimor-initrd"
	check "$layout: the ISO's initrd was regenerated from the live stack, casper's script in it" \
		bash -c '[[ $(sha256sum <"$1/tmp/kestrimor-initrd") != "$(sha256sum <"$2")" ]] && chroot "$1" lsinitramfs /tmp/kestrimor-initrd | grep -qx scripts/casper' _ "$R" "$T/rep/initrd"
	rm -f "$R/tmp/kestrimor-initrd"
	for n in "$lb" "$ls" "$ll"; do
		check "$layout: $n.manifest lists the package as dpkg-query -W does" grep -qx $'kestrimor-hello\t1.0' <(iso_cat "$out" "/casper/$n.manifest")
	done
	check "$layout: the manifests follow their stacks" bash -c '[[ $1 == *$'"'"'casper\t1.0'"'"'* && $2 != *standard-tool* ]]' _ \
		"$(iso_cat "$out" "/casper/$ll.manifest")" "$(iso_cat "$out" "/casper/$lb.manifest")"
	check "$layout: install-sources.yaml's sizes are the stacks' sizes" \
		bash -c 'read -r m s < <(grep -o "size: [0-9]*" <<<"$1" | cut -d" " -f2 | tr "\n" " "); (( m > 100000000 )) && [[ $m == "$2" && $s == "$3" ]]' _ \
		"$(iso_cat "$out" /casper/install-sources.yaml)" "$(iso_cat "$out" "/casper/$lb.size")" "$(iso_cat "$out" "/casper/$ls.size")"
	check "$layout: the stale signature is gone, named in a [WARN]" \
		bash -c '! iso_has "$1" "/casper/$3.squashfs.gpg" && grep -q "^\[WARN\] .*/casper/$3.squashfs.gpg" "$2"' _ "$out" "$log" "$lb"
	check "$layout: md5sum.txt has the new layers' sums" \
		bash -c 'grep -q "^$(md5sum <"$2" | cut -d" " -f1)  ./casper/$3.squashfs$" "$1"' _ <(iso_cat "$out" /md5sum.txt) "$out.$lb.sq" "$lb"
	write_conf "$out" ""
	run_script "$T/layered-history.log" --history
	check "$layout: --history reads the entry through the live stack" grep -q "UTC  out-$layout\$" "$T/layered-history.log"
}
extra_server() { extra_layered "$@"; }
extra_debian-stacked() { # the row's stack column names its layers, top first
	local out=$1 log=$2 top bottom
	read -r top bottom <<<"${sq#stack:}"
	check "$layout: each layer's dpkg status has the package, the upper keeps its own" \
		bash -c 'grep -A1 "^Package: kestrimor-hello$" <<<"$1" | grep -q "install ok installed" && [[ $1 == *"Package: live-boot"* && $2 != *"Package: live-boot"* ]] &&
			grep -A1 "^Package: kestrimor-hello$" <<<"$2" | grep -q "install ok installed"' _ \
		"$(root_text "$out" "stack:$top" /var/lib/dpkg/status)" "$(root_text "$out" "stack:$bottom" /var/lib/dpkg/status)"
	check "$layout: the upper layer's own file kept" test "$(root_text "$out" "stack:$top" /etc/kestrimor-extra)" = extra
	iso_x "$base" "$top" "$T/x/top-base.sq"
	iso_x "$out" "$top" "$T/x/top-out.sq"
	check "$layout: the upper layer made again with its own options" \
		bash -c '[[ $1 == "$2" && $1 == *lz4* ]]' _ "$(sq_opts "$T/x/top-out.sq")" "$(sq_opts "$T/x/top-base.sq")"
	if iso_has "$base" /live/filesystem.module; then
		check "$layout: filesystem.module still lists the layers, bottom first" \
			test "$(iso_cat "$out" /live/filesystem.module)" = "${bottom#/live/}"$'\n'"${top#/live/}"
	else
		check "$layout: no filesystem.module added: live-boot still stacks the layers by name" bash -c '! iso_has "$1" /live/filesystem.module' _ "$out"
	fi
	# dpkg in the build's stack saw the upper layer's status only if the upper layer was on top.
	check "$layout: filesystem.packages, read through the stack, lists the package and the upper layer's own" \
		bash -c '[[ $1 == *$'"'"'\nkestrimor-hello\t1.0\n'"'"'* && $1 == *$'"'"'\nlive-boot\t1.0\n'"'"'* ]]' _ $'\n'"$(iso_cat "$out" /live/filesystem.packages)"$'\n'
	check "$layout: filesystem.size grows with the package" test "$(iso_cat "$out" /live/filesystem.size)" -gt "$BASE_SIZE"
	iso_x "$out" "/live/initrd.img-$KVER" "$R/tmp/kestrimor-initrd"
	check "$layout: the ISO's initrd was regenerated from the stack, live-boot's script in it" \
		bash -c '[[ $(sha256sum <"$1/tmp/kestrimor-initrd") != "$(sha256sum <"$2")" ]] && chroot "$1" lsinitramfs /tmp/kestrimor-initrd | grep -qx scripts/live' _ "$R" "$T/rep/initrd"
	rm -f "$R/tmp/kestrimor-initrd" "$T/x/top-base.sq" "$T/x/top-out.sq"
	check "$layout: md5sum.txt has the new layers' sums" \
		bash -c 'grep -q "^$(md5sum <"$2" | cut -d" " -f1)  .$3$" "$1"' _ <(iso_cat "$out" /md5sum.txt) "$out.${top//\//_}.sq" "$top"
	write_conf "$out" ""
	run_script "$T/stacked-history.log" --history
	check "$layout: --history reads the entry through the stack" grep -q "UTC  out-$layout\$" "$T/stacked-history.log"
}
extra_debian-stacked-nomodule() { extra_debian-stacked "$@"; }
extra_kiwi() {
	local out=$1 log=$2 sq=/LiveOS/squashfs.img:rootfs
	check "kiwi: the squashfs still holds only LiveOS/rootfs.img" test "$(unsquashfs -l "$out.sq" | grep -v '^squashfs-root$')" = $'squashfs-root/LiveOS\nsquashfs-root/LiveOS/rootfs.img'
	check "kiwi: rootfs.img is a clean ext4 file system with its label" bash -c 'e2fsck -fn "$1" && [[ $(blkid -o value -s LABEL "$1") == Anaconda ]]' _ "$out.ext4"
	check "kiwi: rootfs.img was given room for the packages" grep -q '^\[INFO\] Making room in the ISO' "$log"
	check "kiwi: dracut ran in the image for a live system" grep -q -- '--no-hostonly --add dmsquash-live --kver' <(root_text "$out" "$sq" /etc/kestrimor-dracut-args)
	check "kiwi: the ISO's initrd is the regenerated one" \
		test "$(iso_cat "$out" /images/pxeboot/initrd.img | sha256sum)" = "$(root_text "$out" "$sq" "/boot/initramfs-$KVER.img" | sha256sum)"
	write_conf "$out" ""
	run_script "$T/kiwi-history.log" --history
	check "kiwi: --history reads the entry inside rootfs.img" grep -q 'UTC  out-kiwi$' "$T/kiwi-history.log"
}
extra_arch() { # the root's path on the ISO is the row's ($sq): airootfs.sfs or airootfs.erofs
	local out=$1 log=$2 name=${sq##*/}
	iso_x "$out" "$sq" "$T/x/$name"
	check "$layout: airootfs.sha512 as archiso writes it, for the new root" \
		test "$(iso_cat "$out" /arch/x86_64/airootfs.sha512)" = "$(cd "$T/x" && sha512sum "$name")"
	check "$layout: the stale signature is gone, named in a [WARN]" \
		bash -c '! iso_has "$1" "$3.sig" && grep -q "^\[WARN\] .*$3.sig" "$2"' _ "$out" "$log" "$sq"
	check "$layout: archisolabel still names the volume" grep -q "archisolabel=$(xorriso -indev "$out" -pvd_info 2>/dev/null | sed -n 's/^Volume Id *: //p')\$" <(iso_cat "$out" /boot/grub/grub.cfg)
	if [[ $name == *.erofs ]]; then
		root_get "$out" "$sq" /etc/hostname "$T/x/probe"
		check "$layout: no initramfs left in the root" bash -c '[[ -d $1/boot ]] && ! ls "$1/boot" | grep -q initramfs' _ "$out.tree"
	else
		check "$layout: no initramfs left in the root" bash -c '! unsquashfs -l "$1" /boot | grep -q initramfs' _ "$T/x/$name"
	fi
	rm -f -- "$T/x/$name"
}
extra_arch-bare() {
	extra_arch "$@"
	check "$layout: no mkinitcpio in the image is said in a [WARN]" grep -q '^\[WARN\] .*no mkinitcpio' "$2"
	check "$layout: the ISO's initramfs is left as it was" test "$(iso_cat "$1" /arch/boot/x86_64/initramfs-linux.img | sha256sum)" = "$(sha256sum <"$T/rep/initrd")"
}
extra_arch-mk() {
	extra_arch "$@"
	check "$layout: mkinitcpio ran in the image with the kernel package's preset" test "$(root_text "$1" "$sq" /etc/kestrimor-mkinitcpio-args)" = "-p linux"
	check "$layout: the ISO's initramfs is the regenerated one" \
		test "$(iso_cat "$1" /arch/boot/x86_64/initramfs-linux.img | sha256sum)" = "$(root_text "$1" "$sq" /etc/kestrimor-mkinitcpio-sum)"
}
extra_arch-erofs() {
	extra_arch-mk "$@"
	check "$layout: the new root is EROFS, checked clean by fsck.erofs" bash -c 'iso_x "$1" "$2" "$3" && fsck.erofs "$3"' _ "$1" "$sq" "$T/x/check.erofs"
	check "$layout: the new root keeps the base's UUID" grep -q '^Filesystem UUID: *6b657374-7269-4d6f-b272-65726f667321$' <(dump.erofs -s "$T/x/check.erofs")
	rm -f -- "$T/x/check.erofs"
	write_conf "$1" ""
	run_script "$T/erofs-history.log" --history
	check "$layout: --history reads the entry inside the EROFS root" grep -q "UTC  out-$layout\$" "$T/erofs-history.log"
}
export -f iso_has iso_x stack_get

# ---- the table: layout | ISO | root squashfs on it | what the build must end with
SUPPORTED="supported: Debian live, Ubuntu (casper, layered or not), Fedora/kiwi LiveOS, Arch"
# KESTRIMOR_LAYOUTS picks rows by their layout.
ROWS=${KESTRIMOR_LAYOUTS:-casper layered server layered-nocasper debian-stacked debian-stacked-nolive debian-stacked-nomodule debian-stacked-badmodule fedora kiwi arch-mk arch-bare arch-erofs odd plain}
while IFS='|' read -r layout iso sq expect; do
	[[ -n $layout && " $ROWS " == *" $layout "* ]] || continue
	base=$T/img/$iso
	out=$T/img/out-$layout.iso
	log=$T/$layout.log
	before=$(listing)
	write_conf "$base" "out-$layout" PACKAGE="$T/in/kestrimor-hello_1.0_all.deb" LOGO="$T/in/logo.png" \
		DRIVER="$T/in/kestrimor_good.ko" CONFIG="$T/in/marker.sh"
	build_timed "$layout" "$log"
	if [[ $expect == error:* ]]; then
		if ((RC != 0)) && one_error "$log" && grep -qxF -- "[ERROR] ${expect#error:}" "$log" &&
			[[ $(listing) == "$before" ]] && no_leftovers; then
			ok "$layout: fails by name, nothing left behind"
		else
			bad "$layout: fails by name, nothing left behind (exit $RC, $(leftovers))"
			sed 's/^/#   /' "$log" | tail -n 15
		fi
		continue
	fi
	if [[ $expect != ok ]]; then
		if ((RC != 0)) && one_error "$log" && grep -qxF -- "[ERROR] $expect" "$log" && ! grep -q 'Step 1/7 done' "$log" &&
			[[ $(listing) == "$before" ]] && no_leftovers; then
			ok "$layout: refused by name, before any copying, nothing left behind"
		else
			bad "$layout: refused by name, before any copying, nothing left behind (exit $RC, $(leftovers))"
			sed 's/^/#   /' "$log" | tail -n 15
		fi
		continue
	fi
	if ((RC != 0)); then
		bad "$layout: build exits 0"
		sed 's/^/#   /' "$log" | tail -n 30
		continue
	fi
	ok "$layout: build exits 0"
	check "$layout: no [ERROR] line" bash -c '! grep -q "\[ERROR\]" "$1"' _ "$log"
	check "$layout: dpkg of the live root knows the package" bash -c "grep -A1 '^Package: kestrimor-hello' <<<\"\$1\" | grep -q 'install ok installed'" _ "$(root_text "$out" "$sq" /var/lib/dpkg/status)"
	check "$layout: the script's marker is in the live root" test "$(root_text "$out" "$sq" /etc/kestrimor-marker)" = "marker for out-$layout"
	check "$layout: the driver is in the live root" root_get "$out" "$sq" "/usr/lib/modules/$KVER/updates/kestrimor_good.ko" "$T/x/ko"
	check "$layout: the logo is the live root's splash" test "$(root_text "$out" "$sq" /usr/share/plymouth/themes/kestrimor/logo.png | sha256sum)" = "$(sha256sum <"$T/in/logo.png")"
	check "$layout: the logo is GRUB's background on the ISO" grep -q '^background_image /boot/grub/kestrimor-background.png' <(iso_cat "$out" /boot/grub/grub.cfg)
	iso_x "$base" "$(sq_main "$sq")" "$T/x/base.sq"
	iso_x "$out" "$(sq_main "$sq")" "$T/x/out.sq"
	check "$layout: root image made with the base's options" test "$(sq_opts "$T/x/base.sq")" = "$(sq_opts "$T/x/out.sq")"
	check "$layout: volume id, descriptor ids and dates kept" \
		bash -c '[[ $1 == "$2" && $1 == *"Publisher Id : KESTRIMOR REPLICA PUBLISHER"* && $1 == *"Preparer Id  : KESTRIMOR LAYOUTS TEST"* ]]' _ "$(pvd "$base")" "$(pvd "$out")"
	check "$layout: boot records kept" test "$(torito "$base")" = "$(torito "$out")" -a -n "$(torito "$base")"
	"extra_$layout" "$out" "$log"
	check "$layout: nothing left mounted or attached" no_leftovers
	rm -rf -- "$out".*sq "$out.ext4" "$out.tree" "$T/x/base.sq" "$T/x/out.sq"
done <<EOF_ROWS
casper|casper.iso|/casper/filesystem.squashfs|ok
fedora|fedora.iso|/LiveOS/squashfs.img|ok
kiwi|kiwi.iso|/LiveOS/squashfs.img:rootfs|ok
layered|layered.iso|stack:minimal.standard.live minimal.standard minimal|ok
server|server.iso|stack:ubuntu-server-minimal.ubuntu-server.installer ubuntu-server-minimal.ubuntu-server ubuntu-server-minimal|ok
debian-stacked|debian-stacked.iso|stack:/live/zz-extra.squashfs /live/filesystem.squashfs|ok
debian-stacked-nomodule|debian-stacked-nomodule.iso|stack:/live/20-extra.squashfs /live/10-root.squashfs|ok
debian-stacked-badmodule|debian-stacked-badmodule.iso||live/filesystem.module lists zz-gone.squashfs, which is not a squashfs layer on the ISO; cannot customise this ISO
debian-stacked-nolive|debian-stacked-nolive.iso||error:the live session's regenerated initramfs for kernel $KVER lacks live-boot's scripts (scripts/live); the live system could not start from it
layered-nocasper|layered-nocasper.iso||error:the live session's regenerated initramfs for kernel $KVER lacks casper's scripts (scripts/casper); the live system could not start from it
arch-mk|arch.iso|/arch/x86_64/airootfs.sfs|ok
arch-bare|arch-bare.iso|/arch/x86_64/airootfs.sfs|ok
arch-erofs|arch-erofs.iso|/arch/x86_64/airootfs.erofs|ok
odd|odd.iso||unrecognised live ISO layout: root file system images /images/root.sfs; $SUPPORTED
plain|plain.iso||unrecognised live ISO layout: no squashfs root file system on the ISO; $SUPPORTED
EOF_ROWS

echo "# live layout tests took $((SECONDS - t0)) s"
echo "layouts: $PASS passed, $FAIL failed"
((FAIL == 0))
