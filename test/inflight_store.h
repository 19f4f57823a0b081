// An object store for tests and benchmarks that passes every call on to an
// inner store (which must offer ranged reads and sizes) and watches its
// ranged reads: how many were made, how many are in flight now and the
// most that ever were at once. A read is in flight from the call until its
// stream is closed (or, when the call fails, until it returns).
//
// Optionally a read waits at a gate before it goes on: Hold() makes every
// later read wait until Release() (or its context ends), so a test can
// see how many reads a walk issues before any of them is answered, without
// timing anything. A hook may also see each read's key and range.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/event.h"
#include "orbelkv/objstore/object_store.h"
#include "test/forwarding_store.h"

namespace qvtest {

class InflightStore : public ForwardingStore, public orbelkv::RangeGetter, public orbelkv::Sizer {
 public:
  explicit InflightStore(std::shared_ptr<orbelkv::ObjectStore> inner)
      : ForwardingStore(inner),
        owner_(std::move(inner)),
        rg_(dynamic_cast<orbelkv::RangeGetter*>(owner_.get())),
        sizer_(dynamic_cast<orbelkv::Sizer*>(owner_.get())) {}

  base::Result<std::unique_ptr<base::ReadCloser>> RangeGet(const base::Context& ctx, std::string_view key, int64_t off,
                                                           int64_t n) override {
    reads_.fetch_add(1, std::memory_order_relaxed);
    enter();
    if (onRead_) onRead_(key, off, n);
    if (base::Error err = waitAtGate(ctx)) {
      leave();
      return base::Err(err);
    }
    auto r = rg_->RangeGet(ctx, key, off, n);
    if (!r) {
      leave();
      return r;
    }
    return std::unique_ptr<base::ReadCloser>(new stream(this, std::move(*r)));
  }
  base::Result<int64_t> Size(const base::Context& ctx, std::string_view key) override { return sizer_->Size(ctx, key); }

  // Ranged reads made so far.
  int64_t Reads() const { return reads_.load(); }
  // Ranged reads in flight now, and the most at once since the last Reset.
  int64_t InFlight() const {
    std::lock_guard l(mu_);
    return inFlight_;
  }
  int64_t MaxInFlight() const {
    std::lock_guard l(mu_);
    return maxInFlight_;
  }
  // Waves since the last Reset: reads made while none was in flight, so
  // that a walk waits for at least this many request times one after the
  // other.
  int64_t Waves() const {
    std::lock_guard l(mu_);
    return waves_;
  }
  // The time some read was in flight since the last Reset: what a walk
  // would take if nothing but its requests cost time.
  std::chrono::nanoseconds BusyTime() const {
    std::lock_guard l(mu_);
    return inFlight_ > 0 ? busy_ + (std::chrono::steady_clock::now() - busySince_) : busy_;
  }
  void Reset() {
    std::lock_guard l(mu_);
    reads_.store(0);
    maxInFlight_ = inFlight_;
    waves_ = 0;
    busy_ = {};
    busySince_ = std::chrono::steady_clock::now();
  }

  // Later reads wait at the gate until Release.
  void Hold() {
    std::lock_guard l(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits until at least n reads are waiting at the gate, or deadline
  // passes; the number waiting then.
  int64_t WaitForHeld(int64_t n, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock l(mu_);
    cv_.wait_until(l, deadline, [&] { return waiting_ >= n; });
    return waiting_;
  }
  // Waits until no read is in flight, or deadline passes; true when none is.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock l(mu_);
    return cv_.wait_until(l, deadline, [&] { return inFlight_ == 0; });
  }

  // Sees every read's key, offset and length before it is made; set it
  // before any read.
  void OnRead(std::function<void(std::string_view, int64_t, int64_t)> fn) { onRead_ = std::move(fn); }

 private:
  class stream final : public base::ReadCloser {
   public:
    stream(InflightStore* s, std::unique_ptr<base::ReadCloser> in) : s_(s), in_(std::move(in)) {}
    ~stream() override {
      if (in_ != nullptr) (void)Close();
    }
    base::Result<size_t> Read(std::span<char> buf) override { return in_->Read(buf); }
    base::Error Close() override {
      base::Error err = in_->Close();
      in_.reset();
      s_->leave();
      return err;
    }

   private:
    InflightStore* s_;
    std::unique_ptr<base::ReadCloser> in_;
  };

  void enter() {
    std::lock_guard l(mu_);
    if (inFlight_ == 0) {
      waves_++;
      busySince_ = std::chrono::steady_clock::now();
    }
    inFlight_++;
    maxInFlight_ = std::max(maxInFlight_, inFlight_);
  }
  void leave() {
    {
      std::lock_guard l(mu_);
      if (--inFlight_ == 0) busy_ += std::chrono::steady_clock::now() - busySince_;
    }
    cv_.notify_all();
  }
  base::Error waitAtGate(const base::Context& ctx) {
    std::unique_lock l(mu_);
    if (!held_) return {};
    waiting_++;
    cv_.notify_all();
    l.unlock();
    // The context's end wakes the wait (taking the lock, so that the wake
    // cannot fall between the test and the wait).
    base::Registration r = ctx.OnDone([this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    l.lock();
    cv_.wait(l, [&] { return !held_ || ctx.Err(); });
    waiting_--;
    l.unlock();
    r.Reset();
    return ctx.Err();
  }

  std::shared_ptr<orbelkv::ObjectStore> owner_;
  orbelkv::RangeGetter* rg_;
  orbelkv::Sizer* sizer_;
  std::function<void(std::string_view, int64_t, int64_t)> onRead_;
  std::atomic<int64_t> reads_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t inFlight_ = 0;
  int64_t maxInFlight_ = 0;
  int64_t waiting_ = 0;
  int64_t waves_ = 0;
  std::chrono::steady_clock::time_point busySince_;
  std::chrono::nanoseconds busy_{};
  bool held_ = false;
};

}  // namespace qvtest
