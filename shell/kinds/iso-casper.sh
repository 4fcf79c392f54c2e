# shellcheck shell=bash
# Layered casper (Ubuntu 24.04 desktop, Ubuntu Server): the root is a chain of squashfs layers
# that overlayfs stacks, named after their chain (minimal, minimal.standard,
# minimal.standard.live). The build customises the installer's default stack with an empty
# upper folder, which then holds exactly its changes. These go into the bottom layer, which
# every stack holds, and into each layer above that has something of its own at a changed path
# (dpkg's status merged there), so that the live session and every install source see them.
# The live session's initramfs is regenerated from its own stack, casper's scripts in it.
# A Debian live ISO with several live/*.squashfs goes the same way: its one stack (see
# live_stack_plan) is both the build's and the live session's, so its initramfs, regenerated
# during the build, is only checked for live-boot's scripts.

# casper_chain OUT NAME: the layers NAME stacks, bottom first (a.b.c: a a.b a.b.c; Debian live:
# its stack's layers up to NAME).
casper_chain() {
	local -n chain_out=$1
	local part acc=""
	local -a parts
	chain_out=()
	if [[ $LAYOUT == debian-stacked ]]; then
		for part in "${LAYER_STACK[@]}"; do
			chain_out+=("$part")
			[[ $part == "$2" ]] && return 0
		done
		return 0
	fi
	IFS=. read -r -a parts <<<"$2"
	for part in "${parts[@]}"; do
		acc=${acc:+$acc.}$part
		chain_out+=("$acc")
	done
}

