// Counters, gauges and histograms, single or as vectors bound by label values.
//
// A family is a Collector; the handles below are cheap to copy and share one
// family. Bind a series once (WithLabelValues) and keep the handle: recording
// into a bound series is a few atomic operations and takes no lock. Counter
// and histogram series are striped over cache lines by thread, so that many
// threads recording into one series do not fight over one line; gathering
// sums the stripes. Series are never removed.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/model.h"

namespace quorvantis::metrics {

struct Opts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
  std::vector<LabelPair> ConstLabels;
};

// count bounds: start, 2*start, 4*start, ...
std::vector<double> ExponentialBuckets(double start, double factor, int count);

namespace internal {

inline constexpr size_t kStripes = 8;
// This thread's stripe, assigned round-robin at a thread's first use.
size_t StripeIndex();

class Cell {
 public:
  virtual ~Cell();
  virtual void Fill(Metric& m) const = 0;
};

class CounterCell final : public Cell {
 public:
  void Inc() { stripes_[StripeIndex()].n.fetch_add(1, std::memory_order_relaxed); }
  // v must be >= 0.
  void Add(double v);
  double Value() const;
  void Fill(Metric& m) const override { m.Value = Value(); }

 private:
  struct alignas(64) Stripe {
    std::atomic<uint64_t> n{0};
  };
  Stripe stripes_[kStripes];
  std::atomic<uint64_t> fraction_{0};  // bits of a double: the non-integral adds
};

class GaugeCell final : public Cell {
 public:
  void Set(double v);
  void Add(double v);
  double Value() const;
  void Fill(Metric& m) const override { m.Value = Value(); }

 private:
  std::atomic<uint64_t> bits_{0};
};

class HistogramCell final : public Cell {
 public:
  explicit HistogramCell(const std::vector<double>* bounds);
  ~HistogramCell() override;
  void Observe(double v);
  void Fill(Metric& m) const override;

 private:
  // Per stripe: the sum (double bits), then one count per bucket, the last
  // for +Inf; each stripe starts on its own cache line.
  std::atomic<uint64_t>* slot(size_t stripe) const { return words_ + stripe * stride_; }

  const std::vector<double>* bounds_;
  size_t stride_;
  std::atomic<uint64_t>* words_;
};

// A family: one description and its series by label values.
class Family final : public Collector {
 public:
  Family(Desc desc, std::vector<double> bounds);
  ~Family() override;

  const Desc& desc() const { return desc_; }
  const std::vector<double>& bounds() const { return bounds_; }
  // The series of these label values, created on first use. Fails when the
  // count of values differs from the count of variable labels, or a value is
  // not valid UTF-8.
  base::Result<Cell*> Get(std::span<const std::string_view> values);

  std::vector<const Desc*> Describe() const override { return {&desc_}; }
  base::Error Collect(std::vector<Collected>& out) const override;

 private:
  struct State;
  Desc desc_;
  std::vector<double> bounds_;
  std::unique_ptr<State> state_;
};

// What the handles share: the family they keep alive and the series they
// record into (none for a default-constructed handle).
template <typename Cell>
class Handle {
 public:
  explicit operator bool() const { return cell_ != nullptr; }
  // The family, for registration of a single series.
  std::shared_ptr<Collector> collector() const { return family_; }

 protected:
  Handle() = default;
  Handle(std::shared_ptr<Family> f, Cell* c) : family_(std::move(f)), cell_(c) {}
  std::shared_ptr<Family> family_;
  Cell* cell_ = nullptr;
};

}  // namespace internal

class Counter : public internal::Handle<internal::CounterCell> {
 public:
  Counter() = default;
  void Inc() const { cell_->Inc(); }
  // Adds v; a negative v is a programming error and panics.
  void Add(double v) const { cell_->Add(v); }
  double Value() const { return cell_->Value(); }

 private:
  template <typename S>
  friend class SeriesVec;
  using CellType = internal::CounterCell;
  friend Counter NewCounter(Opts opts);
  Counter(std::shared_ptr<internal::Family> f, internal::CounterCell* c) : Handle(std::move(f), c) {}
};

class Gauge : public internal::Handle<internal::GaugeCell> {
 public:
  Gauge() = default;
  void Set(double v) const { cell_->Set(v); }
  void Add(double v) const { cell_->Add(v); }
  void Inc() const { cell_->Add(1); }
  void Dec() const { cell_->Add(-1); }
  double Value() const { return cell_->Value(); }

 private:
  template <typename S>
  friend class SeriesVec;
  using CellType = internal::GaugeCell;
  friend Gauge NewGauge(Opts opts);
  Gauge(std::shared_ptr<internal::Family> f, internal::GaugeCell* c) : Handle(std::move(f), c) {}
};

class Histogram : public internal::Handle<internal::HistogramCell> {
 public:
  Histogram() = default;
  void Observe(double v) const { cell_->Observe(v); }

 private:
  template <typename S>
  friend class SeriesVec;
  using CellType = internal::HistogramCell;
  friend Histogram NewHistogram(Opts opts, std::vector<double> bounds);
  Histogram(std::shared_ptr<internal::Family> f, internal::HistogramCell* c) : Handle(std::move(f), c) {}
};

// A family with variable labels: bind a series by one value per label, in
// the order of the labels. WithLabelValues panics on a wrong count or invalid
// UTF-8 (the label values of this system come from fixed tables);
// GetMetricWithLabelValues reports those as errors.
template <typename Series>
class SeriesVec {
 public:
  SeriesVec() = default;
  Series WithLabelValues(std::initializer_list<std::string_view> values) const {
    auto s = GetMetricWithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
    if (!s) base::Panic(s.error().Message());
    return *s;
  }
  base::Result<Series> GetMetricWithLabelValues(std::span<const std::string_view> values) const {
    ASSIGN_OR_RETURN(internal::Cell * c, family_->Get(values));
    return Series(family_, static_cast<typename Series::CellType*>(c));
  }
  explicit operator bool() const { return family_ != nullptr; }
  std::shared_ptr<Collector> collector() const { return family_; }
  const internal::Family* family() const { return family_.get(); }

 private:
  friend SeriesVec<Counter> NewCounterVec(Opts, std::vector<std::string>);
  friend SeriesVec<Gauge> NewGaugeVec(Opts, std::vector<std::string>);
  friend SeriesVec<Histogram> NewHistogramVec(Opts, std::vector<std::string>, std::vector<double>);
  explicit SeriesVec(std::shared_ptr<internal::Family> f) : family_(std::move(f)) {}
  std::shared_ptr<internal::Family> family_;
};

using CounterVec = SeriesVec<Counter>;
using GaugeVec = SeriesVec<Gauge>;
using HistogramVec = SeriesVec<Histogram>;

Counter NewCounter(Opts opts);
Gauge NewGauge(Opts opts);
// bounds must be strictly increasing.
Histogram NewHistogram(Opts opts, std::vector<double> bounds);
CounterVec NewCounterVec(Opts opts, std::vector<std::string> labels);
GaugeVec NewGaugeVec(Opts opts, std::vector<std::string> labels);
HistogramVec NewHistogramVec(Opts opts, std::vector<std::string> labels, std::vector<double> bounds);

}  // namespace quorvantis::metrics
