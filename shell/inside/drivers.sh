# shellcheck shell=sh
# Installs the staged drivers: for each, its path, kernel, file name, module name and whether
# it goes into the initramfs (1); then one depmod per kernel. On failure it answers what failed.
i=0 ks=""
while [ $# -ge 5 ]; do
	i=$((i + 1))
	if ! { install -D -m 0644 "$1" "/lib/modules/$2/updates/$3" && mkdir -p /etc/modules-load.d &&
		{ grep -qx -e "$4" /etc/modules-load.d/kestrimor.conf 2>/dev/null || echo "$4" >>/etc/modules-load.d/kestrimor.conf; }; }; then
		echo "failed install $i"
		exit 1
	fi
	if [ "$5" = 1 ]; then
		if [ -d /etc/initramfs-tools ]; then
			grep -qx -e "$4" /etc/initramfs-tools/modules 2>/dev/null || echo "$4" >>/etc/initramfs-tools/modules || {
				echo "failed early $i"
				exit 1
			}
		fi
		if [ -d /etc/dracut.conf.d ]; then
			echo "add_drivers+=\" $4 \"" >"/etc/dracut.conf.d/kestrimor-$4.conf" || {
				echo "failed early $i"
				exit 1
			}
		fi
	fi
	case " $ks " in *" $2 "*) ;; *) ks="$ks $2" ;; esac
	shift 5
done
for k in $ks; do depmod -a "$k" >&2 || {
	echo "failed depmod $k"
	exit 1
}; done
exit 0
