#!/usr/bin/env bash
# Makes throw-away TLS fixtures for tests into OUTDIR (created when missing).
# Usage: make-certs.sh OUTDIR
#
# Files (every .pem certificate comes with its .key; keys are unencrypted EC P-256):
#   ca1.pem ca1.key                 first authority
#   ca2.pem ca2.key                 second authority
#   ca-both.pem                     ca1 and ca2 in one file
#   server.pem server.key           by ca1, names DNS:localhost and IP:127.0.0.1
#   server-ca2.pem server-ca2.key   by ca2, same names
#   server-wrong.pem server-wrong.key  by ca1, names only DNS:wrong.example
#   client.pem client.key           by ca1, client use, CN dmz-client
#   client-ca2.pem client-ca2.key   by ca2, client use, CN dmz-client-ca2
#   client-encrypted.key            client.key encrypted with the passphrase "test"
#   mismatch.pem mismatch.key       a certificate by ca1 and a key that is not its own
#   key-only.pem                    a private key and no certificate
#   empty.pem                       an empty file
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
out="$1"
mkdir -p "$out"
cd "$out"

days=2

# Runs a command quietly; its output is shown only when it fails.
quiet() {
  local log
  if ! log="$("$@" 2>&1)"; then
    echo "$log" >&2
    return 1
  fi
}

newKey() {
  quiet openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"
}

serial() {
  echo "0x$(openssl rand -hex 8)"
}

# makeCA NAME
makeCA() {
  newKey "$1.key"
  quiet openssl req -x509 -new -key "$1.key" -out "$1.pem" -days "$days" -subj "/CN=dmz test $1" \
    -set_serial "$(serial)" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"
}

# makeLeaf NAME CA CN USAGE SAN
makeLeaf() {
  local name="$1" ca="$2" cn="$3" usage="$4" san="$5"
  newKey "$name.key"
  quiet openssl req -new -key "$name.key" -subj "/CN=$cn" -out "$name.csr"
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\nsubjectAltName=%s\n' \
    "$usage" "$san" >"$name.ext"
  quiet openssl x509 -req -in "$name.csr" -CA "$ca.pem" -CAkey "$ca.key" -set_serial "$(serial)" \
    -days "$days" -extfile "$name.ext" -out "$name.pem"
  rm -f "$name.csr" "$name.ext"
}

makeCA ca1
makeCA ca2
cat ca1.pem ca2.pem >ca-both.pem

makeLeaf server ca1 localhost serverAuth "DNS:localhost,IP:127.0.0.1"
makeLeaf server-ca2 ca2 localhost serverAuth "DNS:localhost,IP:127.0.0.1"
makeLeaf server-wrong ca1 wrong.example serverAuth "DNS:wrong.example"
makeLeaf client ca1 dmz-client clientAuth "DNS:dmz-client"
quiet openssl pkey -in client.key -aes256 -passout pass:test -out client-encrypted.key
makeLeaf client-ca2 ca2 dmz-client-ca2 clientAuth "DNS:dmz-client-ca2"

makeLeaf mismatch ca1 localhost serverAuth "DNS:localhost,IP:127.0.0.1"
newKey mismatch.key

newKey key-only.pem
: >empty.pem
