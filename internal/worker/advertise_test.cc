#include "internal/worker/advertise.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/clock.h"
#include "base/thread.h"
#include "internal/metrics/metrics.h"
#include "internal/placement/aggregator.h"
#include "internal/rpc/client.h"
#include "internal/rpc/listener.h"
#include "internal/rpc/server.h"
#include "internal/worker/errors.h"
#include "quorvantis/v1/internal.grpc.pb.h"
#include "test/testing.h"

namespace quorvantis::worker {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kBound = 60s;

std::array<uint8_t, 32> digest() {
  std::array<uint8_t, 32> d;
  d.fill(0xdd);
  return d;
}

// A cache whose residency the test sets.
class fakeResidency final : public ResidencyView {
 public:
  base::Mailbox<char>* ResidencyChanged() const override { return &changed_; }
  worker::ResidentOccupancy ResidentOccupancy() const override {
    std::lock_guard<std::mutex> l(mu_);
    return summary_;
  }
  worker::ResidentSummary ResidentSummary(int) const override {
    std::lock_guard<std::mutex> l(mu_);
    return summary_;
  }
  // signal false: the change is not announced, so only the cadences
  // publish it.
  void set(worker::ResidentSummary s, bool signal = true) {
    {
      std::lock_guard<std::mutex> l(mu_);
      summary_ = std::move(s);
    }
    if (signal) (void)changed_.Offer(1);
  }

 private:
  mutable std::mutex mu_;
  worker::ResidentSummary summary_;  // guarded by mu_
  mutable base::Mailbox<char> changed_;
};

// What the aggregator side of the test saw: every advertisement sent, in
// order, over every stream dialled.
class sink {
 public:
  void add(v1::WorkerAdvertisement a) {
    std::lock_guard<std::mutex> l(mu_);
    sent_.push_back(std::move(a));
    cv_.notify_all();
  }
  // The n-th advertisement (1-based), waiting for it.
  std::optional<v1::WorkerAdvertisement> nth(size_t n) {
    auto [bound, stop] = base::WithTimeout(base::Background(), kBound);
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait(l, bound.Done().token(), [&] { return sent_.size() >= n; })) return std::nullopt;
    return sent_[n - 1];
  }
  size_t size() {
    std::lock_guard<std::mutex> l(mu_);
    return sent_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<v1::WorkerAdvertisement> sent_;  // guarded by mu_
};

// A stream into a sink. Send fails once the test says so; Recv waits for
// CloseSend or the dial's context.
class sinkStream final : public AdvertiseStream {
 public:
  sinkStream(const base::Context& ctx, sink* s, int failAfter, std::atomic<int>* drainsRunning)
      : ctx_(ctx), sink_(s), failAfter_(failAfter), drains_(drainsRunning) {}
  base::Error Send(const v1::WorkerAdvertisement& a) override {
    if (failAfter_ >= 0 && sends_++ >= failAfter_) return base::NewError("aggregator went away");
    sink_->add(a);
    return {};
  }
  base::Result<v1::PlacementDirective> Recv() override {
    ++*drains_;
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, ctx_.Done().token(), [&] { return closed_; });
    --*drains_;
    return base::Err(base::ErrEOF);
  }
  base::Error CloseSend() override {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  base::Context ctx_;
  sink* sink_;
  const int failAfter_;  // < 0: never
  int sends_ = 0;        // the pump's alone
  std::atomic<int>* drains_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool closed_ = false;  // guarded by mu_
};

class AdvertiserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto reg = metrics::New("worker-test");
    ASSERT_OK(reg);
    registry_ = std::make_unique<metrics::Registry>(std::move(*reg));
    auto adm = Admission::NewAdmission(2, 1);
    ASSERT_OK(adm);
    admission_ = std::move(*adm);
    residency_.set({{10, 100, 200, 300}, {{"00000000000000000000000000000001", digest()}}, {}});
    (void)residency_.ResidencyChanged()->TryReceive();  // a quiet start
  }

  AdvertiserConfig config() {
    AdvertiserConfig c;
    c.NodeID = "worker-1";
    c.Zone = "z1";
    c.BootIncarnation = "boot-0000000000000001";
    c.FormatVersions = {1};
    c.Aggregators = {"agg-1"};
    c.Admission = admission_.get();
    c.Residency = &residency_;
    c.Dial = [this](const base::Context& ctx, const std::string&) -> base::Result<std::unique_ptr<AdvertiseStream>> {
      return std::unique_ptr<AdvertiseStream>(std::make_unique<sinkStream>(ctx, &sink_, -1, &drains_));
    };
    c.Clock = &clock_;
    c.Metrics = registry_.get();
    return c;
  }
  double advertisements(std::string_view outcome) {
    return registry_->Placement.Advertisements.WithLabelValues({outcome}).Value();
  }
  int64_t sinceStart(const v1::WorkerAdvertisement& a) { return a.observed_unix_millis() - startMillis_; }
  void TearDown() override {
    if (running_.joinable()) {
      cancel_();
      running_.join();
    }
  }
  void run(AdvertiserConfig c) {
    auto adv = NewAdvertiser(std::move(c));
    ASSERT_OK(adv);
    advertiser_ = std::move(*adv);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    running_ = std::jthread([this] { result_ = advertiser_->Run(ctx_); });
  }

  base::FakeClock clock_;
  const int64_t startMillis_ =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
  std::unique_ptr<metrics::Registry> registry_;
  std::unique_ptr<Admission> admission_;
  fakeResidency residency_;
  sink sink_;
  std::atomic<int> drains_{0};
  std::unique_ptr<Advertiser> advertiser_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Error result_;
  std::jthread running_;
};

