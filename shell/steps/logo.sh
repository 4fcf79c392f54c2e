# shellcheck shell=bash
# Step 4: the boot logo, as the Plymouth theme (inside/kestrimor.script shows it) and, where the
# image has GRUB's settings, as GRUB's background; installed by inside/logo.sh.

step_logo() {
	local logo=${CONF_LOGO[0]} staged failed
	((${#CONF_LOGO[@]} > 1)) && info "Only the first logo becomes the boot splash; $((${#CONF_LOGO[@]} - 1)) more are only recorded"
	stage_file staged "$logo" logo.png
	printf '[Plymouth Theme]\nName=Kestrimor\nDescription=Boot logo set by Kestrimor\nModuleName=script\n\n[script]\nImageDir=/usr/share/plymouth/themes/kestrimor\nScriptFile=/usr/share/plymouth/themes/kestrimor/kestrimor.script\n' >"$STAGE/kestrimor.plymouth"
	cp -- "$SCRIPT_DIR/inside/kestrimor.script" "$STAGE/kestrimor.script"
	if ! box_sh "$WORK/logo" logo.sh "$staged" "$BOX_STAGE"; then
		answer failed "$WORK/logo" failed
		case $failed in
		plymouth) fail "plymouth could not select the Kestrimor theme; see the log above" ;;
		config) fail "cannot set the boot splash theme in the image" ;;
		grub) fail "cannot set the GRUB background in the image" ;;
		*) fail "cannot install the boot logo into the image" ;;
		esac
	fi
	info "Boot splash set to the Plymouth theme kestrimor"
	if answer "" "$WORK/logo" grub; then
		answer "" "$WORK/logo" update-grub-failed && warn "update-grub failed inside the image; the background applies at its next update-grub"
		info "GRUB background set"
	fi
	# The splash before the root file system is mounted comes from the initramfs, which holds
	# the theme only when Plymouth's initramfs hook (or dracut module) is installed.
	[[ -n ${IMG_HAS["plymouth-hook"]:-} ]] && note_regen "${IMG_KERNELS[@]}"
	return 0
}
