#!/bin/bash
# The script's build.conf reader against the program's reading rules (table of cases),
# plus shellcheck on the script. Needs neither root nor images.
set -u -o pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck disable=SC1091
source "$HERE/../../shell/main.sh"
set +e
T=$(mktemp -d)
trap 'rm -rf -- "$T"' EXIT
PASS=0 FAIL=0

# Renders what was read: ISO|ISOVERSION|packages|logos|drivers|configs (lists joined by ",").
render() {
	local IFS=,
	printf '%s|%s|%s|%s|%s|%s' "$CONF_ISO" "$CONF_ISOVERSION" "${CONF_PACKAGE[*]}" "${CONF_LOGO[*]}" "${CONF_DRIVER[*]}" "${CONF_CONFIG[*]}"
}
case_() { # NAME CONTENT(printf format) EXPECTED
	# shellcheck disable=SC2059
	printf "$2" >"$T/build.conf"
	conf_read "$T/build.conf"
	local got
	got=$(render)
	if [[ $got == "$3" ]]; then PASS=$((PASS + 1)); echo "ok   - $1"; else FAIL=$((FAIL + 1)); echo "FAIL - $1: got '$got', want '$3'"; fi
}

case_ "written format reads back" 'ISO=/data/base.iso\nPACKAGE=/p/a.deb\n         /p/b.deb\nLOGO=/l.png\nDRIVER=/d.ko\nCONFIG=/c.sh\n        /c2.run\nISOVERSION=base-2\n' \
	'/data/base.iso|base-2|/p/a.deb,/p/b.deb|/l.png|/d.ko|/c.sh,/c2.run'
case_ "empty record" 'ISO=\n' '|||||'
case_ "spaces around key and value are trimmed" '  PACKAGE = /a.deb \n' '||/a.deb|||'
case_ "lower-case key adds nothing" 'package=/a.deb\n' '|||||'
case_ "empty first value drops the continuation" 'PACKAGE=\n         /a.deb\n' '|||||'
case_ "comment and blank line keep the list going" 'LOGO=/a.png\n# note\n\n      /b.png\n' '|||/a.png,/b.png||'
case_ "ISO line ends the list" 'DRIVER=/a.ko\nISO=/x.iso\n        /b.ko\n' '/x.iso||||/a.ko|'
case_ "continuation before any key is ignored" '   /stray\nISO=/i\n' '/i|||||'
case_ "CR LF line ends" 'ISO=/i.iso\r\nPACKAGE=/a.deb\r\n         /b.deb\r\n' '/i.iso||/a.deb,/b.deb|||'
case_ "later ISO replaces earlier" 'ISO=/a\nISO=/b\n' '/b|||||'
case_ "unknown key unsets the list" 'CONFIG=/a.sh\nFOO=bar\n        /b.sh\n' '|||||/a.sh'
case_ "further element with = is lost with the rest" 'PACKAGE=/a.deb\n/b=c.deb\n/d.deb\n' '||/a.deb|||'
case_ "second key line appends" 'PACKAGE=/a.deb\nPACKAGE=/b.deb\n' '||/a.deb,/b.deb|||'
case_ "value cut at first =" 'ISOVERSION=a=b\n' '|a=b||||'
case_ "Unicode spaces are trimmed" 'ISO=\xc2\xa0/u.iso\xe3\x80\x80\n' '/u.iso|||||'
case_ "last line without line feed" 'ISO=/i\nCONFIG=/c.sh' '/i|||||/c.sh'
case_ "paths with spaces and quotes kept" "ISO=/my images/it's.iso\n" "/my images/it's.iso|||||"

if command -v shellcheck >/dev/null; then
	if shellcheck -x "$HERE/../../shell/"*.sh "$HERE"/*.sh; then PASS=$((PASS + 1)); echo "ok   - shellcheck clean"
	else FAIL=$((FAIL + 1)); echo "FAIL - shellcheck"; fi
else
	echo "# shellcheck not installed: lint skipped"
fi
echo "conf-reader: $PASS passed, $FAIL failed"
((FAIL == 0))
