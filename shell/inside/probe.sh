# shellcheck shell=sh
# What the build asks the image about itself, printed as lines "word ...": its tools, kernels
# (each with its initramfs kind and, for drivers, a shipped module's vermagic), and files that
# decide on work. $1: the packages whose dpkg status is wanted; $2: non-empty when drivers are
# to be matched. Run on its own or sourced last by prep.sh and dpkg.sh.
want_status=$1 want_refvm=$2
for t in dpkg rpm dnf depmod bash update-initramfs dracut mkinitcpio plymouth-set-default-theme update-grub; do
	command -v "$t" >/dev/null 2>&1 && echo "tool $t"
done
for d in /lib/modules/*/; do
	[ -d "$d" ] || continue
	k=${d%/}
	k=${k##*/}
	echo "kernel $k"
	if [ -e "/boot/initrd.img-$k" ]; then
		# Debian gives this name to dracut's initramfs as well: the tool installed says which.
		if ! command -v update-initramfs >/dev/null 2>&1 && command -v dracut >/dev/null 2>&1; then
			echo "initrd $k dracut /boot/initrd.img-$k"
		else
			echo "initrd $k initramfs-tools"
		fi
	elif [ -e "/boot/initramfs-$k.img" ]; then
		echo "initrd $k dracut"
	elif [ -f "$d/pkgbase" ]; then
		# Arch names the initramfs after the kernel package; archiso keeps none in /boot.
		echo "initrd $k mkinitcpio"
		echo "pkgbase $k $(head -n 1 "$d/pkgbase")"
	fi
	if [ -n "$want_refvm" ]; then
		ref=$(find "/lib/modules/$k" -name "*.ko" -type f -print -quit 2>/dev/null)
		case $ref in "" | */updates/*) ;; *) echo "refvm $k $(modinfo -F vermagic "$ref" 2>/dev/null | head -n 1)" ;; esac
	fi
done
[ -f /etc/default/grub ] && echo "has grub-default"
[ -f /boot/grub/grub.cfg ] && echo "has grub-cfg"
[ -e /usr/share/initramfs-tools/hooks/plymouth ] && echo "has plymouth-hook"
for d in /usr/lib/dracut/modules.d/*plymouth*; do [ -d "$d" ] && echo "has plymouth-hook"; done
for d in /usr/lib/dracut/modules.d/*kiwi-live*; do [ -d "$d" ] && echo "has kiwi-live"; done
# shellcheck disable=SC2086 # the names are split on purpose
for p in $want_status; do echo "status $p $(dpkg-query -W -f "\${Status}" "$p" 2>/dev/null)"; done
exit 0
