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

# What was read, as the table's JSON record (jq programs are single-quoted on purpose).
# shellcheck disable=SC2016
render() {
	jq -c -n --arg iso "$CONF_ISO" --arg isoversion "$CONF_ISOVERSION" --argjson np ${#CONF_PACKAGE[@]} \
		--argjson nl ${#CONF_LOGO[@]} --argjson nd ${#CONF_DRIVER[@]} '$ARGS.positional as $a |
		{iso: $iso, isoversion: $isoversion, package: $a[0:$np], logo: $a[$np:$np + $nl],
		 driver: $a[$np + $nl:$np + $nl + $nd], config: $a[$np + $nl + $nd:]}' \
		--args ${CONF_PACKAGE[@]+"${CONF_PACKAGE[@]}"} ${CONF_LOGO[@]+"${CONF_LOGO[@]}"} \
		${CONF_DRIVER[@]+"${CONF_DRIVER[@]}"} ${CONF_CONFIG[@]+"${CONF_CONFIG[@]}"}
}

# A case's "fill" spells a long text once: its token stands for the text repeated.
# shellcheck disable=SC2016
EXPAND='(.fill // null) as $f | if $f == null then . else
	walk(if type == "string" then split($f.token) | join($f.text * $f.times) else . end) end'

count=$(jq length "$CASES")
for ((i = 0; i < count; i++)); do
	name=$(jq -r ".[$i].what" "$CASES")
	jq -j ".[$i] | $EXPAND | .content" "$CASES" >"$T/build.conf"
	want=$(jq -c ".[$i] | $EXPAND | .record | {iso, isoversion, package, logo, driver, config}" "$CASES")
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