TEST_F(AdvertiserTest, ConstructionRefusesIncompleteConfigurations) {
  struct Case {
    const char* name;
    std::function<void(AdvertiserConfig&)> change;
    const char* want;
  };
  const Case kCases[] = {
      {"no node", [](AdvertiserConfig& c) { c.NodeID.clear(); },
       "worker: incompatible configuration: node identity and boot incarnation are required"},
      {"no incarnation", [](AdvertiserConfig& c) { c.BootIncarnation.clear(); },
       "worker: incompatible configuration: node identity and boot incarnation are required"},
      {"no admission", [](AdvertiserConfig& c) { c.Admission = nullptr; },
       "worker: incompatible configuration: admission is the capacity an advertisement reports"},
      {"no formats", [](AdvertiserConfig& c) { c.FormatVersions.clear(); },
       "worker: incompatible configuration: at least one served format version is required"},
      {"no aggregators", [](AdvertiserConfig& c) { c.Aggregators.clear(); },
       "worker: incompatible configuration: an aggregator target and a dialer are required"},
      {"no dialer", [](AdvertiserConfig& c) { c.Dial = nullptr; },
       "worker: incompatible configuration: an aggregator target and a dialer are required"},
      {"empty target", [](AdvertiserConfig& c) { c.Aggregators.push_back(""); },
       "worker: incompatible configuration: an empty aggregator target names nothing"},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    AdvertiserConfig c = config();
    tc.change(c);
    auto a = NewAdvertiser(std::move(c));
    ASSERT_FALSE(a.has_value());
    EXPECT_TRUE(base::Is(a.error(), ErrIncompatibleConfiguration));
    EXPECT_EQ(a.error().Message(), tc.want);
  }
}

