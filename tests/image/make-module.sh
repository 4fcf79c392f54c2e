#!/bin/bash
# make-module.sh OUT.ko NAME VERMAGIC_RELEASE [ALIAS | depends=MODULES ...]: a minimal ELF object
# carrying module info, enough for modinfo and depmod to treat it as a module built for that
# kernel release. MODULE_TARGET (a clang target such as aarch64-linux-gnu) builds it for another
# machine.
set -euo pipefail
out=$1 name=$2 rel=$3
shift 3
src=$(mktemp --suffix=.c)
trap 'rm -f -- "$src"' EXIT
cat >"$src" <<C
#define MI(id, s) static const char id[] __attribute__((used, section(".modinfo"), aligned(1))) = s
MI(a, "vermagic=$rel SMP preempt mod_unload modversions ");
MI(b, "name=$name");
MI(c, "license=GPL");
C
n=0
for info in "$@"; do
	n=$((n + 1))
	[[ $info == depends=* ]] || info=alias=$info
	printf 'MI(d%d, "%s");\n' "$n" "$info" >>"$src"
done
cc=(cc)
[[ -n ${MODULE_TARGET:-} ]] && cc=(clang --target="$MODULE_TARGET")
"${cc[@]}" -c -o "$out" "$src"
