/*
 * Implements metric families and the cells that recording threads write to. A family maps label
 * values to a cell: Get finds or creates it under a lock, and the handle made from it then updates
 * the cell's atomics directly. Collect walks the map, builds each series' sorted labels and lets
 * the cell fill in its numbers. Updates use relaxed atomics, so a reading taken during recording
 * is not a snapshot of one instant.
 */
#include "internal/metrics/series.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>

#include "base/format.h"
#include "base/utf8.h"

namespace quorvantis::metrics {

Collector::~Collector() = default;
Gatherer::~Gatherer() = default;

std::string_view MetricTypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter: return "COUNTER";
    case MetricType::kGauge: return "GAUGE";
    case MetricType::kSummary: return "SUMMARY";
    case MetricType::kUntyped: return "UNTYPED";
    case MetricType::kHistogram: return "HISTOGRAM";
    case MetricType::kGaugeHistogram: return "GAUGE_HISTOGRAM";
  }
  return "UNKNOWN";
}

// Empty parts leave no stray underscore: "app", "", "hits" gives "app_hits".
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out.push_back('_');
    out.append(part);
  }
  return out;
}

// With start 1, factor 2 and count 4 the bounds are 1, 2, 4, 8. For use as histogram bounds they
// must strictly increase, so a factor of 1 makes newFamily panic. A negative count makes reserve
// throw.
std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> out;
  out.reserve(count);
  double b = start;
  for (int i = 0; i < count; ++i) {
    out.push_back(b);
    b *= factor;
  }
  return out;
}

namespace internal {
namespace {

double fromBits(uint64_t b) { return std::bit_cast<double>(b); }
uint64_t toBits(double v) { return std::bit_cast<uint64_t>(v); }

// Adds by compare-and-swap on the double's bits. A failed exchange reloads old, so the sum is
// recomputed from the current value and no concurrent add is lost.
void atomicAddDouble(std::atomic<uint64_t>& a, double v) {
  uint64_t old = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(old, toBits(fromBits(old) + v), std::memory_order_relaxed)) {
  }
}

std::atomic<size_t> nextStripe{0};

}  // namespace

size_t StripeIndex() {
  // With 8 stripes the ninth thread shares the first one's stripe. That costs contention, not
  // correctness, as the stripes are atomic.
  thread_local const size_t stripe = nextStripe.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return stripe;
}

Cell::~Cell() = default;

void CounterCell::Add(double v) {
  // Written as a negation so that NaN, which fails every comparison, panics too.
  if (!(v >= 0)) base::Panic(base::Sprintf("metrics: counter cannot decrease (add %v)", v));
  // Whole numbers take the striped integer path; the rest one shared sum.
  if (v < 9007199254740992.0 && v == std::floor(v)) {
    // The range test above keeps this cast defined; larger values and infinity go to the shared
    // double. Add(3) lands here, Add(2.5) in fraction_.
    stripes_[StripeIndex()].n.fetch_add(static_cast<uint64_t>(v), std::memory_order_relaxed);
    return;
  }
  atomicAddDouble(fraction_, v);
}

double CounterCell::Value() const {
  uint64_t n = 0;
  for (const Stripe& s : stripes_) n += s.n.load(std::memory_order_relaxed);
  return static_cast<double>(n) + fromBits(fraction_.load(std::memory_order_relaxed));
}

void GaugeCell::Set(double v) { bits_.store(toBits(v), std::memory_order_relaxed); }
// A Set that lands in the middle of an Add makes the exchange fail, and the Add is redone on the
// new value.
void GaugeCell::Add(double v) { atomicAddDouble(bits_, v); }
double GaugeCell::Value() const { return fromBits(bits_.load(std::memory_order_relaxed)); }

// Keeps a pointer to the bounds, not a copy. Family declares bounds_ before state_, so the cells
// are destroyed first.
HistogramCell::HistogramCell(const std::vector<double>* bounds) : bounds_(bounds) {
  constexpr size_t kWordsPerLine = 64 / sizeof(std::atomic<uint64_t>);
  const size_t words = bounds_->size() + 2;  // sum, buckets, +Inf
  // Rounds up to whole cache lines so that no two stripes share one: 10 bounds need 12 words,
  // which become 16 with 8-byte words.
  stride_ = (words + kWordsPerLine - 1) / kWordsPerLine * kWordsPerLine;
  void* mem = ::operator new(stride_ * kStripes * sizeof(std::atomic<uint64_t>), std::align_val_t(64));
  words_ = static_cast<std::atomic<uint64_t>*>(mem);
  // The allocation is raw memory, so each atomic must be constructed in place. Zero bits also read
  // as the double 0.0, the starting sum.
  for (size_t i = 0; i < stride_ * kStripes; ++i) new (&words_[i]) std::atomic<uint64_t>(0);
}

