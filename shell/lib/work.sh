# shellcheck shell=bash
# Work folders: making one, the loop devices and mounts a run leaves there, and undoing them
# (at the end of a run and in the cleanup run).

# The boxes of a work folder: their bubblewrap processes name the folder's root.
box_pids() {
	local p a
	local -a args
	for p in $(pgrep -x bwrap); do
		mapfile -d '' args 2>/dev/null <"/proc/$p/cmdline" || continue
		for a in "${args[@]}"; do
			if [[ $a == "$1/root" ]]; then
				printf '%s\n' "$p"
				break
			fi
		done
	done
	return 0
}

# Processes boxed into, chrooted into or working inside a work folder. Killing a box's
# bubblewrap ends its PID namespace, and with it everything started inside.
kill_inside() {
	local dir=$1 round p
	local -a pids
	local -A seen
	for ((round = 0; round < 50; round++)); do
		mapfile -t pids < <(
			box_pids "$dir"
			find /proc/[0-9]*/root /proc/[0-9]*/cwd -maxdepth 0 \
				\( -lname "$dir" -o -lname "$dir/*" \) -printf '%h\n' 2>/dev/null
		)
		local n=0
		seen=()
		for p in "${pids[@]}"; do
			p=${p#/proc/}
			[[ $p == "$$" || -n ${seen[$p]:-} ]] && continue
			seen[$p]=1
			kill -KILL "$p" 2>/dev/null
			n=$((n + 1))
		done
		((n)) || return 0
		sleep 0.1
	done
}

# Mount points under DIR, most recent first (the order to unmount them in).
mounts_under() {
	local dir=$1 mp i
	local -a mps=()
	while read -r _ _ _ _ mp _; do
		printf -v mp '%b' "$mp"
		if [[ $mp == "$dir" || $mp == "$dir"/* ]]; then mps+=("$mp"); fi
	done </proc/self/mountinfo
	for ((i = ${#mps[@]} - 1; i >= 0; i--)); do printf '%s\n' "${mps[i]}"; done
}

# Unmounts everything under DIR, never lazily; fails when anything stays mounted.
unmount_clean() {
	local mp
	while IFS= read -r mp; do
		umount -- "$mp" || return 1
	done < <(mounts_under "$1")
	[[ -z $(mounts_under "$1") ]]
}

unmount_under() {
	local dir=$1 mp
	while IFS= read -r mp; do
		umount -- "$mp" 2>/dev/null || umount -l -- "$mp" 2>/dev/null || {
			detail "could not unmount $mp"
			warn "could not unmount a folder of the build (see the log)"
		}
	done < <(mounts_under "$dir")
}

# The loop devices a work folder's run attached: those recorded, while they still hold the
# very file (its inode: the file may have been renamed or removed since), and any backed by a
# file inside the folder.
work_loops() {
	local dir=$1 dev ino back
	local -A ours=()
	if [[ -f $dir/loops ]]; then
		while IFS=$'\t' read -r dev ino; do ours[$dev]=$ino; done <"$dir/loops"
	fi
	while read -r dev ino back; do
		printf -v back '%b' "$back"
		if [[ ${ours[$dev]:-} == "$ino" || $back == "$dir"/* ]]; then printf '%s\n' "$dev"; fi
	done < <(losetup -l -n --raw -O NAME,BACK-INO,BACK-FILE 2>/dev/null)
}

# detach_loops OUT DIR: the number of loop devices it detached in OUT (a busy one stays
# attached, so when there were any, the caller looks again).
detach_loops() {
	local dev n=0
	while IFS= read -r dev; do
		losetup -d "$dev" 2>/dev/null || warn "could not detach $dev"
		n=$((n + 1))
	done < <(work_loops "$2")
	printf -v "$1" '%s' "$n"
}

# Undo everything inside one work folder and remove it; refuses while anything is mounted there.
clean_work() {
	local dir=$1 id path detached
	[[ $dir == "$WORK_BASE"/* || $dir == "$OLD_WORK_BASE"/* ]] || return 0
	[[ -d $dir && ! -L $dir ]] || return 0
	kill_inside "$dir"
	# A partial output beside the base, only while it is still the very file this run created.
	if [[ -f $dir/output ]] && { IFS= read -r id && IFS= read -r path; } <"$dir/output" &&
		[[ -f $path && ! -L $path && $(stat -c '%d:%i:%u' -- "$path") == "$id:0" ]]; then
		rm -f -- "$path"
	fi
	unmount_under "$dir"
	detach_loops detached "$dir"
	if [[ -n $(mounts_under "$dir") ]]; then
		warn "$dir is still mounted; run the cleanup again"
		return 1
	fi
	if ((detached)) && [[ -n $(work_loops "$dir") ]]; then
		warn "a loop device still uses $dir; run the cleanup again"
		return 1
	fi
	rm -rf --one-file-system -- "$dir"
}

make_work() {
	local d owner mode
	for d in "${WORK_BASE%/*}" "$WORK_BASE"; do
		if [[ -L $d ]] || { [[ -e $d ]] && [[ ! -d $d ]]; }; then
			fail "$d is not a folder; remove it and try again"
		fi
		[[ -d $d ]] || mkdir -m 0700 -- "$d" || fail "cannot create $d; check /var/lib"
		read -r owner mode < <(stat -c '%u %a' -- "$d")
		[[ $owner == 0 ]] || fail "$d is not owned by root; remove it and try again"
		[[ $mode == 700 ]] || chmod 0700 -- "$d"
	done
	WORK=$(mktemp -d -- "$WORK_BASE/run.XXXXXX") || fail "cannot create a work folder in $WORK_BASE"
	printf '%s\n' "$$" >"$WORK/pid"
}

# loop_attach OUT FILE OPTIONS...: a loop device for FILE (losetup OPTIONS) in OUT, remembered
# for the cleanup run.
loop_attach() {
	local out=$1 file=$2 attached
	shift 2
	attached=$(losetup -f --show "$@" -- "$file") || return 1
	[[ -n ${LOOP_INO[$file]:-} ]] || LOOP_INO["$file"]=$(stat -L -c '%i' -- "$file")
	printf '%s\t%s\n' "$attached" "${LOOP_INO[$file]}" >>"$WORK/loops"
	printf -v "$out" '%s' "$attached"
}

# Undoes what interrupted runs left: every work folder whose run is no longer alive.
clean_run() {
	local dir pid base
	local -a dirs=()
	info "Cleaning up after interrupted builds"
	for base in "$WORK_BASE" "$OLD_WORK_BASE"; do
		[[ -d $base && ! -L $base ]] || continue
		# Only a root-owned base is ours: anyone may create /var/tmp/kestrimor.
		[[ $(stat -c '%u' -- "$base") == 0 ]] || continue
		dirs+=("$base"/run.*)
	done
	((${#dirs[@]})) || {
		info "Nothing to clean up"
		return 0
	}
	local rc=0
	for dir in "${dirs[@]}"; do
		[[ -d $dir && ! -L $dir ]] || continue
		pid=$(cat -- "$dir/pid" 2>/dev/null) || pid=""
		if [[ $pid =~ ^[0-9]+$ && $pid != "$$" ]] && kill -0 "$pid" 2>/dev/null &&
			tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q 'main\.sh'; then
			info "Leaving $dir: its run (process $pid) is still going"
			continue
		fi
		info "Removing $dir"
		clean_work "$dir" || rc=1
	done
	((rc == 0)) || fail "some mounts could not be removed; close programs using $WORK_BASE and run the cleanup again"
	info "Cleanup finished"
}
