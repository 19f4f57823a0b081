// The one-frame hand-over between a stream's producer and its sender: a
// newer frame replaces one not yet sent, and the replaced ones are counted.
// The producer never waits on the sender.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/sync.h"
#include "internal/admin/observer.h"

namespace quorvantis::admin {

template <typename Frame>
struct latestSlot {
  explicit latestSlot(std::shared_ptr<const observer> o) : obs(std::move(o)) {}

  // Never waits.
  void offer(Frame f) {
    if (frames.Replace(std::move(f))) {
      skipped.fetch_add(1, std::memory_order_relaxed);
      if (obs) obs->frameSkipped();
    }
  }

  base::Mailbox<Frame> frames;
  std::atomic<uint64_t> skipped{0};  // frames dropped on this stream so far
  std::shared_ptr<const observer> obs;  // may be null
};

}  // namespace quorvantis::admin
