# shellcheck shell=bash
# The log: our own lines on standard output ([INFO], [WARN], [ERROR], step lines), where the
# program reads them; names taken from the image only on standard error (detail).

info() { printf '[INFO] %s\n' "$*"; }
warn() { printf '[WARN] %s\n' "$*"; }

# duration OUT SECONDS: "8 s", "1 min 12 s" in OUT.
duration() {
	local s=$2
	if ((s >= 60)); then printf -v "$1" '%s min %s s' $((s / 60)) $((s % 60)); else printf -v "$1" '%s s' "$s"; fi
}

# Each "Step k/n:" line is closed by "Step k/n done in <time>" so that the log shows where the
# minutes go.
step() {
	step_done
	STEP_NO=$1
	STEP_START=$SECONDS
	info "Step $1/$STEP_TOTAL: $2"
}

step_done() {
	((STEP_NO)) || return 0
	local took
	duration took $((SECONDS - STEP_START))
	info "Step $STEP_NO/$STEP_TOTAL done in $took"
	STEP_NO=0
}

# esc OUT TEXT: TEXT with control characters shown as \xHH, in OUT.
esc() {
	local s=$2 t="" c i
	if [[ $s != *[[:cntrl:]]* ]]; then
		printf -v "$1" '%s' "$s"
		return 0
	fi
	for ((i = 0; i < ${#s}; i++)); do
		c=${s:i:1}
		[[ $c == [[:cntrl:]] ]] && printf -v c '\\x%02x' "'$c"
		t+=$c
	done
	printf -v "$1" '%s' "$t"
}

# detail TEXT: a log line that carries names taken from the image. Those go to standard error,
# escaped, never to standard output, where the program reads our verdicts: an image cannot
# fail, finish or advance a build by what it calls its files.
detail() {
	local line
	esc line "$*"
	printf '[INFO] %s\n' "$line" >&2
}

# shellcheck disable=SC2034 # STOPPING is read by the traps
# One "[ERROR]" line, then the exit trap cleans up. The program answers an error line with
# SIGINT to our process group: ignore it from here on so that the cleanup finishes.
fail() {
	trap '' INT TERM HUP
	STOPPING=1
	printf '[ERROR] %s\n' "$*"
	exit 1
}