// The alignment must match the one given to operator new. The atomics are trivially destructible
// and need no destructor calls.
HistogramCell::~HistogramCell() { ::operator delete(words_, std::align_val_t(64)); }

void HistogramCell::Observe(double v) {
  // The first bound >= v; NaN and values above every bound go to +Inf.
  const auto& b = *bounds_;
  // With bounds 1, 2, 4 the value 2 gets index 1 and 5 gets index 3, the +Inf count. NaN needs its
  // own case, because lower_bound would put it in the first bucket.
  size_t i = std::isnan(v) ? b.size() : std::lower_bound(b.begin(), b.end(), v) - b.begin();
  std::atomic<uint64_t>* s = slot(StripeIndex());
  // Offset by one because word 0 holds the sum. Count and sum are separate updates, so Fill may
  // see one without the other.
  s[1 + i].fetch_add(1, std::memory_order_relaxed);
  atomicAddDouble(s[0], v);
}

void HistogramCell::Fill(Metric& m) const {
  const size_t n = bounds_->size();
  std::vector<uint64_t> counts(n + 1, 0);
  double sum = 0;
  for (size_t st = 0; st < kStripes; ++st) {
    const std::atomic<uint64_t>* s = slot(st);
    sum += fromBits(s[0].load(std::memory_order_relaxed));
    for (size_t i = 0; i <= n; ++i) counts[i] += s[1 + i].load(std::memory_order_relaxed);
  }
  // The count is the sum of the buckets, so the +Inf bucket always agrees.
  uint64_t cumulative = 0;
  m.Buckets.clear();
  m.Buckets.reserve(n);
  // Buckets are cumulative: bounds 1, 2 with counts 3, 0 and 2 above give 3, 3 and a SampleCount
  // of 5. The +Inf bucket is not listed; SampleCount stands for it.
  for (size_t i = 0; i < n; ++i) {
    cumulative += counts[i];
    m.Buckets.push_back(Bucket{cumulative, (*bounds_)[i]});
  }
  m.SampleCount = cumulative + counts[n];
  m.SampleSum = sum;
}

// Entries are never erased and each cell has its own allocation, so the raw pointers Get returns
// stay valid for the family's lifetime, even when the map rehashes.
struct Family::State {
  mutable std::shared_mutex mu;
  struct Entry {
    std::vector<std::string> values;
    std::unique_ptr<Cell> cell;
  };
  // Keyed by the values joined with 0xff, a byte no UTF-8 text holds.
  std::unordered_map<std::string, Entry> series;  // guarded by mu
};

Family::Family(Desc desc, std::vector<double> bounds)
    : desc_(std::move(desc)), bounds_(std::move(bounds)), state_(std::make_unique<State>()) {}

// Defined here, where State is complete, as the unique_ptr to it requires.
Family::~Family() = default;

base::Result<Cell*> Family::Get(std::span<const std::string_view> values) {
  if (values.size() != desc_.VariableLabels.size()) {
    return base::Err(base::Errorf("metrics: %s takes %d label values, got %d", desc_.FQName,
                                  desc_.VariableLabels.size(), values.size()));
  }
  // Each value is followed by the separator, so "a","" and "","a" differ. A family without
  // variable labels uses the empty key for its single series.
  std::string key;
  for (std::string_view v : values) {
    if (!base::utf8::Valid(v)) {
      return base::Err(base::Errorf("metrics: label value %q of %s is not valid UTF-8", v, desc_.FQName));
    }
    key.append(v);
    key.push_back('\xff');
  }
  {
    // The usual case, a series that exists already, takes just the shared lock.
    std::shared_lock lock(state_->mu);
    auto it = state_->series.find(key);
    if (it != state_->series.end()) return it->second.cell.get();
  }
  std::unique_lock lock(state_->mu);
  // Another thread may have added the series between the two locks; try_emplace then returns that
  // one and inserted is false.
  auto [it, inserted] = state_->series.try_emplace(std::move(key));
  if (inserted) {
    it->second.values.assign(values.begin(), values.end());
    // The cell's class follows from the family's type, and the handles' static_casts rely on this
    // mapping.
    switch (desc_.Type) {
      case MetricType::kCounter: it->second.cell = std::make_unique<CounterCell>(); break;
      case MetricType::kGauge: it->second.cell = std::make_unique<GaugeCell>(); break;
      default: it->second.cell = std::make_unique<HistogramCell>(&bounds_); break;
    }
  }
  return it->second.cell.get();
}

