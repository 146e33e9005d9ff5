#!/usr/bin/env bash
# Regenerates the Secure Boot test vectors in this directory with openssl and
# efitools. The output is committed, so tests never need these tools; run this
# only to change the set. Timestamps, serials, subjects and owner GUIDs are
# fixed; RSA keys are fresh on every run, so the files change as a whole.
#
#   keys/*.key, keys/*.crt   PEM key pairs (test-only keys)
#   *.der                    DER certificates
#   *.esl                    EFI_SIGNATURE_LIST files
#   *.auth                   time-based payloads (descriptor + signed list)
#   count_*.bin              560-byte count-based descriptors
#   weak_*.der               weak signers under the CA (make_weak_vectors.sh,
#                            which can also run alone)
set -euo pipefail
cd "$(dirname "$0")"
out=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

OWNER=8e0b6a1c-3b3a-4c70-9d2f-5a6b7c8d9e01   # signature owner and private-variable GUID
T1="2024-01-01 00:00:00"
T2="2024-02-01 00:00:00"
T3="2024-03-01 00:00:00"

rm -rf keys && mkdir keys
rm -f ./*.der ./*.esl ./*.auth ./count_*.bin ./*.bin

# Self-signed RSA-2048 certificates with fixed subjects and serials.
selfsigned() {  # name subject serial [bits]
  local bits=${4:-2048}
  openssl req -x509 -newkey "rsa:$bits" -nodes -sha256 -days 3650 -set_serial "$3" \
    -subj "$2" -keyout "keys/$1.key" -out "keys/$1.crt" 2>/dev/null
  openssl x509 -in "keys/$1.crt" -outform DER -out "$1.der"
}
selfsigned PK    "/C=US/O=Vector Test/CN=Test PK"        1001
selfsigned PK2   "/C=US/O=Vector Test/CN=Test PK 2"      1002
selfsigned KEK   "/C=US/O=Vector Test/CN=Test KEK"       1003
selfsigned KEK2  "/C=US/O=Vector Test/CN=Test KEK 2"     1004
selfsigned db    "/C=US/O=Vector Test/CN=Test db"        1005
selfsigned db2   "/C=US/O=Vector Test/CN=Test db 2"      1006
selfsigned other "/C=US/O=Elsewhere/CN=Unrelated signer" 1007
selfsigned ca    "/C=US/O=Vector Test/CN=Test CA"        1008
selfsigned rsa4096 "/C=US/O=Vector Test/CN=RSA 4096"     1009 4096

# A leaf issued by the CA, to exercise chains.
openssl req -newkey rsa:2048 -nodes -subj "/C=US/O=Vector Test/CN=Test leaf" \
  -keyout keys/leaf.key -out "$work/leaf.csr" 2>/dev/null
printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n' > "$work/leaf.ext"
openssl x509 -req -in "$work/leaf.csr" -CA keys/ca.crt -CAkey keys/ca.key -set_serial 1010 \
  -days 3650 -sha256 -extfile "$work/leaf.ext" -out keys/leaf.crt 2>/dev/null
openssl x509 -in keys/leaf.crt -outform DER -out leaf.der

for k in PK PK2 KEK KEK2 db db2 other leaf; do
  cert-to-efi-sig-list -g "$OWNER" "keys/$k.crt" "$k.esl" >/dev/null
done
cat PK.esl PK2.esl > PK_two.esl

# SHA-256 lists for dbx: two hashes, then one new hash.
hash_esl() {  # out name...
  local o=$1; shift
  python3 - "$o" "$OWNER" "$@" <<'PY'
import hashlib, struct, sys, uuid
out, owner, names = sys.argv[1], uuid.UUID(sys.argv[2]).bytes_le, sys.argv[3:]
sha256_type = uuid.UUID("c1c41626-504c-4092-aca9-41f936934328").bytes_le
body = b"".join(owner + hashlib.sha256(n.encode()).digest() for n in names)
open(out, "wb").write(sha256_type + struct.pack("<III", 28 + len(body), 0, 48) + body)
PY
}
hash_esl dbx.esl revoked-one revoked-two
hash_esl dbx2.esl revoked-three
: > "$work/empty"
printf 'hello' > "$work/hello"
printf 'world' > "$work/world"
printf ' again' > "$work/again"

sign() {  # out var signer time payload [-a]
  local o=$1 var=$2 key=$3 t=$4 payload=$5; shift 5
  sign-efi-sig-list "$@" -g "$OWNER" -t "$t" -k "keys/$key.key" -c "keys/$key.crt" \
    "$var" "$payload" "$o.auth" >/dev/null
}
# The other PKCS#7 form: a ContentInfo whose signer has signed attributes.
sign_smime() {  # out var signer time payload [-a]
  local o=$1 var=$2 key=$3 t=$4 payload=$5; shift 5
  sign-efi-sig-list "$@" -o -g "$OWNER" -t "$t" "$var" "$payload" "$work/$o.bundle" >/dev/null
  openssl smime -sign -binary -md sha256 -in "$work/$o.bundle" -signer "keys/$key.crt" \
    -inkey "keys/$key.key" -outform DER -out "$work/$o.p7"
  sign-efi-sig-list "$@" -i "$work/$o.p7" -g "$OWNER" -t "$t" "$var" "$payload" "$o.auth" \
    >/dev/null
}

sign PK_create            PK    PK    "$T1" PK.esl
sign KEK_create           KEK   PK    "$T1" KEK.esl
sign db_create            db    KEK   "$T1" db.esl
sign dbx_create           dbx   KEK   "$T1" dbx.esl
sign PK_update            PK    PK    "$T2" PK2.esl
sign KEK_update           KEK   PK    "$T2" KEK2.esl
sign db_update            db    KEK   "$T2" db2.esl
sign db_append            db    KEK   "$T2" db2.esl -a
sign dbx_append           dbx   KEK   "$T2" dbx2.esl -a
sign db_append_dup        db    KEK   "$T1" db.esl -a
sign db_append_dup_newer  db    KEK   "$T3" db.esl -a
sign db_by_pk             db    PK    "$T2" db2.esl
sign db_by_other          db    other "$T2" db2.esl
sign db_by_leaf           db    leaf  "$T2" db2.esl
sign PK_two_lists         PK    PK    "$T2" PK_two.esl
sign PK_append            PK    PK    "$T2" PK2.esl -a
sign PK_delete            PK    PK    "$T3" "$work/empty"
sign KEK_delete           KEK   PK    "$T3" "$work/empty"
sign db_delete            db    KEK   "$T3" "$work/empty"
sign dbx_delete           dbx   KEK   "$T3" "$work/empty"
sign MyVar_create         MyVar db    "$T1" "$work/hello"
sign MyVar_update         MyVar db    "$T2" "$work/world"
sign MyVar_update_other   MyVar other "$T2" "$work/world"
sign MyVar_delete         MyVar db    "$T3" "$work/empty"
sign KEK_append           KEK   PK    "$T2" KEK2.esl -a
sign dbx_update           dbx   KEK   "$T2" dbx2.esl
sign MyVar_append         MyVar db    "$T2" "$work/again" -a
# A recovery variable signed by the db key: accepted through dbr only.
sign OsRecovery_by_db     OsRecovery0001 db "$T1" "$work/hello"
sign_smime db_append_smime    db    KEK "$T2" db2.esl -a
sign_smime MyVar_update_smime MyVar db  "$T2" "$work/world"

# Count-based deletion descriptors: MonotonicCount, WIN_CERTIFICATE_UEFI_GUID
# with the RSA-2048/SHA-256 cert type, hash type, modulus, and the PKCS#1 v1.5
# signature over SHA-256(data || MonotonicCount). efitools cannot make these.
openssl genrsa -out keys/count.key 2048 2>/dev/null
count_desc() {  # out key count
  local o=$1 key=$2 count=$3
  python3 - "$count" > "$work/count.le" <<'PY'
import struct, sys
sys.stdout.buffer.write(struct.pack("<Q", int(sys.argv[1])))
PY
  # The deleted variable has no data after the descriptor.
  openssl dgst -sha256 -binary "$work/count.le" > "$work/count.digest"
  openssl pkeyutl -sign -inkey "keys/$key.key" -pkeyopt digest:sha256 \
    -in "$work/count.digest" -out "$work/count.sig"
  local modulus
  modulus=$(openssl rsa -in "keys/$key.key" -noout -modulus 2>/dev/null | cut -d= -f2)
  python3 - "$work/count.le" "$modulus" "$work/count.sig" "$o.bin" <<'PY'
import struct, sys, uuid
count, modulus, sig, out = open(sys.argv[1], "rb").read(), bytes.fromhex(sys.argv[2]), \
    open(sys.argv[3], "rb").read(), sys.argv[4]
rsa_type = uuid.UUID("a7717414-c616-4977-9420-844712a735bf").bytes_le
sha256 = uuid.UUID("51aa59de-fdf2-4ea3-bc63-875fb7842ee9").bytes_le
desc = count + struct.pack("<IHH", 16 + 8 + 16 + 16 + 256 + 256, 0x0200, 0x0EF1) + rsa_type \
    + sha256 + modulus + sig
assert len(modulus) == 256 and len(sig) == 256 and len(desc) == 560
open(out, "wb").write(desc)
PY
}
count_desc count_delete_1     count 1
count_desc count_delete_2     count 2
count_desc count_delete_other other 2

# Signers the crypto service must refuse, issued by the CA made above.
./make_weak_vectors.sh >/dev/null

echo "vectors written to $out: $(ls | wc -l) files, $(du -sk . | cut -f1) KB"
