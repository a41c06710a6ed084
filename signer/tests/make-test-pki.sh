#!/usr/bin/env bash
# Makes the signer tests' PKI in DIR (test data made for the run, never real keys):
#   root.pem          a root CA, the trust anchor ("ROOT")
#   ca.pem, ca.key    the issuing CA, whose Name is one of the signer's default accepted issuers ("CA")
#   ocsp.pem/.key     the issuing CA's OCSP responder (extended key usage OCSPSigning)
#   card.key/.pem     the card's signature key and certificate: nonRepudiation, OCSP at http://127.0.0.1:PORT
#   index.txt         the responder's database (the card certificate valid)
#   chain.pem         the signer's TLS source: localhost certificate, root, then its key (encrypted with the
#                     password in tls-password)
#
# The keys are the build's test keys when ORV_TEST_KEY_DIR names their folder (made once per build tree, see
# testing/support/test-key.sh), else made here; the certificates are made on each call.
#
#   make-test-pki.sh DIR OCSP_PORT
set -euo pipefail
dir=$1 port=$2
source "$(dirname "$0")/../../testing/support/test-key.sh"
mkdir -p "$dir"
cd "$dir"
q() { "$@" >/dev/null 2>&1 || { echo "make-test-pki: failed: $*" >&2; exit 1; }; }

q orv_test_key pki-root root.key
q openssl req -x509 -key root.key -days 30 -out root.pem -subj "/CN=ORV Test Root" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

cat > ca.ext <<EOT
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
EOT
q orv_test_key pki-ca ca.key
q openssl req -new -key ca.key -out ca.csr \
  -subj "/C=HR/O=Vestrima d.d./organizationIdentifier=VATHR-00000000001/CN=TESTVESTRIMA"
q openssl x509 -req -in ca.csr -CA root.pem -CAkey root.key -CAcreateserial -days 30 -extfile ca.ext -out ca.pem

cat > ocsp.ext <<EOT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=OCSPSigning
EOT
q orv_test_key pki-ocsp ocsp.key
q openssl req -new -key ocsp.key -out ocsp.csr -subj "/CN=ORV Test OCSP"
q openssl x509 -req -in ocsp.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile ocsp.ext -out ocsp.pem

cat > card.ext <<EOT
basicConstraints=critical,CA:FALSE
keyUsage=critical,nonRepudiation
authorityInfoAccess=OCSP;URI:http://127.0.0.1:$port/
EOT
q orv_test_key pki-card card.key
q openssl req -new -key card.key -out card.csr \
  -subj "/C=HR/CN=ANA HORVAT/serialNumber=PNOHR-12345678903"
q openssl x509 -req -in card.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile card.ext -out card.pem

# The responder's database: the card certificate, valid.
serial=$(openssl x509 -in card.pem -noout -serial | cut -d= -f2)
expiry=$(date -u -d '+30 days' +%y%m%d%H%M%SZ)
printf 'V\t%s\t\t%s\tunknown\t%s\n' "$expiry" "$serial" "$(openssl x509 -in card.pem -noout -subject -nameopt compat | sed 's/^subject=//')" > index.txt

cat > tls.ext <<EOT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1
EOT
q orv_test_key pki-tls tls.key
q openssl req -new -key tls.key -out tls.csr -subj "/CN=localhost"
q openssl x509 -req -in tls.csr -CA root.pem -CAkey root.key -CAcreateserial -days 30 -extfile tls.ext -out tls.pem
openssl rand -hex 12 > tls-password
q openssl pkcs8 -topk8 -in tls.key -out tls.enc.key -passout file:tls-password -v2 aes-256-cbc
cat tls.pem root.pem tls.enc.key > chain.pem
rm -f tls.key ./*.csr