// The first advertisement carries a summary and sequence 1; the next
// capacity tick's has sequence 2 and none. Capacity and occupancy are
// reported as they are, negatives as 0.
TEST_F(AdvertiserTest, FirstCarriesSummaryNextDoesNot) {
  residency_.set({{10, -5, 200, -1}, {{"00000000000000000000000000000001", digest()}}, {"00000000000000000000000000000001"}});
  (void)residency_.ResidencyChanged()->TryReceive();
  auto slot = admission_->Acquire(v1::INTERACTIVE);
  ASSERT_OK(slot);
  (void)admission_->Changed().TryReceive();  // no change pending at the start
  run(config());
  auto first = sink_.nth(1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->sequence(), 1u);
  ASSERT_TRUE(first->has_cache_summary());
  EXPECT_EQ(first->cache_summary().cache_epoch(), 10u);
  EXPECT_EQ(first->cache_summary().expiry_milliseconds(), 90000u);
  EXPECT_EQ(first->cache_summary().hottest_segment_ids_size(), 1);
  EXPECT_EQ(first->node_id(), "worker-1");
  EXPECT_EQ(first->zone(), "z1");
  EXPECT_EQ(first->boot_incarnation(), "boot-0000000000000001");
  EXPECT_EQ(first->free_slots(), 2u);  // 1 of 2 interactive, 1 of 1 streaming
  ASSERT_EQ(first->lane_slots_size(), 2);
  EXPECT_EQ(first->lane_slots(0).lane(), v1::INTERACTIVE);
  EXPECT_EQ(first->lane_slots(0).free_slots(), 1u);
  EXPECT_EQ(first->pinned_bytes(), 0u);
  EXPECT_EQ(first->evictable_bytes(), 200u);
  EXPECT_EQ(first->free_bytes(), 0u);
  EXPECT_EQ(first->expiry_milliseconds(), 5000u);
  EXPECT_EQ(first->cached_segments_size(), 0);
  EXPECT_EQ(std::vector<uint32_t>(first->format_versions().begin(), first->format_versions().end()),
            std::vector<uint32_t>{1});
  EXPECT_EQ(sinceStart(*first), 0);

  clock_.Advance(1s);
  auto second = sink_.nth(2);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->sequence(), 2u);
  EXPECT_FALSE(second->has_cache_summary());
  EXPECT_EQ(sinceStart(*second), 1000);
}

// Two admission changes 20 and 50 ms after a publication make one more,
// 100 ms after it; the next is the capacity tick's.
TEST_F(AdvertiserTest, ChangesAreRateLimited) {
  run(config());
  ASSERT_TRUE(sink_.nth(1).has_value());
  clock_.Advance(20ms);
  auto slot = admission_->Acquire(v1::STREAMING);
  ASSERT_OK(slot);
  clock_.Advance(30ms);
  slot->Release();
  clock_.Advance(50ms);
  auto changed = sink_.nth(2);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->sequence(), 2u);
  EXPECT_EQ(sinceStart(*changed), 100);
  // The release, which came while the publication waited, is in it.
  EXPECT_EQ(changed->free_slots(), sink_.nth(1)->free_slots());
  clock_.Advance(900ms);
  auto tick = sink_.nth(3);
  ASSERT_TRUE(tick.has_value());
  EXPECT_EQ(tick->sequence(), 3u);
  EXPECT_EQ(sinceStart(*tick), 1000);
}

// Cancelling returns the cancellation only after every link task, and the
// stream's drain task, has ended.
TEST_F(AdvertiserTest, CancelJoinsEveryLink) {
  AdvertiserConfig c = config();
  c.Aggregators = {"agg-1", "agg-2", "agg-3"};
  run(std::move(c));
  ASSERT_TRUE(sink_.nth(3).has_value());  // one per link
  cancel_();
  running_.join();
  EXPECT_TRUE(base::Is(result_, base::ErrCanceled));
  EXPECT_EQ(advertisements("sent"), 3);
  EXPECT_EQ(drains_.load(), 0);
  EXPECT_EQ(clock_.Timers(), 0);
  EXPECT_EQ(clock_.Sleepers(), 0);
}

// A link's queue keeps the newest four: the fifth offer drops the oldest.
TEST_F(AdvertiserTest, LinkQueueDropsOldest) {
  auto obs = newObserver(registry_.get());
  aggregatorLink link("agg", config().Dial, &clock_, defaultBackoff, 4, obs.get());
  for (uint64_t i = 1; i <= 5; ++i) {
    v1::WorkerAdvertisement a;
    a.set_sequence(i);
    link.offer(std::move(a));
  }
  EXPECT_EQ(link.queued(), 4u);
  EXPECT_EQ(advertisements("dropped"), 1);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread running([&, ctx = ctx] { link.run(ctx); });
  for (size_t n = 1; n <= 4; ++n) {
    auto a = sink_.nth(n);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->sequence(), n + 1);
  }
  cancel();
}

