#!/usr/bin/env bash
# The Signer end to end in a real browser and with a card behind a real pcscd. A page served on 127.0.0.1 and
# loaded in headless Chromium posts a document's SHA-256 to https://localhost:PORT/signHash, where PORT is a
# free port chosen for the run (the Signer's own port 55555 is never used by a test). The propagation
# host has put the simulated card's signature certificate into the user's "MY" store; the test picks it in the
# selection dialog and types the PIN into the PIN prompt as a user would (xdotool under Xvfb); the card signs;
# the page receives the JSON; the signature is checked by `openssl cms -verify` against the document and the
# test PKI, and the certificate is the card's. The same running Signer then signs a second document (asking
# the PIN again), refuses a wrong PIN, and signs an XML element in XML mode, whose assembled XAdES signature `xmlsec1 --verify` checks. The
# card is taken out and put back (the next request signs) and taken out while the PIN prompt is open (the key
# is reported missing, not the PIN wrong; put back, it signs again); pcscd stops and starts again while the
# PIN prompt is open (the key is reported missing; the next request signs); after pcscd stopped and started
# again, the first request signs. The card's revocation status comes from `openssl ocsp`. A page on an origin that is not allowed gets nothing
# signed and no dialog is shown.
#
#   signer-browser.sh BUILD SRC     exit 0 passed, 1 failed, 77 skipped (no card rig here; with
#                                   ORV_REQUIRE_ALL_TESTS=1 that fails instead)
# Runs itself again inside run-with-card (which needs root) with the card key and certificate of its PKI.
BUILD=$1 SRC=$2
if [ "${3:-}" != --inside-rig ]; then
  for tool in Xvfb trayer xdotool chromium certutil xmlsec1 openssl; do
    if ! command -v "$tool" >/dev/null; then
      if [ "${ORV_REQUIRE_ALL_TESTS:-}" = 1 ]; then echo "FAIL: cannot run here: $tool is not installed" >&2; exit 1; fi
      echo "SKIPPED: $tool is not installed"
      exit 77
    fi
  done
  pki=$(mktemp -d /tmp/signer-pki.XXXXXX)
  trap 'rm -rf "$pki"' EXIT
  # A port no socket uses, below the range of outgoing connections (as free_port in signer-env.sh).
  ocsp_port=$((10000 + RANDOM % 22000))
  while ss -tanH "( sport = :$ocsp_port )" | grep -q .; do ocsp_port=$((10000 + RANDOM % 22000)); done
  "$SRC/signer/tests/make-test-pki.sh" "$pki" "$ocsp_port" || exit 1
  set +e
  "$BUILD/testing/pcscrig/run-with-card" --profile OrvEidCard --signature-key "$pki/card.key" \
    --signature-certificate "$pki/card.pem" -- bash "$0" "$BUILD" "$SRC" --inside-rig "$pki" "$ocsp_port"
  rc=$?
  # 77: the card rig cannot run here (run-with-card said why above).
  if [ "$rc" = 77 ] && [ "${ORV_REQUIRE_ALL_TESTS:-}" = 1 ]; then
    echo "FAIL: the card rig cannot run here, and ORV_REQUIRE_ALL_TESTS=1" >&2
    exit 1
  fi
  exit $rc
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
SIGNER_PORT=$(free_port)
ALLOWED=https://127.0.0.1:$PAGE_PORT
write_settings "$PKI" "$ALLOWED"
mkdir -p "$WORK/www"
printf 'The document the page signs.\n' >"$WORK/www/document.txt"
printf 'A second document, signed in the same running Signer.\n' >"$WORK/www/second.txt"
# The XML mode: the page signs the element with Id "doc1"; its digest is over the element as it stands.
XML_DATA='<data Id="doc1">An order &amp; its terms.</data>'
XML_CODE=7F3K9
printf '%s' "$XML_DATA" >"$WORK/www/document.xml"
DIGEST=$(sha256sum "$WORK/www/document.txt" | cut -d' ' -f1)
SECOND_DIGEST=$(sha256sum "$WORK/www/second.txt" | cut -d' ' -f1)
XML_DIGEST=$(sha256sum "$WORK/www/document.xml" | cut -d' ' -f1)
# page NAME REQUEST: a page that posts the JSON request REQUEST. A synchronous request keeps the page loading
# until the answer is there, so --dump-dom shows it.
page() {
  cat >"$WORK/www/$1" <<EOT
<!DOCTYPE html>
<html><body><pre id="result">PENDING</pre><script>
var request = new XMLHttpRequest();
var out = document.getElementById('result');
try {
  request.open('POST', 'https://localhost:$SIGNER_PORT/signHash', false);
  request.setRequestHeader('Content-Type', 'application/json');
  request.send(JSON.stringify($2));
  out.textContent = 'STATUS ' + request.status + ' ' + request.responseText;
} catch (e) {
  out.textContent = 'FAILED ' + e.name;
}
</script></body></html>
EOT
}
page sign.html "{hash: '$DIGEST'}"
page second.html "{hash: '$SECOND_DIGEST'}"
page sign-xml.html "{hash: '$XML_DIGEST', mimetype: 'xml', verificationCode: '$XML_CODE', scope: 'doc1'}"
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
MY="$HOME/.local/share/ORV/Vestrima Middleware/certstore/MY"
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
  BROWSER_OUT=$2
  PIDS+=($BROWSER_PID)
}

