#!/usr/bin/env bash
# The signing service's request table, end to end with curl against the running Signer (under Xvfb with a
# system tray): statuses, JSON error codes and messages, path variants, OPTIONS, HEAD and GET, allowed and
# unknown origins with the CORS headers exactly once, keep-alive, the TLS versions (openssl s_client), the empty
# selection dialog (closed with xdotool as a user would), clients that misbehave (signer-clients.py: no or a
# negative length, a short, empty or oversized body, a huge header, two origins, pipelining, 200 slow callers,
# every connection slot taken by idle, busy or slowly pipelining connections or by idle ones and a slow request,
# a request that reaches a connection told to give way, a page that goes away while its dialog is open) and
# "Quit" from the tray menu during keep-alive traffic.
#
#   signer-requests.sh BUILD SRC        exit 0 passed, 1 failed, 77 skipped (a tool the test needs is missing)
BUILD=$1 SRC=$2
source "$SRC/signer/tests/signer-env.sh"

for tool in Xvfb trayer xdotool curl openssl python3 ss; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

"$SRC/signer/tests/make-test-pki.sh" "$WORK/pki" "$(free_port)"
PKI=$WORK/pki
ORIGIN=https://page.example.org
write_settings "$PKI" "$ORIGIN, http://127.0.0.1:8080"
start_display
start_signer "$PKI"
URL=https://localhost:$SIGNER_PORT
clients() { python3 "$SRC/signer/tests/signer-clients.py" "$SIGNER_PORT" "$PKI/root.pem" "$ORIGIN" "$@"; }

failures=0
check() { # check DESCRIPTION CONDITION...
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what (status ${STATUS:-}, body ${BODY:-})"
    printf '%s\n' "${HEADERS:-}" | sed 's/^/     /'
    failures=$((failures + 1))
  fi
}

# request METHOD PATH ORIGIN BODY -> $STATUS, $BODY, $HEADERS
request() {
  local method=$1 path=$2 origin=$3 body=$4
  local args=(-s --max-time 15 --cacert "$PKI/root.pem" -X "$method" -D "$WORK/headers")
  [ -n "$origin" ] && args+=(-H "Origin: $origin")
  if [ "$method" = POST ]; then args+=(-H "Content-Type: application/json" --data-binary "$body"); fi
  [ "$method" = HEAD ] && args=(-s --max-time 15 --cacert "$PKI/root.pem" -I -D "$WORK/headers" -H "Origin: $origin")
  BODY=$(curl "${args[@]}" -o - "$URL$path" || true)
  HEADERS=$(tr -d '\r' <"$WORK/headers")
  STATUS=$(head -1 <<<"$HEADERS" | cut -d' ' -f2)
}
header_count() { grep -ci "^$1:" <<<"$HEADERS" || true; }
header_value() { grep -i "^$1:" <<<"$HEADERS" | head -1 | cut -d' ' -f2-; }
cors_once() { # the four CORS headers, each exactly once, with ORIGIN or without Allow-Origin
  local expected=$1
  [ "$(header_count Access-Control-Allow-Methods)" = 1 ] &&
    [ "$(header_value Access-Control-Allow-Methods)" = "GET, POST, PUT, DELETE, CONNECT" ] &&
    [ "$(header_count Access-Control-Allow-Headers)" = 1 ] &&
    [ "$(header_value Access-Control-Allow-Headers)" = "X-Requested-With, Content-Type" ] &&
    [ "$(header_count Access-Control-Allow-Credentials)" = 1 ] &&
    if [ -n "$expected" ]; then
      [ "$(header_count Access-Control-Allow-Origin)" = 1 ] && [ "$(header_value Access-Control-Allow-Origin)" = "$expected" ]
    else
      [ "$(header_count Access-Control-Allow-Origin)" = 0 ]
    fi
}

H32=$(printf 'document' | sha256sum | cut -d' ' -f1)
H20=$(printf 'document' | sha1sum | cut -d' ' -f1)
M1='{"error":{"code":1,"message":"Internal server error has occured."}}'
M2='{"error":{"code":2,"message":"The resource you are looking is not available."}}'
M3='{"error":{"code":3,"message":"Input parameter is invalid."}}'
M4='{"error":{"code":4,"message":"Required input parameter is missing."}}'
M6='{"error":{"code":6,"message":"No certificates were found."}}'
M16='{"error":{"code":16,"message":"Invalid request was sent to the service."}}'

# description | method | path | origin | body | status | answer
while IFS='|' read -r what method path origin body status answer; do
  [ -z "$what" ] && continue
  request "$method" "$path" "$origin" "$body"
  check "$what: $status $answer" \
    eval '[ "$STATUS" = "$status" ] && [ "$BODY" = "$answer" ] &&
      [ "$(header_value Content-Type)" = "application/json; charset=utf-8" ] && cors_once "$origin"'