// Failed dials wait 50-100, 100-200 and 200-400 ms; once a stream has
// worked and broken, the wait starts again at 50-100 ms. A dialer that
// returns neither stream nor error counts as a failed dial.
TEST_F(AdvertiserTest, BackoffGrowsAndResets) {
  auto [bound, stop] = base::WithTimeout(base::Background(), kBound);
  std::mutex mu;
  std::condition_variable_any changed;
  int dials = 0;                      // guarded by mu
  std::vector<int> attempts;          // guarded by mu: what the link asked the back-off for
  std::vector<base::Duration> waits;  // guarded by mu: and what it was told
  auto dial = [&](const base::Context& ctx, const std::string&) -> base::Result<std::unique_ptr<AdvertiseStream>> {
    std::lock_guard<std::mutex> l(mu);
    ++dials;
    changed.notify_all();
    if (dials == 1) return std::unique_ptr<AdvertiseStream>();  // no stream, no error
    if (dials <= 3) return base::Err(base::NewError("connection refused"));
    // The fourth works for one advertisement, then breaks.
    return std::unique_ptr<AdvertiseStream>(std::make_unique<sinkStream>(ctx, &sink_, 1, &drains_));
  };
  auto backoff = [&](int attempt) {
    const base::Duration d = defaultBackoff(attempt);
    std::lock_guard<std::mutex> l(mu);
    attempts.push_back(attempt);
    waits.push_back(d);
    return d;
  };
  aggregatorLink link("agg", dial, &clock_, backoff, 4, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread running([&, ctx = ctx] { link.run(ctx); });
  // The n-th wait: the link parks for the back-off of the attempt it asked
  // for, which lies within [lo, hi]. A moment less keeps it parked; the
  // rest wakes it, and it dials again.
  auto nthWait = [&](size_t n, int attempt, base::Duration lo, base::Duration hi) {
    ASSERT_FALSE(clock_.WaitForSleepers(bound, 1));
    base::Duration d;
    int dialed;
    {
      std::lock_guard<std::mutex> l(mu);
      ASSERT_EQ(attempts.size(), n);
      EXPECT_EQ(attempts.back(), attempt);
      d = waits.back();
      dialed = dials;
    }
    EXPECT_GE(d, lo);
    EXPECT_LE(d, hi);
    clock_.Advance(d - 1ns);
    EXPECT_EQ(clock_.Sleepers(), 1);
    clock_.Advance(1ns);
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(changed.wait(l, bound.Done().token(), [&] { return dials > dialed; }));
  };
  nthWait(1, 1, 50ms, 100ms);
  nthWait(2, 2, 100ms, 200ms);
  nthWait(3, 3, 200ms, 400ms);
  // Dial four: one advertisement goes through, the second breaks the stream.
  for (uint64_t i = 1; i <= 2; ++i) {
    v1::WorkerAdvertisement a;
    a.set_sequence(i);
    link.offer(std::move(a));
  }
  ASSERT_TRUE(sink_.nth(1).has_value());
  nthWait(4, 1, 50ms, 100ms);
  cancel();
  running.join();
  EXPECT_EQ(drains_.load(), 0);
}

// A summary is owed at the first publication, once the cache epoch moved 32
// or more since the last one sent, when the epoch went backwards (a
// restarted cache) and at every summary tick; a summary that cannot be built
// leaves the advertisement without one and stays owed.
TEST_F(AdvertiserTest, SummaryOwed) {
  std::atomic<bool> failing{false};
  AdvertiserConfig c = config();
  c.Cadence.SummaryInterval = 7500ms;
  c.CacheSummary = [&failing](const ResidentSummary& s, base::Duration expiry)
      -> base::Result<v1::CacheMembershipSummary> {
    if (failing.load()) return base::Err(base::NewError("filter: out of memory"));
    return defaultCacheSummary(s, expiry);
  };
  run(std::move(c));
  size_t n = 0;
  // The next advertisement after moving the clock by d with the cache at
  // epoch (announced to nobody: only the cadences publish).
  auto next = [&](uint64_t epoch, base::Duration d) -> std::optional<v1::WorkerAdvertisement> {
    if (n > 0) residency_.set({{epoch, 0, 0, 1}, {{"00000000000000000000000000000001", digest()}}, {}}, false);
    if (d > base::Duration::zero()) clock_.Advance(d);
    return sink_.nth(++n);
  };
  struct Step {
    const char* name;
    uint64_t epoch;
    base::Duration advance;
    bool failing;
    std::optional<uint64_t> summaryEpoch;  // none: no summary
  };
  const Step kSteps[] = {
      {"first", 10, 0s, false, 10},
      {"31 epochs on", 41, 1s, false, std::nullopt},
      {"32 epochs on", 42, 1s, false, 42},
      {"one more", 43, 1s, false, std::nullopt},
      {"backwards", 5, 1s, false, 5},
      {"builder fails", 100, 1s, true, std::nullopt},
      {"still owed, still failing", 100, 1s, true, std::nullopt},
      {"still owed, built", 100, 1s, false, 100},
      {"forced by the summary tick", 101, 500ms, false, 101},
      {"capacity tick after it", 102, 500ms, false, std::nullopt},
  };
  for (const Step& st : kSteps) {
    SCOPED_TRACE(st.name);
    failing.store(st.failing);
    auto a = next(st.epoch, st.advance);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->sequence(), n);
    ASSERT_EQ(a->has_cache_summary(), st.summaryEpoch.has_value());
    if (st.summaryEpoch) {
      EXPECT_EQ(a->cache_summary().cache_epoch(), *st.summaryEpoch);
    }
  }
  EXPECT_EQ(advertisements("unsummarizable"), 2);
}

