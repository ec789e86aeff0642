#!/usr/bin/env bash
# Makes the test backend's certificates with openssl: a CA, a server certificate
# for 127.0.0.1 and localhost signed by it, a self-signed server certificate,
# and a client certificate signed by the CA whose key is encrypted.
#   make_certs.sh OUT_DIR [KEY_PASS_PHRASE]
# Files: ca.crt ca.key server.crt server.key selfsigned.crt selfsigned.key
#        client.crt client.key (encrypted with the pass phrase) other-ca.crt
#        other-client.crt other-client.key (a client certificate from a CA the
#        server does not trust, key unencrypted).
set -euo pipefail
out="${1:?usage: make_certs.sh OUT_DIR [KEY_PASS_PHRASE]}"
pass="${2:-test-pass-phrase}"
mkdir -p "$out"
cd "$out"
umask 077

days=3
newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
serial() { echo "0x$(openssl rand -hex 8)"; }

# Certificate authorities: the trusted one and a stranger.
for ca in ca other-ca; do
  newkey "$ca.key"
  openssl req -x509 -new -key "$ca.key" -out "$ca.crt" -days $days -subj "/CN=Biometry test $ca" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
done

sign() { # sign NAME CA EXTENSIONS [KEY_PASSIN]
  local name=$1 ca=$2 ext=$3
  local passin=()
  [ $# -ge 4 ] && passin=(-passin "pass:$4")
  openssl req -new -key "$name.key" "${passin[@]}" -subj "/CN=biometry-$name" -out "$name.csr" 2>/dev/null
  printf '%b' "$ext" > "$name.ext"
  openssl x509 -req -in "$name.csr" -CA "$ca.crt" -CAkey "$ca.key" -set_serial "$(serial)" \
    -days $days -extfile "$name.ext" -out "$name.crt" 2>/dev/null
  rm -f "$name.csr" "$name.ext"
}

newkey server.key
sign server ca "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n"

newkey selfsigned.key
openssl req -x509 -new -key selfsigned.key -out selfsigned.crt -days $days -subj "/CN=localhost" \
  -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" 2>/dev/null

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes-256-cbc -pass "pass:$pass" \
  -out client.key 2>/dev/null
sign client ca "extendedKeyUsage=clientAuth\n" "$pass"

newkey other-client.key
sign other-client other-ca "extendedKeyUsage=clientAuth\n"

chmod 600 ./*.key
chmod 644 ./*.crt
