/*
 * Turns the error and elapsed time of an open or restore into one labelled observation in seconds.
 */
#include "internal/segment/read/open_metrics.h"

#include <chrono>

#include "internal/metrics/metrics.h"
#include "internal/segment/read/open_published.h"

namespace quorvantis::segment {

namespace {

// Fractions are kept: 3 ms becomes 0.003.
double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string_view openOutcome(const base::Error& err) {
  if (!err) return "success";
  // Is looks through wrapping, so a restore failure reported as ErrInvalidCheckpoint around
  // ErrCanceled still counts as "canceled", not "error".
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) return "canceled";
  return "error";
}

void recordOpenDuration(const metrics::Registry* r, std::string_view mode, base::Duration elapsed,
                        const base::Error& err) {
  if (r == nullptr) return;
  r->Storage.OpenDuration.WithLabelValues({storageModeLabel(mode), openOutcome(err)}).Observe(seconds(elapsed));
}

void recordRestoreDuration(const metrics::Registry* r, base::Duration elapsed, const base::Error& err) {
  if (r == nullptr) return;
  r->Storage.RestoreDuration.WithLabelValues({openOutcome(err)}).Observe(seconds(elapsed));
}

}  // namespace quorvantis::segment
