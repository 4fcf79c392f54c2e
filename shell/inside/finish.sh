# shellcheck shell=sh
# The last box: appends the staged history entry ($1) to the history file ($2), lists the
# packages for a live ISO's manifest when $4 is 1, and puts back what prep.sh changed and
# saved (the resolver, policy-rc.d, apt's lists and caches; $3 is the bookkeeping folder).
# Answers what failed.
if ! { mkdir -p "${2%/*}" && cat "$1" >>"$2"; }; then
	echo "failed history"
	exit 1
fi
if [ "$4" = 1 ] && command -v dpkg-query >/dev/null 2>&1; then
	dpkg-query -W -f "pkg\t\${Package}\t\${binary:Package}\t\${Version}\n" 2>/dev/null
fi
rm -f /etc/resolv.conf
if [ -e "/$3/resolv.conf.saved" ] || [ -L "/$3/resolv.conf.saved" ]; then mv -f "/$3/resolv.conf.saved" /etc/resolv.conf || {
	echo "failed restore"
	exit 1
}; fi
if [ -e "/$3/policy.created" ]; then rm -f /usr/sbin/policy-rc.d; fi
for d in /var/lib/apt/lists /var/cache/apt; do
	[ -d "/$3/apt$d" ] || continue
	if ! { rm -rf "$d" && mv "/$3/apt$d" "$d"; }; then
		echo "failed restore"
		exit 1
	fi
done
rm -rf "/${3:?}" || {
	echo "failed restore"
	exit 1
}
exit 0
