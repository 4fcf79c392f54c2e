# shellcheck shell=sh
# Installs the staged Debian packages ($3...) when the image has dpkg, then answers the probe
# ($1 and $2 are its words) as the image is after it; "dpkg-failed" when dpkg failed.
want_status=$1 want_refvm=$2
shift 2
if command -v dpkg >/dev/null 2>&1; then
	DEBIAN_FRONTEND=noninteractive dpkg -i "$@" >&2 || {
		echo dpkg-failed
		exit 0
	}
fi
set -- "$want_status" "$want_refvm"
# shellcheck source=SCRIPTDIR/probe.sh
. "${0%/*}/probe.sh"