# What the page of the last browse received, once the browser has ended (or 30 s later, as far as it got).
page_answer() {
  wait_for "! kill -0 $BROWSER_PID" 30 || true
  sed -n 's:.*<pre id="result">\(.*\)</pre>.*:\1:p' "$BROWSER_OUT"
}

# The user picks the (first) offered certificate and types the PIN, as a person would.
answer_dialogs() { # answer_dialogs [PIN]
  local pin=${1:-$SIGNATURE_PIN}
  wait_for "xdotool search --name '^Select signing certificate$'" 90 ||
    fail "the selection dialog did not open; the page got: $(page_answer)"
  import -window root "$WORK/selection.png" 2>/dev/null || true
  press_in '^Select signing certificate$' Return || fail "the selection dialog took no key"
  type_pin "$pin"
  wait_for "! xdotool search --name '^Enter PIN$'" 30 || fail "the PIN prompt stayed open"
}

# The user types PIN into the PIN prompt and presses Return.
type_pin() {
  in_window '^Enter PIN$' type --delay 50 "$1" ||
    fail "the PIN prompt did not open or took no key; the page got: $(page_answer)"
  press_in '^Enter PIN$' Return || fail "the PIN prompt took no Return"
}

# sign_on_page PAGE NAME: the allowed page PAGE asks for a signature; the user picks the certificate and types
# the PIN. Leaves the answer's values in $json, $signature and $certificate.
CARD_CERTIFICATE=$(openssl x509 -in "$PKI/card.pem" -outform DER | xxd -p -u | tr -d '\n')
sign_on_page() {
  browse "$ALLOWED/$1" "$WORK/$2.html"
  answer_dialogs
  wait "$BROWSER_PID" || true
  local result
  result=$(sed -n 's:.*<pre id="result">\(.*\)</pre>.*:\1:p' "$WORK/$2.html")
  note "$2 page: ${result:0:120}..."
  case "$result" in "STATUS 200 "*) ;; *) fail "the $2 page got no signature: $result" ;; esac
  json=${result#STATUS 200 }
  signature=$(sed -n 's/.*"signedHash":"\([0-9A-F]*\)".*/\1/p' <<<"$json")
  certificate=$(sed -n 's/.*"signerCertificate":"\([0-9A-F]*\)".*/\1/p' <<<"$json")
  [ -n "$signature" ] && [ -n "$certificate" ] || fail "the $2 answer lacks signedHash or signerCertificate: $json"
  [ "$certificate" = "$CARD_CERTIFICATE" ] || fail "the $2 answer's certificate is not the card's"
}

