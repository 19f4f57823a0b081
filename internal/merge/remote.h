// Run streams over gRPC client calls: the FrameStream of one Execute of a
// worker or one Merge of a peer merger, each call on a context of its own
// made for the caller's context (its deadline, and its end cancels the
// call). Includes gRPC: for the few sources that dial.
#pragma once

#include <memory>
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

}  // namespace quorvantis::merge
