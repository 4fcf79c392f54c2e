#!/bin/bash
# Kestrimor build script: customises an ISO, a disk image (raw: IMG, WIC, RAW; QCOW2) or a tar archive as build.conf describes.
#   sudo -S bash main.sh             build run
#   sudo -S bash main.sh -c          cleanup after an interrupted build
#   sudo -S bash main.sh --history   print the history recorded in $ISO (or build.conf's ISO=)
# Each may follow `--config <path>`: the build.conf to read instead of the one in the folder
# above the script's (an installed program keeps it in the user's configuration folder).
# Can be sourced (for tests of the build.conf reader) without running anything.
#
# Everything handed to it (images, packages, scripts, folders) may be hostile: code from the
# image runs only inside a box (bubblewrap), files are opened once and then used through their
# descriptors, and tools speak on standard error so that only our own lines reach the program.
#
# The rest of the script lives beside this file: lib/ (state, log, build.conf, boxes, work
# folders), kinds/ (unpacking, packing and history reading per image kind), steps/ (the
# customise steps) and inside/ (the programs run inside the image).

# The program writes the sudo password to our input; nothing we start may read what is left.
[[ ${BASH_SOURCE[0]} == "$0" ]] && exec </dev/null
set -u -o pipefail
export LC_ALL=C
umask 022
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH

# The script's own folder, resolved once: its parts are loaded from there only (root trusts
# what it installed, never the current folder nor a path from build.conf).
unset CDPATH
SCRIPT_DIR=${BASH_SOURCE[0]}
[[ $SCRIPT_DIR == */* ]] && SCRIPT_DIR=${SCRIPT_DIR%/*} || SCRIPT_DIR=.
SCRIPT_DIR=$(cd -P -- "${SCRIPT_DIR:-/}" && pwd -P) || {
	printf '[ERROR] %s\n' "cannot find the script's folder"
	exit 1
}
readonly SCRIPT_DIR

load_failed() {
	printf '[ERROR] %s\n' "cannot load $SCRIPT_DIR/$1; reinstall Kestrimor"
	exit 1
}
# At the top level, not in a function: their declarations are globals.
# shellcheck source=SCRIPTDIR/lib/state.sh
source "$SCRIPT_DIR/lib/state.sh" || load_failed lib/state.sh
# shellcheck source=SCRIPTDIR/lib/log.sh
source "$SCRIPT_DIR/lib/log.sh" || load_failed lib/log.sh
# shellcheck source=SCRIPTDIR/lib/conf.sh
source "$SCRIPT_DIR/lib/conf.sh" || load_failed lib/conf.sh
# shellcheck source=SCRIPTDIR/lib/proc.sh
source "$SCRIPT_DIR/lib/proc.sh" || load_failed lib/proc.sh
# shellcheck source=SCRIPTDIR/lib/work.sh
source "$SCRIPT_DIR/lib/work.sh" || load_failed lib/work.sh
# shellcheck source=SCRIPTDIR/lib/paths.sh
source "$SCRIPT_DIR/lib/paths.sh" || load_failed lib/paths.sh
# shellcheck source=SCRIPTDIR/lib/checks.sh
source "$SCRIPT_DIR/lib/checks.sh" || load_failed lib/checks.sh
# shellcheck source=SCRIPTDIR/lib/box.sh
source "$SCRIPT_DIR/lib/box.sh" || load_failed lib/box.sh
# shellcheck source=SCRIPTDIR/lib/image.sh
source "$SCRIPT_DIR/lib/image.sh" || load_failed lib/image.sh
# shellcheck source=SCRIPTDIR/lib/root.sh
source "$SCRIPT_DIR/lib/root.sh" || load_failed lib/root.sh
# shellcheck source=SCRIPTDIR/lib/lvm.sh
source "$SCRIPT_DIR/lib/lvm.sh" || load_failed lib/lvm.sh
# shellcheck source=SCRIPTDIR/lib/look.sh
source "$SCRIPT_DIR/lib/look.sh" || load_failed lib/look.sh
# shellcheck source=SCRIPTDIR/lib/output.sh
source "$SCRIPT_DIR/lib/output.sh" || load_failed lib/output.sh
# shellcheck source=SCRIPTDIR/lib/build.sh
source "$SCRIPT_DIR/lib/build.sh" || load_failed lib/build.sh
# shellcheck source=SCRIPTDIR/kinds/iso.sh
source "$SCRIPT_DIR/kinds/iso.sh" || load_failed kinds/iso.sh
# shellcheck source=SCRIPTDIR/kinds/iso-layouts.sh
source "$SCRIPT_DIR/kinds/iso-layouts.sh" || load_failed kinds/iso-layouts.sh
# shellcheck source=SCRIPTDIR/kinds/iso-casper.sh
source "$SCRIPT_DIR/kinds/iso-casper.sh" || load_failed kinds/iso-casper.sh
# shellcheck source=SCRIPTDIR/kinds/iso-erofs.sh
source "$SCRIPT_DIR/kinds/iso-erofs.sh" || load_failed kinds/iso-erofs.sh
# shellcheck source=SCRIPTDIR/kinds/iso-write.sh
source "$SCRIPT_DIR/kinds/iso-write.sh" || load_failed kinds/iso-write.sh
# shellcheck source=SCRIPTDIR/kinds/raw.sh
source "$SCRIPT_DIR/kinds/raw.sh" || load_failed kinds/raw.sh
# shellcheck source=SCRIPTDIR/kinds/qcow2.sh
source "$SCRIPT_DIR/kinds/qcow2.sh" || load_failed kinds/qcow2.sh
# shellcheck source=SCRIPTDIR/kinds/tar.sh
source "$SCRIPT_DIR/kinds/tar.sh" || load_failed kinds/tar.sh
# shellcheck source=SCRIPTDIR/steps/packages.sh
source "$SCRIPT_DIR/steps/packages.sh" || load_failed steps/packages.sh
# shellcheck source=SCRIPTDIR/steps/drivers.sh
source "$SCRIPT_DIR/steps/drivers.sh" || load_failed steps/drivers.sh
# shellcheck source=SCRIPTDIR/steps/logo.sh
source "$SCRIPT_DIR/steps/logo.sh" || load_failed steps/logo.sh
# shellcheck source=SCRIPTDIR/steps/scripts.sh
source "$SCRIPT_DIR/steps/scripts.sh" || load_failed steps/scripts.sh
# shellcheck source=SCRIPTDIR/steps/history.sh
source "$SCRIPT_DIR/steps/history.sh" || load_failed steps/history.sh

main() {
	shopt -s nullglob
	trap on_signal INT TERM HUP
	trap on_exit EXIT
	((EUID == 0)) || fail "this script must run as root (through sudo)"
	local run=""
	CONF_PATH=""
	while (($# > 0)); do
		case $1 in
		--config)
			(($# >= 2)) || fail "--config needs the path of a build.conf"
			[[ $2 == /* ]] || fail "--config needs an absolute path: $2"
			CONF_PATH=$2
			shift 2
			;;
		-c | --history)
			[[ -z $run ]] || fail "unknown argument: $1; use no argument, -c or --history"
			run=$1
			shift
			;;
		*) fail "unknown argument: $1; use no argument, -c or --history" ;;
		esac
	done
	case $run in
	"") build_run ;;
	-c) clean_run ;;
	--history) history_run ;;
	esac
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
	main "$@"
fi
