# Shared by scripts/run and scripts/test: install what is missing, then build.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Debian packages the program and its tests need.
PACKAGES=(
  g++ cmake make pkg-config git ca-certificates
  libgtk-3-dev libwebkit2gtk-4.0-dev nlohmann-json3-dev libcurl4-openssl-dev libglib2.0-dev
  libgtest-dev libgmock-dev
  sudo procps
  xvfb xauth webkit2gtk-driver xdotool imagemagick chromium
  python3
)
# Extra packages other parts of the tree ask for (one per line in scripts/packages.d/*.txt).
if compgen -G "$ROOT/scripts/packages.d/*.txt" >/dev/null; then
  while read -r p; do [ -n "$p" ] && PACKAGES+=("$p"); done < <(cat "$ROOT"/scripts/packages.d/*.txt | sed 's/#.*//' | tr -s ' \t' '\n')
fi

ensure_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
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

build() {
  local dir=${1:-out}; shift || true
  cmake -S "$ROOT" -B "$ROOT/$dir" "$@" >/dev/null
  cmake --build "$ROOT/$dir" -j"$(nproc)"
}
