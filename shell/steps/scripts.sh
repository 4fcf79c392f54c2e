# shellcheck shell=bash
# Step 5: the extension scripts, each run in a box of its own (.sh with the image's bash, .run
# as a program).

step_scripts() {
	local f i=0 base path rc
	for f in "${CONF_CONFIG[@]}"; do
		i=$((i + 1))
		base=${f##*/}
		mkdir -- "$STAGE/script-$i" || fail "cannot copy $base into the image"
		stage_file path "$f" "script-$i/$base"
		info "Running extension script $i/${#CONF_CONFIG[@]}: $base"
		case ${base,,} in
		*.sh)
			root_has bash || fail "extension script $base needs bash, which the image does not have"
			run box env KESTRIMOR_IMAGE_NAME="$IMAGE_NAME" bash "$path"
			rc=$?
			;;
		*)
			chmod 0755 -- "$STAGE/script-$i/$base"
			run box env KESTRIMOR_IMAGE_NAME="$IMAGE_NAME" "$path"
			rc=$?
			;;
		esac
		((rc == 0)) || {
			root_check
			fail "extension script failed: $base (exit status $rc); fix the script or remove it from the list"
		}
	done
}
