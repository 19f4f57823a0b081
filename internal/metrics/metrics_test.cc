/*
 * Checks the registry from the public surface down to its parts: what a fresh registry gathers and
 * refuses, how registrations clash, how series count under load, and how the proc reader and the
 * text exposition render their values. The tests follow one path: build series or a collector,
 * register it, gather, then compare the resulting families or the exact error text. Each test
 * makes its own registry, so counts from one cannot leak into another. Messages are compared word
 * for word, so rewording an error breaks these tests.
 */
#include "internal/metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "internal/metrics/exposition.h"
#include "internal/metrics/process.h"
#include "internal/metrics/registry.h"
#include "test/testing.h"

namespace quorvantis::metrics {
namespace {

// Splits a gathering by the system's name prefix: with own true it returns the names that have it,
// with own false all the others. The result is a set, so the order of the families is not checked
// through it.
std::set<std::string> familyNames(const std::vector<MetricFamily>& fams, bool own) {
  std::set<std::string> out;
  for (const auto& f : fams) {
    if (f.Name.starts_with("quorvantis_") == own) out.insert(f.Name);
  }
  return out;
}

// Follows one registry through two gatherings, the first before anything is recorded and the
// second after a single increment.
TEST(New, FirstGatheringHoldsTheFamiliesThatHaveSeries) {
  auto reg = New("catalog-publisher");
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  auto fams = reg->Gatherer->Gather();
  ASSERT_TRUE(fams.has_value()) << fams.error().Message();
  // Both sets are compared for equality, not containment, so a family that gains or loses a series
  // at construction fails here and the list must be changed with it.
  EXPECT_EQ(familyNames(*fams, true),
            (std::set<std::string>{"quorvantis_merge_buffered_frames", "quorvantis_merge_parent_send_blocked_seconds",
                                   "quorvantis_placement_advertisement_age_seconds", "quorvantis_query_started_total",
                                   "quorvantis_storage_object_requests_total"}));
  // The handler's error counter is gathered beside the process families, although it lacks the
  // system's prefix, so the prefix rules of the policy do not reach it.
  EXPECT_EQ(familyNames(*fams, false),
            (std::set<std::string>{"metrics_handler_errors_total", "process_cpu_seconds_total", "process_max_fds",
                                   "process_open_fds", "process_resident_memory_bytes", "process_start_time_seconds",
                                   "process_virtual_memory_bytes"}));
  // Sorted by name; every own series carries the role.
  for (size_t i = 1; i < fams->size(); ++i) EXPECT_LT((*fams)[i - 1].Name, (*fams)[i].Name);
  for (const auto& f : *fams) {
    if (!f.Name.starts_with("quorvantis_")) continue;
    for (const auto& m : f.Metrics) {
      EXPECT_NE(std::find(m.Labels.begin(), m.Labels.end(), LabelPair{"role", "catalog-publisher"}), m.Labels.end())
          << f.Name;
    }
  }

  // A vector family appears once its first series exists.
  reg->Admin.Frames.WithLabelValues({"success"}).Inc();
  // A second gathering is needed because the first result is a snapshot taken before the
  // increment.
  auto again = reg->Gatherer->Gather();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(familyNames(*again, true).contains("quorvantis_admin_frames_total"));
}

// Each role breaks a different part of the pattern: a capital letter, no characters at all, a
// leading digit, and an underscore, which is not among the permitted characters.
TEST(New, RefusesABadRole) {
  for (std::string_view role : {"Bad", "", "1a", "a_b"}) {
    auto reg = New(role);
    ASSERT_FALSE(reg.has_value()) << role;
    EXPECT_EQ(reg.error().Message(), base::Sprintf("metrics: invalid role %q", role));
  }
}

TEST(CollectorRegistry, RefusesDuplicateAndInconsistentRegistrations) {
  CollectorRegistry reg(true);
  // The three name parts join to quorvantis_t_a_total; role is a constant label with the value x,
  // and outcome is the variable label.
  auto a = NewCounterVec(Opts{"quorvantis", "t", "a_total", "help", {{"role", "x"}}}, {"outcome"});
  ASSERT_OK(reg.Register(a.collector()));
  // The same family again.
  EXPECT_EQ(reg.Register(a.collector()).Message(), "metrics: duplicate registration of quorvantis_t_a_total");
  // Same name, other help.
  auto b = NewCounterVec(Opts{"quorvantis", "t", "a_total", "other", {{"role", "y"}}}, {"outcome"});
  // Here role also differs from the first registration, so the refusal comes from the help text
  // and not from repeated constant values.
  EXPECT_EQ(reg.Register(b.collector()).Message(),
            "metrics: quorvantis_t_a_total is already registered with a different help, type or label names");
  // Same name and help, another constant value: a second series set of one family.
  auto c = NewCounterVec(Opts{"quorvantis", "t", "a_total", "help", {{"role", "y"}}}, {"outcome"});
  // One family may come from several collectors as long as help, type and label names agree and
  // the constant values tell their series apart: role is x in the first and y here.
  EXPECT_OK(reg.Register(c.collector()));
  // Invalid names and repeated labels.
  EXPECT_EQ(reg.Register(NewCounter(Opts{"", "", "bad-name", "h", {}}).collector()).Message(),
            R"(metrics: invalid metric name "bad-name")");
  // The name x is used once as a constant label and once as a variable one, which would give a
  // series two pairs of the same name.
  EXPECT_EQ(reg.Register(NewCounterVec(Opts{"", "", "dup_total", "h", {{"x", "1"}}}, {"x"}).collector()).Message(),
            "metrics: dup_total has a repeated label name");
}

// A collector whose series do not match its description.
class LyingCollector final : public Collector {
 public:
  std::vector<const Desc*> Describe() const override { return {&desc_}; }
  base::Error Collect(std::vector<Collected>& out) const override {
    Collected c;
    c.desc = &desc_;
    // The description below promises the label outcome, but the series carries other; the number
    // of labels agrees, so only a comparison of names can find the difference.
    c.metric.Labels = {{"other", "v"}};
    out.push_back(std::move(c));
    return {};
  }

