#!/usr/bin/env bash
# The main job: build a segment from the committed Cranfield sample, publish
# it into a filesystem object store, announce a catalog generation, serve it,
# search it, and stop the server. Each step prints its name; a failing step
# prints its own output and the job exits non-zero. Every wait is bounded.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="$ROOT/build/release"
QV="$BIN/cmd/quorvantis/quorvantis"
CLIENT="$BIN/examples/search_client/quorvantis-query"
DATA="$ROOT/examples/cranfield"
INDEX=cranfield

WORK="$ROOT/build/run/$(date -u +%Y%m%d-%H%M%S)-$$"
mkdir -p "$WORK/objects"
echo "work directory: $WORK"

SERVER_PID=""
cleanup() {
  if [[ -n "$SERVER_PID" ]] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill -KILL "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
}
trap cleanup EXIT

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

step segment-build 120 "$QV" segment build \
  --schema "$DATA/schema.json" --input "$DATA/documents.jsonl" \
  --work-dir "$WORK/build" --object-dir "$WORK/build-objects" --checkpoint build
cat "$WORK/segment-build.out"
SEGMENT_ID="$(receipt_value "$WORK/segment-build.out" segment_id)"
[[ ${#SEGMENT_ID} -eq 32 ]] || fail "segment-build: no segment_id in the receipt" "$WORK/segment-build.out"

step segment-publish 120 "$QV" segment publish \
  --index "$INDEX" --segment-id "$SEGMENT_ID" --segment-dir "$WORK/build/segment" \
  --object-dir "$WORK/objects" --announce=false
cat "$WORK/segment-publish.out"

step catalog-publish 60 "$QV" catalog publish \
  --index "$INDEX" --segment-id "$SEGMENT_ID" --object-dir "$WORK/objects"
cat "$WORK/catalog-publish.out"
GENERATION="$(receipt_value "$WORK/catalog-publish.out" generation_id)"

echo "== serve"
"$QV" serve --index "$INDEX" --listen 127.0.0.1:0 --cache-dir "$WORK/cache" \
  --object-dir "$WORK/objects" >"$WORK/serve.out" 2>"$WORK/serve.err" &
SERVER_PID=$!
ADDRESS=""
for _ in $(seq 1 300); do
  ADDRESS="$(sed -n 's/^listening=\([^ ]*\) .*/\1/p' "$WORK/serve.out" | head -n 1)"
  [[ -n "$ADDRESS" ]] && break
  kill -0 "$SERVER_PID" 2>/dev/null || fail "serve exited before listening" "$WORK/serve.out" "$WORK/serve.err"
  sleep 0.1
done
[[ -n "$ADDRESS" ]] || fail "serve did not print its listening line within 30 s" "$WORK/serve.out" "$WORK/serve.err"
cat "$WORK/serve.out"
grep -q "generation=$GENERATION " "$WORK/serve.out" ||
  fail "serve pinned another generation than $GENERATION" "$WORK/serve.out"

echo "== search"
if ! timeout --kill-after=5 60 "$CLIENT" --address "$ADDRESS" --index "$INDEX" --documents "$DATA/documents.jsonl" \
  "boundary layer transition" "heat transfer in hypersonic flow" "wing in a propeller slipstream" \
  >"$WORK/search.out" 2>"$WORK/search.err"; then
  fail "search" "$WORK/search.out" "$WORK/search.err" "$WORK/serve.err"
fi
cat "$WORK/search.out"
grep -q "^  *1\. doc" "$WORK/search.out" || fail "search returned no results" "$WORK/search.out"

echo "== stop"
kill -TERM "$SERVER_PID"
STATUS=0
for _ in $(seq 1 300); do
  kill -0 "$SERVER_PID" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$SERVER_PID" 2>/dev/null; then
  fail "serve did not stop within 30 s of SIGTERM" "$WORK/serve.err"
fi
wait "$SERVER_PID" || STATUS=$?
SERVER_PID=""
[[ $STATUS -eq 0 ]] || fail "serve exited with status $STATUS" "$WORK/serve.err"
echo "== done: serve stopped with status 0"
