# shellcheck shell=bash
# Step 2: the packages (.deb through dpkg and apt, .rpm through dnf or rpm).

# only_debs: whether all packages to install are Debian packages (and there are any).
only_debs() {
	local f kind
	((${#CONF_PACKAGE[@]})) || return 1
	for f in "${CONF_PACKAGE[@]}"; do
		package_kind kind "$f"
		[[ $kind == deb ]] || return 1
	done
}

# package_system: fails when a package does not fit the image's package system.
package_system() {
	local sys=none
	if root_has dpkg; then sys=deb; elif root_has rpm; then sys=rpm; fi
	packages_fit "$sys"
}

# shellcheck disable=SC2034 # IMG_READY is read by the other steps
step_packages() {
	local n=${#CONF_PACKAGE[@]} f kind i=0 name rc staged
	local -a debs=() rpms=()
	((IMG_READY)) && package_system
	for f in "${CONF_PACKAGE[@]}"; do
		package_kind kind "$f"
		i=$((i + 1))
		stage_file staged "$f" "pkg-$i.$kind"
		if [[ $kind == deb ]]; then debs+=("$staged"); else rpms+=("$staged"); fi
	done
	probe_wants
	if ((!IMG_READY)); then
		# Only Debian packages: one box prepares the image, runs dpkg when the image has it,
		# and answers as the image is after it.
		box_sh "$WORK/probe" prep.sh "$STAGE_NAME" "$BOX_STAGE" dpkg "${PROBE_WANTS[@]}" "${debs[@]}"
		rc=$?
		((rc != 2)) || fail "cannot prepare the image's resolver (or $STAGE_NAME already exists in it)"
		((rc == 0)) || fail "dpkg could not run inside the image; see the log above"
		IMG_READY=1
		if ! answer "" "$WORK/probe" dpkg-failed; then
			probe_read "$WORK/probe"
			package_system
		fi
	elif ((${#debs[@]})); then
		# dpkg, then in the same box the image's answers as they are after it.
		box_sh "$WORK/probe" dpkg.sh "${PROBE_WANTS[@]}" "${debs[@]}" || fail "dpkg could not run inside the image; see the log above"
	fi
	if ((${#debs[@]})); then
		if answer "" "$WORK/probe" dpkg-failed; then
			info "Resolving missing dependencies with apt"
			box_online apt-get update -q ||
				fail "apt could not read the package lists inside the image; check the network and the image's apt sources"
			box_online apt-get install -f -y -q --no-install-recommends ||
				fail "the packages' dependencies could not be installed; see the log above"
			probe || fail "cannot read the image's package status; see the log above"
		else
			probe_read "$WORK/probe"
		fi
		for f in "${CONF_PACKAGE[@]}"; do
			deb_name name "$f"
			if [[ -n $name && ${IMG_STATUS[$name]:-} != "install ok installed" ]]; then
				fail "package ${f##*/} could not be installed; see the log above"
			fi
		done
	fi
	if ((${#rpms[@]})); then
		if root_has dnf; then
			box_online dnf -y install "${rpms[@]}" || fail "dnf could not install the packages; see the log above"
		else
			run box rpm -Uvh "${rpms[@]}" || fail "rpm could not install the packages; see the log above"
		fi
		probe || fail "cannot read the image after its packages were installed; see the log above"
	fi
	info "Installed $n package(s)"
}
