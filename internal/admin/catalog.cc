// ListSegments and GetCatalogLineage: read-only browsing of the catalogs this
// node serves. Every call reads the store afresh through the catalog's own
// readers; nothing is cached and nothing is written.
#include <algorithm>

#include "base/format.h"
#include "internal/admin/service.h"
#include "internal/catalog/commit.h"
#include "internal/catalog/errors.h"
#include "internal/catalog/resolve.h"
#include "internal/publication/errors.h"

namespace quorvantis::admin {

namespace {

// A page size or lineage limit of 0 in a request stands for the default, and one above the maximum
// is lowered to it instead of being refused.
constexpr uint32_t kDefaultPageSize = 100;
constexpr uint32_t kMaxPageSize = 1000;
constexpr uint32_t kDefaultLineage = 32;
constexpr uint32_t kMaxLineage = 1024;

// Accepts exactly n characters from 0-9 and a-f. Upper-case digits are refused because tokens are
// matched against IDs byte by byte.
bool lowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Where a page begins. With both members empty it is the first page of the latest generation.
struct pageStart {
  std::string generation;  // empty: the latest
  std::string after;       // empty: from the first segment
};

// A token is "<64 hex generation>/<32 hex segment>": it pins the generation
// of the first page and names the last segment already returned.
base::Result<pageStart> parsePageToken(std::string_view token, std::string_view requested) {
  if (token.empty()) return pageStart{std::string(requested), ""};
  const size_t slash = token.find('/');
  // The missing-slash test has to come first, since npos + 1 wraps to 0. A second slash would land
  // in the segment part and fail the hex check.
  if (slash == std::string_view::npos || !lowerHex(token.substr(0, slash), 64) ||
      !lowerHex(token.substr(slash + 1), 32)) {
    return base::Err(base::Errorf("%w: %q", ErrInvalidPageToken, token));
  }
  const std::string_view generation = token.substr(0, slash);
  // A request may repeat the generation its token pins, but may not switch to another in the
  // middle of a listing.
  if (!requested.empty() && requested != generation) {
    return base::Err(
        base::Errorf("%w: token pins generation %q, request names %q", ErrInvalidPageToken, generation, requested));
  }
  return pageStart{std::string(generation), std::string(token.substr(slash + 1))};
}

// A generation that is simply not there (its object deleted), as opposed to
// one that cannot be read or fails its checks.
bool isMissingGeneration(const base::Error& err) { return catalog::isNotFound(err); }

}  // namespace

// The store is checked before the index name, so a node without a catalog gives the same answer
// whatever index is asked for, even an empty one.
base::Result<publication::Namespace> Service::namespaceFor(std::string_view index) const {
  if (store_ == nullptr) return base::Err(ErrNoCatalogServed);
  if (index.empty()) return base::Err(base::Errorf("%w: index is required", publication::ErrInvalidEnvelope));
  auto it = namespaces_.find(std::string(index));
  if (it == namespaces_.end()) return base::Err(base::Errorf("%w: %q", ErrIndexNotServed, index));
  return it->second;
}

base::Result<v1::ListSegmentsResponse> Service::ListSegments(const base::Context& ctx,
                                                             const v1::ListSegmentsRequest& req) {
  // The work sits in a lambda so that every early return of an error passes through the one
  // rpcError call below.
  auto list = [&]() -> base::Result<v1::ListSegmentsResponse> {
    ASSIGN_OR_RETURN(publication::Namespace ns, namespaceFor(req.index()));
    ASSIGN_OR_RETURN(pageStart start, parsePageToken(req.page_token(), req.catalog_generation()));
    ASSIGN_OR_RETURN(catalog::Resolution r, catalog::Resolve(ctx, store_.get(), start.generation, ns));
    // The pointers refer into r.Generation, which must stay alive and unchanged until the token is
    // built. Sorting them by ID gives the order that paging relies on.
    std::vector<const v1::CatalogSegment*> entries;
    for (const v1::CatalogSegment& s : r.Generation.segments()) entries.push_back(&s);
    std::sort(entries.begin(), entries.end(),
              [](const v1::CatalogSegment* a, const v1::CatalogSegment* b) { return a->segment_id() < b->segment_id(); });
    auto first = entries.begin();
    if (!start.after.empty()) {
      // Finds the first ID strictly greater than the token's, so nothing is repeated, and the
      // token's segment need not be listed itself.
      first = std::upper_bound(entries.begin(), entries.end(), start.after,
                               [](const std::string& id, const v1::CatalogSegment* s) { return id < s->segment_id(); });
    }
    uint32_t pageSize = req.page_size();
    if (pageSize == 0) pageSize = kDefaultPageSize;
    pageSize = std::min(pageSize, kMaxPageSize);
    // Capped by what is left: five segments in pages of two give 2, 2 and 1.
    const auto last = first + std::min<size_t>(pageSize, static_cast<size_t>(entries.end() - first));
    v1::ListSegmentsResponse resp;
    for (auto it = first; it != last; ++it) {
      // Commits are loaded for this page's segments only. One that fails to load fails the whole
      // call, with no partial page.
      ASSIGN_OR_RETURN(v1::SegmentCommit commit, catalog::LoadCommit(ctx, store_.get(), (*it)->commit_key()));
      *resp.add_segments() = std::move(*commit.mutable_segment());
    }
    // The page size is at least 1, so when entries remain the page holds at least one and last - 1
    // is valid.
    if (last != entries.end()) {
      resp.set_next_page_token(r.Generation.generation_id() + "/" + (*(last - 1))->segment_id());
    }
    return resp;
  };
  base::Result<v1::ListSegmentsResponse> out = list();
  if (!out.has_value()) return base::Err(rpcError(out.error()));
  return out;
}

base::Result<v1::CatalogLineage> Service::GetCatalogLineage(const base::Context& ctx,
                                                            const v1::GetCatalogLineageRequest& req) {
  // Follows parent IDs from the starting generation, newest first, until the root, the limit or a
  // missing parent ends the walk.
  auto walk = [&]() -> base::Result<v1::CatalogLineage> {
    ASSIGN_OR_RETURN(publication::Namespace ns, namespaceFor(req.index()));
    uint32_t limit = req.maximum_generations();
    if (limit == 0) limit = kDefaultLineage;
    limit = std::min(limit, kMaxLineage);
    ASSIGN_OR_RETURN(catalog::Resolution r, catalog::Resolve(ctx, store_.get(), req.generation_id(), ns));
    v1::CatalogLineage out;
    *out.add_generations() = std::move(r.Generation);
    for (;;) {
      const std::string parent = out.generations(out.generations_size() - 1).parent_generation_id();
      if (parent.empty()) {
        // Tested before the limit, so a walk that reaches the root exactly at the limit still
        // counts as complete.
        out.set_complete(true);
        return out;
      }
      if (static_cast<uint32_t>(out.generations_size()) >= limit) return out;
      base::Result<catalog::Resolution> p = catalog::Resolve(ctx, store_.get(), parent, ns);
      if (!p.has_value()) {
        // A deleted parent ends the walk with what was gathered and complete left unset; other
        // errors fail the call. A missing starting generation is an error, as it was resolved
        // before the loop.
        if (isMissingGeneration(p.error())) return out;
        return base::Err(p.error());
      }
      *out.add_generations() = std::move(p->Generation);
    }
  };
  base::Result<v1::CatalogLineage> out = walk();
  if (!out.has_value()) return base::Err(rpcError(out.error()));
  return out;
}

}  // namespace quorvantis::admin
