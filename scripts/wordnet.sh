#!/usr/bin/env bash
# Makes the WordNet benchmark data from Debian's wordnet-base package:
#   scripts/wordnet.sh [--copies N] OUT_DIR [WORDNET_DIR]
# writes OUT_DIR/wordnet.jsonl (one document per synset of data.noun,
# data.verb, data.adj and data.adv in that order, id.low from 1: title = the
# synset's words joined by ", ", body = its gloss), OUT_DIR/schema.json and
# OUT_DIR/queries.txt (the 500 checked-in queries) and OUT_DIR/first-sight.txt
# (the 5,000 checked-in queries of lexical_bench's first-sight run, each
# after its words' tiers and a tab). WORDNET_DIR defaults to
# /usr/share/wordnet. The files appear only when complete.
#
# With --copies N (default 1) the documents are written N times, copy after
# copy, with ids continuing across copies (copy c of document n has id.low
# c * D + n for D synsets). Every copy after the first drops one body word
# of each document whose body has at least two, the word chosen by a
# generator with a fixed seed, so the copies are near-duplicates and the
# output is the same on every run. The benchmarks read N = 10 made in
# build/wordnet-x10 when QV_WORDNET_SCALE=10 (bench/wordnet.h).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
COPIES=1
if (($# >= 2)) && [[ "$1" == "--copies" ]]; then
  COPIES="$2"
  shift 2
fi
if (($# < 1 || $# > 2)) || ! [[ "$COPIES" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [--copies N] OUT_DIR [WORDNET_DIR]" >&2
  exit 2
fi
OUT="$1"
WN="${2:-/usr/share/wordnet}"
for pos in noun verb adj adv; do
  if [[ ! -r "$WN/data.$pos" ]]; then
    echo "$0: cannot read $WN/data.$pos (install the wordnet-base package: make deps)" >&2
    exit 1
  fi
done

mkdir -p "$OUT"
TMP="$(mktemp -d "$OUT/.wordnet.XXXXXX")"
trap 'rm -rf "$TMP"' EXIT

# A data line: offset lex_filenum ss_type w_cnt(hex) {word lex_id}... p_cnt
# {pointer}... [frames] | gloss. Lines beginning with spaces are the licence
# header. Words use '_' for spaces; adjectives may carry a syntactic marker
# such as "(ip)", which is not part of the word.
LC_ALL=C awk -v copies="$COPIES" '
  function jsonString(s) {
    gsub(/\\/, "\\\\", s)
    gsub(/"/, "\\\"", s)
    gsub(/\t/, "\\t", s)
    return "\"" s "\""
  }
  /^  / { next }
  {
    bar = index($0, " | ")
    if (bar == 0) { printf "%s:%d: no gloss\n", FILENAME, FNR > "/dev/stderr"; failed = 1; exit 1 }
    gloss = substr($0, bar + 3)
    gsub(/^[ \t]+|[ \t]+$/, "", gloss)
    split(substr($0, 1, bar - 1), f, " ")
    count = strtonum_hex(f[4])
    title = ""
    for (i = 0; i < count; i++) {
      w = f[5 + 2 * i]
      sub(/\([a-z]+\)$/, "", w)
      gsub(/_/, " ", w)
      title = title (i ? ", " : "") w
    }
    n++
    titles[n] = jsonString(title)
    glosses[n] = gloss
    printf "{\"id\":{\"high\":0,\"low\":%d},\"fields\":{\"title\":%s,\"body\":%s}}\n", n, titles[n], jsonString(gloss)
  }
  # Park-Miller minimal standard generator: every product stays below 2^53,
  # so any awk computes it exactly, and the seed fixes the sequence.
  function nextRandom() {
    seed = (seed * 48271) % 2147483647
    return seed
  }
  END {
    if (failed) exit 1
    seed = 20260421
    for (c = 1; c < copies; c++) {
      for (i = 1; i <= n; i++) {
        words = split(glosses[i], bodyWords, " ")
        body = glosses[i]
        if (words >= 2) {
          drop = nextRandom() % words + 1
          body = ""
          for (j = 1; j <= words; j++) {
            if (j != drop) body = body (body == "" ? "" : " ") bodyWords[j]
          }
        }
        printf "{\"id\":{\"high\":0,\"low\":%d},\"fields\":{\"title\":%s,\"body\":%s}}\n", c * n + i, titles[i], jsonString(body)
      }
    }
  }
  function strtonum_hex(h,    v, i, c) {
    v = 0
    h = tolower(h)
    for (i = 1; i <= length(h); i++) {
      c = index("0123456789abcdef", substr(h, i, 1))
      if (c == 0) { printf "%s:%d: bad word count %s\n", FILENAME, FNR, h > "/dev/stderr"; failed = 1; exit 1 }
      v = v * 16 + c - 1
    }
    return v
  }
' "$WN/data.noun" "$WN/data.verb" "$WN/data.adj" "$WN/data.adv" >"$TMP/wordnet.jsonl"

cat >"$TMP/schema.json" <<'EOF'
{"version":1,"fields":[{"id":1,"name":"title","indexed":true,"weight":2,"b":0.75},{"id":2,"name":"body","indexed":true,"weight":1,"b":0.75}]}
EOF
cp "$ROOT/bench/data/wordnet-queries.txt" "$TMP/queries.txt"
cp "$ROOT/bench/data/wordnet-first-sight.txt" "$TMP/first-sight.txt"

mv "$TMP/schema.json" "$TMP/queries.txt" "$TMP/first-sight.txt" "$OUT/"
mv "$TMP/wordnet.jsonl" "$OUT/"
echo "wordnet: $(wc -l <"$OUT/wordnet.jsonl") documents in $OUT" >&2
