// Run streams over gRPC client calls: the FrameStream of one Execute of a
// worker or one Merge of a peer merger, each call on a context of its own
// made for the caller's context (its deadline, and its end cancels the
// call). Includes gRPC: for the few sources that dial.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "internal/merge/run_cursor.h"
#include "quorvantis/v1/internal.grpc.pb.h"

namespace quorvantis::merge {

// The endpoints that units and sub-merges are sent to.
struct Worker {
  std::string ID;
  std::shared_ptr<v1::QueryWorkerService::StubInterface> Client;
};
struct Peer {
  std::string ID;
  std::shared_ptr<v1::MergeService::StubInterface> Client;
};

// Start the call without waiting for the request to be written; its
// failures arrive through Recv. The request is copied before these return
// and need not outlive them; the client must outlive the stream.
base::Result<std::unique_ptr<FrameStream>> OpenExecute(const base::Context& ctx,
                                                       v1::QueryWorkerService::StubInterface& client,
                                                       const v1::WorkRequest& request);
base::Result<std::unique_ptr<FrameStream>> OpenMerge(const base::Context& ctx, v1::MergeService::StubInterface& client,
                                                     const v1::MergeRequest& request);

// The opener of one unit over workers in turn, and the FailedAttempt its
// cursor is to be given: the unit goes first to worker first, and each
// reopening to the next one in turn that has not failed it (RunTargets:
// one whose lane was full may come again, after a pause); once every
// worker has failed it, no target is left. workers and unit must outlive
// the cursor.
struct UnitOpener {
  OpenStream open;
  FailedAttempt failed;
};
UnitOpener RotateOverWorkers(std::span<const Worker> workers, size_t first, const v1::WorkRequest& unit);

// The stream of open, opened after pause: the first Recv waits out the
// pause on the queue that the stream's reader waits on (a lent loop runs
// meanwhile, so the server behind it is not held up), then opens. When ctx
// ends first, Recv returns its error and nothing is opened. A zero pause
// opens at once.
using Opener = std::function<base::Result<std::unique_ptr<FrameStream>>()>;
base::Result<std::unique_ptr<FrameStream>> OpenAfter(const base::Context& ctx, base::Duration pause, Opener open);

}  // namespace quorvantis::merge
