# shellcheck shell=bash
# The image while it is open: preparing it and putting it back (chroot_up; chroot_down is the
# history's last box), asking it about itself (inside/probe.sh), staging files for it, and
# regenerating its initramfs.

# shellcheck disable=SC2034 # the steps read what it sets
# probe_read FILE: takes in the answers. Kernel names end up in our file names: only plain ones.
probe_read() {
	local w a b
	IMG_TOOL=() IMG_INITRD=() IMG_INITRD_FILE=() IMG_REFVM=() IMG_HAS=() IMG_STATUS=() IMG_PKGBASE=() IMG_KERNELS=()
	while IFS=' ' read -r w a b; do
		[[ -n ${a:-} ]] || continue
		case $w in
		tool) IMG_TOOL["$a"]=1 ;;
		kernel) [[ $a =~ ^[A-Za-z0-9][A-Za-z0-9._+~-]*$ ]] && IMG_KERNELS+=("$a") ;;
		initrd)
			IMG_INITRD["$a"]=${b%% *}
			# Only the name the probe itself gives, never a path of the image's choosing.
			[[ ${b:-} == *" /boot/initrd.img-$a" ]] && IMG_INITRD_FILE["$a"]=/boot/initrd.img-$a
			;;
		refvm) IMG_REFVM["$a"]=$b ;;
		has) IMG_HAS["$a"]=1 ;;
		status) IMG_STATUS["$a"]=$b ;;
		pkgbase) [[ $b =~ ^[A-Za-z0-9][A-Za-z0-9._+-]*$ ]] && IMG_PKGBASE["$a"]=$b ;;
		esac
	done <"$1"
}
root_has() { [[ -n ${IMG_TOOL[$1]:-} ]]; }

# deb_name OUT DEB: the package's name (empty for an RPM), in OUT; read once per file.
deb_name() {
	local kind
	if [[ -z ${DEB_NAME[$2]+set} ]]; then
		DEB_NAME["$2"]=""
		package_kind kind "$2"
		[[ $kind == deb ]] && DEB_NAME["$2"]=$(bare dpkg-deb -f -- "$2" Package 2>/dev/null)
	fi
	printf -v "$1" '%s' "${DEB_NAME[$2]}"
}

