#include <thread>

#include "base/clock.h"
#include "base/status.h"
#include "base/thread.h"
#include "internal/admin/service.h"
#include "internal/admin/admin_testing.h"
#include "internal/metrics/metrics.h"

namespace quorvantis::admin {
namespace {

using namespace testing;

metrics::Desc desc(std::string name, metrics::MetricType type, std::vector<std::string> labels = {}) {
  return metrics::Desc{std::move(name), "help", type, {}, std::move(labels)};
}

metrics::Metric series(std::vector<metrics::LabelPair> labels, double v) {
  metrics::Metric m;
  m.Labels = std::move(labels);
  m.Value = v;
  return m;
}

TEST(NodeStats, CollectStatsTranslatesEveryType) {
  using metrics::MetricType;
  metrics::Metric summary;
  summary.SampleCount = 3;
  summary.SampleSum = 4.5;
  metrics::Metric histogram = summary;
  histogram.Buckets = {{1, 0.5}, {3, 2}};
  auto reg = registryOf(std::make_shared<fixedCollector>(std::vector<fixedCollector::Family>{
      {desc("c_total", MetricType::kCounter, {"a"}),
       {series({{"a", "plain"}}, 2.9), series({{"a", "q\"b\\s\nn"}}, -1)}},
      {desc("d_total", MetricType::kCounter, {"a", "b"}), {series({{"a", "x"}, {"b", "y"}}, 5)}},
      {desc("g", MetricType::kGauge), {series({}, 1.5)}},
      {desc("gh", MetricType::kGaugeHistogram), {histogram}},
      {desc("h", MetricType::kHistogram), {histogram}},
      {desc("s", MetricType::kSummary), {summary}},
      {desc("u", MetricType::kUntyped), {series({}, -7)}},
  }));
  auto got = collectStats(*reg.Gatherer);
  ASSERT_OK(got);

  struct Count {
    std::string name;
    uint64_t value;
  };
  std::vector<Count> counters;
  for (const v1::Counter& c : got->Counters) counters.push_back({c.name(), c.value()});
  ASSERT_EQ(counters.size(), 3u);
  EXPECT_EQ(counters[0].name, "c_total{a=\"plain\"}");
  EXPECT_EQ(counters[0].value, 2u);  // truncated
  EXPECT_EQ(counters[1].name, "c_total{a=\"q\\\"b\\\\s\\nn\"}");
  EXPECT_EQ(counters[1].value, 0u);  // negative
  EXPECT_EQ(counters[2].name, "d_total{a=\"x\",b=\"y\"}");
  EXPECT_EQ(counters[2].value, 5u);

  ASSERT_EQ(got->Gauges.size(), 2u);
  EXPECT_EQ(got->Gauges[0].name(), "g");
  EXPECT_EQ(got->Gauges[0].value(), 1.5);
  EXPECT_TRUE(got->Gauges[0].present());
  EXPECT_EQ(got->Gauges[1].name(), "u");  // untyped as a gauge
  EXPECT_EQ(got->Gauges[1].value(), -7);
  EXPECT_TRUE(got->Gauges[1].present());

  ASSERT_EQ(got->Histograms.size(), 2u);  // the gauge histogram is left out
  const v1::Histogram& h = got->Histograms[0];
  EXPECT_EQ(h.name(), "h");
  ASSERT_EQ(h.buckets_size(), 2);
  EXPECT_EQ(h.buckets(0).upper_bound(), 0.5);
  EXPECT_EQ(h.buckets(0).cumulative_count(), 1u);
  EXPECT_EQ(h.buckets(1).upper_bound(), 2);
  EXPECT_EQ(h.buckets(1).cumulative_count(), 3u);
  EXPECT_EQ(h.sum(), 4.5);
  EXPECT_EQ(h.count(), 3u);
  const v1::Histogram& s = got->Histograms[1];
  EXPECT_EQ(s.name(), "s");
  EXPECT_EQ(s.buckets_size(), 0);
  EXPECT_EQ(s.sum(), 4.5);
  EXPECT_EQ(s.count(), 3u);
}

TEST(NodeStats, SeriesNames) {
  struct Case {
    std::vector<metrics::LabelPair> labels;
    const char* want;
  };
  const Case kCases[] = {
      {{}, "m"},
      {{{"a", "1"}}, "m{a=\"1\"}"},
      {{{"a", "1"}, {"b", "2"}}, "m{a=\"1\",b=\"2\"}"},
      {{{"a", "say \"hi\""}}, "m{a=\"say \\\"hi\\\"\"}"},
      {{{"a", "C:\\dir"}}, "m{a=\"C:\\\\dir\"}"},
      {{{"a", "two\nlines"}}, "m{a=\"two\\nlines\"}"},
      {{{"a", "tab\tstays"}}, "m{a=\"tab\tstays\"}"},
  };
  for (const Case& tc : kCases) EXPECT_EQ(seriesName("m", tc.labels), tc.want);
}

class NodeStatsStream : public ::testing::Test {
 protected:
  void SetUp() override {
    auto reg = metrics::New("admin-test");
    ASSERT_OK(reg);
    registry_ = std::make_unique<metrics::Registry>(std::move(*reg));
  }
  std::shared_ptr<Service> service(const metrics::Registry* reg, int maxStreams = 0) {
    Config c;
    c.MaxStreams = maxStreams;
    c.NodeID = "node-a";
    c.BootIncarnation = "boot-00000000000000aa";
    c.Role = "worker";
    c.Version = "v1.2";
    c.Interval = 1s;
    c.Metrics = reg;
    c.Clock = &clock_;
    auto s = NewService(std::move(c));
    EXPECT_OK(s);
    return s.has_value() ? *s : nullptr;
  }
  double frames(std::string_view outcome) { return registry_->Admin.Frames.WithLabelValues({outcome}).Value(); }

