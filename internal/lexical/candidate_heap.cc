#include "internal/lexical/candidate_heap.h"

#include <algorithm>
#include <utility>

namespace quorvantis::lexical {

using query::Candidate;
using query::CompareCandidate;

boundedCandidateHeap::boundedCandidateHeap(int64_t limit)
    : limit_(limit), allocated_(static_cast<size_t>(std::min<int64_t>(limit, 128))) {
  items_.reserve(allocated_);
}

base::Result<boundedCandidateHeap> boundedCandidateHeap::New(int64_t limit) {
  if (limit <= 0) return base::Err(base::NewError("lexical: candidate heap capacity must be positive"));
  return boundedCandidateHeap(limit);
}

void boundedCandidateHeap::Offer(const Candidate& c) {
  if (Full()) {
    if (CompareCandidate(c, items_[0]) >= 0) return;
    items_[0] = c;
    siftDown(0);
    return;
  }
  if (items_.size() == allocated_) {
    const size_t grown = allocated_ == 0 ? 1 : allocated_ * 2;
    allocated_ = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(grown), limit_));
    items_.reserve(allocated_);
  }
  items_.push_back(c);
  siftUp(items_.size() - 1);
}

// The root is the worst: no item ranks after its parent.
void boundedCandidateHeap::siftUp(size_t i) {
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (CompareCandidate(items_[i], items_[parent]) <= 0) return;
    std::swap(items_[i], items_[parent]);
    i = parent;
  }
}

void boundedCandidateHeap::siftDown(size_t i) {
  const size_t n = items_.size();
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) return;
    if (child + 1 < n && CompareCandidate(items_[child + 1], items_[child]) == 1) child++;
    if (CompareCandidate(items_[child], items_[i]) != 1) return;
    std::swap(items_[i], items_[child]);
    i = child;
  }
}

std::vector<Candidate> boundedCandidateHeap::Results() {
  std::sort(items_.begin(), items_.end(),
            [](const Candidate& a, const Candidate& b) { return CompareCandidate(a, b) < 0; });
  return std::move(items_);
}

}  // namespace quorvantis::lexical
