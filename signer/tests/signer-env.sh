# Shared helpers of the signer's shell tests (sourced). Everything runs in a temporary folder of the test's
# own, and every process a test starts is stopped by its id when the test ends. The Signer listens on a free
# port chosen for the test (ORV_SIGNER_TEST_PORT), never on its own port 55555.
#
# Needs: BUILD (the build folder), SRC (the source folder).
# ORV_REQUIRE_ALL_TESTS=1 (CI) turns a test that cannot run here into a failure instead of a skip.

set -euo pipefail
WORK=$(mktemp -d /tmp/signer-test.XXXXXX)
PIDS=()
export XDG_DATA_HOME=$WORK/data XDG_CONFIG_HOME=$WORK/config HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME/ORV" "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# Nothing here draws with GL; Qt's GLX integration would only load mesa, whose allocations LeakSanitizer reports.
export QT_XCB_GL_INTEGRATION=none

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# The programs log into the test's folder (log.cfg under the Program Files stand-in); shown when a test fails.
export ORV_PROGRAM_FILES=$WORK/programs
mkdir -p "$ORV_PROGRAM_FILES/ORV/Vestrima Middleware"
printf '[Log]\nIsEnabled=true\nLogLevel=DEBUG\n[LogBackends]\nDEFAULT=%s\n' "$WORK/programs.log" \
  >"$ORV_PROGRAM_FILES/ORV/Vestrima Middleware/log.cfg"

fail() {
  echo "FAIL: $*" >&2
  [ -f "$WORK/signer.out" ] && sed "s/^/  signer: /" "$WORK/signer.out" >&2
  if [ -f "$WORK/programs.log" ]; then
    grep -v '^$' "$WORK/programs.log" | tail -n "${LOG_LINES:-40}" | sed 's/^/  log: /' >&2 || true
  fi
  exit 1
}
note() { echo "-- $*"; }

# The test cannot run here: skipped (77) with the reason, or failed when every test must run.
skip() {
  if [ "${ORV_REQUIRE_ALL_TESTS:-}" = 1 ]; then
    echo "FAIL: cannot run here, and ORV_REQUIRE_ALL_TESTS=1: $*" >&2
    exit 1
  fi
  echo "SKIPPED: $*"
  exit 77
}

# Waits up to $2 seconds (default 30) for the command $1 to succeed.
wait_for() {
  local what=$1 limit=${2:-30} i
  for ((i = 0; i < limit * 10; i++)); do
    if eval "$what" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

# A TCP port no socket uses now, below the kernel's range for outgoing connections (from 32768), so that no
# client connection can take it before the server that is given it binds it.
free_port() {
  local port
  while :; do
    port=$((10000 + RANDOM % 22000))
    ss -tanH "( sport = :$port )" | grep -q . || { echo "$port"; return; }
  done
}


# Xvfb on a display of its own (testing/support/xvfb.sh), with the trayer system tray unless "notray" is given.
start_display() {
  . "$SRC/testing/support/xvfb.sh"
  orv_start_xvfb 1280x1024x24 "$WORK/xvfb.log" || fail "Xvfb did not start"
  PIDS+=("$ORV_XVFB_PID")
  export DISPLAY=$ORV_XVFB_DISPLAY
  if [ "${1:-}" != notray ]; then
    trayer --SetDockType true --expand true --widthtype request >"$WORK/trayer.log" 2>&1 &
    PIDS+=($!)
    wait_for "xdotool search --classname trayer" 20 || fail "trayer did not start"
  fi
}

# Runs the xdotool COMMAND (for example `key Return` or `type PIN`) in the window whose name matches NAME once
# that window is mapped and takes the focus, as a user would act there; fails after 60 seconds without such a
# window. A window is found by its name a moment before it is mapped, and focusing it then is an X error, so
# only visible windows count and a refused focus is tried again.
in_window() {
  local name=$1 i window
  shift
  for ((i = 0; i < 300; i++)); do
    window=$(xdotool search --onlyvisible --name "$name" 2>/dev/null | head -1 || true)
    if [ -n "$window" ] && xdotool windowfocus --sync "$window" "$@" 2>/dev/null; then return 0; fi
    sleep 0.2
  done
  return 1
}
press_in() { local name=$1; shift; in_window "$name" key "$@"; }

# Puts a PEM certificate into one of the user's stores (the layout of platform/CertificateStore).
store_add() {
  local store=$1 pem=$2 folder="$HOME/.local/share/ORV/Vestrima Middleware/certstore/$1"
  mkdir -p "$folder"
  local thumb
  thumb=$(openssl x509 -in "$pem" -outform DER | sha1sum | cut -d' ' -f1 | tr a-f A-F)
  openssl x509 -in "$pem" -outform DER -out "$folder/$thumb.der"
}

# The signer's settings: TLS source and password from the PKI in $1, allowed origins $2 (comma list).
write_settings() {
  local pki=$1 origins=$2
  cat >"$XDG_CONFIG_HOME/ORV/Signer.conf" <<EOT
[Service]
CertificateChain=$pki/chain.pem
AllowedOrigins=$origins
Pkcs11Module=$BUILD/pkcs11/libOrvEidPkcs11.so
EOT
  # The key password lives in the protected key file (with the device keys when the card rig gave some).
  local keys=$WORK/keys.ini
  { [ -n "${ORV_DEVICE_KEY_FILE:-}" ] && cat "$ORV_DEVICE_KEY_FILE"; printf '\n[Signer]\nTlsKeyPassword=%s\n' "$(cat "$pki/tls-password")"; } >"$keys"
  chmod 600 "$keys"
  export ORV_DEVICE_KEY_FILE=$keys
}

# Starts the Signer on SIGNER_PORT (a free port when not chosen yet) and waits until it answers there.
start_signer() {
  SIGNER_PORT=${SIGNER_PORT:-$(free_port)}
  export ORV_SIGNER_TEST_PORT=$SIGNER_PORT
  "$BUILD/signer/Signer" >"$WORK/signer.out" 2>&1 &
  SIGNER_PID=$!
  PIDS+=($SIGNER_PID)
  wait_for "curl -s --cacert '$1/root.pem' -o /dev/null https://localhost:$SIGNER_PORT/" 120 ||
    { cat "$WORK/signer.out" >&2; fail "the Signer did not start listening on $SIGNER_PORT"; }
}

# Waits for the Signer (started by start_signer) to end and leaves its exit code in $rc ("timeout" when it
# did not end within $1 seconds).
wait_signer_exit() {
  rc=0
  if wait_for "! kill -0 $SIGNER_PID" "$1"; then wait "$SIGNER_PID" || rc=$?; else rc=timeout; fi
}
