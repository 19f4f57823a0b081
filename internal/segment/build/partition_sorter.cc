/*
 * Hands out partition indexes from the shared counter next_ to the helper threads and to the
 * caller of sorted, so that one thread sorts each partition. mu_ is held to take an index and to
 * record its result, but not during the sort, which lets sorts run side by side.
 */
#include "internal/segment/build/partition_sorter.h"

#include "base/thread.h"
#include "internal/segment/build/helper_thread.h"

namespace quorvantis::segment {

partitionSorter::partitionSorter(const base::Context& ctx, std::vector<residentPartition*> parts, size_t threads,
                                 std::vector<bool> ordered, bool byTermRank)
    : ctx_(ctx),
      parts_(std::move(parts)),
      ordered_(std::move(ordered)),
      byTermRank_(byTermRank),
      done_(parts_.size(), false),
      errs_(parts_.size()) {
  // An empty or shorter list is filled up with false, so sortOne can index it by partition.
  ordered_.resize(parts_.size(), false);
  threads = std::min(threads, parts_.size());
  threads_.reserve(threads);
  for (size_t t = 0; t < threads; ++t) {
    // Helpers only get ahead of the caller, who sorts whatever none has
    // taken: without a thread there is one helper fewer.
    base::Result<std::jthread> h = base::StartThread("partition sort", [this] {
      becomeBatchThread();
      loop();
    });
    if (!h) break;
    threads_.push_back(std::move(*h));
  }
}

partitionSorter::~partitionSorter() {
  {
    // A helper ends the sort it is in and takes no further one.
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  threads_.clear();  // joins
}

base::Error partitionSorter::sorted(size_t i) {
  std::unique_lock<std::mutex> l(mu_);
  while (!done_[i]) {
    // The caller takes the lowest untaken index, which may lie before i: asked for 2 with next_ at
    // 1, it sorts 1 and then, unless a helper took it, 2.
    if (next_ <= i) {
      const size_t j = next_++;
      l.unlock();
      base::Error err = sortOne(j, &scratch_);
      l.lock();
      done_[j] = true;
      errs_[j] = std::move(err);
      continue;
    }
    // Set and read under mu_, so a helper that finishes after the check of done_ sees the flag and
    // notifies.
    waiting_ = true;
    ready_.wait(l);
    waiting_ = false;
  }
  return errs_[i];
}

base::Error partitionSorter::sortOne(size_t j, std::vector<refSortEntry>* scratch) {
  if (ordered_[j] && byTermRank_) {
    ASSIGN_OR_RETURN(const bool done, parts_[j]->sortByTermRank(ctx_, scratch));
    if (done) return {};
  }
  RETURN_IF_ERROR(parts_[j]->sort(ctx_, scratch));
  if (ordered_[j]) parts_[j]->orderEmission();
  return {};
}

void partitionSorter::loop() {
  std::vector<refSortEntry> scratch;
  std::unique_lock<std::mutex> l(mu_);
  while (!stop_ && next_ < parts_.size()) {
    const size_t j = next_++;
    l.unlock();
    base::Error err = sortOne(j, &scratch);
    l.lock();
    done_[j] = true;
    errs_[j] = std::move(err);
    if (waiting_) ready_.notify_one();
  }
}

}  // namespace quorvantis::segment
