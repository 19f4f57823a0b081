// The one candidate order of every ranked list: higher score first, then the
// document ID's high and low words, the segment ID bytes and the ordinal,
// all ascending. Every stage (per-segment top-k, worker runs, merges, result
// frames) uses it, so a merge of ranked runs equals one global ranking.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace quorvantis::query {

struct Candidate {
  std::array<uint64_t, 2> ID{};       // word 0 high, word 1 low
  std::array<uint8_t, 16> Segment{};  // the segment the document lives in
  uint32_t Ordinal = 0;               // within the segment, from 1
  double Score = 0;
};

// -1 when a ranks before b, 1 when after, 0 when every compared field is
// equal. Scores compare as IEEE doubles: a NaN never decides and -0 equals
// +0.
inline int CompareCandidate(const Candidate& a, const Candidate& b) {
  if (a.Score > b.Score) return -1;
  if (a.Score < b.Score) return 1;
  if (a.ID[0] != b.ID[0]) return a.ID[0] < b.ID[0] ? -1 : 1;
  if (a.ID[1] != b.ID[1]) return a.ID[1] < b.ID[1] ? -1 : 1;
  if (const int c = std::memcmp(a.Segment.data(), b.Segment.data(), a.Segment.size()); c != 0) {
    return c < 0 ? -1 : 1;
  }
  if (a.Ordinal != b.Ordinal) return a.Ordinal < b.Ordinal ? -1 : 1;
  return 0;
}

}  // namespace quorvantis::query
