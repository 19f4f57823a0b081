// The wire contract shared by the roles: result frames and the per-unit
// plan digest, two small pieces that other processes rely on byte for byte.
//
// A FramePacker packs ranked candidates into ResultFrame messages at a
// running result ordinal: the one packer of the frame contract, used by the
// searcher's FrameIterator, the worker and the merger alike. A
// FrameIterator packs a ranked candidate list into frames whose packed ID
// list (and score list) fits a target size; frames hold the same number of
// results each but the last. UnitPlanDigest names the plan of one work
// unit: the generation and the request without its generation and storage
// mode.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "base/result.h"
#include "internal/codec/document_id.h"
#include "internal/query/candidate.h"
#include "internal/wire/limits.h"

namespace quorvantis::v1 {
class ResultFrame;
class SearchRequest;
}  // namespace quorvantis::v1

namespace quorvantis::wire {

struct FrameOptions {
  int64_t TargetBytes = 0;  // 65,536 to 1,048,576
  bool IncludeScores = false;
};

// Packs chunks of at most maxEntries candidates, each one frame: fixed
// 128-bit IDs, with scores their 32-bit floats and the range of those; the
// result ordinal starts at 0 and grows by each chunk's length. The scratch
// lists are reused, so a packer allocates only for the frame's own lists.
class FramePacker {
 public:
  FramePacker() = default;
  FramePacker(int64_t maxEntries, bool includeScores) : maxEntries_(maxEntries), includeScores_(includeScores) {}

  // Candidates per frame.
  int64_t maxEntries() const { return maxEntries_; }
  // The next frame, of chunk (1 to maxEntries ranked candidates), into
  // frame, whose packed lists are replaced (their capacity kept).
  base::Error Pack(std::span<const query::Candidate> chunk, v1::ResultFrame* frame);

 private:
  int64_t maxEntries_ = 0;
  bool includeScores_ = false;
  uint64_t ordinal_ = 0;
  std::vector<codec::DocumentID> ids_;  // scratch, reused
  std::vector<float> scores_;
};

// Calling order: NewFrameIterator, then Next and (when it returned true)
// TakeFrame, then Err. One caller at a time.
class FrameIterator {
 public:
  ~FrameIterator();
  FrameIterator(FrameIterator&&) noexcept;
  FrameIterator& operator=(FrameIterator&&) noexcept;

  // Packs the next frame; false at the end or on error (sticky).
  bool Next();
  // Hands the current frame over, its packed lists included (not copied);
  // null when there is none. The iterator packs the following frame into
  // fresh buffers, so a taken frame stays intact.
  std::unique_ptr<v1::ResultFrame> TakeFrame();
  // The current frame, still owned by the iterator: valid until the next
  // Next or TakeFrame; null when there is none.
  const v1::ResultFrame* Frame() const;
  // The sticky error, once Next returned false.
  const base::Error& Err() const { return err_; }

  // Results per frame.
  int64_t maximumCount() const { return maximumCount_; }

 private:
  friend base::Result<FrameIterator> NewFrameIterator(std::span<const query::Candidate> candidates,
                                                      FrameOptions options);
  FrameIterator();
  base::Error allocatePacked();

  std::span<const query::Candidate> candidates_;  // not copied
  FrameOptions options_;
  int64_t maximumCount_ = 0;
  int64_t offset_ = 0;
  bool valid_ = false;
  base::Error err_;
  FramePacker packer_;
  // Owns the packed buffers until they are taken.
  std::unique_ptr<v1::ResultFrame> frame_;
};

// Refuses a target outside [65,536, 1,048,576], more than 100,000
// candidates, a non-finite score (with scores, also one beyond the largest
// finite float) and an unranked list; all wrap ErrInvalidResultFrame. The
// list must outlive the iterator.
base::Result<FrameIterator> NewFrameIterator(std::span<const query::Candidate> candidates, FrameOptions options);

// The largest count in [1, 100,000] whose packed lists fit in target - 128
// bytes (4,087 without and 3,269 with scores at 65,536).
base::Result<int64_t> maximumFrameEntries(int64_t target, bool includeScores);

// 64 lower-case hex digits of SHA-256 over the generation and the
// deterministic encoding of request with catalog_generation and
// storage_mode cleared.
base::Result<std::string> UnitPlanDigest(std::string_view generation, const v1::SearchRequest* request);

// One part of a digest over several values: its length as an unsigned
// 64-bit big-endian integer, then its bytes.
void writeDigestPart(base::Sha256& h, std::string_view part);

}  // namespace quorvantis::wire
