# Shared by scripts/run and scripts/test: install what is missing, then build.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

as_root() {
	if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Debian packages, one or more a line in scripts/packages.d/<tier>/*.txt, by tier:
#   run      building and running the program (scripts/run)
#   package  building and checking the Debian package (scripts/package)
#   test     the test tiers (scripts/test installs all three)
tier_packages() {
	local tier f
	# A list left at the top level would be silently skipped; name its tier instead.
	if compgen -G "$ROOT/scripts/packages.d/*.txt" >/dev/null; then
		echo "scripts/packages.d: move $(cd "$ROOT/scripts/packages.d" && echo *.txt) into run/, package/ or test/" >&2
		return 1
	fi
	for tier in "$@"; do
		for f in "$ROOT/scripts/packages.d/$tier"/*.txt; do
			[ -e "$f" ] || continue
			sed 's/#.*//' "$f" | tr -s ' \t' '\n' | sed '/^$/d'
		done
	done | sort -u
}

# ensure_packages TIER...: installs the tiers' packages that are missing.
ensure_packages() {
	local missing=() packages p
	packages=$(tier_packages "$@")
	for p in $packages; do
		dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
	done
	# Node.js may come from Debian or another packaging of it; any working node and npm will do.
	if ! command -v node >/dev/null || ! command -v npm >/dev/null; then missing+=(nodejs npm); fi
	if [ ${#missing[@]} -gt 0 ]; then
		echo "Installing: ${missing[*]}"
		as_root apt-get update -q
		as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
	fi
}

ensure_node_modules() {
	local fe="$ROOT/frontend" stamp="$ROOT/frontend/node_modules/.kestrimor-lock"
	local want
	want=$(sha256sum "$fe/package-lock.json" | cut -d' ' -f1)
	if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
		(cd "$fe" && npm ci --no-audit --no-fund)
		echo "$want" >"$stamp"
	fi
}

# check_format: fails, naming the files, when C++, shell, TypeScript or CSS is not as its
# formatter writes it (.clang-format, .editorconfig for shfmt, .prettierrc.json).
check_format() {
	local bad=0 files
	mapfile -t files < <(git -C "$ROOT" ls-files '*.c' '*.cpp' '*.h')
	(cd "$ROOT" && clang-format --dry-run -Werror "${files[@]}") || bad=1
	mapfile -t files < <(cd "$ROOT" && git ls-files | xargs shfmt -f)
	(cd "$ROOT" && shfmt -d "${files[@]}") || bad=1
	(cd "$ROOT" && frontend/node_modules/.bin/prettier --check --log-level warn frontend/src frontend/styles \
		frontend/tests frontend/build.mjs tests/e2e bench/*.mjs) || bad=1
	if [ "$bad" != 0 ]; then
		echo "Formatting differs (above); clang-format -i, shfmt -w and prettier --write mend it." >&2
		return 1
	fi
}

build() {
	local dir=${1:-out}
	shift || true
	cmake -S "$ROOT" -B "$ROOT/$dir" "$@" >/dev/null
	cmake --build "$ROOT/$dir" -j"$(nproc)"
}
