/*
 * Publishes the worker's free capacity and cache contents to several aggregators, so that a slow
 * or broken one holds up neither the others nor the composing thread. Run starts a task per link
 * and stays in compose, which turns ticks and change signals into publish calls. publish numbers
 * each advertisement and offers it to every link's bounded queue; on the link's task, run dials,
 * send manages the stream and pump empties the queue into it. The sequence and summary state
 * belong to the composing thread, and ending the context stops the loop and the links, which Run
 * joins before it returns.
 */
#include "internal/worker/advertise.h"

#include <algorithm>
#include <thread>

#include "base/format.h"
#include "base/random.h"
#include "base/thread.h"
#include "internal/placement/filter.h"
#include "internal/worker/errors.h"

namespace quorvantis::worker {

using namespace std::chrono_literals;

namespace {

constexpr int kDefaultQueueDepth = 4;

int64_t unixMillis(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The message fields are unsigned, and a plain cast would turn -5 into 18446744073709551611 free
// bytes.
uint64_t nonNegative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// A uniformly random whole number from 0 to n inclusive.
uint64_t randomUpTo(uint64_t n) {
  if (n == 0) return 0;
  const uint64_t span = n + 1;  // n < 2^63: no overflow
  // The largest multiple of span that fits; draws at or above it are thrown away, since v % span
  // would otherwise favour small results. On a scale of 0 to 255 with span 10, the limit is 250
  // and 250 to 255 are drawn again.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % span;
  for (;;) {
    uint64_t v = 0;
    // If the random source fails, the top value is used, which for the back-off means the longest
    // wait of its window.
    if (base::RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v))) return n;
    if (v < limit) return v % span;
  }
}

}  // namespace

base::Result<v1::CacheMembershipSummary> defaultCacheSummary(const ResidentSummary& summary, base::Duration expiry) {
  ASSIGN_OR_RETURN(std::shared_ptr<placement::Filter> filter,
                   placement::NewFilterFor(static_cast<int64_t>(summary.Residents.size()), 0.01));
  for (const ResidentSegment& r : summary.Residents) {
    // The digest is raw bytes, so its length is passed along and a zero byte does not end it.
    filter->AddResident(r.SegmentID, std::string_view(reinterpret_cast<const char*>(r.MetadataDigest.data()),
                                                      r.MetadataDigest.size()));
  }
  return filter->Summary(summary.Epoch, expiry, summary.Hottest);
}

base::Duration defaultBackoff(int attempt) {
  attempt = std::max(attempt, 1);
  base::Duration d = 5s;
  // The bound on attempt keeps the shift at 31 or less, so the product cannot overflow. The cap
  // takes over at attempt 7, where 100 ms * 64 = 6.4 s becomes 5 s.
  if (attempt < 33) d = std::min<base::Duration>(100ms * (int64_t{1} << (attempt - 1)), 5s);
  const int64_t half = d.count() / 2;
  // For attempt 1, d is 100 ms and half is 50 ms, so the wait falls between 50 and 100 ms.
  return base::Duration(half + static_cast<int64_t>(randomUpTo(static_cast<uint64_t>(half))));
}

base::Result<std::unique_ptr<Advertiser>> NewAdvertiser(AdvertiserConfig cfg) {
  if (cfg.NodeID.empty() || cfg.BootIncarnation.empty()) {
    return base::Err(base::Errorf("%w: node identity and boot incarnation are required", ErrIncompatibleConfiguration));
  }
  if (cfg.Admission == nullptr) {
    return base::Err(
        base::Errorf("%w: admission is the capacity an advertisement reports", ErrIncompatibleConfiguration));
  }
  if (cfg.FormatVersions.empty()) {
    return base::Err(base::Errorf("%w: at least one served format version is required", ErrIncompatibleConfiguration));
  }
  if (cfg.Aggregators.empty() || !cfg.Dial) {
    return base::Err(base::Errorf("%w: an aggregator target and a dialer are required", ErrIncompatibleConfiguration));
  }
  // A reference into cfg, so the defaults written through it are still there when cfg moves into
  // the advertiser.
  AdvertiseCadence& c = cfg.Cadence;
  if (c.CapacityInterval <= base::Duration::zero()) c.CapacityInterval = 1s;
  if (c.CapacityExpiry <= base::Duration::zero()) c.CapacityExpiry = 5s;
  if (c.SummaryInterval <= base::Duration::zero()) c.SummaryInterval = 30s;
  if (c.SummaryExpiry <= base::Duration::zero()) c.SummaryExpiry = 90s;
  if (c.MinimumChangeInterval <= base::Duration::zero()) c.MinimumChangeInterval = 100ms;
  if (c.SummaryChurn == 0) c.SummaryChurn = 32;
  if (c.HottestSegments <= 0) c.HottestSegments = 256;
  if (!cfg.CacheSummary) cfg.CacheSummary = defaultCacheSummary;
  if (cfg.Clock == nullptr) cfg.Clock = &base::SystemClock();
  if (!cfg.Backoff) cfg.Backoff = defaultBackoff;
  if (cfg.QueueDepth <= 0) cfg.QueueDepth = kDefaultQueueDepth;

  // The constructor is private and make_unique could not call it; this function is a friend.
  std::unique_ptr<Advertiser> a(new Advertiser);
  // Made before the links, which keep a plain pointer to it.
  a->observer_ = newObserver(cfg.Metrics);
  for (const std::string& target : cfg.Aggregators) {
    if (target.empty()) {
      return base::Err(base::Errorf("%w: an empty aggregator target names nothing", ErrIncompatibleConfiguration));
    }
    a->links_.push_back(std::make_unique<aggregatorLink>(target, cfg.Dial, cfg.Clock, cfg.Backoff,
                                                         static_cast<size_t>(cfg.QueueDepth), a->observer_.get()));
  }
  // Moved last, because the loop above still reads the targets, dialer, clock and back-off from
  // cfg.
  a->config_ = std::move(cfg);
  return a;
}

