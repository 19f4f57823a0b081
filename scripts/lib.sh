# Helpers shared by run.sh and cluster.sh (sourced, not run). The caller sets
# WORK (a fresh directory for the outputs) before using them. Every wait is
# bounded; a failure prints its own output and exits non-zero.

# The PIDs of the servers started with start_server, killed on exit.
SERVER_PIDS=()
kill_servers() {
  local pid
  for pid in "${SERVER_PIDS[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
}
trap kill_servers EXIT

fail() {
  echo "FAILED: $1" >&2
  for f in "${@:2}"; do
    if [[ -s "$f" ]]; then
      echo "--- $(basename "$f")" >&2
      cat "$f" >&2
    fi
  done
  exit 1
}

# step NAME TIMEOUT COMMAND...: runs the command with its output in
# $WORK/NAME.out and $WORK/NAME.err.
step() {
  local name="$1" limit="$2"
  shift 2
  echo "== $name"
  if ! timeout --kill-after=5 "$limit" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err"; then
    fail "$name" "$WORK/$name.out" "$WORK/$name.err"
  fi
}

# The value of a string key in a JSON receipt.
receipt_value() {
  sed -n "s/.*\"$2\": *\"\\([^\"]*\\)\".*/\\1/p" "$1" | head -n 1
}

# start_server NAME COMMAND...: starts a serving command in the background
# (output in $WORK/NAME.out and .err) and waits up to 30 s for its start-up
# line. Sets SERVER_PID and ADDRESS (the listening= address).
start_server() {
  local name="$1"
  shift
  echo "== $name"
  # Made here: the background command opens them only once it has started.
  : >"$WORK/$name.out"
  : >"$WORK/$name.err"
  "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  SERVER_PID=$!
  SERVER_PIDS+=("$SERVER_PID")
  ADDRESS=""
  for _ in $(seq 1 300); do
    ADDRESS="$(sed -n 's/^listening=\([^ ]*\) .*/\1/p' "$WORK/$name.out" | head -n 1)"
    [[ -n "$ADDRESS" ]] && break
    kill -0 "$SERVER_PID" 2>/dev/null || fail "$name exited before listening" "$WORK/$name.out" "$WORK/$name.err"
    sleep 0.1
  done
  [[ -n "$ADDRESS" ]] || fail "$name did not print its listening line within 30 s" "$WORK/$name.out" "$WORK/$name.err"
  cat "$WORK/$name.out"
}

# stop_server NAME PID: SIGTERM, then waits up to 30 s; the server must exit
# with status 0.
stop_server() {
  local name="$1" pid="$2" status=0
  kill -TERM "$pid"
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    fail "$name did not stop within 30 s of SIGTERM" "$WORK/$name.err"
  fi
  wait "$pid" || status=$?
  [[ $status -eq 0 ]] || fail "$name exited with status $status" "$WORK/$name.err"
}