// A link task that cannot start is started at the next capacity tick, and
// a stream whose drain task cannot start is given up and dialled again
// after the back-off; neither ends the worker.
TEST_F(AdvertiserTest, ThreadsThatCannotStartAreRetried) {
  std::atomic<int> dials{0};
  AdvertiserConfig c = config();
  c.Dial = [this, &dials](const base::Context& ctx,
                          const std::string&) -> base::Result<std::unique_ptr<AdvertiseStream>> {
    ++dials;
    return std::unique_ptr<AdvertiseStream>(std::make_unique<sinkStream>(ctx, &sink_, -1, &drains_));
  };
  c.Backoff = [](int) -> base::Duration { return 200ms; };
  base::FailThreadStarts(1, "advertiser link");
  run(std::move(c));
  auto [bound, stop] = base::WithTimeout(base::Background(), kBound);
  // The two tickers armed: the first publication is made and queued, and
  // the link's task was refused.
  ASSERT_FALSE(clock_.WaitForTimers(bound, 2));
  EXPECT_EQ(base::PendingThreadStartFailures(), 0);
  EXPECT_EQ(dials.load(), 0);
  base::FailThreadStarts(1, "advertiser drain");
  clock_.Advance(1s);  // the tick starts the link; its first stream cannot drain
  ASSERT_FALSE(clock_.WaitForSleepers(bound, 1));
  EXPECT_EQ(base::PendingThreadStartFailures(), 0);
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(sink_.size(), 0u);
  clock_.Advance(200ms);
  auto first = sink_.nth(1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->sequence(), 1u);  // kept in the queue meanwhile
  EXPECT_EQ(dials.load(), 2);
  base::FailThreadStarts(0);
}

TEST(DefaultBackoff, Windows) {
  struct Case {
    int attempt;
    base::Duration lo, hi;
  };
  const Case kCases[] = {{-3, 50ms, 100ms}, {1, 50ms, 100ms},   {2, 100ms, 200ms}, {6, 1600ms, 3200ms},
                         {7, 2500ms, 5s},   {33, 2500ms, 5s}, {1000, 2500ms, 5s}};
  for (const Case& tc : kCases) {
    for (int i = 0; i < 50; ++i) {
      const base::Duration d = defaultBackoff(tc.attempt);
      EXPECT_GE(d, tc.lo) << tc.attempt;
      EXPECT_LE(d, tc.hi) << tc.attempt;
    }
  }
}

