// The checks the serving commands (serve, node) share; each message begins
// with the command's name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "internal/storagepolicy/policy.h"
#include "quorvantis/v1/common.pb.h"

namespace quorvantis::command {

inline constexpr int64_t kMinSendBytes = 65536;

// "<command>: message limits and grace period are invalid" unless maxSend is
// at least 64 KiB, maxReceive at least 1 and grace above zero.
base::Error checkLimits(std::string_view command, int maxSend, int maxReceive, base::Duration grace);

// address must name a TCP host and port that resolve: "host:port",
// "[v6]:port" or ":port" (every interface); the port in decimal.
base::Error resolveListenAddress(const std::string& address);

// Trimmed and upper-cased: HYDRATE_FULL, REMOTE_BLOCKS or AUTO; anything
// else fails with "mode %q is not HYDRATE_FULL, REMOTE_BLOCKS, or AUTO".
base::Result<v1::StorageMode> parseStorageModeValue(std::string_view text);

// The storage policy the flags describe. Every value the policy would refuse
// for each AUTO query (any query may ask for AUTO, whatever --mode says) is
// refused here, before anything is opened, by the policy's own checks.
base::Result<storagepolicy::Config> policyConfig(std::string_view command, uint32_t scanThreshold, uint32_t numerator,
                                                 uint32_t denominator, base::Duration latencyFloor, int64_t remoteFloor,
                                                 int64_t hydrateFloor);

}  // namespace quorvantis::command
