#!/bin/bash
# make-module.sh OUT.ko NAME VERMAGIC_RELEASE [ALIAS]: a minimal ELF object carrying module
# info, enough for modinfo and depmod to treat it as a module built for that kernel release.
set -euo pipefail
out=$1 name=$2 rel=$3 alias=${4:-}
src=$(mktemp --suffix=.c)
trap 'rm -f -- "$src"' EXIT
cat >"$src" <<C
#define MI(id, s) static const char id[] __attribute__((used, section(".modinfo"), aligned(1))) = s
MI(a, "vermagic=$rel SMP preempt mod_unload modversions ");
MI(b, "name=$name");
MI(c, "license=GPL");
C
[[ -n $alias ]] && printf 'MI(d, "alias=%s");\n' "$alias" >>"$src"
cc -c -o "$out" "$src"