  base::FakeClock clock_;
  std::unique_ptr<metrics::Registry> registry_;
};

// Over a real server: the first frame comes at once, filled in; a request
// for another node or a newer schema is refused; a client that leaves ends
// the handler and its producer.
TEST_F(NodeStatsStream, OverGRPC) {
  auto svc = service(registry_.get());
  servedNode node(svc);
  auto stub = node.stub();
  auto [bound, stop] = base::WithTimeout(base::Background(), kBound);

  for (uint32_t schema : {0u, 1u}) {
    grpc::ClientContext ctx;
    v1::NodeStatsRequest req;
    req.set_node_id(schema == 0 ? "" : "node-a");
    req.set_metric_schema_version(schema);
    auto reader = stub->StreamNodeStats(&ctx, req);
    v1::NodeStatsFrame f;
    ASSERT_TRUE(reader->Read(&f));  // no time has passed: the first frame is not waiting for a tick
    EXPECT_EQ(f.node_id(), "node-a");
    EXPECT_EQ(f.boot_incarnation(), "boot-00000000000000aa");
    EXPECT_EQ(f.role(), "worker");
    EXPECT_EQ(f.version(), "v1.2");
    EXPECT_EQ(f.metric_schema_version(), 1u);
    EXPECT_EQ(f.observation_interval_milliseconds(), 1000u);
    EXPECT_EQ(f.wall_time_unix_millis(), 1'700'000'000'000);
    EXPECT_EQ(f.skipped_frames(), 0u);
    EXPECT_GT(f.counters_size() + f.gauges_size() + f.histograms_size(), 0);
    // The producer's ticker is armed; the client leaves; the producer ends.
    ASSERT_FALSE(clock_.WaitForTimers(bound, 1));
    ctx.TryCancel();
    EXPECT_FALSE(reader->Read(&f));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    ASSERT_FALSE(clock_.WaitForTimers(bound, 0));
  }

  struct Refusal {
    std::string node;
    uint32_t schema;
    grpc::StatusCode code;
    std::string message;
  };
  const Refusal kRefusals[] = {
      {"node-b", 1, grpc::StatusCode::NOT_FOUND, "this node is \"node-a\", not \"node-b\""},
      {"", 2, grpc::StatusCode::FAILED_PRECONDITION, "metric schema 2 is not served; this node speaks 1"},
  };
  for (const Refusal& r : kRefusals) {
    grpc::ClientContext ctx;
    v1::NodeStatsRequest req;
    req.set_node_id(r.node);
    req.set_metric_schema_version(r.schema);
    auto reader = stub->StreamNodeStats(&ctx, req);
    v1::NodeStatsFrame f;
    EXPECT_FALSE(reader->Read(&f));
    grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_code(), r.code);
    EXPECT_EQ(st.error_message(), r.message);
  }
}

// A registry that cannot be gathered ends the stream with INTERNAL.
TEST_F(NodeStatsStream, GatherFailureIsInternal) {
  auto failing = registryOf(std::make_shared<fixedCollector>(std::vector<fixedCollector::Family>{
      {desc("x", metrics::MetricType::kGauge), {series({}, 1)}}}, base::NewError("sensor gone")));
  auto svc = service(&failing);
  servedNode node(svc);
  grpc::ClientContext ctx;
  auto reader = node.stub()->StreamNodeStats(&ctx, v1::NodeStatsRequest());
  v1::NodeStatsFrame f;
  EXPECT_FALSE(reader->Read(&f));
  grpc::Status st = reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "internal admin error");
}

