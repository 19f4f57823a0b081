/*
 * Renders gathered metric families as Prometheus text and serves them under a cap on concurrent
 * requests. Serve takes a slot, gathers, and hands the families to EncodeText, which sends each
 * sample line through appendSample. A request over the cap gets a 503, a failed gathering a 500
 * that is also counted in errors_.
 */
#include "internal/metrics/exposition.h"

#include "base/format.h"
#include "internal/metrics/registry.h"

namespace quorvantis::metrics {
namespace {

// Works byte by byte, so a backslash already in s is doubled rather than read as an escape. Quotes
// are escaped only for label values, which stand between quotes; help text does not.
void appendEscaped(std::string& out, std::string_view s, bool quotes) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quotes && c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

// With no labels and a null extra the braces are left out altogether. Otherwise extra comes last,
// as in x_bucket{lane="a",le="0.5"} 3.
void appendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<LabelPair>& labels, const LabelPair* extra, double value) {
  out.append(name);
  out.append(suffix);
  if (!labels.empty() || extra != nullptr) {
    out.push_back('{');
    bool first = true;
    auto pair = [&](const LabelPair& p) {
      if (!first) out.push_back(',');
      first = false;
      out += p.Name;
      out += "=\"";
      appendEscaped(out, p.Value, true);
      out.push_back('"');
    };
    for (const auto& p : labels) pair(p);
    if (extra != nullptr) pair(*extra);
    out.push_back('}');
  }
  out.push_back(' ');
  out += base::FormatFloat(value);
  out.push_back('\n');
}

std::string_view typeWord(MetricType t) {
  switch (t) {
    case MetricType::kCounter: return "counter";
    case MetricType::kGauge: return "gauge";
    case MetricType::kSummary: return "summary";
    case MetricType::kHistogram: return "histogram";
    default: return "untyped";
  }
}

}  // namespace

std::string EncodeText(std::span<const MetricFamily> families) {
  std::string out;
  for (const MetricFamily& f : families) {
    if (f.Metrics.empty()) continue;
    out += "# HELP " + f.Name + " ";
    appendEscaped(out, f.Help, false);
    out += "\n# TYPE " + f.Name + " ";
    out.append(typeWord(f.Type));
    out.push_back('\n');
    for (const Metric& m : f.Metrics) {
      if (f.Type == MetricType::kHistogram || f.Type == MetricType::kSummary) {
        if (f.Type == MetricType::kHistogram) {
          for (const Bucket& b : m.Buckets) {
            LabelPair le{"le", base::FormatFloat(b.UpperBound)};
            appendSample(out, f.Name, "_bucket", m.Labels, &le, static_cast<double>(b.CumulativeCount));
          }
          LabelPair inf{"le", "+Inf"};
          // The +Inf bucket takes the total sample count, so it also covers observations above the
          // last finite bound.
          appendSample(out, f.Name, "_bucket", m.Labels, &inf, static_cast<double>(m.SampleCount));
        }
        appendSample(out, f.Name, "_sum", m.Labels, nullptr, m.SampleSum);
        appendSample(out, f.Name, "_count", m.Labels, nullptr, static_cast<double>(m.SampleCount));
      } else {
        appendSample(out, f.Name, "", m.Labels, nullptr, m.Value);
      }
    }
  }
  return out;
}

base::Result<std::shared_ptr<Handler>> Handler::New(std::shared_ptr<Gatherer> g, CollectorRegistry& reg,
                                                    int maxInFlight) {
  CounterVec errors = NewCounterVec(
      Opts{"", "", "metrics_handler_errors_total",
           "Failures of the metrics exposition handler, by cause.", {}},
      {"cause"});
  // Both causes exist from the start, at zero.
  errors.WithLabelValues({"gathering"});
  errors.WithLabelValues({"encoding"});
  // Has to come before errors is moved into the handler; a failed registration returns here with
  // no handler made.
  RETURN_IF_ERROR(reg.Register(errors.collector()));
  return std::shared_ptr<Handler>(new Handler(std::move(g), maxInFlight, std::move(errors)));
}

Handler::Response Handler::Serve() const {
  struct Slot {
    std::atomic<int>& n;
    ~Slot() { n.fetch_sub(1); }
  };
  // fetch_add yields the count before this request: with a limit of 2, a third concurrent one
  // reads 2 and is refused. It gives its count back by hand, as no Slot exists yet.
  if (inFlight_.fetch_add(1) >= maxInFlight_) {
    inFlight_.fetch_sub(1);
    return Response{503, "text/plain; charset=utf-8",
                    base::Sprintf("Limit of concurrent requests reached (%d), try again later.\n", maxInFlight_)};
  }
  // Released only after the response is built, so encoding counts against the limit too, and each
  // return below frees the slot.
  Slot slot{inFlight_};
  auto families = gatherer_->Gather();
  if (!families) {
    errors_.WithLabelValues({"gathering"}).Inc();
    return Response{500, "text/plain; charset=utf-8",
                    "An error has occurred while gathering metrics:\n\n" + families.error().Message() + "\n"};
  }
  return Response{200, "text/plain; version=0.0.4; charset=utf-8", EncodeText(*families)};
}

}  // namespace quorvantis::metrics
