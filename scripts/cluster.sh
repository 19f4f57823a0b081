#!/usr/bin/env bash
# A small cluster on one machine: the committed Cranfield sample split into
# three segments and published as one catalog generation into a filesystem
# object store; then an aggregator, two workers advertising to it, a merger
# and a coordinator, each a `quorvantis node` process on 127.0.0.1 (free
# ports), answer the searches of `make run`; `serve` over the same generation
# must answer the same. Every node is stopped with SIGTERM and must exit 0.
# Each step prints its name; a failing step prints its own output and the job
# exits non-zero. Every wait is bounded.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="$ROOT/build/release"
QV="$BIN/cmd/quorvantis/quorvantis"
CLIENT="$BIN/examples/search_client/quorvantis-query"
DATA="$ROOT/examples/cranfield"
INDEX=cranfield
QUERIES=("boundary layer transition" "heat transfer in hypersonic flow" "wing in a propeller slipstream")

WORK="$ROOT/build/cluster/$(date -u +%Y%m%d-%H%M%S)-$$"
mkdir -p "$WORK/objects"
echo "work directory: $WORK"

# shellcheck source=scripts/lib.sh
source "$ROOT/scripts/lib.sh"

STORE=(--object-dir "$WORK/objects")

# Three parts of whole lines; each is built and published, and each
# publication announces, so the last generation holds all three segments.
split -n l/3 -d --additional-suffix=.jsonl "$DATA/documents.jsonl" "$WORK/part"
GENERATION=""
for part in 0 1 2; do
  step "segment-build-$part" 120 "$QV" segment build \
    --schema "$DATA/schema.json" --input "$WORK/part0$part.jsonl" \
    --work-dir "$WORK/build-$part" --object-dir "$WORK/build-objects-$part" --checkpoint "part$part"
  SEGMENT_ID="$(receipt_value "$WORK/segment-build-$part.out" segment_id)"
  [[ ${#SEGMENT_ID} -eq 32 ]] || fail "segment-build-$part: no segment_id in the receipt" "$WORK/segment-build-$part.out"
  step "segment-publish-$part" 120 "$QV" segment publish \
    --index "$INDEX" --segment-id "$SEGMENT_ID" --segment-dir "$WORK/build-$part/segment" "${STORE[@]}"
  GENERATION="$(receipt_value "$WORK/segment-publish-$part.out" generation_id)"
  echo "segment $SEGMENT_ID published; generation $GENERATION"
done
[[ ${#GENERATION} -eq 64 ]] || fail "segment-publish-2: no generation_id in the receipt" "$WORK/segment-publish-2.out"

start_server serve "$QV" serve --index "$INDEX" --listen 127.0.0.1:0 --cache-dir "$WORK/cache-serve" "${STORE[@]}"
SERVE_PID=$SERVER_PID SERVE=$ADDRESS

start_server aggregator "$QV" node --roles aggregator --listen 127.0.0.1:0
AGGREGATOR_PID=$SERVER_PID AGGREGATOR=$ADDRESS

start_server worker-a "$QV" node --roles worker --listen 127.0.0.1:0 --index "$INDEX" \
  --cache-dir "$WORK/cache-worker-a" --aggregators "$AGGREGATOR" "${STORE[@]}"
WORKER_A_PID=$SERVER_PID WORKER_A=$ADDRESS

start_server worker-b "$QV" node --roles worker --listen 127.0.0.1:0 --index "$INDEX" \
  --cache-dir "$WORK/cache-worker-b" --aggregators "$AGGREGATOR" "${STORE[@]}"
WORKER_B_PID=$SERVER_PID WORKER_B=$ADDRESS

start_server merger "$QV" node --roles merger --listen 127.0.0.1:0 --fallback-workers "$WORKER_A,$WORKER_B"
MERGER_PID=$SERVER_PID MERGER=$ADDRESS

# Fan-in 2 over three segments: two go to the merger as one subtree, the
# third to a worker the aggregator's placement suggests.
start_server coordinator "$QV" node --roles coordinator --listen 127.0.0.1:0 --index "$INDEX" \
  --aggregators "$AGGREGATOR" --fallback-workers "$WORKER_A,$WORKER_B" --mergers "$MERGER" --fan-in 2 "${STORE[@]}"
COORDINATOR_PID=$SERVER_PID COORDINATOR=$ADDRESS

for name in worker-a worker-b coordinator; do
  grep -q "generation=$GENERATION\$" "$WORK/$name.out" ||
    fail "$name pinned another generation than $GENERATION" "$WORK/$name.out"
done

# search NAME ADDRESS: the searches of `make run` through one server.
search() {
  echo "== $1"
  if ! timeout --kill-after=5 60 "$CLIENT" --address "$2" --index "$INDEX" --documents "$DATA/documents.jsonl" \
    "${QUERIES[@]}" >"$WORK/$1.out" 2>"$WORK/$1.err"; then
    fail "$1" "$WORK/$1.out" "$WORK/$1.err" "$WORK/coordinator.err" "$WORK/merger.err" "$WORK/serve.err"
  fi
}
search search-serve "$SERVE"
search search "$COORDINATOR"
cat "$WORK/search.out"
grep -q "^  *1\. doc" "$WORK/search.out" || fail "search returned no results" "$WORK/search.out"
if ! diff -u "$WORK/search-serve.out" "$WORK/search.out" >"$WORK/compare.out"; then
  fail "the coordinator's answers differ from serve's" "$WORK/compare.out"
fi
echo "== the coordinator's answers equal serve's"

# The coordinator first, the aggregator last: a worker's advertisement stream
# is a call that the aggregator's drain would wait for.
echo "== stop"
stop_server coordinator "$COORDINATOR_PID"
stop_server merger "$MERGER_PID"
stop_server worker-a "$WORKER_A_PID"
stop_server worker-b "$WORKER_B_PID"
stop_server aggregator "$AGGREGATOR_PID"
stop_server serve "$SERVE_PID"
echo "== done: every node stopped with status 0"