done <<EOT
SHA-1 digest (20 bytes)|POST|/signHash|$ORIGIN|{"hash":"$H20"}|400|$M3
odd number of digits|POST|/signHash|$ORIGIN|{"hash":"${H32}0"}|400|$M3
not hexadecimal|POST|/signHash|$ORIGIN|{"hash":"${H32:0:62}zz"}|400|$M3
no hash|POST|/signHash|$ORIGIN|{"mimetype":"pdf"}|400|$M4
body not a JSON object|POST|/signHash|$ORIGIN|[1,2]|400|$M4
xml without verificationCode|POST|/signHash|$ORIGIN|{"hash":"$H32","mimetype":"xml"}|400|$M4
xml with empty verificationCode|POST|/signHash|$ORIGIN|{"hash":"$H32","mimetype":"xml","verificationCode":""}|400|$M3
mimetype in capitals (refused before any dialog)|POST|/signHash|$ORIGIN|{"hash":"$H32","mimetype":"PDF"}|500|$M1
another path|POST|/sign|$ORIGIN|{"hash":"$H32"}|404|$M2
trailing slash|POST|/signHash/|$ORIGIN|{"hash":"$H32"}|404|$M2
query string|POST|/signHash?x=1|$ORIGIN|{"hash":"$H32"}|404|$M2
second allowed origin|POST|/signHash|http://127.0.0.1:8080|{"hash":"$H20"}|400|$M3
EOT

# Origins that are not allowed: 403 before anything else, and no Allow-Origin.
for origin in https://evil.example.org "$ORIGIN.evil" ""; do
  request POST /signHash "$origin" "{\"hash\":\"$H32\"}"
  check "origin '${origin:-none}' refused with 403" eval '[ "$STATUS" = 403 ] && [ "$BODY" = "$M16" ] && cors_once ""'
done
request POST /sign https://evil.example.org '{}'
check "unknown origin on another path is 403 too" eval '[ "$STATUS" = 403 ] && cors_once ""'

# OPTIONS and HEAD are answered by the transport: empty 200 with the CORS headers.
request OPTIONS /signHash "$ORIGIN" ""
check "OPTIONS preflight: empty 200, Allow-Origin once" eval '[ "$STATUS" = 200 ] && [ -z "$BODY" ] && cors_once "$ORIGIN"'
request OPTIONS /signHash https://evil.example.org ""
check "OPTIONS from an unknown origin: no Allow-Origin" eval '[ "$STATUS" = 200 ] && cors_once ""'
request HEAD /signHash "$ORIGIN" ""
check "HEAD: empty 200 with the CORS headers" eval '[ "$STATUS" = 200 ] && cors_once "$ORIGIN"'
request GET /signHash "$ORIGIN" ""
check "GET: the transport's 405 with the CORS headers" eval '[ "$STATUS" = 405 ] && cors_once "$ORIGIN"'

# Keep-alive: two requests on one connection.
reuse=$(curl -sv --cacert "$PKI/root.pem" -H "Origin: $ORIGIN" -H 'Content-Type: application/json' \
  --data-binary "{\"hash\":\"$H20\"}" "$URL/signHash" --next --cacert "$PKI/root.pem" -H "Origin: $ORIGIN" \
  -H 'Content-Type: application/json' --data-binary '{}' "$URL/signHash" 2>&1 >/dev/null | grep -c 'Re-using existing connection' || true)
check "keep-alive: the second request reuses the connection" [ "$reuse" -ge 1 ]

# TLS 1.2 only.
tls() { echo | timeout 10 openssl s_client -connect 127.0.0.1:$SIGNER_PORT -servername localhost "$@" 2>&1; }
check "TLS 1.2 accepted" eval 'tls -tls1_2 -CAfile "$PKI/root.pem" -verify_return_error | grep -q "Verify return code: 0"'
check "TLS 1.3 refused" eval '! tls -tls1_3 | grep -q "^New, TLSv1.3"'
check "TLS 1.1 refused" eval '! tls -tls1_1 -cipher "DEFAULT:@SECLEVEL=0" | grep -q "^New, TLSv1"'
check "plain HTTP gets no answer" eval '! curl -s --max-time 10 -o /dev/null http://127.0.0.1:$SIGNER_PORT/signHash'
check "only the loopback addresses listen" eval '! ss -ltnH "( sport = :$SIGNER_PORT )" | grep -v -e "127.0.0.1:$SIGNER_PORT" -e "\[::1\]:$SIGNER_PORT" | grep -q .'

