# shellcheck shell=bash
# A virtual X display (Xvfb) for what draws windows without a screen: the Windows suites and the
# launcher's window under Wine, whose Windows windows are X windows on it.

# Starts Xvfb on a free display number, waits until it answers and exports DISPLAY; the server's
# process id is in VIRTUAL_DISPLAY_PID for stop_virtual_display. Fails, saying so, when it does
# not start within 20 s.
start_virtual_display() {
  local ready number tries=0
  ready="$(mktemp "${TMPDIR:-/tmp}/tilvo-xvfb.XXXXXX")"
  # -displayfd: Xvfb picks the first free number and writes it once it accepts clients.
  Xvfb -displayfd 3 -screen 0 1920x1440x24 -nolisten tcp 3>"$ready" </dev/null >/dev/null 2>&1 &
  VIRTUAL_DISPLAY_PID=$!
  until number="$(sed -n '1{/^[0-9][0-9]*$/p}' "$ready")" && [ -n "$number" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ] || ! kill -0 "$VIRTUAL_DISPLAY_PID" 2>/dev/null; then
      rm -f "$ready"
      echo "the virtual X display (Xvfb) did not start" >&2
      return 1
    fi
    sleep 0.1
  done
  rm -f "$ready"
  export DISPLAY=":$number"
}

# Stops the display start_virtual_display started, if any.
stop_virtual_display() {
  if [ -n "${VIRTUAL_DISPLAY_PID:-}" ]; then
    kill "$VIRTUAL_DISPLAY_PID" 2>/dev/null || true
    wait "$VIRTUAL_DISPLAY_PID" 2>/dev/null || true
    VIRTUAL_DISPLAY_PID=""
  fi
}
