#!/usr/bin/env bash
# Start-up and memory of Kestrimor against a bare web view (run by hand, not a test).
#
#   bench/startup.sh                                  # <build>/kestrimor against the bare view
#   bench/startup.sh before=/tmp/old/out/kestrimor after=out/kestrimor
#   ROUNDS=7 bench/startup.sh
#
# Builds bench/bare_view.c into <build>/bench/ (the build folder is KESTRIMOR_BUILD_DIR, else
# out/), then runs bench/startup.mjs, which alternates the programs round by round.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=$(cd "${KESTRIMOR_BUILD_DIR:-$ROOT/out}" && pwd)
mkdir -p "$OUT/bench"
# shellcheck disable=SC2046
gcc -std=c11 -O2 -Wall -Wextra -Wpedantic "$ROOT/bench/bare_view.c" \
	$(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.0) -o "$OUT/bench/bare_view"
[ $# -gt 0 ] || set -- "kestrimor=$OUT/kestrimor"
exec node "$ROOT/bench/startup.mjs" --bare "$OUT/bench/bare_view" --rounds "${ROUNDS:-5}" "$@"