Advertiser::~Advertiser() = default;

base::Error Advertiser::Run(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  base::Error result;
  {
    // Entry i belongs to links_[i]; one that is not joinable marks a link still to be started.
    std::vector<std::jthread> tasks(links_.size());
    // A link whose task cannot start now (the system is out of threads) is
    // tried again at every capacity tick; meanwhile its queue keeps the
    // newest advertisements.
    auto startLinks = [&, ctx = ctx] {
      for (size_t i = 0; i < links_.size(); i++) {
        if (tasks[i].joinable()) continue;
        base::Result<std::jthread> t =
            base::StartThread("advertiser link", [l = links_[i].get(), ctx = ctx] { l->run(ctx); });
        if (t) tasks[i] = std::move(*t);
      }
    };
    startLinks();
    result = compose(ctx, startLinks);
    // The links stop when ctx ends, and leaving this block joins them, so the cancel comes first.
    cancel();
  }  // every link task joined
  return result;
}

v1::WorkerAdvertisement Advertiser::advertisement(base::WallTime now, const ResidentOccupancy& occ,
                                                  const v1::CacheMembershipSummary* summary) const {
  v1::WorkerAdvertisement a;
  a.set_node_id(config_.NodeID);
  a.set_boot_incarnation(config_.BootIncarnation);
  a.set_zone(config_.Zone);
  // Summed from the same LaneSlots result that fills the rows, so the total agrees with them: 1
  // interactive and 1 streaming give 2.
  uint32_t free = 0;
  for (v1::LaneSlots& s : config_.Admission->LaneSlots()) {
    free += s.free_slots();
    *a.add_lane_slots() = std::move(s);
  }
  a.set_free_slots(free);
  a.set_free_bytes(nonNegative(occ.FreeBytes));
  a.set_pinned_bytes(nonNegative(occ.PinnedBytes));
  a.set_evictable_bytes(nonNegative(occ.EvictableBytes));
  for (uint32_t v : config_.FormatVersions) a.add_format_versions(v);
  a.set_observed_unix_millis(unixMillis(now));
  a.set_sequence(sequence_);
  a.set_expiry_milliseconds(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(config_.Cadence.CapacityExpiry).count()));
  if (summary != nullptr) *a.mutable_cache_summary() = *summary;
  return a;
}

void Advertiser::publish(bool force) {
  const base::WallTime now = config_.Clock->Now();
  ResidentOccupancy occ;
  if (config_.Residency != nullptr) occ = config_.Residency->ResidentOccupancy();
  // With the last summary at epoch 10, epoch 41 is 31 on and owes nothing, while 42 is 32 on and
  // does. A lower epoch is tested before the subtraction, which is unsigned and would wrap.
  const bool owed = config_.Residency != nullptr &&
                    (force || !summarized_ || occ.Epoch < summarizedEpoch_ ||
                     occ.Epoch - summarizedEpoch_ >= config_.Cadence.SummaryChurn);
  std::optional<v1::CacheMembershipSummary> built;
  if (owed) {
    const ResidentSummary summary = config_.Residency->ResidentSummary(config_.Cadence.HottestSegments);
    // When the build fails, summarized_ and summarizedEpoch_ keep their values, so a summary owed
    // for a first publication or for churn is still owed next time.
    base::Result<v1::CacheMembershipSummary> r = config_.CacheSummary(summary, config_.Cadence.SummaryExpiry);
    if (r.has_value()) {
      built = std::move(*r);
      summarized_ = true;
      // The epoch of the summary itself, not of occ: the cache may have moved on between the two
      // calls.
      summarizedEpoch_ = summary.Epoch;
    } else if (observer_) {
      observer_->advUnsummarizable.Inc();
    }
  }
  // Raised once per publication and before use, so the first advertisement carries 1 and every
  // link gets the same number.
  ++sequence_;
  // Monotonic time, because compose measures the minimum change interval from here and a wall
  // clock can be set back.
  publishedAt_ = config_.Clock->Monotonic();
  for (auto& link : links_) link->offer(advertisement(now, occ, built ? &*built : nullptr));
}