# Independent check: the CMS SignedData a page would build verifies against the document and the test PKI.
cat "$PKI/ca.pem" "$PKI/root.pem" >"$WORK/trust.pem"
verify_cms() { # verify_cms DIGEST DOCUMENT NAME
  "$BUILD/signer/signer-assemble-cms" "$1" "$certificate" "$signature" "$WORK/$3.p7s"
  openssl cms -verify -binary -inform DER -in "$WORK/$3.p7s" -content "$2" -CAfile "$WORK/trust.pem" \
    -purpose any -out /dev/null 2>"$WORK/$3-cms.log" ||
    { cat "$WORK/$3-cms.log" >&2; fail "openssl cms -verify refused the $3 signature"; }
  note "$3: openssl cms -verify: $(cat "$WORK/$3-cms.log")"
}

sign_on_page sign.html first
verify_cms "$DIGEST" "$WORK/www/document.txt" first

# A second and a third signature in the same running Signer, each asking the PIN again.
sign_on_page second.html second
verify_cms "$SECOND_DIGEST" "$WORK/www/second.txt" second

# A wrong PIN on a later signature is refused by the card: nothing is signed with the earlier log-in.
browse "$ALLOWED/second.html" "$WORK/wrong-pin.html"
answer_dialogs 9999
wait "$BROWSER_PID" || true
refused=$(sed -n 's:.*<pre id="result">\(.*\)</pre>.*:\1:p' "$WORK/wrong-pin.html")
note "wrong PIN page: $refused"
[ "$refused" = 'STATUS 500 {"error":{"code":15,"message":"PIN verification failed."}}' ] ||
  fail "a wrong PIN did not end in error row 15: $refused"

# The right PIN signs again, here in XML mode.
sign_on_page sign-xml.html xml
time_hex=$(sed -n 's/.*"timeStamp":"\([0-9A-F]*\)".*/\1/p' <<<"$json")
[ -n "$time_hex" ] || fail "the XML answer lacks timeStamp: $json"
signing_time=$(xxd -r -p <<<"$time_hex")
[[ "$signing_time" =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$ ]] ||
  fail "the XML answer's signing time is not a UTC time: $signing_time"
note "xml signing time: $signing_time"
# The page assembles the XAdES signature beside the signed element; xmlsec1 checks it with the card's key.
"$BUILD/signer/signer-assemble-xades" "$XML_CODE" doc1 "$XML_DIGEST" "$certificate" "$signature" "$time_hex" \
  "$WORK/www/document.xml" "$WORK/signed.xml" || fail "the XAdES signature could not be assembled"
xmlsec1 --verify --pubkey-cert-pem "$PKI/card.pem" --id-attr:Id data \
  --id-attr:Id http://uri.etsi.org/01903/v1.3.2#:SignedProperties "$WORK/signed.xml" >"$WORK/xmlsec.log" 2>&1 ||
  { cat "$WORK/xmlsec.log" >&2; fail "xmlsec1 refused the XAdES signature"; }
note "xmlsec1 --verify: $(tr '\n' ' ' <"$WORK/xmlsec.log")"

# The card taken out and put back while the Signer runs: the next request signs, with the PIN asked again.
rig_card() { "$BUILD/testing/pcscrig/run-with-card" --control "$1" || fail "the rig could not $1 the card"; }
card_back() { # the card is in again and the propagation host has put its certificate back into "MY"
  rig_card insert
  wait_for "[ -f '$MY/$card_thumb.properties' ]" 60 || fail "the card's certificate did not come back to MY"
}
rig_card remove
card_back
sign_on_page second.html reinserted
verify_cms "$SECOND_DIGEST" "$WORK/www/second.txt" reinserted

