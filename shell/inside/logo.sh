# shellcheck shell=sh
# Installs the staged logo ($1, the stage folder $2) as the Plymouth theme and selects it; with
# GRUB's settings in the image, also as GRUB's background. Answers what it did or what failed.
d=/usr/share/plymouth/themes/kestrimor
if ! { mkdir -p "$d" && install -m 0644 "$1" "$d/logo.png" &&
	install -m 0644 "$2/kestrimor.plymouth" "$d/kestrimor.plymouth" &&
	install -m 0644 "$2/kestrimor.script" "$d/kestrimor.script"; }; then
	echo "failed theme"
	exit 1
fi
if command -v plymouth-set-default-theme >/dev/null 2>&1; then
	plymouth-set-default-theme kestrimor >&2 || {
		echo "failed plymouth"
		exit 1
	}
else
	# Without plymouth yet, its configuration still names our theme for when it is installed.
	mkdir -p /etc/plymouth && f=/etc/plymouth/plymouthd.conf
	if [ -f "$f" ] && grep -q "^Theme=" "$f"; then
		sed -i "s/^Theme=.*/Theme=kestrimor/" "$f"
	elif [ -f "$f" ] && grep -q "^\[Daemon\]" "$f"; then
		sed -i "/^\[Daemon\]/a Theme=kestrimor" "$f"
	else printf "[Daemon]\nTheme=kestrimor\n" >>"$f"; fi || {
		echo "failed config"
		exit 1
	}
fi
if [ -f /etc/default/grub ]; then
	if ! { mkdir -p /boot/grub && install -m 0644 "$1" /boot/grub/kestrimor-background.png &&
		sed -i "/^GRUB_BACKGROUND=/d" /etc/default/grub &&
		echo "GRUB_BACKGROUND=/boot/grub/kestrimor-background.png" >>/etc/default/grub; }; then
		echo "failed grub"
		exit 1
	fi
	if [ -f /boot/grub/grub.cfg ] && command -v update-grub >/dev/null 2>&1; then
		update-grub >&2 || echo "update-grub-failed"
	fi
	echo grub
fi
exit 0
