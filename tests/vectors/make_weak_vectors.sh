#!/usr/bin/env bash
# Writes the weak signer certificates, issued by the committed test CA
# (keys/ca.key), that the crypto service must refuse. Only the files below
# are written, so the rest of the committed set stays as it is; make_vectors.sh
# runs this after it has made a fresh CA.
#
#   keys/weak_rsa512.*  RSA-512 key, certificate signed by the CA with SHA-256
#   keys/weak_md5.*     RSA-2048 key, certificate signed by the CA with MD5
#   keys/weak_sha1.*    RSA-2048 key, certificate signed by the CA with SHA-1
#   weak_*.der          the same certificates in DER
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n' > "$work/leaf.ext"

weak() {  # name bits digest serial
  local name=weak_$1 bits=$2 md=$3 serial=$4
  openssl req -newkey "rsa:$bits" -nodes -subj "/C=US/O=Vector Test/CN=Weak $1" \
    -keyout "keys/$name.key" -out "$work/$name.csr" 2>/dev/null
  openssl x509 -req -in "$work/$name.csr" -CA keys/ca.crt \
    -CAkey keys/ca.key -set_serial "$serial" -days 3650 "-$md" -extfile "$work/leaf.ext" \
    -out "keys/$name.crt" 2>/dev/null
  openssl x509 -in "keys/$name.crt" -outform DER -out "$name.der"
}
weak rsa512 512  sha256 1011
weak md5    2048 md5    1012
weak sha1   2048 sha1   1013

echo "weak signer certificates written: $(ls weak_*.der | tr '\n' ' ')"
