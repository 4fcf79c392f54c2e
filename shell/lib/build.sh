# shellcheck shell=bash
# The build run.

# The kind's tools, then the run: unpack, change the image inside its box, pack.
# shellcheck disable=SC2034 # ROOT is read by the steps
build_run() {
	BUILD_START=$SECONDS
	conf_load
	check_inputs
	open_base
	image_kind "$CONF_ISO" "$BASE" || fail "unknown image type: $CONF_ISO; choose an ISO, IMG, WIC or tar archive"
	local -a tools=(bwrap mount umount sha256sum du df truncate)
	case $KIND in
	iso) tools+=(xorriso unsquashfs mksquashfs losetup mkfs.ext4) ;;
	raw) tools+=(losetup blkid sfdisk) ;;
	qcow2) tools+=(qemu-img losetup blkid sfdisk) ;;
	tar) tools+=(tar gzip xz losetup mkfs.ext4) ;;
	esac
	((${#CONF_DRIVER[@]})) && tools+=(modinfo)
	need_tools "${tools[@]}"
	make_work
	box_ready
	check_space
	# What the base itself can refuse is known before the copy.
	case $KIND in raw | qcow2 | tar) "look_$KIND" ;; esac
	create_output

	info "Starting image packaging process"
	info "Base image: $CONF_ISO ($KIND)"
	hash_start
	ROOT=$WORK/root

	step 1 "unpacking the base image"
	"unpack_$KIND"
	customise
	step 7 "writing the image"
	"pack_$KIND"
	step_done
	check_base_unchanged
	finish_output
	info "Output image: $OUTPUT"
	echo "Build completed"
	local took
	duration took $((SECONDS - BUILD_START))
	info "Build took $took"
}

# Steps 2 to 6, inside the unpacked image.
customise() {
	chroot_up
	step 2 "installing ${#CONF_PACKAGE[@]} packages"
	((${#CONF_PACKAGE[@]})) && step_packages
	step 3 "installing ${#CONF_DRIVER[@]} drivers"
	((${#CONF_DRIVER[@]})) && step_drivers
	step 4 "setting ${#CONF_LOGO[@]} boot logos"
	((${#CONF_LOGO[@]})) && step_logo
	regen_initramfs
	step 5 "running ${#CONF_CONFIG[@]} extension scripts"
	((${#CONF_CONFIG[@]})) && step_scripts
	step 6 "recording the build in $HISTORY_FILE"
	step_history
	chroot_down
}