 private:
  Desc desc_{"lying_total", "h", MetricType::kCounter, {}, {"outcome"}};
};

// Registration succeeds in both registries, since it has only the description to go by; the
// mismatch comes to light when the series are collected.
TEST(CollectorRegistry, StrictGatheringChecksSeriesAgainstTheirDescription) {
  CollectorRegistry strict(true);
  ASSERT_OK(strict.Register(std::make_shared<LyingCollector>()));
  auto fams = strict.Gather();
  ASSERT_FALSE(fams.has_value());
  EXPECT_EQ(fams.error().Message(),
            R"(metrics: a series of lying_total has label "other" where its description has "outcome")");

  // The constructor's flag decides whether series are compared with their description: the same
  // collector gathers without error when it is false.
  CollectorRegistry lax(false);
  ASSERT_OK(lax.Register(std::make_shared<LyingCollector>()));
  EXPECT_TRUE(lax.Gather().has_value());
}

// A value equal to a bound belongs to that bound's bucket: 1.0 counts under 1 and 4.0 under 4,
// which gives the cumulative counts 2, 3 and 4.
TEST(Series, HistogramBucketsAreCumulativeWithUpperBoundsInclusive) {
  Histogram h = NewHistogram(Opts{"", "", "h_seconds", "h", {}}, {1, 2, 4});
  for (double v : {0.5, 1.0, 1.5, 4.0, 9.0, std::nan("")}) h.Observe(v);
  CollectorRegistry reg(true);
  ASSERT_OK(reg.Register(h.collector()));
  auto fams = reg.Gather();
  ASSERT_TRUE(fams.has_value());
  const Metric& m = (*fams)[0].Metrics[0];
  ASSERT_EQ(m.Buckets.size(), 3u);
  EXPECT_EQ(m.Buckets[0].CumulativeCount, 2u);  // 0.5, 1.0
  EXPECT_EQ(m.Buckets[1].CumulativeCount, 3u);  // 1.5
  EXPECT_EQ(m.Buckets[2].CumulativeCount, 4u);  // 4.0
  EXPECT_EQ(m.SampleCount, 6u);                 // 9 and NaN in +Inf
  // One NaN observation turns the whole sum into NaN. It needs isnan, because NaN compares unequal
  // even to itself and an equality check would fail.
  EXPECT_TRUE(std::isnan(m.SampleSum));
}

// Eight threads share one counter, gauge and histogram, so an update that is not atomic would show
// up as a total that is too low.
TEST(Series, ConcurrentRecordingLosesNothing) {
  Counter c = NewCounter(Opts{"", "", "c_total", "h", {}});
  Histogram h = NewHistogram(Opts{"", "", "h_seconds", "h", {}}, {0.5});
  Gauge g = NewGauge(Opts{"", "", "g", "h", {}});
  constexpr int kThreads = 8, kEach = 20000;
  {
    // The inner block matters: the destructor of each jthread joins it, so all recording has ended
    // before the values below are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          c.Inc();
          // Halves and whole numbers are exact in binary floating point, so the totals can be
          // compared for equality whatever order the threads run in.
          c.Add(0.5);
          // The value 1 lies above the only bound, 0.5, so every observation lands in the implicit
          // +Inf bucket and shows only in SampleCount and SampleSum.
          h.Observe(1);
          g.Add(1);
        }
      });
    }
  }
  // Each round adds 1 and 0.5, so 8 threads of 20000 rounds give 160000 * 1.5 = 240000.
  EXPECT_EQ(c.Value(), kThreads * kEach * 1.5);
  EXPECT_EQ(g.Value(), kThreads * kEach);
  CollectorRegistry reg(true);
  ASSERT_OK(reg.Register(h.collector()));
  auto fams = reg.Gather();
  ASSERT_TRUE(fams.has_value());
  EXPECT_EQ((*fams)[0].Metrics[0].SampleCount, static_cast<uint64_t>(kThreads * kEach));
  EXPECT_EQ((*fams)[0].Metrics[0].SampleSum, kThreads * kEach);
}

