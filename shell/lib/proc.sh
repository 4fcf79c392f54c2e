# shellcheck shell=bash
# Processes: the descriptors we hold and keep from children, running tools, the traps.

# hold FD: a descriptor that leads to the host's files and folders; no process we start gets it.
hold() { HELD+=("$1"); }

# bare CMD...: runs CMD (a command or one of our functions) without our descriptors, in place
# of the current (sub)shell. Only ever in a subshell: `( bare ... )`, `$(bare ...)`, `< <(bare ...)`.
bare() {
	local fd
	for fd in "${HELD[@]}"; do exec {fd}<&-; done
	if declare -F -- "$1" >/dev/null; then
		"$@"
		exit
	fi
	exec "$@"
}

# Runs a long command in the background so that a signal reaches our trap at once. Its
# standard output goes to standard error: a tool's text never counts as one of our verdicts.
run() {
	(cd -- "${WORK:-/}" && bare "$@") </dev/null >&2 &
	wait_child
}

# wait_child: waits for the child just started in the background ($!), known as CHILD to the
# exit trap meanwhile; its exit status.
wait_child() {
	CHILD=$!
	wait "$CHILD"
	local rc=$?
	CHILD=""
	return "$rc"
}

on_signal() {
	trap '' INT TERM HUP
	if ((STOPPING)); then return; fi
	STOPPING=1
	warn "Interrupted; cleaning up"
	exit 130
}

on_exit() {
	local rc=$?
	trap '' INT TERM HUP
	if [[ -n $CHILD ]]; then
		kill -TERM "$CHILD" 2>/dev/null
		wait_gone "$CHILD"
	fi
	local p
	for p in $HASH_PID $LAYER_PID "${SUM_PIDS[@]}"; do
		kill -TERM "$p" 2>/dev/null
		wait_gone "$p"
	done
	if [[ -n $PART_NAME && $OUTPUT_DONE == 0 ]]; then
		remove_partial
	fi
	if [[ -n $WORK ]]; then
		clean_work "$WORK" || rc=1
	fi
	exit "$rc"
}

wait_gone() {
	local pid=$1 i
	for ((i = 0; i < 50; i++)); do
		kill -0 "$pid" 2>/dev/null || return 0
		sleep 0.1
	done
	kill -KILL "$pid" 2>/dev/null
}