# Clients that misbehave: each is answered in the JSON error form or ended, and the Signer keeps serving. The
# late handshake takes its 10 s beside the others.
clients late-handshake >"$WORK/late-handshake.log" 2>&1 &
late=$!
while read -r name what; do
  check "$what" clients "$name"
done <<EOT
no-length POST without Content-Length: 411, the Signer lives on
negative-length negative Content-Length: 400, the Signer lives on
short-body Content-Length larger than the body: 400 when the client ends, 408 at the deadline
oversized 100 MB Content-Length: 413 before the body, then the connection ends
two-origins two Origin fields: 403 without Allow-Origin
pipelined two pipelined requests: both answered in order
empty-body empty body: 400 code 4 in JSON
big-header 64 KB header field: 431 in JSON
slow-callers 200 slow connections: a normal request is answered, each slow caller gets 408 at its deadline
idle-slots every slot held by kept-alive connections: a page is answered, the longest idle connection gives way
busy-slots a request at the certificate choice and 511 idle connections: a page is answered, the request keeps its connection
slow-request-slots a slow request and 511 idle connections: a page is answered, an idle connection gives way, the slow request is answered
giving-way-request a request arriving at the connection told to give way: it is answered after the dialog, and a new caller within 2 s
pipelined-slots every slot held by connections pipelining slow heads: a page is answered within 2 s
EOT
late_status=0
wait "$late" || late_status=$?
check "a late TLS handshake: 408 10 s after the connection was accepted" \
  eval '[ "$late_status" = 0 ] || { sed "s/^/     /" "$WORK/late-handshake.log"; false; }'
check "the Signer is still running" kill -0 "$SIGNER_PID"

# A page that goes away while its dialog is open: the user closes the dialog; the answer has nowhere to go, and
# only that connection ends.
closed=0
clients close-waiting >"$WORK/close-waiting.log" 2>&1 || closed=$?
check "a page goes away while its dialog is open" eval '[ "$closed" = 0 ] || { sed "s/^/     /" "$WORK/close-waiting.log"; false; }'
check "the user closes the dialog of the page that went away" eval "press_in 'Select signing certificate' Escape &&
  wait_for \"! xdotool search --name 'Select signing certificate'\" 30"
request POST /signHash "$ORIGIN" "{\"hash\":\"$H20\"}"
check "a page closed during its dialog ends only its own connection" eval 'kill -0 "$SIGNER_PID" && [ "$STATUS" = 400 ]'

# A valid request with no certificate to offer: the dialog opens empty; the user closes it: 500, code 6.
curl -s --max-time 60 --cacert "$PKI/root.pem" -H "Origin: $ORIGIN" -H 'Content-Type: application/json' \
  --data-binary "{\"hash\":\"$H32\"}" -o "$WORK/answer" -w '%{http_code}' "$URL/signHash" >"$WORK/status" &
curl_pid=$!
press_in 'Select signing certificate' Escape || true
wait "$curl_pid" || true
check "empty dialog closed: 500 code 6" eval '[ "$(cat "$WORK/status")" = 500 ] && [ "$(cat "$WORK/answer")" = "$M6" ]'

# A second Signer while the first holds the port: its error box, closed by the user, then exit 1; the first
# keeps serving.
"$BUILD/signer/Signer" >"$WORK/second.out" 2>&1 &
second=$!
PIDS+=($second)
press_in '^Signer Error$' Return || true
rc=0
if wait_for "! kill -0 $second" 15; then wait "$second" || rc=$?; else rc=timeout; fi
check "a second instance on the busy port exits with 1" [ "$rc" = 1 ]
request POST /signHash "$ORIGIN" "{\"hash\":\"$H20\"}"
check "the first instance still answers" [ "$STATUS" = 400 ]

# "Quit" in the tray icon's menu ends the program with 0, also while pages keep sending requests on kept-alive
# connections (the connections end and are joined before the service goes).
clients traffic 120 >"$WORK/traffic.log" 2>&1 &
traffic=$!
PIDS+=($traffic)
wait_for "grep -q answering '$WORK/traffic.log'" 60 || true
# The icon is the Signer's one visible window: the one embedded in trayer's panel.
icon=$(xdotool search --onlyvisible --class Signer | head -1)
eval "$(xdotool getwindowgeometry --shell "$icon")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3
# The menu pops up with its one entry.
if wait_for "[ \$(xdotool search --onlyvisible --class Signer | wc -l) -ge 2 ]" 10; then
  sleep 0.5
  xdotool key Down Return
fi
wait_signer_exit 60
check "Quit from the tray menu during traffic ends the Signer with 0" [ "$rc" = 0 ]
wait "$traffic" || true
check "the traffic was answered until Quit" grep -q "^ok   traffic" "$WORK/traffic.log"

[ "$failures" -eq 0 ] || fail "$failures check(s) failed"
echo "PASSED"
