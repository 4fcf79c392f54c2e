# shellcheck shell=bash
# The script's state, declared once: the constants, then what one run (build, history or
# cleanup) learns and holds. The other parts read and set these; functions that answer a
# single value do so through a variable named by their caller instead.
# shellcheck disable=SC2034 # used by the other parts

# ---- constants
# Stamped by the build (CMake's KESTRIMOR_VERSION) into the installed copy.
readonly KESTRIMOR_VERSION="@KESTRIMOR_VERSION@"
# Work folders live where only root can create names, so nobody can hold one in our way.
readonly WORK_BASE=/var/lib/kestrimor/work
# Where earlier versions worked: the cleanup run still looks there.
readonly OLD_WORK_BASE=/var/tmp/kestrimor
# The one place inside an image where builds record themselves.
readonly HISTORY_FILE=/etc/kestrimor/history.log
# Bookkeeping inside the image while it is open (image code may change it at will).
readonly STAGE_NAME=.kestrimor-stage
# Where the box sees our host-side stage folder (read-only, on the box's own /run), and
# where the programs of inside/ are staged in it.
readonly BOX_STAGE=/run/kestrimor-stage
readonly BOX_INSIDE=$BOX_STAGE/inside
# The box's PATH.
readonly BOX_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# The resolver address pasta answers in the package step's network (kestrimor-box sets it).
readonly BOX_DNS=169.254.1.1
readonly STEP_TOTAL=7
# White space as the program's reader trims it, byte sequences in UTF-8.
readonly TRIM_SET=(' ' $'\t' $'\n' $'\v' $'\f' $'\r' $'\xc2\x85' $'\xc2\xa0' $'\xe1\x9a\x80'
	$'\xe2\x80\x80' $'\xe2\x80\x81' $'\xe2\x80\x82' $'\xe2\x80\x83' $'\xe2\x80\x84'
	$'\xe2\x80\x85' $'\xe2\x80\x86' $'\xe2\x80\x87' $'\xe2\x80\x88' $'\xe2\x80\x89'
	$'\xe2\x80\x8a' $'\xe2\x80\xa8' $'\xe2\x80\xa9' $'\xe2\x80\xaf' $'\xe2\x81\x9f'
	$'\xe3\x80\x80')
# The Debian package of each tool the run needs.
declare -rA TOOL_PACKAGE=(
	[bwrap]=bubblewrap [sha256sum]=coreutils [du]=coreutils [df]=coreutils
	[mount]=mount [umount]=mount [losetup]=mount [blkid]=util-linux [sfdisk]=fdisk
	[xorriso]=xorriso [unsquashfs]=squashfs-tools [mksquashfs]=squashfs-tools
	[tar]=tar [gzip]=gzip [xz]=xz-utils [modinfo]=kmod [mkfs.ext4]=e2fsprogs [truncate]=coreutils
	["qemu-img"]=qemu-utils [mkfs.erofs]=erofs-utils [fsck.erofs]=erofs-utils
	[setfattr]=attr [getfattr]=attr
)

