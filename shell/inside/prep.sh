# shellcheck shell=sh
# Puts our resolver and a policy-rc.d (no services start) into the image and keeps a copy of
# apt's lists and caches, which finish.sh puts back as they were; $1 is the bookkeeping
# folder, $2 the stage. Ends with status 2 when it cannot. Then goes on with $3: "dpkg" installs
# the Debian packages (dpkg.sh), "probe" answers the probe (probe.sh), with the arguments left.
mkdir -m 0700 "/$1" || exit 2
if [ -e /etc/resolv.conf ] || [ -L /etc/resolv.conf ]; then mv -f /etc/resolv.conf "/$1/resolv.conf.saved" || exit 2; fi
cp "$2/resolv.conf" /etc/resolv.conf >&2 || exit 2
if [ ! -e /usr/sbin/policy-rc.d ] && [ -d /usr/sbin ]; then
	printf "#!/bin/sh\nexit 101\n" >/usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d && : >"/$1/policy.created"
fi
for d in /var/lib/apt/lists /var/cache/apt; do
	if [ -d "$d" ] && [ ! -L "$d" ]; then
		mkdir -p "/$1/apt$d" && rmdir "/$1/apt$d" && cp -a "$d" "/$1/apt$d" || exit 2
	fi
done
next=$3
shift 3
if [ "$next" = dpkg ]; then
	# shellcheck source=SCRIPTDIR/dpkg.sh
	. "${0%/*}/dpkg.sh"
else
	# shellcheck source=SCRIPTDIR/probe.sh
	. "${0%/*}/probe.sh"
fi
