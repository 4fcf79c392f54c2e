#!/usr/bin/env bash
# Builds and runs bench/build_log (release build of the core in out-bench/, or in
# $KESTRIMOR_BENCH_BUILD when that names an existing build folder).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT="${KESTRIMOR_BENCH_BUILD:-$ROOT/out-bench}" # an existing core build may be reused
[ -f "$OUT/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$OUT" -DCMAKE_BUILD_TYPE=Release -DKESTRIMOR_WITH_WINDOW=OFF -DKESTRIMOR_TESTS=OFF >/dev/null
cmake --build "$OUT" -j2 --target kestrimor_core
mkdir -p "$OUT/bench"
# shellcheck disable=SC2046
g++ -std=c++23 -O2 -Wall -Wextra -Wpedantic -I"$ROOT" -I"$OUT/generated" -DKESTRIMOR_SOURCE_DIR="\"$ROOT\"" \
	"$ROOT/bench/build_log.cpp" "$OUT/libkestrimor_core.a" \
	$(pkg-config --cflags --libs glib-2.0 gio-2.0 libcurl) -lpthread -o "$OUT/bench/build_log"
"$OUT/bench/build_log" "$ROOT"