// The client side of a real Advertise stream.
class grpcAdvertiseStream final : public AdvertiseStream {
 public:
  grpcAdvertiseStream(const base::Context& ctx, const std::string& target)
      : stub_(v1::PlacementService::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()))),
        call_(ctx),
        stream_(stub_->Advertise(call_.get())) {}
  ~grpcAdvertiseStream() override {
    call_.get()->TryCancel();
    (void)stream_->Finish();
  }
  base::Error CloseSend() override {
    return stream_->WritesDone() ? base::Error() : base::NewError("advertise: close send failed");
  }
  base::Result<v1::PlacementDirective> Recv() override {
    v1::PlacementDirective d;
    if (stream_->Read(&d)) return d;
    return base::Err(base::ErrEOF);
  }
  base::Error Send(const v1::WorkerAdvertisement& a) override {
    return stream_->Write(a) ? base::Error() : base::NewError("advertise: stream broken");
  }

 private:
  std::unique_ptr<v1::PlacementService::Stub> stub_;
  rpc::ClientCall call_;
  std::unique_ptr<grpc::ClientReaderWriter<v1::WorkerAdvertisement, v1::PlacementDirective>> stream_;
};

// Against a real aggregator: after one cadence the worker is the likely
// holder of its hydrated segment; a restarted worker replaces its entry.
TEST_F(AdvertiserTest, RealAggregator) {
  const std::string seg = "0000000000000000000000000000000a";
  residency_.set({{1, 0, 0, 1 << 20}, {{seg, digest()}}, {seg}});
  auto agg = placement::New("agg-1", &clock_, 5s, 90s, 300s, 0, registry_.get());
  ASSERT_OK(agg);
  auto lis = rpc::Listener::Listen("127.0.0.1:0");
  ASSERT_OK(lis);
  rpc::Services services;
  services.Placement = *agg;
  auto [server, health] = rpc::NewServer(0, 0, 0s, services);
  auto serving = std::async(std::launch::async, [&] { return server->Serve(*lis); });

  auto lookup = [&]() -> std::vector<v1::PlacementCandidate> {
    v1::PlacementLookupRequest req;
    req.add_segment_ids(seg);
    auto snap = (*agg)->View()->Lookup(req);
    EXPECT_OK(snap);
    if (!snap.has_value()) return {};
    return {snap->candidates().begin(), snap->candidates().end()};
  };
  // A cadence later, the aggregator answers as wanted (once the stream
  // has carried the advertisements there). Until it does, the clock moves
  // on a cadence at a time, as a real one would: on a loaded machine the
  // restarted worker's entry can be made without its summary (not cache
  // likely), which only the next summary mends.
  auto until = [&](const std::function<bool(const std::vector<v1::PlacementCandidate>&)>& want) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    auto moved = std::chrono::steady_clock::time_point{};
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::chrono::steady_clock::now() - moved >= 50ms) {
        clock_.Advance(1s);
        moved = std::chrono::steady_clock::now();
      }
      if (want(lookup())) return true;
      std::this_thread::yield();
    }
    return false;
  };

  for (const char* incarnation : {"boot-0000000000000001", "boot-0000000000000002"}) {
    SCOPED_TRACE(incarnation);
    AdvertiserConfig c = config();
    c.BootIncarnation = incarnation;
    c.Aggregators = {lis->Addr()};
    c.Dial = [](const base::Context& ctx, const std::string& target) -> base::Result<std::unique_ptr<AdvertiseStream>> {
      return std::unique_ptr<AdvertiseStream>(std::make_unique<grpcAdvertiseStream>(ctx, target));
    };
    run(std::move(c));
    EXPECT_TRUE(until([&](const std::vector<v1::PlacementCandidate>& cs) {
      return cs.size() == 1 && cs[0].node_id() == "worker-1" && cs[0].boot_incarnation() == incarnation &&
             cs[0].cache_likely();
    }));
    cancel_();
    running_.join();
  }
  rpc::GracefulStop(*server, *health, 1s);
  (void)serving.get();
}

}  // namespace
}  // namespace quorvantis::worker