base::Error Advertiser::compose(const base::Context& ctx, const std::function<void()>& onCapacityTick) {
  // Everything the loop waits for sets a flag here and wakes the one
  // condition variable: ticks, timer and change signals from their own
  // threads, the context through its token.
  //
  // While a publication waits for the timer, a change needs no wake: the
  // timer's publication reports the state as it is then. Every search
  // changes the admission twice, and would otherwise wake the loop twice
  // for nothing, on the thread that serves the search.
  struct wakeups {
    std::mutex mu;
    std::condition_variable_any cv;
    bool capacity = false, summary = false, changed = false, timer = false;  // guarded by mu
    bool held = false;  // a publication is pending on the timer; guarded by mu
    void set(bool wakeups::*flag) {
      std::lock_guard<std::mutex> l(mu);
      // Recorded even when the wake below is skipped; the loop then sees the change on its next
      // pass.
      this->*flag = true;
      if (flag == &wakeups::changed && held) return;
      cv.notify_all();
    }
  } w;
  const base::Clock& clock = *config_.Clock;
  // The tickers and the pending timer call into w, so they are declared after it and destroyed
  // before it.
  std::unique_ptr<base::Timer> capacityTicker =
      clock.TickFunc(config_.Cadence.CapacityInterval, [&w] { w.set(&wakeups::capacity); });
  std::unique_ptr<base::Timer> summaryTicker =
      clock.TickFunc(config_.Cadence.SummaryInterval, [&w] { w.set(&wakeups::summary); });
  base::Mailbox<std::monostate>& admissionChanged = config_.Admission->Changed();
  admissionChanged.Watch([&w] { w.set(&wakeups::changed); });
  base::Mailbox<char>* residencyChanged =
      config_.Residency != nullptr ? config_.Residency->ResidencyChanged() : nullptr;
  if (residencyChanged != nullptr) residencyChanged->Watch([&w] { w.set(&wakeups::changed); });
  std::unique_ptr<base::Timer> pendingTimer;
  // Stops every source before w goes away.
  struct unwatch {
    base::Mailbox<std::monostate>& a;
    base::Mailbox<char>* r;
    ~unwatch() {
      a.Watch(nullptr);
      if (r != nullptr) r->Watch(nullptr);
    }
  } stopWatching{admissionChanged, residencyChanged};

  // Nothing has been summarized yet, so with a residency view this one owes a summary even without
  // force.
  publish(false);
  bool pending = false;
  for (;;) {
    bool capacity, summary, changed, timer;
    {
      std::unique_lock<std::mutex> l(w.mu);
      // Updated under mu just before the wait, so set knows whether a change may be left for the
      // timer.
      w.held = pending;
      w.cv.wait(l, ctx.Done().token(), [&] { return w.capacity || w.summary || w.changed || w.timer; });
      // The wait also returns when the context ends with no flag set, so this is checked before
      // any flag is acted on.
      if (ctx.Err()) break;
      // Read and cleared under one lock: repeated signals of a kind fold into one, and a later one
      // is kept for the next pass.
      capacity = std::exchange(w.capacity, false);
      summary = std::exchange(w.summary, false);
      changed = std::exchange(w.changed, false);
      timer = std::exchange(w.timer, false);
    }
    // Changes first: a change that came with a tick or the timer then
    // costs no extra publication.
    if (changed) {
      (void)admissionChanged.TryReceive();
      if (residencyChanged != nullptr) (void)residencyChanged->TryReceive();
      const base::Duration elapsed = clock.Monotonic() - publishedAt_;
      // For a publication at 0 ms, a change at 20 ms arms the timer for the remaining 80 ms.
      // Another at 50 ms finds it armed, and the publication at 100 ms covers both.
      if (elapsed < config_.Cadence.MinimumChangeInterval) {
        if (pendingTimer == nullptr) {
          pendingTimer =
              clock.AfterFunc(config_.Cadence.MinimumChangeInterval - elapsed, [&w] { w.set(&wakeups::timer); });
        }
        pending = true;
      } else {
        publish(false);
        pending = false;
      }
    }
    if (capacity) {
      onCapacityTick();
      publish(false);
      pending = false;  // a running timer is left to fire
    }
    if (summary) {
      // Forced, so that a quiet cache's summary is renewed too: by default every 30 s, against an
      // expiry of 90 s.
      publish(true);
      pending = false;
    }
    if (timer) {
      // If a tick has published since the timer was armed, nothing is pending and it fires without
      // a publication. The reset lets the next early change arm a new one.
      if (pending) publish(false);
      pendingTimer.reset();
      pending = false;
    }
  }
  return ctx.Err();
}

