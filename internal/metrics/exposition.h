// Text exposition of a gathering, and a request handler over it that admits
// a bounded number of requests at once.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>

#include "internal/metrics/model.h"
#include "internal/metrics/series.h"

namespace quorvantis::metrics {

class CollectorRegistry;

// The text format, version 0.0.4.
std::string EncodeText(std::span<const MetricFamily> families);

class Handler {
 public:
  struct Response {
    int Status = 200;
    std::string ContentType;
    std::string Body;
  };

  // Registers the handler's own failure counter (label "cause": "gathering"
  // or "encoding"; no role label) in reg, which must be what g gathers.
  static base::Result<std::shared_ptr<Handler>> New(std::shared_ptr<Gatherer> g, CollectorRegistry& reg,
                                                    int maxInFlight);

  // 200 with the exposition; 503 while maxInFlight requests are being served;
  // 500 when gathering fails.
  Response Serve() const;

 private:
  Handler(std::shared_ptr<Gatherer> g, int maxInFlight, CounterVec errors)
      : gatherer_(std::move(g)), maxInFlight_(maxInFlight), errors_(std::move(errors)) {}

  std::shared_ptr<Gatherer> gatherer_;
  const int maxInFlight_;
  CounterVec errors_;
  mutable std::atomic<int> inFlight_{0};
};

}  // namespace quorvantis::metrics
