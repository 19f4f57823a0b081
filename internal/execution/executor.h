// Executors: what turns an effective SearchRequest and a result limit into
// the globally ranked candidates, with the statistics and the storage
// decision that the search service reports.
//
// The reader executor answers a query on one open segment through the
// lexical engine; the multi-segment executor runs child executors one after
// another on the caller's thread and merges their lists with the merge
// tree. Executors keep no per-call state: one serves concurrent requests.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "internal/lexical/execution.h"
#include "internal/lexical/prepare.h"
#include "internal/lexical/selection.h"
#include "internal/query/candidate.h"

namespace orbelkv {
class ObjectStore;
}  // namespace orbelkv
namespace quorvantis::analysis {
class Analyzer;
}  // namespace quorvantis::analysis
namespace quorvantis::segment {
class Reader;
}  // namespace quorvantis::segment
namespace quorvantis::storage {
class CountedObjectStore;
}  // namespace quorvantis::storage
namespace quorvantis::v1 {
class QueryNode;
class SearchRequest;
class StorageDecision;
enum StorageMode : int;
}  // namespace quorvantis::v1

namespace quorvantis::execution {

struct Execution {
  // Ranked by query::CompareCandidate, at most the limit.
  std::vector<query::Candidate> Candidates;
  // How the segment storage was chosen; null from the reader executor.
  std::shared_ptr<const v1::StorageDecision> Decision;
  lexical::ExecutionStats Stats;
  uint64_t SegmentsCompleted = 0;
  uint64_t SegmentsSkipped = 0;
  // Object-store bytes read outside the request's own I/O counter.
  uint64_t ObjectBytes = 0;
  uint64_t CacheBytes = 0;
  // Object-store reads (whole and ranged) this execution caused.
  uint64_t ObjectRequests = 0;
  double HighestUnseenBound = 0;
  bool BoundValid = false;
};

class Executor {
 public:
  virtual ~Executor();
  // ctx carries cancellation and, optionally, an I/O counter; limit is the
  // most candidates the caller accepts.
  virtual base::Result<Execution> Execute(const base::Context& ctx, const v1::SearchRequest& request,
                                          int64_t limit) const = 0;
  // Whether Execute in mode (the service's configured one) would only read
  // segments already open on local storage: no object-store request, no
  // open or hydration to wait for. False unless an executor knows better.
  virtual bool AnswersLocally(v1::StorageMode mode) const {
    (void)mode;
    return false;
  }
  // Whether Execute, run on a server's queue thread with the queue's loop
  // lent to it (rpc::QueueLoop), waits for nothing but the client calls it
  // makes through that loop, and reads only local storage besides: the
  // thread then goes on serving the queue while it waits. False unless an
  // executor knows better.
  virtual bool WaitsOnlyOnLoop() const { return false; }
};

// An executor over one open segment. It owns neither argument: the reader
// must stay open until its last use. Nothing is tested here; Execute fails
// with wire::ErrIncompatibleConfiguration when either is missing.
std::shared_ptr<Executor> NewReaderExecutor(const segment::Reader* reader,
                                            std::shared_ptr<const analysis::Analyzer> analyzer);

// Runs children in list order and merges their lists under the merge
// order. The list is copied; it must be non-empty and hold no null child.
base::Result<std::shared_ptr<Executor>> NewMultiSegmentExecutor(std::vector<std::shared_ptr<Executor>> children);

struct Plan {
  lexical::SelectionKind Kind = 0;
  lexical::PlanningEstimate Estimate;
};

// Compiles and prepares query on reader without executing it: the
// compiled root's kind (match-all when there is none) and the planning
// estimate, for the storage policy.
base::Result<Plan> PlanAgainst(const base::Context& ctx, const segment::Reader* reader,
                               const analysis::Analyzer* analyzer, const v1::QueryNode* query);

// A request's query compiled and prepared on one reader: its plan for the
// storage policy, and what ExecutePrepared runs without compiling or
// preparing it again. It refers to that reader, which must stay open while
// the query is executed (on it or on another reader of the same published
// segment).
struct PreparedRequest {
  Plan Planned;
  lexical::PreparedQuery Query;
};

// PlanAgainst for request's query, keeping the prepared query.
base::Result<PreparedRequest> PrepareRequest(const base::Context& ctx, const segment::Reader* reader,
                                             const analysis::Analyzer* analyzer, const v1::SearchRequest& request);

// What the reader executor's Execute does, for a query prepared by
// PrepareRequest: reader is the preparing reader or one sharing its
// authoritative identity.
base::Result<Execution> ExecutePrepared(const base::Context& ctx, const segment::Reader* reader,
                                        const v1::SearchRequest& request, const PreparedRequest& prepared,
                                        int64_t limit);

// The reader executor's Execute without an executor: for a caller that
// picks the reader per query.
base::Result<Execution> ExecuteOn(const base::Context& ctx, const segment::Reader* reader,
                                  const analysis::Analyzer* analyzer, const v1::SearchRequest& request,
                                  int64_t limit);

// "HYDRATE_FULL" and "REMOTE_BLOCKS" as the schema's enum; anything else is
// "%w: storage mode %q" (wire::ErrIncompatibleConfiguration).
base::Result<v1::StorageMode> protoStorageMode(std::string_view mode);

// store itself when it already counts, else a counting wrapper that keeps
// its optional abilities. Null for null.
std::shared_ptr<storage::CountedObjectStore> EnsureCountedStore(std::shared_ptr<orbelkv::ObjectStore> store);

}  // namespace quorvantis::execution