# The card taken out while the PIN prompt is open: the key is not there (row 14), which is no wrong PIN.
browse "$ALLOWED/sign.html" "$WORK/pulled.html"
wait_for "xdotool search --name '^Select signing certificate$'" 90 || fail "the selection dialog did not open"
press_in '^Select signing certificate$' Return || fail "the selection dialog took no key"
wait_for "xdotool search --onlyvisible --name '^Enter PIN$'" 60 ||
  fail "the PIN prompt did not open; the page got: $(page_answer)"
rig_card remove
type_pin "$SIGNATURE_PIN"
wait "$BROWSER_PID" || true
pulled=$(sed -n 's:.*<pre id="result">\(.*\)</pre>.*:\1:p' "$WORK/pulled.html")
note "card pulled at the PIN prompt: $pulled"
[ "$pulled" = 'STATUS 500 {"error":{"code":14,"message":"Private key is not available."}}' ] ||
  fail "a card pulled at the PIN prompt did not end in error row 14: $pulled"
# Put back, it signs the next request.
card_back
sign_on_page sign.html after-pulled
verify_cms "$DIGEST" "$WORK/www/document.txt" after-pulled

# pcscd stops and starts again while the PIN prompt is open: the card is lost to that request (row 14, whenever
# the engine logs in), and the next request signs.
browse "$ALLOWED/sign.html" "$WORK/restarted.html"
wait_for "xdotool search --name '^Select signing certificate$'" 90 || fail "the selection dialog did not open"
press_in '^Select signing certificate$' Return || fail "the selection dialog took no key"
wait_for "xdotool search --onlyvisible --name '^Enter PIN$'" 60 ||
  fail "the PIN prompt did not open; the page got: $(page_answer)"
rig_card restart-pcscd
type_pin "$SIGNATURE_PIN"
wait "$BROWSER_PID" || true
restarted=$(sed -n 's:.*<pre id="result">\(.*\)</pre>.*:\1:p' "$WORK/restarted.html")
note "pcscd restarted at the PIN prompt: $restarted"
[ "$restarted" = 'STATUS 500 {"error":{"code":14,"message":"Private key is not available."}}' ] ||
  fail "pcscd restarted at the PIN prompt did not end in error row 14: $restarted"
wait_for "[ -f '$MY/$card_thumb.properties' ]" 60 || fail "the card's certificate did not come back to MY"
sign_on_page sign.html after-restart-at-prompt
verify_cms "$DIGEST" "$WORK/www/document.txt" after-restart-at-prompt

# A request while the card is out finds no key (row 14, no PIN prompt). With the card back, pcscd stops and
# starts again: the first request after it signs.
rig_card remove
browse "$ALLOWED/sign.html" "$WORK/no-card.html"
wait_for "xdotool search --name '^Select signing certificate$'" 90 ||
  fail "the selection dialog did not open; the page got: $(page_answer)"
press_in '^Select signing certificate$' Return || fail "the selection dialog took no key"
no_card=$(page_answer)
note "no card in the reader: $no_card"
[ "$no_card" = 'STATUS 500 {"error":{"code":14,"message":"Private key is not available."}}' ] ||
  fail "a request without the card did not end in error row 14: $no_card"
card_back
rig_card restart-pcscd
sign_on_page sign.html after-restart
verify_cms "$DIGEST" "$WORK/www/document.txt" after-restart

# The page on an origin that is not allowed: refused, and no dialog opens.
browse "https://127.0.0.1:$OTHER_PORT/sign.html" "$WORK/other.html"
wait "$BROWSER_PID" || true
if xdotool search --name '^Select signing certificate$' >/dev/null 2>&1; then fail "a dialog opened for a refused origin"; fi
other=$(sed -n 's:.*<pre id="result">\(.*\)</pre>.*:\1:p' "$WORK/other.html")
note "page on the other origin: $other"
case "$other" in FAILED*) ;; *) fail "the page on an origin that is not allowed got an answer: $other" ;; esac
echo "PASSED"
