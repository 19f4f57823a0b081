// The limits that every role holds searches, work units and result frames
// to, declared once so that the search service, the coordinator, the
// worker and the lexical executor agree on them.
#pragma once

#include <cstdint>

namespace quorvantis::wire {

// The most results one search may ask for and one unit may return; also
// the most ranked candidates packed into frames at once.
inline constexpr int64_t kMaxResults = 100000;

// A frame's target size (a unit's page size) lies in [65,536, 1,048,576].
inline constexpr int64_t kMinFrameTargetBytes = 65536;
inline constexpr int64_t kMaxFrameTargetBytes = 1048576;

// The page of a unit on the interactive lane, and the search service's
// default frame size.
inline constexpr int64_t kInteractivePageBytes = 262144;
// The page of a unit on the streaming lane: the largest frame.
inline constexpr int64_t kStreamingPageBytes = kMaxFrameTargetBytes;

// Bytes of every target kept for the frame's other fields and framing.
inline constexpr int64_t kFrameOverheadBytes = 128;

}  // namespace quorvantis::wire