// The two ways to bind a series differ in how they fail: GetMetricWithLabelValues returns an
// error, while WithLabelValues ends the process, so the latter suits only label values fixed in
// the code.
TEST(Series, WrongLabelCountIsAnError) {
  CounterVec v = NewCounterVec(Opts{"", "", "v_total", "h", {}}, {"a", "b"});
  std::string_view one[] = {"x"};
  auto r = v.GetMetricWithLabelValues(one);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "metrics: v_total takes 2 label values, got 1");
  // The count is right this time, but the byte 0xff can never occur in valid UTF-8, so the value
  // itself is refused.
  std::string_view bad[] = {"x", "\xff"};
  EXPECT_FALSE(v.GetMetricWithLabelValues(bad).has_value());
  // EXPECT_DEATH runs its statement in a child process, so the test itself goes on after the
  // abort.
  EXPECT_DEATH(v.WithLabelValues({"x"}), "takes 2 label values");
  EXPECT_DEATH(NewCounter(Opts{"", "", "n_total", "h", {}}).Add(-1), "counter cannot decrease");
}

// Builds a small proc tree in a temporary directory, so the expected values are known. The limit
// of open descriptors is not compared, because the collector asks the system for it and does not
// read it from the tree.
TEST(ProcessCollector, ReadsTheProcFiles) {
  qvtest::TempDir dir;
  ASSERT_OK(base::MakeDir(dir.Join("self")));
  ASSERT_OK(base::MakeDir(dir.Join("self/fd")));
  for (const char* fd : {"0", "1", "2"}) ASSERT_OK(base::WriteFile(dir.Join(std::string("self/fd/") + fd), ""));
  // pid (comm with blanks) state ppid ... utime=field 14, stime=15, starttime=22, vsize=23, rss=24.
  std::string stat = "42 (a (b) c) S";
  // The string already holds fields 1 to 3, and its command name contains blanks and a closing
  // parenthesis of its own, so a parser that splits on blanks or stops at the first parenthesis
  // would read the wrong fields.
  for (int field = 4; field <= 30; ++field) {
    int v = 0;
    if (field == 14) v = 300;
    if (field == 15) v = 100;
    if (field == 22) v = 500;
    if (field == 23) v = 123456;
    if (field == 24) v = 10;
    stat += " " + std::to_string(v);
  }
  ASSERT_OK(base::WriteFile(dir.Join("self/stat"), stat + "\n"));
  // The btime line stands after another line, as the collector looks for it behind a line break.
  ASSERT_OK(base::WriteFile(dir.Join("stat"), "cpu 1 2 3\nbtime 1700000000\nprocesses 9\n"));

  CollectorRegistry reg(true);
  ASSERT_OK(reg.Register(NewProcessCollector(dir.path())));
  auto fams = reg.Gather();
  ASSERT_TRUE(fams.has_value()) << fams.error().Message();
  std::map<std::string, double> got;
  for (const auto& f : *fams) got[f.Name] = f.Metrics[0].Value;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // CPU time is the sum of utime and stime, 300 + 100 ticks; at 100 ticks per second that is 4
  // seconds.
  EXPECT_EQ(got["process_cpu_seconds_total"], 400 / ticks);
  EXPECT_EQ(got["process_open_fds"], 3);
  EXPECT_EQ(got["process_virtual_memory_bytes"], 123456);
  EXPECT_EQ(got["process_resident_memory_bytes"], 10 * static_cast<double>(sysconf(_SC_PAGESIZE)));
  // The start time counts ticks from boot: at 100 ticks per second, 500 of them are 5 seconds
  // after btime, giving 1700000005.
  EXPECT_EQ(got["process_start_time_seconds"], 1700000000 + 500 / ticks);

  // A broken source is an error of the gathering, not a silent gap.
  ASSERT_OK(base::WriteFile(dir.Join("self/stat"), "garbage"));
  // The same collector sees the new content because it reads the files at each gathering; without
  // a closing parenthesis the text is malformed.
  auto broken = reg.Gather();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Message(), "metrics: malformed " + dir.path() + "/self/stat");
}

// Checks whole lines of the exposition, including the line breaks, so label order, number format
// and the place of the TYPE line directly above its sample are all fixed here.
TEST(Handler, ExposesTheTextFormat) {
  auto reg = New("admin");
  ASSERT_TRUE(reg.has_value());
  reg->Merge.Runs.WithLabelValues({"success"}).Add(3);
  Handler::Response r = reg->Handler->Serve();
  EXPECT_EQ(r.Status, 200);
  EXPECT_NE(r.Body.find("# TYPE quorvantis_merge_runs_total counter\n"
                        "quorvantis_merge_runs_total{outcome=\"success\",role=\"admin\"} 3\n"),
            std::string::npos)
      << r.Body;
  // The histogram has its buckets before any observation, and its small bound is written in
  // exponent form.
  EXPECT_NE(r.Body.find("quorvantis_merge_parent_send_blocked_seconds_bucket{role=\"admin\",le=\"1e-05\"} 0\n"),
            std::string::npos);
  EXPECT_NE(r.Body.find("metrics_handler_errors_total{cause=\"gathering\"} 0\n"), std::string::npos);
}

}  // namespace
}  // namespace quorvantis::metrics
