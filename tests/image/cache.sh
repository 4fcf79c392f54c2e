# shellcheck shell=bash
# Sourced by the scripts that build test images into the cache folder, once for all tiers.

# cache_claim CACHE LOCK: when CACHE is built, prints it and ends the script. Else it takes LOCK
# (several test tiers may ask at once: one builds, the others wait and then reuse), starts CACHE
# afresh and sets T (a temporary folder, removed on exit) and start (for the time taken).
cache_claim() {
	local cache=$1 lock=$2
	if [[ -f $cache/done ]]; then
		echo "$cache"
		exit 0
	fi
	mkdir -p -- "$(dirname "$lock")"
	exec 9>"$lock"
	flock 9
	if [[ -f $cache/done ]]; then
		echo "$cache"
		exit 0
	fi
	rm -rf -- "$cache"
	mkdir -p -- "$cache"
	T=$(mktemp -d)
	trap 'rm -rf -- "$T"' EXIT
	# shellcheck disable=SC2034 # the caller reports the time taken
	start=$SECONDS
	# Downloaded packages are kept beside the images, so a new stamp does not fetch them again.
	CACHE_DEBS=$(dirname "$cache")/debs
}

# cache_mmdebstrap ROOT INCLUDES [MMDEBSTRAP_ARG...]: a minimal Debian bookworm root with the
# packages INCLUDES (comma-separated) unpacked into the new folder ROOT, without documentation,
# manuals and translations; the downloaded packages are taken from and put back into the shared
# folder.
cache_mmdebstrap() {
	local root=$1 include=$2
	shift 2
	mkdir -p -- "$CACHE_DEBS"
	mmdebstrap --variant=minbase --include="$include" --skip=download/empty \
		--setup-hook="mkdir -p \"\$1/var/cache/apt/archives\"" \
		--setup-hook="sync-in '$CACHE_DEBS' /var/cache/apt/archives" \
		--customize-hook="sync-out /var/cache/apt/archives '$CACHE_DEBS'" \
		"$@" \
		--dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
		--dpkgopt='path-exclude=/usr/share/locale/*' \
		bookworm "$root.tar" http://deb.debian.org/debian >&2
	mkdir -- "$root"
	tar -xpf "$root.tar" --numeric-owner -C "$root"
	rm -f -- "$root.tar"
}
