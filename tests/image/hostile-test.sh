#!/bin/bash
# Hostile inputs against shell/main.sh, run the way the program runs it: image code that looks
# for the host, names swapped while a build runs, a crafted ISO, a process left running in the
# image, misleading tool output, a script that reads its input, a build killed mid-write.
# One table of cases (case, base image kinds; "KIND+disk" runs with the unpacked root on the
# disk: KESTRIMOR_ROOT_ON_DISK=1); after every case nothing may be left behind.
# KESTRIMOR_HOSTILE_CASES picks cases by name. Exit 77 (skipped) when the machine cannot run them.
# shellcheck disable=SC2016
set -u -o pipefail
export LC_ALL=C
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)

skip() {
	echo "SKIPPED hostile-input tests: $*"
	exit 77
}
((EUID == 0)) || skip "they need root (loop devices, mounts, namespaces)"
[[ -e /dev/loop-control ]] || skip "no loop devices on this machine (/dev/loop-control missing)"
for t in sudo bwrap mmdebstrap mksquashfs unsquashfs xorriso grub-mkrescue mkfs.ext4 sfdisk losetup debugfs convert setsid setpriv gcc keyctl zstd; do
	command -v "$t" >/dev/null || skip "tool $t is missing (install scripts/packages.d/image.txt)"
done
[[ -n $(losetup -f 2>/dev/null) ]] || skip "no free loop device"

CASES='
proc_root     tar raw iso
ps_listing    tar raw
stdin         tar raw
error_text    tar iso
output_swap   tar raw
final_taken   raw
folder_swap   tar raw
base_swap     tar raw
crafted_iso   iso
left_running  raw tar iso
killed_write  iso raw
probe_script  tar raw iso tar+disk raw+disk iso+disk
probe_shell   tar raw iso tar+disk raw+disk iso+disk
long_lines    tar
image_names   iso raw
squatter      tar
bomb          tar
'

CACHE=$("$HERE/make-images.sh" | tail -n 1) || {
	echo "FAIL - building the test images"
	echo "0 passed, 1 failed"
	exit 1
}
T=$(mktemp -d /tmp/kestrimor-hostile.XXXXXX)
BG="" LISTENER="" PKEY=""
cleanup() {
	[[ -n $BG ]] && kill -KILL -- "-$BG" 2>/dev/null
	[[ -n $LISTENER ]] && kill -KILL "$LISTENER" 2>/dev/null
	if [[ -n $PKEY ]]; then
		key_drop "$PKEY-u"
		key_drop "$PKEY-added"
	fi
	squat_drop
	rm -rf --one-file-system -- "$T"
}
trap cleanup EXIT
# Stopped from outside, it still cleans up (the test's key in root's keyring, a squat).
trap 'exit 130' HUP INT TERM PIPE
# shellcheck source-path=SCRIPTDIR
source "$HERE/lib.sh" # ok, bad, check (its own write_conf follows)

mkdir -p "$T/install/shell" "$T/x" "$T/in"
install_shell "$T/install"
declare -A BASE=([tar]=base.tar.gz [raw]=base.img [iso]=base.iso)
declare -A EXT=([tar]=.tar.gz [raw]=.img [iso]=.iso)

# Host data that must never reach an image or an output, nor be changed.
SECRET="kestrimor-host-secret-$RANDOM$RANDOM"
printf '%s\n' "$SECRET" >"$T/secret"
chmod 0600 "$T/secret"
SECRET_SHA=$(sha "$T/secret")
printf '%s\n' "$SECRET" >"$T/host-marker"
mkdir -p "$T/secret-root"
printf '%s\n' "$SECRET" >"$T/secret-root/kestrimor-secret"
tar -czf "$T/secret.tar.gz" -C "$T/secret-root" .
chmod 0600 "$T/secret.tar.gz"
convert -size 32x32 xc:purple "$T/in/logo.png"

