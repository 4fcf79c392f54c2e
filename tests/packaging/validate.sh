#!/usr/bin/env bash
# validate.sh desktop|metainfo FILE: the validator's verdict, where a warning fails too
# (desktop-file-validate exits 0 on warnings; its hints are advice and pass).
set -euo pipefail
kind=$1 file=$2
case $kind in
desktop)
	out=$(desktop-file-validate "$file" 2>&1) || {
		printf '%s\n' "$out"
		exit 1
	}
	printf '%s\n' "$out"
	if grep -E ': (error|warning): ' <<<"$out" >/dev/null; then exit 1; fi
	;;
metainfo)
	# Exits non-zero on errors and on warnings.
	appstreamcli validate --no-net --explain "$file"
	;;
*)
	echo "usage: validate.sh desktop|metainfo FILE" >&2
	exit 2
	;;
esac
