// The selector's LookupClient over the generated PlacementService client.
// Includes gRPC: for the sources that dial aggregators.
#pragma once

#include <memory>

#include "internal/placement/selector.h"
#include "quorvantis/v1/internal.grpc.pb.h"

namespace quorvantis::placement {

// Each Lookup is one call made for the caller's context (its deadline, and
// its end cancels the call); a failed call's status comes back as a
// base::StatusError. Start sends the call and returns; its Wait takes the
// answer.
std::shared_ptr<LookupClient> NewLookupClient(std::shared_ptr<v1::PlacementService::StubInterface> stub);

}  // namespace quorvantis::placement