void aggregatorLink::offer(v1::WorkerAdvertisement adv) {
  std::lock_guard<std::mutex> l(mu_);
  // Needs a depth of at least 1, since with 0 this would pop an empty queue; NewAdvertiser
  // replaces 0 and below with the default. At depth 4 a fifth offer drops entry 1 and keeps 2 to
  // 5.
  while (queue_.size() >= depth_) {
    queue_.pop_front();
    if (observer_) observer_->advDropped.Inc();
  }
  queue_.push_back(std::move(adv));
  queued_.notify_all();
}

size_t aggregatorLink::queued() {
  std::lock_guard<std::mutex> l(mu_);
  return queue_.size();
}

bool aggregatorLink::wait(const base::Context& ctx, base::Duration d) {
  // True tells run to dial again, false to stop. With no time to wait, the context alone decides.
  if (d <= base::Duration::zero()) return !ctx.Err();
  return !clock_->Sleep(ctx, d);
}

void aggregatorLink::run(const base::Context& ctx) {
  int attempt = 0;
  while (!ctx.Err()) {
    base::Result<std::unique_ptr<AdvertiseStream>> stream = dial_(ctx, target_);
    // A dialer that returns neither stream nor error is turned into a failure here, so it is
    // backed off and the null pointer is not used.
    if (stream.has_value() && *stream == nullptr) {
      stream = base::Err(base::Errorf("%w: dialing %s produced no stream", ErrIncompatibleConfiguration, target_));
    }
    if (stream.has_value()) {
      switch (send(ctx, **stream)) {
        case sendEnd::kContextEnded:
          return;
        case sendEnd::kBroken:
          attempt = 0;  // the stream worked, then broke
          break;
        case sendEnd::kNotStarted:
          break;  // a failed attempt: backed off like a failed dial
      }
    }
    // Counts failures in a row: 1, 2, 3 wait up to 100, 200 and 400 ms by default. After a broken
    // stream the count was set to 0, so this starts again at 1.
    ++attempt;
    if (!wait(ctx, backoff_(attempt))) return;
  }
}

aggregatorLink::sendEnd aggregatorLink::send(const base::Context& ctx, AdvertiseStream& stream) {
  base::Error result;
  {
    // Directives are read and discarded until the stream ends.
    base::Result<std::jthread> drain = base::StartThread("advertiser drain", [&stream] {
      while (stream.Recv().has_value()) {
      }
    });
    if (!drain) {
      (void)stream.CloseSend();
      // The pump has not run, so nothing has left the queue and its entries wait for the next
      // stream.
      return sendEnd::kNotStarted;
    }
    // Runs until the context ends or a Send fails. CloseSend then has to come before the end of
    // the block, where the join waits for Recv to stop returning directives.
    result = pump(ctx, stream);
    (void)stream.CloseSend();
  }  // the drain task has ended
  // pump returns an empty error just for an ended context; an error comes from Send.
  return result ? sendEnd::kBroken : sendEnd::kContextEnded;
}

base::Error aggregatorLink::pump(const base::Context& ctx, AdvertiseStream& stream) {
  for (;;) {
    v1::WorkerAdvertisement adv;
    {
      std::unique_lock<std::mutex> l(mu_);
      queued_.wait(l, ctx.Done().token(), [&] { return !queue_.empty(); });
      // Checked before the queue, so entries still waiting at cancellation are not sent.
      if (ctx.Err()) return {};
      // Taken out under the lock but sent after it is released, so offer does not wait for a slow
      // stream. An entry whose Send fails is not put back.
      adv = std::move(queue_.front());
      queue_.pop_front();
    }
    RETURN_IF_ERROR(stream.Send(adv));
    if (observer_) observer_->advSent.Inc();
  }
}

}  // namespace quorvantis::worker
