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

# The reading cases shared with the program's own reader test.
CASES="$HERE/../fixtures/build_conf_cases.json"

# Renders what was read: ISO|ISOVERSION|packages|logos|drivers|configs (lists joined by ",").
render() {
	local IFS=,
	printf '%s|%s|%s|%s|%s|%s' "$CONF_ISO" "$CONF_ISOVERSION" "${CONF_PACKAGE[*]}" "${CONF_LOGO[*]}" "${CONF_DRIVER[*]}" "${CONF_CONFIG[*]}"
}

count=$(jq length "$CASES")
for ((i = 0; i < count; i++)); do
	name=$(jq -r ".[$i].what" "$CASES")
	jq -j ".[$i].content" "$CASES" >"$T/build.conf"
	want=$(jq -r ".[$i].record | [.iso, .isoversion, (.package, .logo, .driver, .config | join(\",\"))] | join(\"|\")" "$CASES")
	conf_read "$T/build.conf"
	got=$(render)
	if [[ $got == "$want" ]]; then PASS=$((PASS + 1)); echo "ok   - $name"; else FAIL=$((FAIL + 1)); echo "FAIL - $name: got '$got', want '$want'"; fi
done
((count > 0)) || { FAIL=$((FAIL + 1)); echo "FAIL - no cases read from $CASES"; }

if command -v shellcheck >/dev/null; then
	if shellcheck -x "$HERE/../../shell/"*.sh "$HERE"/*.sh; then PASS=$((PASS + 1)); echo "ok   - shellcheck clean"
	else FAIL=$((FAIL + 1)); echo "FAIL - shellcheck"; fi
else
	echo "# shellcheck not installed: lint skipped"
fi
echo "conf-reader: $PASS passed, $FAIL failed"
((FAIL == 0))
