#!/usr/bin/env bash
# Links every firmware object of one driver into one relocatable object and
# fails when it needs a symbol the firmware does not provide itself (beyond
# the memory primitives the image brings) or carries a static initialiser.
set -euo pipefail
driver=$1; out=$2; shift 2
ld -r -o "$out" "$@"
# The memory primitives come with the image. _GLOBAL_OFFSET_TABLE_ is no
# code: a compiler that builds position-independent code by default refers
# to it when it takes a function's address through the GOT, and every final
# ELF link defines it; the PE32+ driver image has no GOT at all.
allowed='^(memcpy|memmove|memset|memcmp|_GLOBAL_OFFSET_TABLE_)$'
bad=$(nm -u "$out" | awk '{print $2}' | grep -Ev "$allowed" || true)
status=0
if [ -n "$bad" ]; then
  echo "$driver: undefined symbols outside the allowlist:"; echo "$bad"; status=1
fi
inits=$(objdump -h "$out" | awk '{print $2}' | grep -E '^\.(init_array|ctors|preinit_array|fini_array|dtors)' || true)
if [ -n "$inits" ]; then
  echo "$driver: static initialiser sections: $inits"; status=1
fi
[ $status -eq 0 ] && echo "$driver: $(nm --defined-only "$out" | wc -l) symbols, link clean"
exit $status
