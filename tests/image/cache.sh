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
}