# casper_plan: the layers (CASPER_LAYERS), the install sources' stacks (CASPER_SOURCES), the
# default one (CASPER_INSTALL) and the live session's (CASPER_LIVE), from install-sources.yaml
# and the boot entries.
casper_plan() {
	local p n line path="" def=0 y=$WORK/install-sources.yaml g=$WORK/grub.cfg
	local -a chain
	CASPER_LAYERS=() CASPER_SOURCES=() CASPER_INSTALL="" CASPER_LIVE=""
	LAYER_HOME=/casper LAYER_KIND=casper LIVE_SCRIPTS=scripts/casper LIVE_SCRIPTS_OWNER=casper LAYER_STACK=()
	for p in "${!ISO_TYPE[@]}"; do
		[[ $p =~ ^/casper/([A-Za-z0-9_+-][A-Za-z0-9._+-]*)\.squashfs$ ]] && iso_file "$p" && CASPER_LAYERS+=("${BASH_REMATCH[1]}")
	done
	iso_file /casper/install-sources.yaml && { iso_extract "$BASE" /casper/install-sources.yaml "$y" || : >"$y"; }
	if [[ -f $y ]]; then
		while IFS= read -r line || [[ -n $line ]]; do
			if [[ $line =~ ^-\  ]]; then
				[[ -n $path ]] && CASPER_SOURCES+=("$path") && ((def)) && CASPER_INSTALL=$path
				path="" def=0
			fi
			[[ $line =~ ^[-\ ]\ *path:\ *([A-Za-z0-9._+-]+)\.squashfs\ *$ ]] && path=${BASH_REMATCH[1]}
			[[ $line =~ ^[-\ ]\ *default:\ *true\ *$ ]] && def=1
		done <"$y"
		[[ -n $path ]] && CASPER_SOURCES+=("$path") && ((def)) && CASPER_INSTALL=$path
	fi
	if iso_file /boot/grub/grub.cfg && iso_extract "$BASE" /boot/grub/grub.cfg "$g"; then
		[[ $(grep -o -m 1 'layerfs-path=[A-Za-z0-9._+-]*\.squashfs' "$g") =~ =(.*)\.squashfs$ ]] && CASPER_LIVE=${BASH_REMATCH[1]}
	fi
	# Without a boot entry naming it, the live stack is the longest chain through the live or
	# installer layer (Ubuntu Server stacks its kernel's layer above the installer's).
	if [[ -z $CASPER_LIVE ]]; then
		for n in "${CASPER_LAYERS[@]}"; do
			[[ .$n. =~ \.(live|installer)\. && ${#n} -gt ${#CASPER_LIVE} ]] && CASPER_LIVE=$n
		done
	fi
	[[ -n $CASPER_INSTALL ]] || CASPER_INSTALL=${CASPER_SOURCES[0]:-$CASPER_LIVE}
	[[ -n $CASPER_LIVE ]] || CASPER_LIVE=$CASPER_INSTALL
	[[ -n $CASPER_INSTALL ]] || fail "unrecognised live ISO layout: casper layers without install-sources.yaml or a live layer; supported: $LAYOUTS_SUPPORTED"
	for n in "$CASPER_LIVE" "${CASPER_SOURCES[@]}"; do
		casper_chain chain "$n"
		[[ ${chain[0]} == "${CASPER_INSTALL%%.*}" ]] || fail "the casper layers do not share one bottom layer; cannot customise this ISO"
		for p in "${chain[@]}"; do
			iso_file "/casper/$p.squashfs" || fail "the $LAYER_KIND layer $p.squashfs that $n.squashfs stacks on is missing; the ISO may be damaged"
		done
	done
	LAYER_BOTTOM=${CASPER_INSTALL%%.*}
	detail "Casper layers: ${CASPER_LAYERS[*]}; installer's default stack: $CASPER_INSTALL; live stack: $CASPER_LIVE"
}

# casper_dir OUT NAME: the folder holding layer NAME: its rewritten copy, else the ISO's layer
# mounted read-only from the ISO itself.
casper_dir() {
	local path=$LAYER_HOME/$2.squashfs dev off mnt=$WORK/layers/$2
	if [[ -z ${LAYER_DIR[$2]:-} ]]; then
		iso_offset off "$path" || fail "cannot read the $LAYER_KIND layer $2.squashfs on the ISO; the ISO may be damaged"
		mkdir -p -- "$mnt" || fail "cannot create a work folder in $WORK"
		{ loop_attach dev "$BASE" -r --offset "$off" --sizelimit "${ISO_BYTES[$path]}" &&
			mount -t squashfs -o ro -- "$dev" "$mnt"; } || fail "cannot mount the $LAYER_KIND layer $2.squashfs; the ISO may be damaged"
		LAYER_DIR["$2"]=$mnt
	fi
	printf -v "$1" '%s' "${LAYER_DIR[$2]}"
}

# casper_lower OUT NAME: overlayfs's lowerdir for the stack NAME (top first).
casper_lower() {
	local -a chain
	local i d s=""
	casper_chain chain "$2"
	for ((i = ${#chain[@]} - 1; i >= 0; i--)); do
		casper_dir d "${chain[i]}"
		s+=${s:+:}$d
	done
	printf -v "$1" '%s' "$s"
}

# casper_mount MOUNT NAME [UPPER]: the stack NAME at MOUNT, writable into UPPER when given.
casper_mount() {
	local lower
	casper_lower lower "$2"
	mkdir -p -- "$1" || return 1
	if [[ -n ${3:-} ]]; then
		mkdir -p -- "$3/upper" "$3/work" && mount -t overlay -o "lowerdir=$lower,upperdir=$3/upper,workdir=$3/work" kestrimor-stack "$1"
	else
		mount -t overlay -o "ro,lowerdir=$lower" kestrimor-stack "$1"
	fi
}

unpack_casper() {
	local st
	need_tools getfattr
	layers_plan
	# The upper folder holds only the build's changes.
	ROOT=$WORK/space
	root_make "$BASE_SIZE"
	ROOT=$WORK/root
	casper_mount "$ROOT" "$CASPER_INSTALL" "$WORK/space" || fail "cannot stack the $LAYER_KIND layers of $CASPER_INSTALL.squashfs"
	plain_file st "$ROOT" /var/lib/dpkg/status && cp -- "$st" "$WORK/status.old"
	# Every build rewrites the bottom layer: it is unpacked while the steps run.
	local off name=$LAYER_BOTTOM
	iso_offset off "$LAYER_HOME/$name.squashfs" || fail "cannot read the $LAYER_KIND layer $name.squashfs on the ISO; the ISO may be damaged"
	(cd -- "$WORK" && bare unsquashfs -n -q -o "$off" -d "$WORK/layer-$name" "$BASE") </dev/null >/dev/null &
	LAYER_PID=$!
	return 0
}

# casper_changes: the build's changes, from the upper folder: the paths it wrote (CHANGED), the
# ones it removed (GONE: overlayfs whiteouts) and the folders it replaced whole (OPAQUE).
casper_changes() {
	local c=$WORK/space/upper t p
	CHANGED=() GONE=() OPAQUE=()
	while IFS= read -r -d '' t && IFS= read -r -d '' p; do
		case $t in
		d) [[ $(getfattr --only-values -n trusted.overlay.opaque -- "$c/$p" 2>/dev/null) == y ]] && OPAQUE+=("$p") ;;
		c) if [[ $(stat -c '%t:%T' -- "$c/$p") == 0:0 ]]; then GONE+=("$p"); else CHANGED+=("$p"); fi ;;
		*) CHANGED+=("$p") ;;
		esac
	done < <(cd -- "$c" && find . -mindepth 1 -printf '%y\0%P\0')
}

# casper_status_merge OLD NEW LAYER: LAYER's dpkg status with the build's changes to the
# stack's (OLD to NEW): the packages it changed or added, without those it removed.
casper_status_merge() {
	awk 'function key(s,  n, i, l, p, a) {
			n = split(s, l, "\n"); p = a = ""
			for (i = 1; i <= n; i++) { if (l[i] ~ /^Package: /) p = substr(l[i], 10); if (l[i] ~ /^Architecture: /) a = substr(l[i], 15) }
			return p ":" a
		}
		BEGIN { RS = "" }
		FILENAME == ARGV[1] { old[key($0)] = $0; next }
		FILENAME == ARGV[2] { k = key($0); new[k] = $0; order[++n] = k; next }
		{
			k = key($0); seen[k] = 1
			if ((k in old) && !(k in new)) next
			print ((k in new) && new[k] != old[k]) ? new[k] "\n" : $0 "\n"
		}
		END { for (i = 1; i <= n; i++) { k = order[i]; if (!(k in seen) && new[k] != old[k]) print new[k] "\n" } }' "$@"
}

# casper_touched OUT NAME: which of the build's paths layer NAME has something of its own at
# (or below, for a folder replaced whole), as indexes into the lists, in OUT.
casper_touched() {
	local -n touched_out=$1
	local -A has=()
	local p off i
	touched_out=()
	iso_offset off "$LAYER_HOME/$2.squashfs" || return 1
	while IFS= read -r p; do
		p=${p#squashfs-root}
		p=${p#/}
		[[ -n $p ]] && has["$p"]=1
	done < <(bare unsquashfs -o "$off" -l "$BASE" 2>/dev/null)
	for i in "${!CHANGED[@]}"; do [[ -n ${has[${CHANGED[i]}]:-} ]] && touched_out+=("c$i"); done
	for i in "${!GONE[@]}"; do [[ -n ${has[${GONE[i]}]:-} ]] && touched_out+=("g$i"); done
	for i in "${!OPAQUE[@]}"; do [[ -n ${has[${OPAQUE[i]}]:-} ]] && touched_out+=("o$i"); done
	return 0
}

# casper_copy DIR PATHS...: the build's files at PATHS (no folder below them) into DIR, with
# their owners, modes, times and file capabilities; overlayfs's own marks stay behind.
casper_copy() {
	local dir=$1
	shift
	(($#)) || return 0
	printf '%s\0' "$@" | (cd -- "$WORK/space/upper" && bare tar --null -T - --no-recursion --xattrs --xattrs-include='*' \
		--xattrs-exclude='trusted.overlay.*' -cf - .) | (cd -- "$dir" && bare tar --xattrs --xattrs-include='*' -xpf -)
}

# casper_rewrite NAME ALL: layer NAME unpacked, the build's changes put in (ALL: all of them, for
# the bottom layer; else only where the layer has something of its own), and packed again with
# its own squashfs options.
casper_rewrite() {
	local name=$1 all=$2 dir=$WORK/layer-$1 off t p dst st
	local -a touched=() paths=() dirs=()
	# The bottom layer takes all the changes: which of its paths they touch does not matter.
	((all)) || casper_touched touched "$name" || fail "cannot read the $LAYER_KIND layer $name.squashfs"
	((all || ${#touched[@]})) || return 0
	info "Writing the build's changes into the $LAYER_KIND layer $name.squashfs"
	iso_offset off "$LAYER_HOME/$name.squashfs"
	squashfs_options "$BASE" "$off" || fail "cannot read the $LAYER_KIND layer $name.squashfs"
	if ((all)) && [[ -n $LAYER_PID ]]; then
		CHILD=$LAYER_PID LAYER_PID=""
		wait "$CHILD"
		t=$?
		CHILD=""
		((t == 0))
	else
		run unsquashfs -n -q -o "$off" -d "$dir" "$BASE" >/dev/null
	fi || fail "unpacking the $LAYER_KIND layer $name.squashfs failed; check free space in $WORK_BASE"
	plain_file st "$dir" /var/lib/dpkg/status && cp -- "$st" "$WORK/status.layer"
	if ((all)); then
		for p in "${GONE[@]}" "${OPAQUE[@]}"; do below dst "$dir" "$p" && rm -rf -- "$dst"; done
		# A name the build made a folder, or a file, is replaced whole, never followed.
		while IFS= read -r -d '' t && IFS= read -r -d '' p; do
			below dst "$dir" "$p" parent || fail "the $LAYER_KIND layer $name.squashfs leads out of itself at a changed path"
			if [[ $t == d ]]; then
				[[ -L $dst || (-e $dst && ! -d $dst) ]] && rm -f -- "$dst"
				dirs+=("$p")
			else
				[[ -d $dst && ! -L $dst ]] && rm -rf -- "$dst"
				[[ $t == c && $(stat -c '%t:%T' -- "$WORK/space/upper/$p") == 0:0 ]] || paths+=("$p")
			fi
		done < <(cd -- "$WORK/space/upper" && find . -mindepth 1 -printf '%y\0%P\0')
		casper_copy "$dir" "${dirs[@]}" "${paths[@]}" || fail "cannot write the build's changes into $name.squashfs"
	else
		for t in "${touched[@]}"; do
			case $t in
			c*) paths+=("${CHANGED[${t#c}]}") ;;
			g*) below dst "$dir" "${GONE[${t#g}]}" && rm -rf -- "$dst" ;;
			o*) below dst "$dir" "${OPAQUE[${t#o}]}" && rm -rf -- "$dst" ;;
			esac
		done
		for p in "${paths[@]}"; do below dst "$dir" "$p" && [[ -d $dst && ! -L $dst ]] && rm -rf -- "$dst"; done
		casper_copy "$dir" "${paths[@]}" || fail "cannot write the build's changes into $name.squashfs"
	fi
	# dpkg's status of each layer is its stack's: the build's changes merged into it.
	if [[ -f $WORK/status.layer && -f $WORK/status.old ]] && plain_file st "$WORK/space/upper" /var/lib/dpkg/status &&
		plain_file dst "$dir" /var/lib/dpkg/status; then
		{ casper_status_merge "$WORK/status.old" "$st" "$WORK/status.layer" >"$WORK/status.merged" && cat -- "$WORK/status.merged" >"$dst"; } ||
			fail "cannot merge dpkg's status into $name.squashfs"
	fi
	rm -f -- "$WORK/status.layer"
	run mksquashfs "$dir" "$WORK/$name.squashfs" "${SQ_OPTS[@]}" -processors "$(nproc)" -noappend -no-progress -quiet >/dev/null ||
		fail "compressing the $LAYER_KIND layer $name.squashfs failed; check free space in $WORK_BASE"
	LAYER_DIR["$name"]=$dir
	LAYER_NEW+=("$name")
}

pack_casper() {
	local n m
	local -A seen=()
	local -a chain
	# Debian live boots the stack the build ran on: its initramfs, made there, is checked there.
	if [[ $LAYOUT == debian-stacked ]]; then
		for n in "${REGENERATED[@]}"; do
			[[ ${IMG_INITRD[$n]:-} == initramfs-tools ]] && live_initrd_check "$n"
		done
	fi
	unmount_clean "$ROOT" || fail "cannot unmount the $LAYER_KIND stack cleanly; no image written"
	casper_changes
	casper_rewrite "$LAYER_BOTTOM" 1
	seen[$LAYER_BOTTOM]=1
	for n in "$CASPER_LIVE" "${CASPER_SOURCES[@]}"; do
		casper_chain chain "$n"
		for m in "${chain[@]}"; do
			[[ -n ${seen[$m]:-} ]] && continue
			seen[$m]=1
			casper_rewrite "$m" 0
		done
	done
	casper_live_initrd
}

# casper_live_initrd: the live session boots the ISO's initrd, which casper's scripts must be in;
# those come with the live layer, so the initramfs is made again from the live session's stack.
casper_live_initrd() {
	local k path saved=$ROOT
	((${#REGENERATED[@]})) && [[ $LAYOUT == casper-layered ]] || return 0
	ROOT=$WORK/live
	casper_mount "$ROOT" "$CASPER_LIVE" "$WORK/space/live" || fail "cannot stack the $LAYER_KIND layers of $CASPER_LIVE.squashfs"
	for k in "${REGENERATED[@]}"; do
		if [[ ${IMG_INITRD[$k]:-} != initramfs-tools ]]; then
			# The installer's stack lacks casper: its initramfs could not start the live system.
			rm -f -- "$WORK/initrd-$k"
			warn "the live session's initramfs for kernel $k is left unchanged: only initramfs-tools images are regenerated for casper"
			continue
		fi
		info "Regenerating the live session's initramfs for kernel $k"
		run box update-initramfs -u -k "$k" || fail "regenerating the live session's initramfs for kernel $k failed; see the log above"
		live_initrd_check "$k"
		{ plain_file path "$ROOT" "/boot/initrd.img-$k" && cp -- "$path" "$WORK/initrd-$k"; } ||
			fail "cannot read the live session's initramfs for kernel $k"
	done
	unmount_clean "$ROOT" || fail "cannot unmount the casper live stack cleanly"
	ROOT=$saved
}

# live_initrd_check K: the live session's initramfs for kernel K, in ROOT, holds the live
# system's own scripts (casper's or live-boot's), without which it could not start.
live_initrd_check() {
	(cd -- "$WORK" && bare box lsinitramfs "/boot/initrd.img-$1") >"$WORK/initrd.list" 2>/dev/null &
	wait_child
	grep -qx -- "$LIVE_SCRIPTS" "$WORK/initrd.list" ||
		fail "the live session's regenerated initramfs for kernel $1 lacks $LIVE_SCRIPTS_OWNER's scripts ($LIVE_SCRIPTS); the live system could not start from it"
}

# casper_manifest: dpkg's status on standard input as `dpkg-query -W` lists it.
casper_manifest() {
	awk 'BEGIN { RS = "" }
		{
			n = split($0, l, "\n"); p = a = v = s = m = ""
			for (i = 1; i <= n; i++) {
				if (l[i] ~ /^Package: /) p = substr(l[i], 10)
				else if (l[i] ~ /^Architecture: /) a = substr(l[i], 15)
				else if (l[i] ~ /^Version: /) v = substr(l[i], 10)
				else if (l[i] ~ /^Status: /) s = l[i]
				else if (l[i] ~ /^Multi-Arch: /) m = substr(l[i], 13)
			}
			if (p != "" && s !~ / not-installed$/) print (m == "same" ? p ":" a : p) "\t" v
		}' | sort
}

# casper_lists: each changed stack's manifest and size, and the install sources' sizes.
casper_lists() {
	local n st size view y=$WORK/install-sources.yaml
	local -A sizes=()
	for n in "${CASPER_LAYERS[@]}"; do
		iso_file "/casper/$n.manifest" || iso_file "/casper/$n.size" || [[ " ${CASPER_SOURCES[*]} " == *" $n "* ]] || continue
		# overlayfs stacks two layers at least; a bottom layer is read as it is.
		if [[ $n == *.* ]]; then
			casper_mount "$WORK/stack" "$n" || fail "cannot stack the $LAYER_KIND layers of $n.squashfs"
			view=$WORK/stack
		else
			casper_dir view "$n"
		fi
		if iso_file "/casper/$n.manifest" && plain_file st "$view" /var/lib/dpkg/status; then
			casper_manifest <"$st" >"$WORK/$n.manifest"
			maps+=(-map "$WORK/$n.manifest" "/casper/$n.manifest")
			changed+=("/casper/$n.manifest")
		fi
		tree_size size "$view" || fail "cannot measure the casper stack $n.squashfs"
		sizes[$n]=$size
		if iso_file "/casper/$n.size"; then
			printf '%s' "$size" >"$WORK/$n.size"
			maps+=(-map "$WORK/$n.size" "/casper/$n.size")
			changed+=("/casper/$n.size")
		fi
		[[ $n != *.* ]] || umount -- "$view" || fail "cannot unmount the casper stack $n.squashfs"
	done
	[[ -s $y ]] || return 0
	# The installer checks the disk's room against each source's size.
	awk -v list="$(for n in "${!sizes[@]}"; do printf '%s=%s\n' "$n" "${sizes[$n]}"; done)" '
		BEGIN { n = split(list, l, "\n"); for (i = 1; i <= n; i++) if (l[i] != "") { split(l[i], kv, "="); size[kv[1]] = kv[2] } }
		{ lines[NR] = $0 }
		/^- / { start[++items] = NR }
		{ if (match($0, /path: *[A-Za-z0-9._+-]+\.squashfs *$/)) { p = $0; sub(/.*path: */, "", p); sub(/\.squashfs *$/, "", p); path[items] = p } }
		{ if ($0 ~ /^[- ] *size: *[0-9]+ *$/) sizeline[items] = NR }
		END {
			for (i = 1; i <= items; i++) if ((path[i] in size) && sizeline[i]) { t = lines[sizeline[i]]; sub(/[0-9]+ *$/, size[path[i]], t); lines[sizeline[i]] = t }
			for (i = 1; i <= NR; i++) print lines[i]
		}' "$y" >"$WORK/install-sources.new" || fail "cannot update install-sources.yaml"
	maps+=(-map "$WORK/install-sources.new" /casper/install-sources.yaml)
	changed+=(/casper/install-sources.yaml)
}

# casper_history ISO NAME: the history file of the live session's stack, from its topmost layer
# that has one.
casper_history() {
	local -a chain
	local i off BASE=$1
	make_work
	layers_plan
	casper_chain chain "$CASPER_LIVE"
	for ((i = ${#chain[@]} - 1; i >= 0; i--)); do
		iso_offset off "$LAYER_HOME/${chain[i]}.squashfs" || continue
		if (bare unsquashfs -o "$off" -l "$1" "$HISTORY_FILE") 2>/dev/null | grep -qF -- "${HISTORY_FILE#/}"; then
			(bare unsquashfs -o "$off" -cat "$1" "$HISTORY_FILE") 2>/dev/null || fail "cannot read $HISTORY_FILE in $2"
			return 0
		fi
	done
}