// A sender held up while the producer ticks: the frames in between replace
// one another, the next frame sent carries their count, the metrics count
// the same drops, and the call returns with its producer joined.
TEST_F(NodeStatsStream, SlowClientSeesSkippedFrames) {
  auto svc = service(registry_.get());
  auto [bound, stop] = base::WithTimeout(base::Background(), kBound);
  heldWriter<v1::NodeStatsFrame> w(base::Background());
  w.hold(true);
  base::Error result;
  std::jthread call([&] { result = svc->StreamNodeStats(v1::NodeStatsRequest(), w); });
  ASSERT_TRUE(w.waitEntered(1));  // the first frame is being sent, and stays there
  constexpr int kTicks = 5;
  for (int i = 0; i < kTicks; ++i) {
    ASSERT_FALSE(clock_.WaitForSleepers(bound, 1));  // the producer waits for its next tick
    clock_.Advance(1s);
  }
  ASSERT_FALSE(clock_.WaitForSleepers(bound, 1));  // the last tick's frame is in the slot
  EXPECT_EQ(frames("skipped"), kTicks - 1);
  w.hold(false);
  ASSERT_TRUE(w.waitEntered(2));
  w.cancel();
  call.join();
  EXPECT_EQ(clock_.Timers(), 0);  // the producer (and its ticker) are gone with the call
  const base::StatusError* st = base::As<base::StatusError>(result);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code(), base::StatusCode::kCanceled);
  EXPECT_EQ(st->message(), "admin stream canceled");

  std::vector<v1::NodeStatsFrame> sent = w.frames();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].skipped_frames(), 0u);
  EXPECT_EQ(sent[1].skipped_frames(), static_cast<uint64_t>(kTicks - 1));
  // The newest frame won: minted at the last tick.
  EXPECT_EQ(sent[1].wall_time_unix_millis() - sent[0].wall_time_unix_millis(), kTicks * 1000);
  EXPECT_EQ(frames("sent"), 2);  // the second counted as its send returned
}

// Over a real server: streams beyond the node's bound are refused with
// RESOURCE_EXHAUSTED, and a place comes free when a stream ends; a producer
// that cannot start fails its call the same way, and the node goes on.
TEST_F(NodeStatsStream, StreamsAreBounded) {
  auto svc = service(registry_.get(), 2);
  servedNode node(svc);
  auto stub = node.stub();
  struct open {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<v1::NodeStatsFrame>> reader;
    v1::NodeStatsFrame first;
    bool read = false;
  };
  auto start = [&](open& o) {
    o.reader = stub->StreamNodeStats(&o.ctx, v1::NodeStatsRequest());
    o.read = o.reader->Read(&o.first);
  };
  auto refused = [&](const char* why, const std::string& message) {
    SCOPED_TRACE(why);
    open o;
    start(o);
    EXPECT_FALSE(o.read);
    grpc::Status st = o.reader->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(st.error_message(), message);
  };
  const std::string atLimit = "this node serves at most 2 statistics streams at once";
  const std::string noThread = "this node cannot start another statistics stream now";

  base::FailThreadStarts(1, "node statistics");
  refused("no thread", noThread);
  EXPECT_EQ(base::PendingThreadStartFailures(), 0);

  open a, b;
  start(a);
  start(b);
  ASSERT_TRUE(a.read);
  ASSERT_TRUE(b.read);
  refused("third", atLimit);
  refused("fourth", atLimit);
  a.ctx.TryCancel();
  v1::NodeStatsFrame f;
  while (a.reader->Read(&f)) {
  }
  EXPECT_EQ(a.reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The place is given back as the handler returns, which may follow the
  // client's end of the call by a moment.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  bool admitted = false;
  while (!admitted && std::chrono::steady_clock::now() < deadline) {
    open c;
    start(c);
    admitted = c.read;
    if (!admitted) {
      EXPECT_EQ(c.reader->Finish().error_message(), atLimit);
    } else {
      c.ctx.TryCancel();
      while (c.reader->Read(&f)) {
      }
      (void)c.reader->Finish();
    }
  }
  EXPECT_TRUE(admitted);
  b.ctx.TryCancel();
  while (b.reader->Read(&f)) {
  }
  (void)b.reader->Finish();
}

// A registry without admin families serves frames and counts nothing.
TEST_F(NodeStatsStream, RegistryWithoutAdminFamiliesCountsNothing) {
  auto plain = registryOf(std::make_shared<fixedCollector>(std::vector<fixedCollector::Family>{
      {desc("x", metrics::MetricType::kGauge), {series({}, 1)}}}));
  auto svc = service(&plain);
  heldWriter<v1::NodeStatsFrame> w(base::Background());
  base::Error result;
  std::jthread call([&] { result = svc->StreamNodeStats(v1::NodeStatsRequest(), w); });
  ASSERT_TRUE(w.waitEntered(1));
  w.cancel();
  call.join();
  ASSERT_EQ(w.frames().size(), 1u);
  EXPECT_EQ(w.frames()[0].gauges(0).name(), "x");
  EXPECT_EQ(frames("sent"), 0);
}

}  // namespace
}  // namespace quorvantis::admin
