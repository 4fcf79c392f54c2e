# shellcheck shell=bash
# The live layouts an ISO may have: which one it is, where its root and boot files lie, and the
# files each distribution keeps beside its root that must follow the root's changes.

LAYOUTS_SUPPORTED="Debian live, Ubuntu (casper, layered or not), Fedora/kiwi LiveOS, Arch"

iso_file() { [[ ${ISO_TYPE[$1]:-} == - ]]; }

# A name of the ISO's that may go into our own lines: no space, no control character, so that it
# can neither look like a verdict nor break the line.
plain_name() { [[ $1 =~ ^[A-Za-z0-9/._+-]+$ ]]; }

# iso_layout ISO: the ISO's live layout (LAYOUT), its root image (SQ_PATH) and its file system
# (ROOT_FS) and the folders of its kernels and initrds (LIVE_BOOT), from the survey; fails,
# before anything is copied, on an ISO that no layout fits.
iso_layout() {
	local p off n=0
	LAYOUT="" SQ_PATH="" LIVE_BOOT=() ROOT_FS=squashfs
	for p in "${!ISO_TYPE[@]}"; do
		[[ $p == /live/*.squashfs && ${p%/*} == /live ]] && iso_file "$p" && n=$((n + 1))
	done
	if ((n > 1)); then
		LAYOUT=debian-stacked LIVE_BOOT=(/live)
	elif iso_file /live/filesystem.squashfs; then
		LAYOUT=debian SQ_PATH=/live/filesystem.squashfs LIVE_BOOT=(/live)
	elif iso_file /casper/filesystem.squashfs; then
		LAYOUT=casper SQ_PATH=/casper/filesystem.squashfs LIVE_BOOT=(/casper)
	elif iso_file /LiveOS/squashfs.img; then
		LAYOUT=fedora SQ_PATH=/LiveOS/squashfs.img LIVE_BOOT=(/images/pxeboot /isolinux /boot/x86_64/loader)
		# Fedora up to 34 and kiwi keep an ext4 image inside the squashfs.
		if iso_offset off "$SQ_PATH" &&
			(bare unsquashfs -o "$off" -l "$1" LiveOS/rootfs.img) 2>/dev/null | grep -q '/LiveOS/rootfs\.img$'; then
			LAYOUT=kiwi
		fi
	else
		for p in "${!ISO_TYPE[@]}"; do
			# Newer archiso may write the root as EROFS instead.
			if [[ $p =~ ^/[A-Za-z0-9._-]+/x86_64/airootfs\.(sfs|erofs)$ ]] && iso_file "$p"; then
				LAYOUT=arch SQ_PATH=$p LIVE_BOOT=("${p%/x86_64/*}/boot/x86_64") ROOT_FS=squashfs
				[[ $p == *.erofs ]] && ROOT_FS=erofs
			fi
		done
	fi
	if [[ -z $LAYOUT ]]; then
		for p in "${!ISO_TYPE[@]}"; do
			[[ $p == /casper/*.squashfs ]] && iso_file "$p" && LAYOUT=casper-layered
		done
	fi
	case $LAYOUT in
	"") fail "unrecognised live ISO layout: $(iso_found); supported: $LAYOUTS_SUPPORTED" ;;
	casper-layered) LIVE_BOOT=(/casper) ;;
	esac
	detail "Live layout: $LAYOUT, root file system $SQ_PATH ($ROOT_FS)"
}

# layered: whether the root is a stack of squashfs layers.
layered() { [[ $LAYOUT == casper-layered || $LAYOUT == debian-stacked ]]; }

# layers_plan: the layers and stacks of a layered root (see iso-casper.sh).
layers_plan() {
	if [[ $LAYOUT == debian-stacked ]]; then
		live_stack_plan
	else
		casper_plan
	fi
}

# live_stack_plan: Debian live's stack (LAYER_STACK, bottom first): live-boot mounts the layers
# filesystem.module lists, in its order, else every live/*.squashfs in sorted order, each later
# one on top. The live session and the installed system are that one stack.
# shellcheck disable=SC2034 # iso-casper.sh reads what it sets
live_stack_plan() {
	local p line m=$WORK/filesystem.module
	local -a names=()
	LAYER_HOME=/live LAYER_KIND=live LIVE_SCRIPTS=scripts/live LIVE_SCRIPTS_OWNER=live-boot
	CASPER_LAYERS=() CASPER_SOURCES=() LAYER_STACK=()
	if iso_file /live/filesystem.module; then
		iso_extract "$BASE" /live/filesystem.module "$m" || fail "cannot read the ISO's live/filesystem.module; the ISO may be damaged"
		while IFS= read -r line || [[ -n $line ]]; do
			line=${line%$'\r'}
			[[ -n ${line//[[:space:]]/} ]] || continue
			if ! [[ $line =~ ^([A-Za-z0-9_+-][A-Za-z0-9._+-]*)\.squashfs$ ]] || ! iso_file "/live/$line"; then
				plain_name "$line" || line="a name with unusual characters"
				fail "live/filesystem.module lists $line, which is not a squashfs layer on the ISO; cannot customise this ISO"
			fi
			names+=("${BASH_REMATCH[1]}")
		done <"$m"
	else
		for p in "${!ISO_TYPE[@]}"; do
			[[ $p =~ ^/live/([A-Za-z0-9_+-][A-Za-z0-9._+-]*)\.squashfs$ ]] && iso_file "$p" && names+=("${BASH_REMATCH[1]}")
		done
		mapfile -t names < <(printf '%s.squashfs\n' "${names[@]}" | LC_ALL=C sort | sed 's/\.squashfs$//')
	fi
	((${#names[@]})) || fail "the ISO's live/ folder holds no layer live-boot would mount; cannot customise this ISO"
	LAYER_STACK=("${names[@]}") CASPER_LAYERS=("${names[@]}")
	CASPER_INSTALL=${names[-1]} CASPER_LIVE=${names[-1]} LAYER_BOTTOM=${names[0]}
	detail "Live layers, bottom first: ${LAYER_STACK[*]}"
}

# iso_found: what the ISO holds that looks like a live root, for the refusal.
iso_found() {
	local p n=0 shown=""
	for p in "${!ISO_TYPE[@]}"; do
		[[ ${ISO_TYPE[$p]} == - && ${p,,} =~ (\.squashfs|\.sfs|\.erofs|squashfs\.img|rootfs\.img)$ ]] || continue
		n=$((n + 1))
		((n <= 3)) || continue
		plain_name "$p" || p="(a name with unusual characters)"
		shown+=${shown:+, }$p
	done
	if ((n == 0)); then
		printf 'no squashfs root file system on the ISO'
	else
		printf '%s' "root file system images $shown"
		((n > 3)) && printf ' and %d more' $((n - 3))
	fi
}

# tree_size OUT DIR: the bytes `du -sx --block-size=1` counts for DIR on an ordinary disk file
# system (ext4, 4 KiB blocks), wherever DIR really is: in memory folders take no room at all,
# so they are counted here from their entries (a block, plus an index block and split leaves
# once they outgrow one). Files by their blocks, hard links once, short symbolic links inline.
tree_size() {
	local n
	n=$(find "$2" -xdev -printf '%d %y %n %i %b %s %f\0' 2>/dev/null | tr '\n\0' '?\n' | awk '
		{
			d = $1; t = $2
			name = length($0) - length($1 $2 $3 $4 $5 $6) - 6
			if (d > 0) dir[par[d - 1]] += int((8 + name + 3) / 4) * 4
			if (t == "d") { par[d] = NR; dir[NR] += 24 }
			else if (t == "f") { if ($3 > 1 && seen[$4]++) next; total += $5 * 512 }
			else if (t == "l" && $6 >= 60) total += 4096
		}
		END {
			for (i in dir) {
				b = dir[i] <= 4096 ? 1 : int((dir[i] * 4 / 3 + 4095) / 4096) + 1
				total += b * 4096
			}
			printf "%.0f", total
		}')
	[[ $n =~ ^[0-9]+$ ]] || return 1
	printf -v "$1" '%s' "$n"
}

# layout_files: the files the layout keeps beside its root, refreshed for the new root (added
# to write_iso's maps and changed lists).
layout_files() {
	local livedir=${SQ_PATH%/*} size
	case $LAYOUT in
	debian | casper)
		if iso_exists "$livedir/filesystem.size"; then
			tree_size size "$ROOT" || fail "cannot measure the root file system"
			printf '%s' "$size" >"$WORK/filesystem.size"
			maps+=(-map "$WORK/filesystem.size" "$livedir/filesystem.size")
			changed+=("$livedir/filesystem.size")
		fi
		if iso_exists "$livedir/filesystem.manifest" && [[ -n $MANIFEST ]]; then
			printf '%s\n' "$MANIFEST" >"$WORK/filesystem.manifest"
			maps+=(-map "$WORK/filesystem.manifest" "$livedir/filesystem.manifest")
			changed+=("$livedir/filesystem.manifest")
		fi
		if iso_exists "$livedir/filesystem.packages" && [[ -n $PACKAGES_LIST ]]; then
			printf '%s\n' "$PACKAGES_LIST" >"$WORK/filesystem.packages"
			maps+=(-map "$WORK/filesystem.packages" "$livedir/filesystem.packages")
			changed+=("$livedir/filesystem.packages")
		fi
		;;
	casper-layered | debian-stacked)
		for size in "${LAYER_NEW[@]}"; do
			maps+=(-map "$WORK/$size.squashfs" "$LAYER_HOME/$size.squashfs")
			changed+=("$LAYER_HOME/$size.squashfs")
		done
		[[ $LAYOUT == casper-layered ]] && casper_lists
		[[ $LAYOUT == debian-stacked ]] && live_stack_lists
		;;
	arch)
		# archiso's own checksum: sha512sum run beside the file.
		if iso_exists "${SQ_PATH%.*}.sha512"; then
			printf '%s  %s\n' "$(bare sha512sum <"$WORK/new.root" | cut -d' ' -f1)" "${SQ_PATH##*/}" >"$WORK/airootfs.sha512"
			maps+=(-map "$WORK/airootfs.sha512" "${SQ_PATH%.*}.sha512")
			changed+=("${SQ_PATH%.*}.sha512")
		fi
		;;
	esac
}

# live_stack_lists: Debian live's size and package lists, of the whole stack (overlayfs stacks
# two layers at least; one is read as it is).
live_stack_lists() {
	local size view
	if iso_exists /live/filesystem.size; then
		if ((${#LAYER_STACK[@]} > 1)); then
			casper_mount "$WORK/stack" "$CASPER_LIVE" || fail "cannot stack the live layers"
			view=$WORK/stack
		else
			casper_dir view "$LAYER_BOTTOM"
		fi
		tree_size size "$view" || fail "cannot measure the root file system"
		[[ $view != "$WORK/stack" ]] || umount -- "$view" || fail "cannot unmount the live stack"
		printf '%s' "$size" >"$WORK/filesystem.size"
		maps+=(-map "$WORK/filesystem.size" /live/filesystem.size)
		changed+=(/live/filesystem.size)
	fi
	if iso_exists /live/filesystem.manifest && [[ -n $MANIFEST ]]; then
		printf '%s\n' "$MANIFEST" >"$WORK/filesystem.manifest"
		maps+=(-map "$WORK/filesystem.manifest" /live/filesystem.manifest)
		changed+=(/live/filesystem.manifest)
	fi
	if iso_exists /live/filesystem.packages && [[ -n $PACKAGES_LIST ]]; then
		printf '%s\n' "$PACKAGES_LIST" >"$WORK/filesystem.packages"
		maps+=(-map "$WORK/filesystem.packages" /live/filesystem.packages)
		changed+=(/live/filesystem.packages)
	fi
}

# layout_tidy: archiso keeps the initramfs on the ISO only; the one regenerated in the root has
# been taken from there.
layout_tidy() {
	local k path
	[[ $LAYOUT == arch ]] || return 0
	for k in "${REGENERATED[@]}"; do
		plain_file path "$ROOT" "$(initrd_path "$k")" && rm -f -- "$path"
	done
	return 0
}

# layout_initrds: the ISO's initrds that the live system boots, each with the regenerated
# initramfs that replaces it: one named after its kernel, else the only one regenerated.
layout_initrds() {
	local f dir name ver
	((${#REGENERATED[@]})) || return 0
	for f in "${!ISO_TYPE[@]}"; do
		iso_file "$f" || continue
		for dir in "${LIVE_BOOT[@]}"; do
			[[ ${f%/*} == "$dir" ]] && break
			dir=""
		done
		name=${f##*/}
		[[ -n $dir && ($name == initrd* || $name == initramfs*) && $name != *fallback* ]] || continue
		ver=""
		for ver in "${REGENERATED[@]}"; do
			[[ $name == initrd.img-"$ver" || $name == initramfs-"$ver".img ]] && break
			ver=""
		done
		[[ -z $ver && ${#REGENERATED[@]} == 1 ]] && ver=${REGENERATED[0]}
		if [[ -n $ver && -f $WORK/initrd-$ver ]]; then
			maps+=(-map "$WORK/initrd-$ver" "$f")
			changed+=("$f")
			detail "Replacing the ISO's $f"
		fi
	done
}

# drop_signatures: the signatures over changed files only the distribution can make again; left
# as they are they would no longer match, so they go, each named.
drop_signatures() {
	local p s shown
	for p in "${changed[@]}"; do
		for s in "$p.gpg" "$p.sig" "$p.asc"; do
			iso_file "$s" || continue
			below "" "$WORK/iso" "$s" && rm -f -- "$WORK/iso$s"
			ISO_REMOVED+=("$s")
			shown=$s
			plain_name "$shown" || esc shown "$s"
			plain_name "$shown" || shown="${p##*/} signature"
			warn "removed the signature $shown: it no longer matches the changed file and only the distribution can sign it again"
		done
	done
}

# unpack_kiwi: Fedora up to 34 and kiwi: the squashfs's files into SQ_TREE (on the disk: the
# ext4 image is sparse there), and its LiveOS/rootfs.img mounted as the root, changed in place.
unpack_kiwi() {
	local img dev type
	SQ_TREE=$WORK/squashfs
	run unsquashfs -n -q -f -o "$SQ_OFF" -d "$SQ_TREE" "$SQ_SRC" >/dev/null ||
		fail "unpacking the live ISO's squashfs failed; check free space in $WORK_BASE"
	plain_file img "$SQ_TREE" /LiveOS/rootfs.img || fail "the ISO's LiveOS/rootfs.img is not a regular file; the ISO may be damaged"
	type=$(bare blkid -p -o value -s TYPE -- "$img" 2>/dev/null)
	[[ $type == ext[234] ]] || fail "the ISO's LiveOS/rootfs.img is not an ext4 file system (${type:-unknown}); choose another live ISO"
	kiwi_room "$img"
	mkdir -- "$ROOT" || fail "cannot create a work folder in $WORK"
	{ loop_attach dev "$img" && mount -t "$type" -- "$dev" "$ROOT"; } ||
		fail "cannot mount the ISO's LiveOS/rootfs.img; check that this system supports $type"
}

# kiwi_room IMG: the image holds as much as its builder needed; room for the build's packages
# (512 MiB free at least), grown while it is not mounted.
kiwi_room() {
	local free bs
	free=$(bare dumpe2fs -h -- "$1" 2>/dev/null | awk -F: '/^Free blocks/ {f = $2} /^Block size/ {b = $2} END {print f * b}')
	[[ $free =~ ^[0-9]+$ ]] && ((free >= 512 << 20)) && return 0
	bs=$(stat -c '%s' -- "$1")
	info "Making room in the ISO's LiveOS/rootfs.img"
	{ run e2fsck -f -y -- "$1" >/dev/null && truncate -s $((bs + (1 << 30))) -- "$1" && run resize2fs -- "$1" >/dev/null; } ||
		fail "cannot make room in the ISO's LiveOS/rootfs.img; see the log above"
}

# pack_kiwi: the root back into its image, which then goes into the squashfs as it is.
pack_kiwi() {
	# shellcheck disable=SC2034 # only whether any is left counts
	local detached i
	unmount_clean "$ROOT" || fail "cannot unmount the ISO's LiveOS/rootfs.img cleanly; no image written"
	# The kernel lets a loop device go a moment after its file system is unmounted.
	for ((i = 0; i < 50; i++)); do
		detach_loops detached "$WORK"
		[[ -z $(work_loops "$WORK") ]] && return 0
		sleep 0.1
	done
	fail "a loop device still holds LiveOS/rootfs.img; no image written"
}

# history_kiwi ISO NAME: the history in the ext4 image inside the squashfs, read by e2fsprogs
# without mounting it.
history_kiwi() {
	need_tools debugfs
	make_work
	run unsquashfs -n -q -o "$SQ_OFF" -d "$WORK/squashfs" "$1" LiveOS/rootfs.img >/dev/null ||
		fail "cannot read the root file system on the ISO: $2; the image may be damaged"
	(bare debugfs -R "cat $HISTORY_FILE" "$WORK/squashfs/LiveOS/rootfs.img") 2>/dev/null
}
