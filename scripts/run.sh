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

# shellcheck source=scripts/lib.sh
source "$ROOT/scripts/lib.sh"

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

start_server serve "$QV" serve --index "$INDEX" --listen 127.0.0.1:0 --cache-dir "$WORK/cache" \
  --object-dir "$WORK/objects"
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
stop_server serve "$SERVER_PID"
echo "== done: serve stopped with status 0"
