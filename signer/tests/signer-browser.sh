#!/usr/bin/env bash
# The Signer end to end in a real browser and with a card behind a real pcscd. A page served on 127.0.0.1 and
# loaded in headless Chromium posts a document's SHA-256 to https://localhost:55555/signHash. The propagation
# host has put the simulated card's signature certificate into the user's "MY" store; the test picks it in the
# selection dialog and types the PIN into the PIN prompt as a user would (xdotool under Xvfb); the card signs;
# the page receives the JSON; the signature is checked by `openssl cms -verify` against the document and the
# test PKI, and the certificate is the card's. The card's revocation status comes from `openssl ocsp`. A page
# on an origin that is not allowed gets nothing signed and no dialog is shown.
#
#   signer-browser.sh BUILD SRC     exit 0 passed, 1 failed, 77 skipped (no card rig here, or port 55555 taken)
# Runs itself again inside run-with-card (which needs root) with the card key and certificate of its PKI.
BUILD=$1 SRC=$2
if [ "${3:-}" != --inside-rig ]; then
  port_taken=$(ss -ltnH '( sport = :55555 )' | head -1)
  if [ -n "$port_taken" ]; then
    echo "SKIPPED: port 55555 is in use by a program outside this test; the Signer's port is fixed."
    exit 77
  fi
  pki=$(mktemp -d /tmp/signer-pki.XXXXXX)
  trap 'rm -rf "$pki"' EXIT
  ocsp_port=$((20000 + RANDOM % 30000))
  while ss -ltnH "( sport = :$ocsp_port )" | grep -q .; do ocsp_port=$((20000 + RANDOM % 30000)); done
  "$SRC/signer/tests/make-test-pki.sh" "$pki" "$ocsp_port" || exit 1
  set +e
  "$BUILD/testing/pcscrig/run-with-card" --profile OrvEidCard --signature-key "$pki/card.key" \
    --signature-certificate "$pki/card.pem" -- bash "$0" "$BUILD" "$SRC" --inside-rig "$pki" "$ocsp_port"
  exit $?
fi

source "$SRC/signer/tests/signer-env.sh"
PKI=$4 OCSP_PORT=$5
SIGNATURE_PIN=1234 # PIN 01 of the simulated card, which guards its signature key (a test value)

# The revocation service the card certificate names.
(cd "$PKI" && exec openssl ocsp -index index.txt -port "$OCSP_PORT" -rsigner ocsp.pem -rkey ocsp.key -CA ca.pem \
  -nmin 10 >"$WORK/ocsp.log" 2>&1) &
PIDS+=($!)
wait_for "ss -ltnH '( sport = :$OCSP_PORT )' | grep -q ." 20 || fail "the OCSP responder did not start"

# The user's stores: the root as trust anchor, the issuing CA as intermediate.
store_add ROOT "$PKI/root.pem"
store_add CA "$PKI/ca.pem"

# Two pages: one on the allowed origin, one on another port of the same host (not allowed).
PAGE_PORT=$(free_port)
OTHER_PORT=$(free_port)
ALLOWED=https://127.0.0.1:$PAGE_PORT
write_settings "$PKI" "$ALLOWED"
mkdir -p "$WORK/www"
printf 'The document the page signs.\n' >"$WORK/www/document.txt"
DIGEST=$(sha256sum "$WORK/www/document.txt" | cut -d' ' -f1)
# A synchronous request keeps the page loading until the answer is there, so --dump-dom shows it.
cat >"$WORK/www/sign.html" <<EOT
<!DOCTYPE html>
<html><body><pre id="result">PENDING</pre><script>
var request = new XMLHttpRequest();
var out = document.getElementById('result');
try {
  request.open('POST', 'https://localhost:55555/signHash', false);
  request.setRequestHeader('Content-Type', 'application/json');
  request.send(JSON.stringify({hash: '$DIGEST'}));
  out.textContent = 'STATUS ' + request.status + ' ' + request.responseText;
} catch (e) {
  out.textContent = 'FAILED ' + e.name;
}
</script></body></html>
EOT
serve() { # the page over HTTPS on 127.0.0.1:$1
  (cd "$WORK/www" && exec openssl s_server -WWW -accept "127.0.0.1:$1" -cert "$PKI/tls.pem" \
    -key "$PKI/tls.enc.key" -pass "file:$PKI/tls-password" -quiet >"$WORK/page-$1.log" 2>&1) &
  PIDS+=($!)
  wait_for "ss -ltnH '( sport = :$1 )' | grep -q ." 20 || fail "the page server did not start"
}
serve "$PAGE_PORT"
serve "$OTHER_PORT"

