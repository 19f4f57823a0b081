// The bounded top-k heap of the lexical executors: keeps the best `limit`
// candidates in the one candidate order, worst at the root. Its memory is
// accounted as Allocated() x 48 bytes, with a growth rule of its own (start
// at min(limit, 128), double, never above limit) so that the figure is the
// same on every build, whatever the standard library's vector does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "internal/query/candidate.h"

namespace quorvantis::lexical {

inline constexpr uint64_t kCandidateBytes = 48;

class boundedCandidateHeap {
 public:
  // "lexical: candidate heap capacity must be positive" for limit <= 0.
  static base::Result<boundedCandidateHeap> New(int64_t limit);

  // Keeps c if it is among the best `limit` offered so far. A candidate
  // that does not rank strictly before a full heap's root is dropped.
  void Offer(const query::Candidate& c);
  bool Full() const { return static_cast<int64_t>(items_.size()) >= limit_; }
  // The root's score once full.
  std::optional<double> CompetitiveScore() const {
    return Full() ? std::optional<double>(items_[0].Score) : std::nullopt;
  }
  // The score that falls out when c is offered to a full heap.
  double displacedScore(const query::Candidate& c) const {
    return c.Score < items_[0].Score ? c.Score : items_[0].Score;
  }
  size_t Len() const { return items_.size(); }
  size_t Allocated() const { return allocated_; }
  // Sorts into rank order (best first) and hands the items over; the heap
  // is spent.
  std::vector<query::Candidate> Results();

 private:
  explicit boundedCandidateHeap(int64_t limit);
  void siftUp(size_t i);
  void siftDown(size_t i);

  int64_t limit_;
  size_t allocated_;
  std::vector<query::Candidate> items_;
};

}  // namespace quorvantis::lexical