# ---- run state
# Work folder, the image's root inside it, the stage folder, the running child.
WORK=""
ROOT=""
STAGE=""
CHILD=""
HASH_PID=""
SUM_PIDS=()
# The layered casper build's bottom layer, unpacked in the background while the steps run.
LAYER_PID=""
STOPPING=0
# The descriptors we hold open (the base image, its folder, the output): they lead to the
# host's files and folders, so no process we start gets them.
HELD=()
DIR_FD=""
BASE_FD=""
OUT_FD=""
# Loop devices attached: backing file -> its inode, for the cleanup run.
declare -A LOOP_INO=()
# Step bookkeeping: each "Step k/n:" line is closed by "Step k/n done in <time>".
STEP_NO=0
STEP_START=0
BUILD_START=0
# build.conf as read.
CONF_PATH=""
CONF_ISO=""
CONF_ISOVERSION=""
CONF_PACKAGE=()
CONF_LOGO=()
CONF_DRIVER=()
CONF_CONFIG=()
# Per file read once: package kind (deb, rpm, unknown), Debian package name.
declare -A PKG_KIND=() DEB_NAME=()
# The base image, opened once: its descriptor path, identity (device:inode:size:mtime), size
# as opened, name, kind, hash.
BASE=""
BASE_ID=""
BASE_SIZE=0
BASE_NAME=""
BASE_SHA=""
KIND=""
EXT=""
# The output: folder (descriptor path DIRP), temporary and final names, descriptor path OUT.
OUTPUT=""
OUTPUT_DONE=0
OUT_DIR=""
DIRP=""
PART_NAME=""
FINAL_NAME=""
OUT=""
OUT_ID=""
IMAGE_NAME=""
# The unpacked root: in memory (a tmpfs), else the file system file on the disk.
ROOT_IN_MEMORY=0
ROOT_DISK=""
# The box helper and its mode (--no-userns without a user namespace); the package step's
# network (user: its own through pasta; nopasta: the host's, not yet said; host: the host's).
BOX_HELPER=""
BOX_MODE=()
ONLINE=""
# The image's answers to inside/probe.sh, and the two words the probe is asked with.
declare -A IMG_TOOL=() IMG_INITRD=() IMG_INITRD_FILE=() IMG_REFVM=() IMG_HAS=() IMG_STATUS=() IMG_PKGBASE=()
IMG_KERNELS=()
PROBE_WANTS=()
# Whether the image has been prepared (our resolver in, its first answers read).
IMG_READY=0
# Kernels whose initramfs the build must regenerate, and those it did.
REGEN_KERNELS=()
REGENERATED=()
# A driver's module info (mod_info).
MOD_VERMAGIC=""
MOD_NAME=""
MOD_ALIAS=()
MOD_DEPENDS=()
# ISO: its table of contents (iso_survey), root squashfs path, where it is read from (file,
# byte offset), its mksquashfs options, the lists written from the image.
declare -A ISO_TYPE=() ISO_LBA=() ISO_BYTES=() ISO_PVD=()
ISO_BOOT=()
# The live layout (iso_layout), its folder of boot files, and the ISO files the build removed.
LAYOUT=""
LIVE_BOOT=()
ISO_REMOVED=()
ISO_OFFERS=""
SQ_PATH=""
# The root image's file system: squashfs, or erofs (newer archiso).
ROOT_FS=squashfs
# How this system reads an EROFS root (mount or extract), the loop device it is mounted from.
EROFS_VIA=""
EROFS_DEV=""
EROFS_XOPTS=()
EROFS_IDS=()
SQ_SRC=""
SQ_OFF=0
SQ_OPTS=()
# The squashfs's own files when the root is an image inside it (kiwi), else empty.
SQ_TREE=""
# Layered casper: its layers, the install sources' and the live session's stacks, the folders
# that hold the layers and the layers rewritten; the build's changes (changed, removed, folders
# replaced whole).
CASPER_LAYERS=()
CASPER_SOURCES=()
CASPER_INSTALL=""
CASPER_LIVE=""
declare -A LAYER_DIR=()
LAYER_NEW=()
CHANGED=()
GONE=()
OPAQUE=()
# The layers' folder on the ISO, their family's name, the bottom layer, Debian live's stack
# (bottom first), and the script the live session's initramfs must hold, with its owner.
LAYER_HOME=""
LAYER_KIND=""
LAYER_BOTTOM=""
LAYER_STACK=()
LIVE_SCRIPTS=""
LIVE_SCRIPTS_OWNER=""
MANIFEST=""
PACKAGES_LIST=""
# Raw: the partitions' loop devices and identities, and which one is the root.
PART_DEV=()
PART_TYPE=()
PART_UUID=()
PART_LABEL=()
PART_PARTUUID=()
PART_PARTLABEL=()
PART_NUM=()
PART_LV=()
# A QCOW2 base: its raw work copy and how the output is written back.
DISK=""
QCOW_OPTS=""
QCOW_COMPRESS=()
ROOT_PART=""
# Tar: the options for the archive's compressor.
TAR_FILTER=()
# The base as looked at before the copy (look.sh): an archive's listing.
declare -A LOOK_LINK=() LOOK_FILE=() LOOK_HARD=()
LOOK_PREFIX=""
LOOK_MOUNTS=()
LOOK_PARTIAL=0
# The image's architecture (Debian's name) and the machine its programs are built for.
IMG_ARCH=""
IMG_MACHINE=""
