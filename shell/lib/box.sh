# shellcheck shell=bash
# The box: image code runs only in here.

# box [--net=none|user|host] CMD...: runs CMD inside the image, boxed in by kestrimor-box (beside
# this script): none of our descriptors, a keyring of its own, root of a user namespace of its
# own, a syscall filter and a cut-down capability set; then bubblewrap's own PID, mount, IPC, UTS
# and cgroup namespaces, a fresh /proc, a minimal /dev, an empty /run, /sys read-only, a clean
# environment and, unless the step needs the network, no network at all. When the command ends
# (or we die) the box's PID 1 goes, and the kernel ends everything inside it.
# A box costs tens of milliseconds, so each step asks the image what it needs in one box.
# The kernel's own settings under the box's /proc are the host's, not the box's (core_pattern
# names a program the host's kernel runs as root; sysrq-trigger reboots): read-only.
BOX_PROC_RO=(--ro-bind /proc/sys /proc/sys --ro-bind-try /proc/sysrq-trigger /proc/sysrq-trigger
	--ro-bind-try /proc/irq /proc/irq --ro-bind-try /proc/bus /proc/bus)
box() {
	local net=--net=none
	[[ $1 == --net=* ]] && {
		net=$1
		shift
	}
	"$BOX_HELPER" "${BOX_MODE[@]}" "$net" --bind "$ROOT" / --proc /proc "${BOX_PROC_RO[@]}" --dev /dev \
		--ro-bind /sys /sys --tmpfs /run --ro-bind "$STAGE" "$BOX_STAGE" --unshare-pid --unshare-ipc --unshare-uts --unshare-cgroup-try \
		--die-with-parent --new-session --clearenv --setenv PATH "$BOX_PATH" --setenv HOME /root \
		--setenv LANG C.UTF-8 --setenv DEBIAN_FRONTEND noninteractive --setenv TERM dumb \
		--chdir / -- "$@" </dev/null
}

# box_ready: finds the box helper and learns whether this machine gives it a user namespace;
# without one, image code keeps only the cut-down capability set, as root of the host.
box_ready() {
	BOX_HELPER=$SCRIPT_DIR/kestrimor-box
	[[ -f $BOX_HELPER && -x $BOX_HELPER ]] ||
		fail "the box helper kestrimor-box is missing beside the build script in $SCRIPT_DIR; image code is never run without it: reinstall Kestrimor"
	if ! "$BOX_HELPER" --check 2>"$WORK/box-check"; then
		BOX_MODE=(--no-userns)
		local why=""
		IFS= read -r why <"$WORK/box-check"
		printf '%s\n' "$why" >&2
		warn "this system gives no user namespace to the box (see the log); image code runs as the host's root with a cut-down set of capabilities"
	fi
	ONLINE=nopasta
	((${#BOX_MODE[@]} == 0)) && command -v pasta >/dev/null 2>&1 && ONLINE=user
	return 0
}

# box_online CMD...: like `run box`, for the steps that fetch packages. The box gets a network
# namespace of its own that reaches the outside through pasta (Debian: passt), but not the
# host's loopback services or abstract sockets; where that cannot be had, the host's network.
box_online() {
	local rc
	if [[ $ONLINE == nopasta ]]; then
		ONLINE=host
		warn "the package step uses the host's network: pasta (Debian package passt) or a user namespace is missing"
	fi
	if [[ $ONLINE == user ]]; then
		run box --net=user "$@"
		rc=$?
		((rc == 125)) || return "$rc"
		ONLINE=host
		warn "the package step's own network could not be set up (see the log); it uses the host's network"
	fi
	run box --net=host "$@"
}

# box_sh FILE PROGRAM ARGS...: runs PROGRAM of inside/ (staged by stage_inside) with the image's
# own shell in a box, like run (a signal reaches our trap at once); the program's standard
# output, where it answers in lines "word ...", goes to FILE, and everything the image's tools
# print goes to the log (standard error). The answers come from the image: they name things
# inside it and are used no further.
box_sh() {
	local out=$1 program=$2
	shift 2
	(cd -- "$WORK" && bare box /bin/sh "$BOX_INSIDE/$program" "$@") </dev/null >"$out" &
	wait_child
}

# answer OUT FILE WORD: whether FILE has a line "WORD ...", and the rest of the first such line
# in OUT (empty when there is none; OUT "" when only the answer is wanted).
answer() {
	local w rest
	while IFS=' ' read -r w rest; do
		if [[ $w == "$3" ]]; then
			[[ -z $1 ]] || printf -v "$1" '%s' "$rest"
			return 0
		fi
	done <"$2"
	[[ -z $1 ]] || printf -v "$1" '%s' ""
	return 1
}

# stage_inside: the programs of inside/ into the stage folder, where boxes run them from
# (read-only) and image code can neither reach nor swap them.
stage_inside() {
	if ! { mkdir -- "$STAGE/inside" && cp -- "$SCRIPT_DIR"/inside/*.sh "$STAGE/inside/"; }; then
		fail "cannot copy the build's own programs into the stage folder in $WORK"
	fi
}