# probe_wants: what else the probe is to answer, as its two words in PROBE_WANTS.
probe_wants() {
	local f name
	local -a names=()
	for f in "${CONF_PACKAGE[@]}"; do
		deb_name name "$f"
		[[ $name =~ ^[a-z0-9][a-z0-9.+-]*$ ]] && names+=("$name")
	done
	PROBE_WANTS=("${names[*]}" "")
	((${#CONF_DRIVER[@]})) && PROBE_WANTS[1]=1
	return 0
}

# probe: asks the image again (after its packages changed).
probe() {
	probe_wants
	box_sh "$WORK/probe" probe.sh "${PROBE_WANTS[@]}" && probe_read "$WORK/probe"
}

chroot_up() {
	local d
	[[ -e $ROOT/bin/sh || -L $ROOT/bin/sh ]] || fail "the image has no /bin/sh, so it cannot be customised; choose a Linux root file system image"
	for d in proc sys dev run; do
		root_dir "/$d" || fail "the image's /$d is a symbolic link; cannot prepare the image"
	done
	# Files for the image are staged on our side, where image code cannot reach or swap them.
	mkdir -m 0700 -- "$WORK/stage" || fail "cannot create the stage folder in $WORK"
	STAGE=$WORK/stage
	stage_inside
	# The host's resolver, read without a process of its own. A resolver on the host's loopback
	# (systemd-resolved, dnsmasq) is out of reach from the package step's own network: pasta
	# answers for it at BOX_DNS instead.
	local -a resolv=()
	local i
	mapfile -t resolv 2>/dev/null </etc/resolv.conf
	if [[ $ONLINE == user ]]; then
		for i in "${!resolv[@]}"; do
			[[ ${resolv[i]} =~ ^[[:space:]]*nameserver[[:space:]]+(127\.|::1) ]] && resolv[i]="nameserver $BOX_DNS"
		done
	fi
	: >"$STAGE/resolv.conf"
	((${#resolv[@]})) && printf '%s\n' "${resolv[@]}" >"$STAGE/resolv.conf"
	# With only Debian packages to install, the package step's box prepares the image as well:
	# a box fewer.
	IMG_READY=0
	only_debs && return 0
	probe_wants
	# The same box answers the first questions.
	box_sh "$WORK/probe" prep.sh "$STAGE_NAME" "$BOX_STAGE" probe "${PROBE_WANTS[@]}" ||
		fail "cannot prepare the image's resolver (or $STAGE_NAME already exists in it)"
	probe_read "$WORK/probe"
	IMG_READY=1
}

# stage_file OUT SRC NAME: copies a host file into the stage folder as NAME; its path inside the
# box in OUT.
stage_file() {
	local src=$2 name=$3
	cp -- "$src" "$STAGE/$name" || fail "cannot copy $src into the image; check free space"
	printf -v "$1" '%s' "$BOX_STAGE/$name"
}

note_regen() {
	local k
	for k in "$@"; do
		[[ " ${REGEN_KERNELS[*]} " == *" $k "* ]] || REGEN_KERNELS+=("$k")
	done
}

# initrd_path K: where the image's initramfs tool writes kernel K's initramfs.
initrd_path() {
	case ${IMG_INITRD[$1]:-} in
	dracut) printf '%s' "${IMG_INITRD_FILE[$1]:-/boot/initramfs-$1.img}" ;;
	mkinitcpio) printf '/boot/initramfs-%s.img' "${IMG_PKGBASE[$1]:-linux}" ;;
	*) printf '/boot/initrd.img-%s' "$1" ;;
	esac
}

regen_initramfs() {
	local k
	local -a extra=()
	# A live system's initramfs finds its root on the medium, not on this host's disks: through
	# kiwi's own module where the image has it.
	[[ -n $LAYOUT ]] && extra=(--no-hostonly --add dmsquash-live)
	[[ -n $LAYOUT && -n ${IMG_HAS["kiwi-live"]:-} ]] && extra=(--no-hostonly --add kiwi-live)
	((${#REGEN_KERNELS[@]})) || return 0
	for k in "${REGEN_KERNELS[@]}"; do
		case ${IMG_INITRD[$k]:-} in
		initramfs-tools)
			root_has update-initramfs || {
				warn "the image has an initramfs but no update-initramfs; initramfs for $k left unchanged"
				continue
			}
			info "Regenerating the initramfs for kernel $k"
			run box update-initramfs -u -k "$k" || fail "regenerating the initramfs for kernel $k failed; see the log above"
			REGENERATED+=("$k")
			;;
		dracut)
			root_has dracut || {
				warn "the image has an initramfs but no dracut; initramfs for $k left unchanged"
				continue
			}
			info "Regenerating the initramfs for kernel $k"
			# Named where the image keeps it: dracut's own default differs between
			# distributions (Debian's is initrd.img-K), and the ISO takes the file found there.
			run box dracut -f "${extra[@]}" --kver "$k" "$(initrd_path "$k")" || fail "regenerating the initramfs for kernel $k failed; see the log above"
			REGENERATED+=("$k")
			;;
		mkinitcpio)
			root_has mkinitcpio || {
				warn "the image has an initramfs but no mkinitcpio; initramfs for $k left unchanged"
				continue
			}
			info "Regenerating the initramfs for kernel $k"
			# The preset holds the image's own settings (archiso's hooks on a live ISO).
			run box mkinitcpio -p "${IMG_PKGBASE[$k]:-linux}" || fail "regenerating the initramfs for kernel $k failed; see the log above"
			REGENERATED+=("$k")
			;;
		esac
	done
}
