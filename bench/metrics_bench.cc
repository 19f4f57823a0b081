// Recording into bound metric series, the path every query takes:
//   CounterInc/threads:N       Inc of one bound counter series shared by N threads
//   HistogramObserve/threads:N Observe of one bound histogram series (20 bounds)
// Figures: ns per operation per thread (the "Time" column).
#include <benchmark/benchmark.h>

#include "internal/metrics/metrics.h"

namespace {

using namespace quorvantis;

metrics::Registry& registry() {
  static metrics::Registry* r = [] {
    auto reg = metrics::New("bench");
    if (!reg) std::abort();
    return new metrics::Registry(std::move(*reg));
  }();
  return *r;
}

void CounterInc(benchmark::State& state) {
  metrics::Counter c = registry().Query.StartedInteractiveGlobal;
  for (auto _ : state) c.Inc();
}
BENCHMARK(CounterInc)->Threads(1)->Threads(8)->UseRealTime();

void HistogramObserve(benchmark::State& state) {
  metrics::Histogram h = registry().Query.SendBlocked.WithLabelValues({"interactive", "GLOBAL_EXACT"});
  double v = 0.00001 * (state.thread_index() + 1);
  for (auto _ : state) {
    h.Observe(v);
    v = v < 10 ? v * 1.5 : 0.00001;
  }
}
BENCHMARK(HistogramObserve)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