# The browser trusts the test root through the NSS database of its own home.
mkdir -p "$HOME/.pki/nssdb"
certutil -d "sql:$HOME/.pki/nssdb" -N --empty-password
certutil -d "sql:$HOME/.pki/nssdb" -A -n "ORV Test Root" -t "C,," -i "$PKI/root.pem"

start_display
# The propagation host puts the card's certificates into "MY".
"$BUILD/certprop/CertPropagation" --card-module "$BUILD/cardmodule/libMindel.so" >"$WORK/certprop.log" 2>&1 &
PIDS+=($!)
MY="$XDG_DATA_HOME/ORV/Vestrima Middleware/certstore/MY"
wait_for "ls '$MY'/*.properties" 60 || { cat "$WORK/certprop.log" >&2; fail "no certificate was propagated"; }
card_thumb=$(openssl x509 -in "$PKI/card.pem" -outform DER | sha1sum | cut -d' ' -f1 | tr a-f A-F)
wait_for "[ -f '$MY/$card_thumb.properties' ]" 30 || fail "the card's signature certificate is not in MY"
note "propagated: $(ls "$MY" | tr '\n' ' ')"

start_signer "$PKI"

browse() { # browse URL OUT: headless Chromium prints the page's DOM once it has loaded
  timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-background-networking \
    --disable-component-update --no-first-run --user-data-dir="$WORK/chromium-$RANDOM" --dump-dom "$1" \
    >"$2" 2>"$2.log" &
  BROWSER_PID=$!
  PIDS+=($BROWSER_PID)
}

# The user picks the (first) offered certificate and types the PIN, as a person would.
answer_dialogs() {
  wait_for "xdotool search --name '^Select signing certificate$'" 90 || fail "the selection dialog did not open"
  local dialog prompt
  dialog=$(xdotool search --name '^Select signing certificate$' | head -1)
  import -window root "$WORK/selection.png" 2>/dev/null || true
  xdotool windowfocus --sync "$dialog" key Return
  wait_for "xdotool search --name '^Enter PIN$'" 60 || fail "the PIN prompt did not open"
  prompt=$(xdotool search --name '^Enter PIN$' | head -1)
  xdotool windowfocus --sync "$prompt" type --delay 50 "$SIGNATURE_PIN"
  xdotool windowfocus --sync "$prompt" key Return
  wait_for "! xdotool search --name '^Enter PIN$'" 30 || fail "the PIN prompt stayed open"
}

# The allowed page: the user picks the certificate and types the PIN.
browse "$ALLOWED/sign.html" "$WORK/allowed.html"
answer_dialogs
wait "$BROWSER_PID" || true
result=$(sed -n 's:.*<pre id="result">\(.*\)</pre>.*:\1:p' "$WORK/allowed.html")
note "page: ${result:0:120}..."
case "$result" in "STATUS 200 "*) ;; *) fail "the page got no signature: $result" ;; esac
json=${result#STATUS 200 }
signature=$(sed -n 's/.*"signedHash":"\([0-9A-F]*\)".*/\1/p' <<<"$json")
certificate=$(sed -n 's/.*"signerCertificate":"\([0-9A-F]*\)".*/\1/p' <<<"$json")
[ -n "$signature" ] && [ -n "$certificate" ] || fail "the answer lacks signedHash or signerCertificate: $json"
[ "$certificate" = "$(openssl x509 -in "$PKI/card.pem" -outform DER | xxd -p -u | tr -d '\n')" ] ||
  fail "the returned certificate is not the card's"

# Independent check: the CMS SignedData a page would build verifies against the document and the test PKI.
"$BUILD/signer/signer-assemble-cms" "$DIGEST" "$certificate" "$signature" "$WORK/signature.p7s"
cat "$PKI/ca.pem" "$PKI/root.pem" >"$WORK/trust.pem"
openssl cms -verify -binary -inform DER -in "$WORK/signature.p7s" -content "$WORK/www/document.txt" \
  -CAfile "$WORK/trust.pem" -purpose any -out /dev/null 2>"$WORK/cms.log" ||
  { cat "$WORK/cms.log" >&2; fail "openssl cms -verify refused the signature"; }
note "openssl cms -verify: $(cat "$WORK/cms.log")"

# The page on an origin that is not allowed: refused, and no dialog opens.
browse "https://127.0.0.1:$OTHER_PORT/sign.html" "$WORK/other.html"
wait "$BROWSER_PID" || true
if xdotool search --name '^Select signing certificate$' >/dev/null 2>&1; then fail "a dialog opened for a refused origin"; fi
other=$(sed -n 's:.*<pre id="result">\(.*\)</pre>.*:\1:p' "$WORK/other.html")
note "page on the other origin: $other"
case "$other" in FAILED*) ;; *) fail "the page on an origin that is not allowed got an answer: $other" ;; esac
echo "PASSED"