base::Error Family::Collect(std::vector<Collected>& out) const {
  // Holds off the creation of new series, while recording into existing cells goes on.
  std::shared_lock lock(state_->mu);
  for (const auto& [key, e] : state_->series) {
    Collected c;
    // Points at the member that Describe returns, which is how a strict registry recognizes the
    // series.
    c.desc = &desc_;
    c.metric.Labels = desc_.ConstLabels;
    for (size_t i = 0; i < e.values.size(); ++i) {
      c.metric.Labels.push_back(LabelPair{desc_.VariableLabels[i], e.values[i]});
    }
    // Constant and variable labels are mixed into name order, as checkSeries expects: constant
    // "zone" and variable "code" become code, zone.
    std::sort(c.metric.Labels.begin(), c.metric.Labels.end(),
              [](const LabelPair& a, const LabelPair& b) { return a.Name < b.Name; });
    e.cell->Fill(c.metric);
    out.push_back(std::move(c));
  }
  return {};
}

}  // namespace internal

namespace {

// Names and labels are not validated here; that happens at registration. Bounds are, and the
// negated test refuses equal neighbours and NaN beside another bound.
std::shared_ptr<internal::Family> newFamily(Opts opts, MetricType type, std::vector<std::string> labels,
                                            std::vector<double> bounds) {
  Desc d;
  d.FQName = BuildFQName(opts.Namespace, opts.Subsystem, opts.Name);
  d.Help = std::move(opts.Help);
  d.Type = type;
  d.ConstLabels = std::move(opts.ConstLabels);
  d.VariableLabels = std::move(labels);
  for (size_t i = 1; i < bounds.size(); ++i) {
    if (!(bounds[i - 1] < bounds[i])) base::Panic("metrics: histogram bounds of " + d.FQName + " must increase");
  }
  return std::make_shared<internal::Family>(std::move(d), std::move(bounds));
}

}  // namespace

Counter NewCounter(Opts opts) {
  auto f = newFamily(std::move(opts), MetricType::kCounter, {}, {});
  // Get cannot fail here: no values are given and the family has no variable labels. Binding at
  // once also means the series is gathered as 0 before its first use.
  auto* c = static_cast<internal::CounterCell*>(*f->Get({}));
  return Counter(std::move(f), c);
}

Gauge NewGauge(Opts opts) {
  auto f = newFamily(std::move(opts), MetricType::kGauge, {}, {});
  auto* c = static_cast<internal::GaugeCell*>(*f->Get({}));
  return Gauge(std::move(f), c);
}

Histogram NewHistogram(Opts opts, std::vector<double> bounds) {
  auto f = newFamily(std::move(opts), MetricType::kHistogram, {}, std::move(bounds));
  // The cast matches the cell that Get makes for kHistogram; the handle's shared family keeps that
  // cell alive.
  auto* c = static_cast<internal::HistogramCell*>(*f->Get({}));
  return Histogram(std::move(f), c);
}

// Unlike NewCounter this binds no series, so the family reports nothing until label values are
// first used.
CounterVec NewCounterVec(Opts opts, std::vector<std::string> labels) {
  return CounterVec(newFamily(std::move(opts), MetricType::kCounter, std::move(labels), {}));
}

GaugeVec NewGaugeVec(Opts opts, std::vector<std::string> labels) {
  return GaugeVec(newFamily(std::move(opts), MetricType::kGauge, std::move(labels), {}));
}

// The bounds move into the family, and the cells of all its series point to that one vector.
HistogramVec NewHistogramVec(Opts opts, std::vector<std::string> labels, std::vector<double> bounds) {
  return HistogramVec(newFamily(std::move(opts), MetricType::kHistogram, std::move(labels), std::move(bounds)));
}

}  // namespace quorvantis::metrics
