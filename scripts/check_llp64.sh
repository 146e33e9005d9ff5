#!/usr/bin/env bash
# Compiles every firmware source for the LLP64 firmware target, where long is
# four bytes, so width mistakes show before there is an image to link.
# Only the compiler's own headers are on the include path (-nostdinc), so a
# firmware source that reaches for a C or C++ library header fails here.
set -uo pipefail
clang=$1; list=$2; src=$3; bin=$4
builtin="$("$clang" -print-resource-dir)/include"
status=0; n=0
while IFS='|' read -r file driver includes; do
  [ -n "$file" ] || continue
  incs=(-I"$src")
  for i in $includes; do incs+=(-I"$i"); done
  if ! "$clang" --target=x86_64-unknown-windows -std=c++20 -O2 -ffreestanding -nostdinc -isystem "$builtin" \
      -fno-exceptions -fno-rtti -fno-stack-protector -mno-red-zone -fno-threadsafe-statics \
      -mno-stack-arg-probe -fno-c++-static-destructors -Werror=global-constructors \
      -Werror=exit-time-destructors -Wall -Wextra -Werror -DSMM_FRAME_NS="$driver" \
      "${incs[@]}" -c "$file" -o /dev/null; then
    echo "LLP64 compile failed: $file"; status=1
  fi
  n=$((n+1))
done < "$list"
echo "compiled $n firmware sources for x86_64-unknown-windows"
exit $status
