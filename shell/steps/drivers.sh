# shellcheck shell=bash
# Step 3: the drivers (kernel modules), matched to the image's kernels by their vermagic and
# installed by inside/drivers.sh; those needed early go into the initramfs.

step_drivers() {
	local f vm rel k found i=0 name base refvm staged failed
	local -a args=() bases=() names=() early=()
	root_has depmod || fail "the image has no depmod (package kmod), so driver ${CONF_DRIVER[0]##*/} cannot be registered"
	for f in "${CONF_DRIVER[@]}"; do
		base=${f##*/}
		mod_info "$f"
		trim vm "$MOD_VERMAGIC"
		[[ -n $vm ]] || fail "driver $base is not a kernel module (it has no vermagic); choose a .ko file"
		rel=${vm%% *}
		found=""
		for k in "${IMG_KERNELS[@]}"; do
			[[ $k == "$rel" ]] || continue
			# A kernel whose own modules carry another vermagic (other options) does not fit.
			trim refvm "${IMG_REFVM[$k]:-}"
			[[ -n $refvm && $refvm != "$vm" ]] && continue
			found=$k
		done
		if [[ -z $found ]]; then
			local klist="${IMG_KERNELS[*]}"
			fail "driver $base does not fit the image's kernels: its vermagic is '$vm', kernels found: ${klist:-none}; build the module for one of these kernels"
		fi
		i=$((i + 1))
		name=$MOD_NAME
		[[ -n $name ]] || name=${base%.ko}
		stage_file staged "$f" "drv-$i.ko"
		args+=("$staged" "$found" "$base" "$name")
		bases+=("$base") names+=("$name")
		if driver_early; then early+=(1); else early+=(0); fi
		args+=("${early[i - 1]}")
	done
	if ! box_sh "$WORK/drivers" drivers.sh "${args[@]}"; then
		answer failed "$WORK/drivers" failed
		# Only our own names go into the message: the answer just picks one.
		if [[ $failed =~ ^(install|early)\ ([0-9]+)$ ]] && ((BASH_REMATCH[2] >= 1 && BASH_REMATCH[2] <= i)); then
			k=$((BASH_REMATCH[2] - 1))
			[[ ${BASH_REMATCH[1]} == early ]] && fail "cannot add driver ${names[k]} to the image's initramfs configuration"
			fail "cannot install driver ${bases[k]} into the image"
		fi
		for ((k = 0; k < i; k++)); do
			[[ $failed == "depmod ${args[k * 5 + 1]}" ]] && fail "depmod failed for kernel ${args[k * 5 + 1]}; see the log above"
		done
		fail "cannot install the drivers into the image; see the log above"
	fi
	for ((k = 0; k < i; k++)); do
		info "Driver ${bases[k]} installed for kernel ${args[k * 5 + 1]}"
		((early[k])) || continue
		if [[ -z ${IMG_INITRD[${args[k * 5 + 1]}]:-} ]]; then
			warn "driver ${bases[k]} is needed before the root file system is mounted, but the image's kernel ${args[k * 5 + 1]} has no initramfs: the driver is loaded from the root file system at boot"
			continue
		fi
		info "Driver ${bases[k]} is needed before the root file system is mounted; it goes into the initramfs"
		note_regen "${args[k * 5 + 1]}"
	done
}

# driver_early KO: the module may be needed before the root file system is mounted: a storage
# controller (PCI mass storage, SCSI, NVMe, virtio block, MMC, USB storage) or a file system.
# Other drivers load from the root file system (modules-load.d), so the initramfs stays as it
# is: initramfs-tools and dracut never copy modules from updates/ by themselves, whatever their
# MODULES setting, so regenerating it for such a driver would only cost time.
driver_early() {
	local a
	for a in "${MOD_ALIAS[@]}"; do
		[[ $a =~ ^(pci:.*bc01|fs-|scsi:|nvme|mmc:|usb:.*ic08|virtio:d0000000[28]v) ]] && return 0
	done
	for a in "${MOD_DEPENDS[@]}"; do
		[[ $a =~ ^(scsi_mod|libata|nvme[-_]core|virtio_blk|mmc_core|usb[-_]storage)$ ]] && return 0
	done
	return 1
}

# shellcheck disable=SC2034 # the results are read by step_drivers and driver_early
# mod_info KO: the module's vermagic, name, aliases and dependencies (MOD_VERMAGIC, MOD_NAME,
# MOD_ALIAS, MOD_DEPENDS), from one modinfo run.
mod_info() {
	local field key val
	MOD_VERMAGIC="" MOD_NAME="" MOD_ALIAS=() MOD_DEPENDS=()
	while IFS= read -r -d '' field; do
		# "key=value" each ("filename:" aside).
		key=${field%%=*} val=${field#*=}
		case $key in
		vermagic) [[ -n $MOD_VERMAGIC ]] || MOD_VERMAGIC=$val ;;
		name) [[ -n $MOD_NAME ]] || MOD_NAME=$val ;;
		alias) MOD_ALIAS+=("$val") ;;
		depends) [[ -n $val ]] && IFS=, read -r -a MOD_DEPENDS <<<"$val" ;;
		esac
	done < <(bare modinfo -0 -- "$1" 2>/dev/null)
}
