#include "internal/lexical/candidate_heap.h"

#include <algorithm>
#include <utility>

namespace quorvantis::lexical {

using query::Candidate;
using query::CompareCandidate;

boundedCandidateHeap::boundedCandidateHeap(int64_t limit)
    : limit_(limit), allocated_(static_cast<size_t>(std::min<int64_t>(limit, 128))) {
  // One more than the items: the spare slot of a full heap's offers.
  items_.reserve(allocated_ + 1);
  idKnown_.reserve(allocated_ + 1);
}

base::Result<boundedCandidateHeap> boundedCandidateHeap::New(int64_t limit) {
  if (limit <= 0) return base::Err(base::NewError("lexical: candidate heap capacity must be positive"));
  return boundedCandidateHeap(limit);
}

void boundedCandidateHeap::Offer(const Candidate& c) {
  // Every ID is known: no comparison asks for one, so nothing can fail.
  (void)add(c, true, nullptr);
}

base::Error boundedCandidateHeap::offerWithoutID(const Candidate& c, candidateIDSource& ids) {
  return add(c, false, &ids);
}

base::Error boundedCandidateHeap::known(size_t i, candidateIDSource* ids) {
  if (idKnown_[i]) return {};
  RETURN_IF_ERROR(ids->fillID(items_[i]));
  idKnown_[i] = 1;
  return {};
}

base::Result<std::array<uint64_t, 2>> boundedCandidateHeap::worstID(candidateIDSource& ids) {
  RETURN_IF_ERROR(known(0, &ids));
  return items_[0].ID;
}

base::Result<int> boundedCandidateHeap::compare(size_t i, size_t j, candidateIDSource* ids) {
  // Different scores decide alone (scores are never NaN).
  if (items_[i].Score == items_[j].Score) {
    if (ids != nullptr && ids->idsFollowOrdinals()) {
      // The IDs' order, without reading them.
      if (items_[i].Ordinal == items_[j].Ordinal) return 0;
      return items_[i].Ordinal < items_[j].Ordinal ? -1 : 1;
    }
    RETURN_IF_ERROR(known(i, ids));
    RETURN_IF_ERROR(known(j, ids));
  }
  return CompareCandidate(items_[i], items_[j]);
}

void boundedCandidateHeap::swap(size_t i, size_t j) {
  std::swap(items_[i], items_[j]);
  std::swap(idKnown_[i], idKnown_[j]);
}

base::Error boundedCandidateHeap::add(const Candidate& c, bool idKnown, candidateIDSource* ids) {
  if (Full()) {
    // Different scores decide alone (scores are never NaN): c replaces
    // the root or is dropped without a look at an ID.
    if (c.Score != items_[0].Score) {
      if (c.Score < items_[0].Score) return {};
      items_[0] = c;
      idKnown_[0] = idKnown ? 1 : 0;
      return siftDown(0, ids);
    }
    // c stands in a spare slot past the heap while it is compared with
    // the root.
    items_.push_back(c);
    idKnown_.push_back(idKnown ? 1 : 0);
    const size_t spare = items_.size() - 1;
    auto order = compare(spare, 0, ids);
    if (order && *order < 0) {
      swap(0, spare);
    }
    items_.pop_back();
    idKnown_.pop_back();
    if (!order) return order.error();
    if (*order >= 0) return {};
    return siftDown(0, ids);
  }
  if (items_.size() == allocated_) {
    const size_t grown = allocated_ == 0 ? 1 : allocated_ * 2;
    allocated_ = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(grown), limit_));
    items_.reserve(allocated_ + 1);
    idKnown_.reserve(allocated_ + 1);
  }
  items_.push_back(c);
  idKnown_.push_back(idKnown ? 1 : 0);
  return siftUp(items_.size() - 1, ids);
}

// The root is the worst: no item ranks after its parent.
base::Error boundedCandidateHeap::siftUp(size_t i, candidateIDSource* ids) {
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    ASSIGN_OR_RETURN(const int order, compare(i, parent, ids));
    if (order <= 0) return {};
    swap(i, parent);
    i = parent;
  }
  return {};
}

base::Error boundedCandidateHeap::siftDown(size_t i, candidateIDSource* ids) {
  const size_t n = items_.size();
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) return {};
    if (child + 1 < n) {
      ASSIGN_OR_RETURN(const int order, compare(child + 1, child, ids));
      if (order == 1) child++;
    }
    ASSIGN_OR_RETURN(const int order, compare(child, i, ids));
    if (order != 1) return {};
    swap(i, child);
    i = child;
  }
}

std::vector<Candidate> boundedCandidateHeap::Results() {
  std::sort(items_.begin(), items_.end(),
            [](const Candidate& a, const Candidate& b) { return CompareCandidate(a, b) < 0; });
  idKnown_.clear();
  return std::move(items_);
}

base::Result<std::vector<Candidate>> boundedCandidateHeap::resultsWithIDs(candidateIDSource& ids) {
  std::vector<size_t> missing;
  for (size_t i = 0; i < items_.size(); i++) {
    if (!idKnown_[i]) missing.push_back(i);
  }
  // Ascending ordinals: a forward cursor serves them in one pass.
  std::sort(missing.begin(), missing.end(),
            [this](size_t a, size_t b) { return items_[a].Ordinal < items_[b].Ordinal; });
  for (const size_t i : missing) RETURN_IF_ERROR(known(i, &ids));
  return Results();
}

}  // namespace quorvantis::lexical
