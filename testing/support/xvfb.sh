# Starting a virtual X server for a test (sourced by run-on-xvfb and the signer's test scripts).
#
#     orv_start_xvfb SCREEN LOG     sets ORV_XVFB_PID and ORV_XVFB_DISPLAY (":N"); returns 1 when no server came up
#
# The display number is drawn at random from a wide range rather than taken as the lowest free one (Xvfb's
# -displayfd): a server that is shutting down removes its socket after its lock file, so a new server that takes
# the number just freed can lose its socket to the old one, and its clients then cannot connect. Readiness is a
# client that connects (xdpyinfo), and every wait is bounded. The server runs with -noreset: by default an X
# server resets when its last client disconnects and refuses connections meanwhile, so a program starting just
# after such a probe (or after an xdotool query) could not connect.

orv_start_xvfb() {
  local screen=$1 log=$2 attempt number i
  ORV_XVFB_PID="" ORV_XVFB_DISPLAY=""
  for attempt in 1 2 3 4 5 6 7 8; do
    number=$((1000 + RANDOM % 30000))
    [ -e "/tmp/.X$number-lock" ] || [ -e "/tmp/.X11-unix/X$number" ] && continue
    Xvfb ":$number" -screen 0 "$screen" -nolisten tcp -noreset >"$log" 2>&1 &
    ORV_XVFB_PID=$!
    for ((i = 0; i < 300; i++)); do
      if ! kill -0 "$ORV_XVFB_PID" 2>/dev/null; then
        break  # lost the number to another server that started at the same moment: draw again
      fi
      if DISPLAY=":$number" xdpyinfo >/dev/null 2>&1; then
        ORV_XVFB_DISPLAY=":$number"
        return 0
      fi
      sleep 0.1
    done
    kill "$ORV_XVFB_PID" 2>/dev/null || true
    wait "$ORV_XVFB_PID" 2>/dev/null || true
    ORV_XVFB_PID=""
  done
  return 1
}
