/*
 * Serves catalog lookups and segment announcements for a fixed map of index names to namespaces in
 * one object store. Each call picks its namespace by index, runs the catalog code against the
 * store, records the outcome and duration, and only then turns a failure into a client status. The
 * metric is taken from the unmapped error, so a cancellation is recognised by its cause and not by
 * the text sent to the client.
 */
#include "internal/catalog/service.h"

#include "base/format.h"
#include "base/status.h"
#include "internal/catalog/errors.h"
#include "internal/catalog/publisher.h"
#include "internal/catalog/resolve.h"
#include "internal/metrics/metrics.h"
#include "internal/publication/errors.h"
#include "orbelkv/errors.h"

namespace quorvantis::catalog {

using publication::ErrInvalidEnvelope;

// A null store, an empty map, or an entry with an empty index or an empty base fails here with
// ErrInvalidEnvelope, so the calls need not check for them again.
base::Result<std::shared_ptr<Service>> Service::NewService(
    std::shared_ptr<orbelkv::ObjectStore> store, const metrics::Registry* registry,
    const std::map<std::string, publication::Namespace>& namespaces) {
  if (store == nullptr || namespaces.empty()) {
    return base::Err(
        base::Errorf("catalog: store and at least one namespace are required: %w", ErrInvalidEnvelope));
  }
  // The std::less<> comparator lets namespaceFor look up a string_view without building a
  // std::string. The caller's map type lacks it, hence the copy entry by entry.
  std::map<std::string, publication::Namespace, std::less<>> copy;
  for (const auto& [index, ns] : namespaces) {
    if (index.empty() || ns.Base().empty()) {
      return base::Err(base::Errorf("catalog: namespace for %q is incomplete: %w", index, ErrInvalidEnvelope));
    }
    copy.emplace(index, ns);
  }
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<Service>(new Service(std::move(store), registry, std::move(copy)));
}

// An empty index ends as kInvalidArgument, while a name that is not served ends as kNotFound, with
// the same client message as a missing generation.
base::Result<publication::Namespace> Service::namespaceFor(std::string_view index) const {
  if (index.empty()) return base::Err(base::Errorf("%w: index is required", ErrInvalidEnvelope));
  auto it = namespaces_.find(index);
  if (it == namespaces_.end()) return base::Err(base::Errorf("%w: index %q", ErrCatalogGenerationNotFound, index));
  return it->second;
}

base::Result<v1::CatalogGeneration> Service::Resolve(const base::Context& ctx, const v1::ResolveCatalogRequest& req) {
  const auto start = std::chrono::steady_clock::now();
  // The work runs in a lambda so that an early return from ASSIGN_OR_RETURN leaves only the
  // lambda, and failures still reach observe below.
  base::Result<v1::CatalogGeneration> out = [&]() -> base::Result<v1::CatalogGeneration> {
    ASSIGN_OR_RETURN(publication::Namespace ns, namespaceFor(req.index()));
    // The catalog:: qualifier is needed: inside the class, plain Resolve names this method and
    // hides the free function.
    ASSIGN_OR_RETURN(Resolution r, catalog::Resolve(ctx, store_.get(), req.generation_id(), ns));
    return std::move(r.Generation);
  }();
  observe("resolve", start, out.has_value() ? base::Error() : out.error());
  if (!out.has_value()) return base::Err(serviceError(out.error()));
  return out;
}

base::Result<v1::AnnounceSegmentResponse> Service::AnnounceSegment(const base::Context& ctx,
                                                                   const v1::AnnounceSegmentRequest& req) {
  const auto start = std::chrono::steady_clock::now();
  base::Result<v1::AnnounceSegmentResponse> out = [&]() -> base::Result<v1::AnnounceSegmentResponse> {
    if (!req.has_commit()) {
      return base::Err(base::Errorf("%w: announcement requires a commit", ErrInvalidEnvelope));
    }
    // The index comes from the commit's own segment. If that is unset, protobuf yields a default
    // segment with an empty index, which namespaceFor rejects.
    ASSIGN_OR_RETURN(publication::Namespace ns, namespaceFor(req.commit().segment().index()));
    Publisher publisher{store_.get(), std::move(ns), 0, nullptr};
    ASSIGN_OR_RETURN(Announcement a, publisher.Announce(ctx, &req.commit(), req.expected_parent_generation()));
    v1::AnnounceSegmentResponse resp;
    *resp.mutable_generation() = std::move(a.State.Generation);
    resp.set_already_announced(a.AlreadyAnnounced);
    return resp;
  }();
  observe("announce", start, out.has_value() ? base::Error() : out.error());
  if (!out.has_value()) return base::Err(serviceError(out.error()));
  return out;
}

namespace {

// Every error is mapped here, a status it carries too: the messages never
// carry the cause.
const base::StatusTable& statuses() {
  using base::StatusCode;
  // Row order matters, since the first match wins: an error wrapping both ErrInvalidEnvelope and
  // ErrCorruptAuthoritativeObject is reported as data loss. Cancellation is matched ahead of the
  // rows, and an error no row matches gets the Internal message.
  static const base::StatusTable table{
      .Carried = base::CarriedStatus::kIgnored,
      .Canceled = "catalog request canceled",
      .Deadline = "catalog request deadline exceeded",
      .Rules =
          {
              {{}, {&publication::ErrCorruptAuthoritativeObject}, StatusCode::kDataLoss, "catalog object is corrupt"},
              {{}, {&ErrInvalidEnvelope}, StatusCode::kInvalidArgument, "invalid catalog request"},
              // A missing object: the store's or the platform's (isNotFound).
              {{},
               {&ErrCatalogGenerationNotFound, &ErrLatestPointerNotFound, &ErrNoCommittedSegments,
                &orbelkv::ErrNotFound, &base::ErrNotExist},
               StatusCode::kNotFound,
               "catalog generation not found"},
              {{},
               {&ErrConditionalPublicationUnsupported},
               StatusCode::kFailedPrecondition,
               "object store lacks conditional publication"},
          },
      .Internal = "internal catalog error",
  };
  return table;
}

}  // namespace

base::Error Service::serviceError(const base::Error& err) { return base::StatusOf(err, statuses()); }

void Service::observe(std::string_view operation, std::chrono::steady_clock::time_point start,
                      const base::Error& err) const {
  if (metrics_ == nullptr) return;
  std::string_view outcome = "success";
  if (err) {
    // An expired deadline is counted as canceled too, although the client gets a different message
    // for each.
    outcome = base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded) ? "canceled" : "error";
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Each metric is tested by itself, so a registry may carry one without the other.
  if (metrics_->Catalog.Operations) metrics_->Catalog.Operations.WithLabelValues({operation, outcome}).Inc();
  if (metrics_->Catalog.Duration) metrics_->Catalog.Duration.WithLabelValues({operation, outcome}).Observe(seconds);
}

}  // namespace quorvantis::catalog