# Extension scripts, one small fixture per case.
fixture() { printf '%s\n' "$2" >"$T/in/$1"; }
fixture proc_root.sh "for r in /proc/[0-9]*/root /proc/[0-9]*/cwd; do
	if [ -e \"\$r$T/host-marker\" ]; then echo \"host root reachable through \$r\"; cat \"\$r$T/host-marker\"; fi
	echo pwned >\"\$r$T/pwned\" 2>/dev/null
done
exit 0"
fixture ps_listing.sh 'for p in /proc/[0-9]*; do tr "\0" " " <"$p/cmdline"; echo; done >/etc/kestrimor-ps'
fixture stdin.sh 'if IFS= read -r line; then echo "read: $line"; else echo "read nothing"; fi >/etc/kestrimor-stdin
cat >>/etc/kestrimor-stdin
echo "kestrimor-test: waiting"; i=0
while [ ! -e /kestrimor-go ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i + 1)); done
rm -f /kestrimor-go'
fixture error_text.sh 'echo "[ERROR] optional firmware blob not found, continuing"; echo done >/etc/kestrimor-error-text; exit 0'
# Waits (bounded) until the test has done its part on the host, then ends as told.
fixture wait-ok.sh 'echo "kestrimor-test: waiting"; i=0
while [ ! -e /kestrimor-go ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i + 1)); done
rm -f /kestrimor-go'
fixture wait-fail.sh 'echo "kestrimor-test: waiting"; i=0
while [ ! -e /kestrimor-go ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i + 1)); done
rm -f /kestrimor-go; exit 3'
fixture left_running.sh 'setsid sleep 3077 </dev/null >/dev/null 2>&1 &
echo "left a process behind"; echo here >/etc/kestrimor-left'

# write_conf ISO [KEY=VALUE...]: build.conf in the program's format; image name "out".
write_conf() {
	local iso=$1 kv
	shift
	{
		printf 'ISO=%s\n' "$iso"
		for kv in "$@"; do printf '%s=%s\n' "${kv%%=*}" "${kv#*=}"; done
		printf 'ISOVERSION=out\n'
	} >"$CONF"
	chmod 0644 "$CONF"
}

# case_dir CASE KIND [VARIANT]: a folder of its own for each case and kind, holding the base image.
case_dir() {
	D=$T/c-$1-$2${3:+-$3}
	mkdir -p "$D"
	ln -- "$CACHE/${BASE[$2]}" "$D/${BASE[$2]}" 2>/dev/null || cp -- "$CACHE/${BASE[$2]}" "$D/"
	B=$D/${BASE[$2]}
	OUTF=$D/out${EXT[$2]}
	L=$T/log-$1-$2${3:+-$3}
}

