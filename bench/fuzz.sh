#!/usr/bin/env bash
# Runs each libFuzzer target for SECONDS (default 60) under AddressSanitizer and
# UndefinedBehaviorSanitizer: bench/fuzz.sh [SECONDS]
# Builds them with clang in out-fuzz (KESTRIMOR_FUZZ_DIR to change), seeds each corpus
# from the test tables, and keeps the corpus there between runs. Prints how many inputs
# each target ran; exits non-zero when one of them found a fault (its input is kept
# under <dir>/findings/<target>/).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECONDS_EACH=${1:-60}
DIR=${KESTRIMOR_FUZZ_DIR:-$ROOT/out-fuzz}
TARGETS=(build_conf_reader build_conf_roundtrip settings bridge_message line_splitter)

# The newest clang that has libFuzzer; libstdc++'s <expected> needs clang 16 or later.
CXX=""
for v in 19 18 17 16; do
	if command -v "clang++-$v" >/dev/null && compgen -G "/usr/lib/llvm-$v/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
		CXX=clang++-$v CC=clang-$v
		break
	fi
done
[ -n "$CXX" ] || {
	echo "fuzz: no clang 16 or later with libFuzzer (clang-16, libfuzzer-16-dev, libclang-rt-16-dev)" >&2
	exit 2
}

cmake -S "$ROOT" -B "$DIR" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_C_COMPILER="$CC" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DKESTRIMOR_FUZZ=ON -DKESTRIMOR_TESTS=OFF -DKESTRIMOR_WITH_WINDOW=OFF >/dev/null
cmake --build "$DIR" -j"$(nproc)" --target "${TARGETS[@]/%/_fuzz}"

python3 "$ROOT/tests/fuzz/seeds.py" "$DIR/seeds"
failed=0
for t in "${TARGETS[@]}"; do
	mkdir -p "$DIR/corpus/$t" "$DIR/findings/$t"
	log="$DIR/findings/$t.log"
	set +e
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ASAN_OPTIONS=detect_leaks=1 \
		"$DIR/fuzz/${t}_fuzz" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
		-artifact_prefix="$DIR/findings/$t/" -print_final_stats=1 \
		"$DIR/corpus/$t" "$DIR/seeds/$t" >"$log" 2>&1
	rc=$?
	set -e
	runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
	cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
	if [ "$rc" -eq 0 ]; then
		echo "fuzz: $t: ${runs:-?} inputs in ${SECONDS_EACH}s, ${cov:-cov: ?}, nothing found"
	else
		failed=1
		echo "fuzz: $t: FOUND a fault after ${runs:-?} inputs (exit $rc); input kept in $DIR/findings/$t/" >&2
		grep -m1 -E 'ERROR:|runtime error|deadly signal|==[0-9]+==' "$log" >&2 || true
		echo "  full log: $log" >&2
	fi
done
exit "$failed"
