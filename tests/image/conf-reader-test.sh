#!/bin/bash
# The script's build.conf reader against the program's reading rules (table of cases), its
# readers of tool output (partition tables, module info, EROFS superblocks), and shellcheck on
# the script. Needs neither root nor images.
set -u -o pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck disable=SC1091
source "$HERE/../../shell/main.sh"
set +e
T=$(mktemp -d)
trap 'rm -rf -- "$T"' EXIT
PASS=0 FAIL=0

# The reading cases shared with the program's own reader test.
CASES="$HERE/../fixtures/build_conf_cases.json"

# What was read, as the table's JSON record (jq programs are single-quoted on purpose).
# shellcheck disable=SC2016
render() {
	jq -c -n --arg iso "$CONF_ISO" --arg isoversion "$CONF_ISOVERSION" --argjson np ${#CONF_PACKAGE[@]} \
		--argjson nl ${#CONF_LOGO[@]} --argjson nd ${#CONF_DRIVER[@]} '$ARGS.positional as $a |
		{iso: $iso, isoversion: $isoversion, package: $a[0:$np], logo: $a[$np:$np + $nl],
		 driver: $a[$np + $nl:$np + $nl + $nd], config: $a[$np + $nl + $nd:]}' \
		--args ${CONF_PACKAGE[@]+"${CONF_PACKAGE[@]}"} ${CONF_LOGO[@]+"${CONF_LOGO[@]}"} \
		${CONF_DRIVER[@]+"${CONF_DRIVER[@]}"} ${CONF_CONFIG[@]+"${CONF_CONFIG[@]}"}
}

# A case's "fill" spells a long text once: its token stands for the text repeated.
# shellcheck disable=SC2016
EXPAND='(.fill // null) as $f | if $f == null then . else
	walk(if type == "string" then split($f.token) | join($f.text * $f.times) else . end) end'

# tally STATUS WHAT [WHY]: one case's outcome (STATUS 0 when it holds), with why it did not.
tally() {
	if (($1 == 0)); then
		PASS=$((PASS + 1))
		echo "ok   - $2"
	else
		FAIL=$((FAIL + 1))
		echo "FAIL - $2${3:+: $3}"
	fi
}

count=$(jq length "$CASES")
for ((i = 0; i < count; i++)); do
	name=$(jq -r ".[$i].what" "$CASES")
	jq -j ".[$i] | $EXPAND | .content" "$CASES" >"$T/build.conf"
	want=$(jq -c ".[$i] | $EXPAND | .record | {iso, isoversion, package, logo, driver, config}" "$CASES")
	conf_read "$T/build.conf"
	got=$(render)
	[[ $got == "$want" ]]
	tally $? "$name" "got '$got', want '$want'"
done
((count > 0)) || {
	FAIL=$((FAIL + 1))
	echo "FAIL - no cases read from $CASES"
}

# Partition tables as raw_partitions reads them from sfdisk: "start size partuuid number
# partlabel" in bytes. A partition's name is the image's text and may look like the fields
# around it; the number is the kernel's, gaps included (fstab's /dev/sda3 is number 3).
# Cases: what | label | sfdisk lines (";" between partitions) | expected lines (";" between).
PART_CASES='
gpt names and uuids|gpt|start=2048, size=2048, uuid=11111111-2222-3333-4444-555555555555, name="EFI";start=4096, size=8192, uuid=66666666-7777-8888-9999-AAAAAAAAAAAA, name="root"|1048576 1048576 11111111-2222-3333-4444-555555555555 1 EFI;2097152 4194304 66666666-7777-8888-9999-AAAAAAAAAAAA 2 root
gpt name that looks like fields|gpt|start=2048, size=4096, uuid=11111111-2222-3333-4444-555555555555, name="x, start=9, size=9, uuid=0"|1048576 2097152 11111111-2222-3333-4444-555555555555 1 x, start=9, size=9, uuid=0
gpt numbers with a gap|gpt|disk.img1 : start=2048, size=2048, uuid=11111111-2222-3333-4444-555555555555;disk.img3 : start=4096, size=2048, uuid=66666666-7777-8888-9999-AAAAAAAAAAAA|1048576 1048576 11111111-2222-3333-4444-555555555555 1 -;2097152 1048576 66666666-7777-8888-9999-AAAAAAAAAAAA 3 -
dos ids from the disk id|dos|start=2048, size=2048, type=83;start=4096, size=2048, type=83, bootable|1048576 1048576 0000abcd-01 1 -;2097152 1048576 0000abcd-02 2 -
'
if command -v sfdisk >/dev/null; then
	while IFS='|' read -r what label parts want; do
		[[ -n $what ]] || continue
		truncate -s 8M "$T/disk.img"
		{
			printf 'label: %s\n' "$label"
			[[ $label == dos ]] && printf 'label-id: 0x0000abcd\n'
			tr ';' '\n' <<<"$parts"
		} | sfdisk -q "$T/disk.img" >/dev/null 2>&1
		got=$(raw_partitions "$T/disk.img" | tr '\n' ';')
		[[ $got == "$want;" ]]
		tally $? "partitions: $what" "got '$got', want '$want;'"
		rm -f -- "$T/disk.img"
	done <<<"$PART_CASES"
else
	echo "# sfdisk not installed: partition table cases skipped"
fi

# Drivers needed before the root file system is mounted (they go into the initramfs), from the
# module's aliases and dependencies. Cases: what | expected (1 early, 0 not) | module info...
MOD_CASES='
storage controller alias|1|pci:v*d*sv*sd*bc01sc08i02*
storage controller alias, other dependencies|1|pci:v*d*sv*sd*bc01sc06i01*|pci:v00001B21d00000612sv*sd*bc*sc*i*|depends=kestrimor_dep
file system|1|fs-kestrimorfs
depends on libata|1|depends=libahci,libata
network card|0|pci:v00008086d0000100Esv*sd*bc02sc00i*
no aliases|0
'
if command -v cc >/dev/null && command -v modinfo >/dev/null; then
	while IFS='|' read -r what want infos; do
		[[ -n $what ]] || continue
		IFS='|' read -r -a info <<<"$infos"
		"$HERE/make-module.sh" "$T/m.ko" kestrimor_case 6.1.0-kestrimor-test "${info[@]}"
		mod_info "$T/m.ko"
		if driver_early; then got=1; else got=0; fi
		[[ $got == "$want" && $MOD_NAME == kestrimor_case && $MOD_VERMAGIC == "6.1.0-kestrimor-test SMP preempt mod_unload modversions " ]]
		tally $? "drivers: $what" "early $got (want $want), name '$MOD_NAME', vermagic '$MOD_VERMAGIC'"
	done <<<"$MOD_CASES"
else
	echo "# cc or modinfo not installed: module info cases skipped"
fi

# An EROFS root's compression, from its superblock, as mkfs.erofs options for making it again.
# Cases: what | mkfs.erofs options | algorithms written over the superblock's list (LE hex) |
# offset in the file | expected options ("-" the image is refused; ALG? ALG where this mkfs.erofs
# writes it, else lz4hc and a [WARN]).
EROFS_CASES='
uncompressed||||
lz4, written as the smaller lz4hc|-zlz4|||-z lz4hc
lz4hc with big clusters|-zlz4hc -C65536|||-z lz4hc
at an offset, as on the ISO|-zlz4hc||8192|-z lz4hc
listed lzma|-zlz4hc -C65536|0200||lzma?
listed zstd|-zlz4hc -C65536|0800||zstd?
listed lz4 and lzma: the smaller|-zlz4hc -C65536|0300||lzma?
not EROFS|none|||-
'
if command -v mkfs.erofs >/dev/null; then
	mkdir -p "$T/erofs-in/etc"
	echo kestrimor >"$T/erofs-in/etc/hostname"
	while IFS='|' read -r what opts algs off want; do
		[[ -n $what ]] || continue
		rm -f -- "$T/e.erofs" "$T/e.img"
		if [[ $opts == none ]]; then
			head -c 65536 /dev/zero >"$T/e.erofs"
		else
			# shellcheck disable=SC2086 # the case's options, split
			mkfs.erofs --quiet $opts "$T/e.erofs" "$T/erofs-in" >/dev/null
		fi
		[[ -z $algs ]] || printf %b "\\x${algs:0:2}\\x${algs:2:2}" | dd of="$T/e.erofs" bs=1 seek=1108 conv=notrunc status=none
		{ head -c "${off:-0}" /dev/zero && cat "$T/e.erofs"; } >"$T/e.img"
		if erofs_options "$T/e.img" "${off:-0}" >"$T/e.log" 2>&1; then got="${SQ_OPTS[*]}"; else got=-; fi
		warned=0
		grep -q '^\[WARN\] .*mkfs.erofs cannot write' "$T/e.log" && warned=1
		if [[ $want == *\? ]]; then
			if mkfs.erofs --help 2>&1 | sed -n '/compressors/,$p' | grep -qw -- "${want%\?}"; then want="-z ${want%\?}" w=0; else want="-z lz4hc" w=1; fi
		else
			w=0
		fi
		[[ $got == "$want" && $warned == "$w" ]]
		tally $? "erofs options: $what" "got '$got' (warned $warned), want '$want' (warned $w)"
	done <<<"$EROFS_CASES"
else
	echo "# mkfs.erofs not installed: EROFS cases skipped"
fi

# The script's parts come from its own folder only: decoys in the current folder are never
# loaded, whether the script is named by an absolute or a relative path.
mkdir -p "$T/cwd/lib" "$T/cwd/shell/lib"
for d in "$T/cwd" "$T/cwd/shell"; do printf 'touch %q\n' "$T/decoy-loaded" >"$d/lib/state.sh"; done
SHELL_SRC=$(cd "$HERE/../../shell" && pwd)
ln -s "$(dirname "$SHELL_SRC")" "$T/tree"
for how in "$SHELL_SRC/main.sh" "../tree/shell/main.sh"; do
	rm -f -- "$T/decoy-loaded"
	got=$(cd "$T/cwd" && bash -c 'source "$1" && printf %s "$SCRIPT_DIR"' _ "$how" 2>&1)
	[[ ! -e $T/decoy-loaded && $got == "$SHELL_SRC" ]]
	tally $? "parts loaded from the script's folder ($how)" "folder '$got', decoy $([[ -e $T/decoy-loaded ]] && echo loaded || echo not loaded)"
done

if command -v shellcheck >/dev/null; then
	mapfile -t scripts < <(find "$HERE/../../shell" -type f -name '*.sh' | sort)
	if shellcheck -x "${scripts[@]}" "$HERE"/*.sh; then
		PASS=$((PASS + 1))
		echo "ok   - shellcheck clean"
	else
		FAIL=$((FAIL + 1))
		echo "FAIL - shellcheck"
	fi
else
	echo "# shellcheck not installed: lint skipped"
fi
echo "conf-reader: $PASS passed, $FAIL failed"
((FAIL == 0))
