// The bounded top-k heap of the lexical executors: keeps the best `limit`
// candidates in the one candidate order, worst at the root. Its memory is
// accounted as Allocated() x 48 bytes, with a growth rule of its own (start
// at min(limit, 128), double, never above limit) so that the figure is the
// same on every build, whatever the standard library's vector does.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "internal/query/candidate.h"

namespace quorvantis::lexical {

inline constexpr uint64_t kCandidateBytes = 48;

// Fills in the public ID of a candidate offered without one, from its
// ordinal. The heap asks only when the candidate order needs the ID (two
// equal scores) and for the results, so most candidates that pass through
// a heap never pay for the lookup.
class candidateIDSource {
 public:
  virtual base::Error fillID(query::Candidate& c) = 0;
  // Whether the IDs of the candidates (all of one segment) rise strictly
  // with their ordinals: two equal scores are then ordered by ordinal and
  // no ID is filled in for it.
  virtual bool idsFollowOrdinals() const { return false; }

 protected:
  ~candidateIDSource() = default;
};

class boundedCandidateHeap {
 public:
  // "lexical: candidate heap capacity must be positive" for limit <= 0.
  static base::Result<boundedCandidateHeap> New(int64_t limit);

  // Keeps c if it is among the best `limit` offered so far. A candidate
  // that does not rank strictly before a full heap's root is dropped.
  void Offer(const query::Candidate& c);
  // The same for a candidate whose ID is not filled in yet: ids fills in
  // the IDs the order needs. The order, the kept candidates and the
  // accounting are Offer's; an error of ids is returned unchanged and
  // leaves the heap unusable.
  base::Error offerWithoutID(const query::Candidate& c, candidateIDSource& ids);
  bool Full() const { return static_cast<int64_t>(items_.size()) >= limit_; }
  int64_t Limit() const { return limit_; }
  // The root's score once full.
  std::optional<double> CompetitiveScore() const {
    return Full() ? std::optional<double>(items_[0].Score) : std::nullopt;
  }
  // The root's score; the heap must not be empty.
  double worstScore() const { return items_[0].Score; }
  // The root's ordinal; the heap must not be empty.
  uint32_t worstOrdinal() const { return items_[0].Ordinal; }
  // The root's public ID, filled in through ids when it is missing; the
  // heap must not be empty. An error of ids is returned unchanged.
  base::Result<std::array<uint64_t, 2>> worstID(candidateIDSource& ids);
  // The score that falls out when c is offered to a full heap.
  double displacedScore(const query::Candidate& c) const {
    return c.Score < items_[0].Score ? c.Score : items_[0].Score;
  }
  size_t Len() const { return items_.size(); }
  size_t Allocated() const { return allocated_; }
  // Sorts into rank order (best first) and hands the items over; the heap
  // is spent.
  std::vector<query::Candidate> Results();
  // Results after filling in the missing IDs (in ordinal order).
  base::Result<std::vector<query::Candidate>> resultsWithIDs(candidateIDSource& ids);

 private:
  explicit boundedCandidateHeap(int64_t limit);
  // The candidate order of items i and j (-1: i ranks first), filling in
  // IDs through ids when the scores are equal; ids may be null when every
  // ID is known.
  base::Result<int> compare(size_t i, size_t j, candidateIDSource* ids);
  base::Error known(size_t i, candidateIDSource* ids);
  base::Error add(const query::Candidate& c, bool idKnown, candidateIDSource* ids);
  base::Error siftUp(size_t i, candidateIDSource* ids);
  base::Error siftDown(size_t i, candidateIDSource* ids);
  void swap(size_t i, size_t j);

  int64_t limit_;
  size_t allocated_;
  std::vector<query::Candidate> items_;
  std::vector<uint8_t> idKnown_;  // per item
};

}  // namespace quorvantis::lexical
