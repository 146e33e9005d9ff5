#!/usr/bin/env bash
# nvramctl cert / esl against the committed vectors: exit 0 accepted,
# 1 refused, 2 unusable input, and the JSON verdict agrees.
set -u
tool=$1
vectors=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

expect() {  # code command...
  local want=$1; shift
  "$@" > "$work/out" 2> "$work/err"
  local got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL: $* -> exit $got, want $want"; cat "$work/out" "$work/err"; failed=1
  fi
}
contains() {  # text
  if ! grep -q -- "$1" "$work/out"; then echo "FAIL: output lacks '$1'"; cat "$work/out"; failed=1; fi
}
lacks() {  # text
  if grep -q -- "$1" "$work/out"; then echo "FAIL: output has '$1'"; cat "$work/out"; failed=1; fi
}

head -c 700 "$vectors/db.der" > "$work/cut.der"
head -c 872 "$vectors/db.esl" > "$work/cut.esl"
: > "$work/empty"

expect 0 "$tool" cert "$vectors/PK.der"
contains "CN=Test PK"
expect 0 "$tool" cert "$vectors/keys/leaf.crt"
contains "keyUsage"
expect 0 "$tool" cert --json "$vectors/rsa4096.der"
contains '"accepted": true'
expect 1 "$tool" cert "$work/cut.der"
contains "rejected"
expect 1 "$tool" cert --json "$work/cut.der"
contains '"accepted": false'
expect 2 "$tool" cert "$work/empty"
expect 2 "$tool" cert "$work/absent.der"
expect 2 "$tool" cert "$work"

expect 0 "$tool" esl "$vectors/db.esl"
contains "CN=Test db"
expect 0 "$tool" esl --json "$vectors/dbx.esl"
contains '"accepted": true'
expect 0 "$tool" esl --var KEK "$vectors/PK_two.esl"
expect 1 "$tool" esl --var PK "$vectors/PK_two.esl"
contains "exactly one signature list"
expect 0 "$tool" esl "$vectors/db_create.auth"
contains "this is an .auth file"
expect 1 "$tool" esl --json "$work/cut.esl"
contains '"status": "EFI_SECURITY_VIOLATION"'
lacks "ignored_tail"
expect 2 "$tool" esl "$work/empty"
expect 2 "$tool" esl "$work/absent.esl"
expect 2 "$tool" esl "$work"

if [ "$failed" = 0 ]; then echo "nvramctl cert/esl: all cases passed"; fi
exit "$failed"