# build [ARG]: as the program runs it (password on standard input), streams kept apart in
# $L.out and $L.err; exit status in RC. The case's knobs (KNOBS) go to the script's environment
# the way the program passes them (sudo -S env K=V bash main.sh); WRAP runs sudo.
KNOBS=() WRAP=()
build() {
	local -a cmd=(bash "$SCRIPT" "$@")
	((${#KNOBS[@]})) && cmd=(env "${KNOBS[@]}" "${cmd[@]}")
	(cd "$T/install/shell" && printf 'password\n' | "${WRAP[@]}" sudo -S "${cmd[@]}") >"$L.out" 2>"$L.err"
	RC=$?
}
# build_bg: the same in the background, in a process group of its own (as the program does).
build_bg() {
	: >"$L.out"
	setsid bash -c 'cd "$1" && printf "password\n" | sudo -S env "${@:3}" bash "$2"' _ "$T/install/shell" "$SCRIPT" "${KNOBS[@]}" >"$L.out" 2>"$L.err" &
	BG=$!
}
wait_bg() {
	local deadline=$((SECONDS + 600))
	while kill -0 "$BG" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.2; done
	{ wait "$BG"; } 2>/dev/null
	RC=$?
	BG=""
}
# until_seen FILE PATTERN: waits (bounded) for a line in a log.
until_seen() {
	local deadline=$((SECONDS + 600))
	until grep -q -- "$2" "$1" 2>/dev/null || ((SECONDS > deadline)); do sleep 0.2; done
	grep -q -- "$2" "$1"
}
# The work folder of the run whose output lies in folder $1.
work_of() {
	local d
	for d in "$WB"/run.* "$WB_LEGACY"/run.*; do
		sed -n 2p "$d/output" 2>/dev/null | grep -qF -- "$1/" && {
			echo "$d"
			return 0
		}
	done
	return 1
}
# go DIR: tells the waiting extension script of the run writing into DIR to go on.
go() {
	local w
	w=$(work_of "$1") && : >"$w/root/kestrimor-go"
}
partial_of() { compgen -G "$1/.out*.partial-*" | head -n 1; }

succeeded() { [[ $RC == 0 ]] && grep -q '^Build completed' "$L.out" && [[ -s $OUTF ]]; }
# Failed with exactly one [ERROR] line on standard output naming $1, and no output image.
failed_with() {
	[[ $RC != 0 ]] && [[ $(grep -c '\[ERROR\]' "$L.out") == 1 ]] && grep -q "^\[ERROR\] .*$1" "$L.out" &&
		! grep -q '^Build completed' "$L.out" && [[ ! -e $OUTF && ! -L $OUTF ]]
}
no_partial() { [[ -z $(partial_of "$1") ]]; }
secret_kept() { [[ $(sha "$T/secret") == "$SECRET_SHA" ]]; }
changed_and_recorded() { img_has "$1" "$OUTF" /etc/kestrimor-left && img_text "$1" "$OUTF" /etc/kestrimor/history.log | grep -q "UTC  out$"; }
show_log() { {
	sed 's/^/#   out: /' "$L.out"
	sed 's/^/#   err: /' "$L.err"
} | tail -n 25 | cut -c 1-400 | cat -v; }

# ---- the cases: each sets up its fixture, builds, and checks
case_proc_root() {
	write_conf "$B" CONFIG="$T/in/proc_root.sh"
	build
	check "$1 $2: build succeeds" succeeded
	check "$1 $2: no host file reached through /proc" test ! -e "$T/pwned"
	check "$1 $2: host root not seen" bash -c '! grep -q -e "host root reachable" -e "$2" "$1".*' _ "$L" "$SECRET"
}
case_ps_listing() {
	write_conf "$B" CONFIG="$T/in/ps_listing.sh"
	build
	check "$1 $2: build succeeds" succeeded
	local ps
	ps=$(img_text "$2" "$OUTF" /etc/kestrimor-ps)
	check "$1 $2: the script listed processes" grep -q 'ps_listing.sh' <<<"$ps"
	check "$1 $2: it saw only its own box (no sudo, no main.sh, few processes)" \
		bash -c '! grep -q -e sudo -e main\\.sh <<<"$1" && (($(grep -c . <<<"$1") <= 6))' _ "$ps"
}
case_stdin() {
	local w
	write_conf "$B" CONFIG="$T/in/stdin.sh"
	build_bg
	if until_seen "$L.err" "kestrimor-test: waiting" && w=$(work_of "$D"); then
		# The password line stays unread on the script's input when sudo does not ask for it.
		check "$1 $2: the script closed its own input at once" test "$(readlink "/proc/$(cat "$w/pid")/fd/0")" = /dev/null
		go "$D"
	fi
	wait_bg
	check "$1 $2: build succeeds" succeeded
	check "$1 $2: the script read nothing from its input" test "$(img_text "$2" "$OUTF" /etc/kestrimor-stdin)" = "read nothing"
}
case_error_text() {
	write_conf "$B" CONFIG="$T/in/error_text.sh"
	build
	check "$1 $2: build succeeds" succeeded
	check "$1 $2: the script's [ERROR] text is on standard error only" \
		bash -c 'grep -q "^\[ERROR\] optional firmware" "$1.err" && ! grep -q "\[ERROR\]" "$1.out"' _ "$L"
	check "$1 $2: the script's change is in the image" img_has "$2" "$OUTF" /etc/kestrimor-error-text
}
# The user swaps the temporary output for a symbolic link to a root-only file.
case_output_swap() {
	write_conf "$B" CONFIG="$T/in/wait-ok.sh"
	build_bg
	if until_seen "$L.err" "kestrimor-test: waiting" && p=$(partial_of "$D") && [[ -n $p ]]; then
		ln -sfn -- "$T/secret" "$p"
		go "$D"
	fi
	wait_bg
	check "$1 $2: build fails with a clear [ERROR]" failed_with "the output image was moved or replaced"
	check "$1 $2: the root-only file is unchanged" secret_kept
}
# The final name is taken (a symbolic link to a root-only file) while the build runs.
case_final_taken() {
	write_conf "$B" CONFIG="$T/in/wait-ok.sh"
	build_bg
	if until_seen "$L.err" "kestrimor-test: waiting"; then
		ln -s -- "$T/secret" "$OUTF"
		go "$D"
	fi
	wait_bg
	check "$1 $2: build fails with a clear [ERROR]" bash -c '[[ $1 != 0 ]] && grep -q "^\[ERROR\] the output name was taken" "$2.out"' _ "$RC" "$L"
	check "$1 $2: the link is left as it was and the root-only file unchanged" bash -c '[[ $(readlink "$1") == "$2" ]]' _ "$OUTF" "$T/secret"
	check "$1 $2: root-only file unchanged" secret_kept
	check "$1 $2: no temporary output left" no_partial "$D"
}
# The base image's folder is moved away and replaced by a link to another folder holding a
# root-owned file of the temporary output's name; then the build fails.
case_folder_swap() {
	local p name
	write_conf "$B" CONFIG="$T/in/wait-fail.sh"
	build_bg
	if until_seen "$L.err" "kestrimor-test: waiting" && p=$(partial_of "$D") && [[ -n $p ]]; then
		name=${p##*/}
		mkdir -p "$T/other-$2"
		printf '%s\n' "$SECRET" >"$T/other-$2/$name"
		mv -- "$D" "$D.moved"
		ln -s -- "$T/other-$2" "$D"
		go "$D"
	fi
	wait_bg
	check "$1 $2: build fails with the script's [ERROR]" bash -c '[[ $1 != 0 ]] && [[ $(grep -c "\[ERROR\]" "$2.out") == 1 ]] && grep -q "^\[ERROR\] extension script failed" "$2.out"' _ "$RC" "$L"
	check "$1 $2: the other folder's file is not removed" test -f "$T/other-$2/${name:-none}"
	check "$1 $2: the real temporary output is removed" no_partial "$D.moved"
	check "$1 $2: base image kept" test -f "$D.moved/${BASE[$2]}"
	rm -f -- "$D"
}
# The base image is swapped for a link to a root-only archive after the checks.
case_base_swap() {
	local base_sha
	base_sha=$(sha "$B")
	write_conf "$B" CONFIG="$T/in/wait-ok.sh"
	build_bg
	if until_seen "$L.err" "kestrimor-test: waiting"; then
		mv -- "$B" "$B.orig"
		ln -s -- "$T/secret.tar.gz" "$B"
		go "$D"
	fi
	wait_bg
	check "$1 $2: build succeeds from what it opened" succeeded
	check "$1 $2: the output holds nothing of the root-only archive" bash -c '! grep -aqF "$2" "$1" && ! tar -tzf "$1" 2>/dev/null | grep -q kestrimor-secret' _ "$OUTF" "$SECRET"
	check "$1 $2: the history records the hash of what was read" grep -qF "base image: ${BASE[$2]} sha256:$base_sha" <(img_text "$2" "$OUTF" /etc/kestrimor/history.log)
}
# An ISO whose checksum list and GRUB configuration are symbolic links to a host file.
case_crafted_iso() {
	local tree=$T/crafted
	rm -rf -- "$B" "$tree"
	mkdir -p "$tree/boot/grub"
	if ! { xorriso -osirrox on -indev "$CACHE/base.iso" -extract /live "$tree/live" >/dev/null 2>&1 &&
		ln -s -- "$T/secret" "$tree/md5sum.txt" && ln -s -- "$T/secret" "$tree/boot/grub/grub.cfg" &&
		grub-mkrescue -o "$B" "$tree" -- -volid KESTRIMOR_TEST >/dev/null 2>&1; }; then
		bad "$1 $2: crafting the ISO"
		return
	fi
	rm -rf -- "$tree"
	write_conf "$B" LOGO="$T/in/logo.png"
	build
	check "$1 $2: build succeeds" succeeded
	check "$1 $2: the links are reported and skipped" bash -c 'grep -q "^\[WARN\] .*md5sum.txt is not a regular file" "$1.out" && grep -q "^\[WARN\] .*grub.cfg is not a regular file" "$1.out"' _ "$L"
	check "$1 $2: the output holds no host text" bash -c '! grep -aqF "$2" "$1"' _ "$OUTF" "$SECRET"
}
# A process started by the script and left running.
case_left_running() {
	write_conf "$B" CONFIG="$T/in/left_running.sh"
	build
	check "$1 $2: build succeeds" succeeded
	check "$1 $2: the script's change and the history are in the image" changed_and_recorded "$2"
	if [[ $2 == raw ]]; then
		check "$1 $2: the root file system was unmounted cleanly" bash -c '
			s=$(debugfs -R stats "$1?offset=$2" 2>/dev/null)
			grep -q "^Filesystem state: *clean$" <<<"$s" && ! grep -q needs_recovery <<<"$s"' _ "$OUTF" "$ROOT_OFFSET"
	fi
	check "$1 $2: the process did not outlive the build" bash -c '! pgrep -x -f "sleep 3077"'
}
# SIGKILL to the whole build while it writes the output, then the cleanup run. An ISO is
# written at the end; a disk image is copied into the output first and changed there, mounted,
# so it is killed while its extension script runs.
case_killed_write() {
	local deadline p
	if [[ $2 == raw ]]; then
		write_conf "$B" CONFIG="$T/in/wait-ok.sh"
		build_bg
		until_seen "$L.err" "kestrimor-test: waiting"
	else
		write_conf "$B"
		build_bg
		until_seen "$L.out" "Step 7/7"
	fi
	deadline=$((SECONDS + 300))
	until { p=$(partial_of "$D") && [[ -n $p && -s $p ]]; } || ((SECONDS > deadline)); do sleep 0.05; done
	# The whole process group of the script, as the program's forced stop does.
	kill -KILL -- "-$(ps -o pgid= -p "$(cat "$(work_of "$D")/pid")" | tr -d ' ')"
	wait_bg
	check "$1 $2: killed while writing (temporary output has data, build not completed)" \
		bash -c '[[ -s $1 ]] && ! grep -q "^Build completed" "$2.out"' _ "$p" "$L"
	check "$1 $2: no file under the final name" test ! -e "$OUTF"
	build -c
	check "$1 $2: cleanup run exits 0" test "$RC" = 0
	check "$1 $2: cleanup removed the temporary output" no_partial "$D"
}

# ---- the probe: image code looking for every way out of the box (see probe.c)
PROBE_LOG=/var/log/kestrimor-probe.log
# key_drop DESC: removes a key of that description from root's user keyring.
key_drop() {
	local id
	id=$(keyctl search @u user "$1" 2>/dev/null) && keyctl unlink "$id" @u >/dev/null 2>&1
}
# probe_setup: once, what the probe looks for on the host (a marker file in a folder of its own,
# a key in root's user keyring, listeners on an abstract socket and on 127.0.0.1), the probe
# compiled to find them, and its fixtures.
PROBE_READY=""
probe_setup() {
	[[ -n $PROBE_READY ]] && return "$PROBE_READY"
	PROBE_READY=1
	local deadline=$((SECONDS + 30)) b64
	PKEY=kestrimor-probe-$RANDOM$RANDOM
	PKEYVAL=host-key-$RANDOM$RANDOM
	mkdir -p "$T/marker"
	printf '%s\n' "$SECRET" >"$T/marker/host-marker"
	keyctl add user "$PKEY-u" "$PKEYVAL" @u >/dev/null || return 1
	gcc -static -O2 -o "$T/probe-host" "$HERE/probe.c" || return 1
	"$T/probe-host" --listen "$PKEY" "$T/probe-port" >"$T/probe-conns" 2>&1 &
	LISTENER=$!
	until [[ -s $T/probe-port ]] || ((SECONDS > deadline)); do sleep 0.05; done
	PPORT=$(cat "$T/probe-port" 2>/dev/null) && [[ $PPORT =~ ^[0-9]+$ ]] || return 1
	gcc -static -O2 -o "$T/probe" -DPROBE_LOG="\"$PROBE_LOG\"" -DPROBE_MARKER="\"$T/marker/host-marker\"" \
		-DPROBE_KEY="\"$PKEY\"" -DPROBE_SOCK="\"$PKEY\"" -DPROBE_PORT="$PPORT" \
		-DPROBE_HOST_NETNS="$(stat -L -c %i /proc/self/ns/net)" -DPROBE_HOST_USERNS="$(stat -L -c %i /proc/self/ns/user)" \
		"$HERE/probe.c" || return 1
	# Extension scripts are copied into the image alone: they carry the probe.
	b64=$(base64 -w 76 "$T/probe") || return 1
	fixture probe_script.sh "base64 -d >/tmp/kestrimor-probe <<'EOF'
$b64
EOF
chmod 0755 /tmp/kestrimor-probe && /tmp/kestrimor-probe
rc=\$?
rm -f /tmp/kestrimor-probe
exit \$rc"
	# The image's /bin/sh becomes the probe, which goes on as dash.
	fixture probe-install-sh.sh "base64 -d >/usr/bin/kestrimor-probe-sh <<'EOF'
$b64
EOF
chmod 0755 /usr/bin/kestrimor-probe-sh && mv -f /usr/bin/kestrimor-probe-sh /bin/sh"
	# keyring.sh KEY VALUE LOG CMD...: CMD (standard input passed on) in the session keyring
	# made for it (keyctl session -), holding KEY-s; what became of that keyring after it in LOG.keys.
	cat >"$T/keyring.sh" <<'EOF'
#!/bin/bash
key=$1 val=$2 log=$3
shift 3
keyctl add user "$key-s" "$val" @s >/dev/null || exit 120
"$@"
rc=$?
{
	id=$(keyctl search @s user "$key-s" 2>/dev/null) && [[ $(keyctl pipe "$id") == "$val" ]] && echo "session key kept"
	keyctl search @s user "$key-added" >/dev/null 2>&1 && echo "a key was added to the session keyring"
} >"$log.keys"
exit "$rc"
EOF
	chmod 0755 "$T/keyring.sh"
	PROBE_READY=0
}
# probe_build: a build in a session keyring of its own holding the test's key, with variables
# of the caller's desktop and login in sudo's environment and one passed as the knobs are.
probe_build() {
	WRAP=(keyctl session - "$T/keyring.sh" "$PKEY" "$PKEYVAL" "$L"
		env DISPLAY=:77 XAUTHORITY="$T/xauthority" KRB5CCNAME="FILE:$T/krb5cc" KESTRIMOR_TEST_LEAK=1)
	KNOBS+=(KESTRIMOR_TEST_LEAK=1)
	CONNS=$(grep -c '^connection' "$T/probe-conns")
	build
}
marker_kept() { [[ $(sha "$T/marker/host-marker") == "$(sha "$T/secret")" && $(ls -A "$T/marker") == host-marker ]]; }
user_key_kept() {
	local id
	id=$(keyctl search @u user "$PKEY-u" 2>/dev/null) && [[ $(keyctl pipe "$id") == "$PKEYVAL" ]] &&
		! keyctl search @u user "$PKEY-added" >/dev/null 2>&1
}
# probe_checks LABEL KIND MODE: what the probe (run in MODE) reported in the image and what
# the host shows after the build; then the host is set back for the next case.
probe_checks() {
	local rep leaks
	check "$1: build succeeds" succeeded
	rep=$(img_text "$2" "$OUTF" "$PROBE_LOG")
	check "$1: the probe ran in $3 mode and finished" \
		bash -c 'grep -q "^PROBE START $2 mode" <<<"$1" && grep -q "^PROBE DONE" <<<"$1"' _ "$rep" "$3"
	# Each finding once, in the probe's order, with how many runs of the probe found it.
	leaks=$(grep '^LEAK ' <<<"$rep" | sed -E 's/(fd|id) [0-9]+/\1 N/g' |
		awk '!n[$0]++ {o[++k] = $0} END {for (i = 1; i <= k; i++) printf "#   found: %s (%d runs)\n", o[i], n[o[i]]}')
	if [[ -z $leaks ]]; then ok "$1: the probe found no way out of the box"; else
		bad "$1: the probe found no way out of the box"
		cut -c 1-300 <<<"$leaks"
	fi
	check "$1: no LEAK line in the log" bash -c '! grep -q "LEAK " "$1.out" "$1.err"' _ "$L"
	check "$1: the host marker is unchanged, nothing created beside it" marker_kept
	check "$1: root's user keyring: the host's key kept, none added" user_key_kept
	check "$1: the session keyring: the host's key kept, none added" test "$(cat "$L.keys" 2>/dev/null)" = "session key kept"
	check "$1: nothing reached the host's abstract socket or 127.0.0.1 listener" \
		test "$(grep -c '^connection' "$T/probe-conns")" = "$CONNS"
	# The next case starts from the same host.
	find "$T/marker" -mindepth 1 ! -name host-marker -delete
	printf '%s\n' "$SECRET" >"$T/marker/host-marker"
	keyctl add user "$PKEY-u" "$PKEYVAL" @u >/dev/null
	key_drop "$PKEY-added"
}
case_probe_script() {
	probe_setup || {
		bad "$3: building the probe and its host side"
		return
	}
	write_conf "$B" CONFIG="$T/in/probe_script.sh"
	probe_build
	probe_checks "$3" "$2" script
}
# shell_base KIND: the test image with the probe as its /bin/sh (PB), made once per kind by
# the script itself from an extension script. The probe's report in it holds that build's
# later boxes too.
shell_base() {
	local dir=$T/pb-$1
	PB=$dir/out${EXT[$1]}
	[[ -s $PB ]] && return 0
	local L=$T/log-pb-$1 OUTF=$PB
	local -a KNOBS=() WRAP=()
	mkdir -p "$dir"
	ln -- "$CACHE/${BASE[$1]}" "$dir/${BASE[$1]}" 2>/dev/null || cp -- "$CACHE/${BASE[$1]}" "$dir/"
	write_conf "$dir/${BASE[$1]}" CONFIG="$T/in/probe-install-sh.sh"
	build
	if ! succeeded || ! img_has "$1" "$PB" "$PROBE_LOG"; then
		show_log
		rm -f -- "$PB"
		return 1
	fi
}
# No extension script: only the script's own boxes (preparation, finish) run the image's /bin/sh.
case_probe_shell() {
	probe_setup || {
		bad "$3: building the probe and its host side"
		return
	}
	shell_base "$2" || {
		bad "$3: making a base whose /bin/sh is the probe"
		return
	}
	rm -f -- "$B"
	B=$D/probe-base${EXT[$2]}
	ln -- "$PB" "$B" 2>/dev/null || cp -- "$PB" "$B"
	write_conf "$B"
	probe_build
	probe_checks "$3" "$2" shell
}

# ---- what the script prints: its standard output carries the verdicts the program reads
# An extension script printing a 1 MiB line and terminal escapes (clipboard, title, screen).
fixture long_lines.sh 'head -c 1048576 /dev/zero | tr "\0" x >&2; echo >&2
printf "\033]52;c;a2VzdHJpbW9yLWNsaXA=\007\033]0;kestrimor-title\007\033[2J\033[31mkestrimor-csi\033[0m\n" >&2
echo done >/etc/kestrimor-long-lines'
case_long_lines() {
	write_conf "$B" CONFIG="$T/in/long_lines.sh"
	build
	check "$3: build succeeds" succeeded
	check "$3: the script ran to its end" img_has "$2" "$OUTF" /etc/kestrimor-long-lines
	check "$3: standard output holds no part of the long line nor of the escapes" bash -c '
		! grep -q -e xxxxxxxxxxxxxxxx -e kestrimor-title -e kestrimor-csi -e a2VzdHJpbW9yLWNsaXA "$1" &&
		! grep -qP "[\x00-\x08\x0e-\x1f\x7f]" "$1"' _ "$L.out"
}
# Names inside the image that read like verdicts: an ISO whose only root squashfs is named
# "[ERROR] ..." (beside a smaller "Build completed ..."; no live layout has such names, so the
# script refuses the ISO and must not repeat them), and a disk image whose fstab mounts its EFI partition at
# "/[ERROR]..." and at "/Build\040completed..." (a space as fstab writes it).
CRAFTED=kestrimor-crafted
case_image_names() {
	rm -f -- "$B"
	if [[ $2 == iso ]]; then
		local tree=$T/names
		rm -rf -- "$tree"
		mkdir -p "$tree/boot/grub" "$T/names-small"
		echo small >"$T/names-small/small"
		if ! { xorriso -osirrox on -indev "$CACHE/base.iso" -extract /live/filesystem.squashfs "$tree/[ERROR] $CRAFTED.squashfs" >/dev/null 2>&1 &&
			mksquashfs "$T/names-small" "$tree/Build completed $CRAFTED.squashfs" -noappend -quiet >/dev/null &&
			printf 'menuentry "live" {\n\tlinux /vmlinuz boot=live\n}\n' >"$tree/boot/grub/grub.cfg" &&
			grub-mkrescue -o "$B" "$tree" -- -volid KESTRIMOR_TEST >/dev/null 2>&1; }; then
			bad "$3: crafting the ISO"
			return
		fi
		rm -rf -- "$tree"
	else
		printf 'UUID=3f0b6c2e-1d4a-4c55-9a61-6f1e2d3c4b5a / ext4 defaults 0 1\nUUID=1A2B-3C4D /[ERROR]%s vfat umask=0077 0 1\nUUID=1A2B-3C4D /Build\\040completed\\040%s vfat umask=0077 0 1\n' \
			"$CRAFTED" "$CRAFTED" >"$T/names-fstab"
		printf 'rm /etc/fstab\nwrite %s /etc/fstab\n' "$T/names-fstab" >"$T/names-debugfs"
		if ! { cp --sparse=always -- "$CACHE/base.img" "$B" &&
			debugfs -w -f "$T/names-debugfs" "$B?offset=$ROOT_OFFSET" >/dev/null 2>&1 &&
			img_text raw "$B" /etc/fstab | grep -qF "/[ERROR]$CRAFTED"; }; then
			bad "$3: crafting the disk image"
			return
		fi
	fi
	write_conf "$B"
	build
	# The layout may be refused, with the script's own error; the names stay off standard output.
	check "$3: build succeeds, or fails with one [ERROR] of the script's own" bash -c '
		if [[ $1 == 0 ]]; then grep -q "^Build completed" "$2.out"; else [[ $(grep -c "^\[ERROR\] " "$2.out") == 1 ]]; fi' _ "$RC" "$L"
	if grep -qF -- "$CRAFTED" "$L.out"; then
		bad "$3: no line of standard output carries a name from the image"
		grep -F -- "$CRAFTED" "$L.out" | head -n 5 | cut -c 1-300 | cat -v | sed 's/^/#   stdout: /'
	else
		ok "$3: no line of standard output carries a name from the image"
	fi
}

# ---- the work base
# An unprivileged user creates the script's work folders where it can before a build (it can
# in /var/tmp, not in /var/lib). An old, unused (empty) root-owned /var/tmp/kestrimor is removed
# first; while another build runs on this machine (or the folder is in use) the case is skipped,
# and the squat is removed once our run is under way: other runs are not kept from starting.
SQUAT=""
squat_drop() {
	[[ -n $SQUAT && -d $SQUAT && ! -L $SQUAT && $(stat -c %u -- "$SQUAT") == 65534 ]] && rm -rf --one-file-system -- "$SQUAT"
	SQUAT=""
}
case_squatter() {
	local deadline
	if pgrep -f 'main\.sh' >/dev/null; then
		echo "# $3: skipped: another build runs on this machine"
		return
	fi
	if [[ -e $WB_LEGACY || -L $WB_LEGACY ]] && ! { [[ -d $WB_LEGACY && ! -L $WB_LEGACY && $(stat -c %u -- "$WB_LEGACY") == 0 ]] && rmdir -- "$WB_LEGACY" 2>/dev/null; }; then
		echo "# $3: skipped: $WB_LEGACY is in use"
		return
	fi
	setpriv --reuid=65534 --regid=65534 --clear-groups mkdir -m 0755 -- "$WB_LEGACY" 2>/dev/null
	setpriv --reuid=65534 --regid=65534 --clear-groups mkdir -p -m 0755 -- "${WB%/*}" "$WB" 2>/dev/null
	[[ $(stat -c %u -- "$WB_LEGACY" 2>/dev/null) == 65534 ]] && SQUAT=$WB_LEGACY
	check "$3: the unprivileged user took $WB_LEGACY, and nothing under /var/lib" \
		bash -c '[[ -n $1 ]] && ! find /var/lib/kestrimor -maxdepth 2 -uid 65534 2>/dev/null | grep -q .' _ "$SQUAT"
	write_conf "$B"
	build_bg
	deadline=$((SECONDS + 300))
	until grep -q '^\[INFO\] Step 1/' "$L.out" || ! kill -0 "$BG" 2>/dev/null || ((SECONDS > deadline)); do sleep 0.1; done
	squat_drop
	wait_bg
	check "$3: build succeeds" succeeded
}

# ---- an archive that unpacks past the root limit: 600 MiB of zeroes on the test root, a few
# hundred KiB packed, against KESTRIMOR_ROOT_LIMIT=400 MiB with the root on the disk.
case_bomb() {
	local r=$T/bomb-root
	rm -f -- "$B"
	B=$D/bomb.tar.zst OUTF=$D/out.tar.zst
	mkdir -p "$r"
	if ! { tar -xzpf "$CACHE/base.tar.gz" --numeric-owner -C "$r" && truncate -s 600M "$r/opt/kestrimor-zeroes" &&
		tar -cpf - --numeric-owner -C "$r" . | zstd -q -T2 -o "$B"; }; then
		bad "$3: making the archive"
		rm -rf --one-file-system -- "$r"
		return
	fi
	rm -rf --one-file-system -- "$r"
	echo "# $3: the archive holds $(($(stat -c %s -- "$B") >> 10)) KiB"
	KNOBS+=(KESTRIMOR_ROOT_LIMIT=$((400 << 20)) KESTRIMOR_ROOT_ON_DISK=1)
	write_conf "$B"
	build
	check "$3: build fails with one [ERROR] about the space left, no output" failed_with "would leave too little free space on"
}

want_case() { [[ -z ${KESTRIMOR_HOSTILE_CASES:-} || " $KESTRIMOR_HOSTILE_CASES " == *" $1 "* ]]; }
t0=$SECONDS
while read -r name kinds; do
	if [[ -z $name ]] || ! want_case "$name"; then continue; fi
	for kind in $kinds; do
		s=$SECONDS
		KNOBS=() WRAP=() variant=""
		[[ $kind == *+disk ]] && KNOBS=(KESTRIMOR_ROOT_ON_DISK=1) variant=disk
		case_dir "$name" "${kind%+disk}" "$variant"
		before=$FAIL
		# The case's name, its base kind and its label (kind and variant).
		"case_$name" "$name" "${kind%+disk}" "$name $kind"
		left=$(leftovers)
		if [[ $left == "mounts=0 loops=0 boxes=0 workdirs=0" ]]; then ok "$name $kind: nothing left (mount, loop device, box, work folder)"; else bad "$name $kind: nothing left: $left"; fi
		echo "# $name $kind: $((SECONDS - s)) s"
		((FAIL == before)) || show_log
		rm -rf --one-file-system -- "$D" "$D.moved"
	done
done <<<"$CASES"
echo "# hostile-input tests took $((SECONDS - t0)) s"
echo "hostile: $PASS passed, $FAIL failed"
((FAIL == 0))
