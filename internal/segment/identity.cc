/*
 * Turns a validated commit into a value that ties an opened segment to it, and checks a segment
 * against that value. Minting copies both digests and the checkpoint prefix and sets validated_;
 * validateOpen later compares the prefix and validateMetadata the digest. A default-constructed
 * identity passes both checks, so each tests for that state before it compares.
 */
#include "internal/segment/identity.h"

#include <algorithm>

#include "base/format.h"
#include "internal/publication/segment_records.h"
#include "internal/segment/errors.h"
#include "quorvantis/v1/segment.pb.h"

namespace quorvantis::segment {

namespace {

bool allZero(const std::array<uint8_t, 32>& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// The first 32 bytes of src; a shorter source leaves the rest zero.
std::array<uint8_t, 32> first32(const std::string& src) {
  std::array<uint8_t, 32> out{};
  std::copy_n(src.begin(), std::min(src.size(), out.size()), out.begin());
  return out;
}

// Returns a view into the bytes of s; inner slashes stay, so "//a/b/" becomes "a/b".
std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<AuthoritativeSegmentIdentity> NewAuthoritativeSegmentIdentity(const v1::SegmentCommit* commit) {
  if (base::Error err = publication::ValidateSegmentCommit(commit); err) {
    return base::Err(base::Errorf("%w: %v", ErrInvalidAuthoritativeIdentity, err));
  }
  AuthoritativeSegmentIdentity id;
  id.commitDigest_ = first32(commit->commit_digest());
  id.internalMetadataDigest_ = first32(commit->segment().internal_metadata_digest());
  id.checkpointPrefix_ = commit->segment().checkpoint_prefix();
  id.validated_ = true;
  // validateOpen refuses the same three values, so stopping them here keeps a minted identity from
  // failing there later.
  if (allZero(id.commitDigest_) || allZero(id.internalMetadataDigest_) || id.checkpointPrefix_.empty()) {
    return base::Err(base::Errorf("%w: zero commit binding", ErrInvalidAuthoritativeIdentity));
  }
  return id;
}

// Needs all four members at their defaults, so a half-filled identity is refused by validateOpen
// instead of passing as "no identity".
bool AuthoritativeSegmentIdentity::isZero() const {
  return !validated_ && allZero(commitDigest_) && allZero(internalMetadataDigest_) && checkpointPrefix_.empty();
}

base::Error AuthoritativeSegmentIdentity::validateOpen(std::string_view prefix) const {
  if (isZero()) return {};
  if (!validated_ || allZero(commitDigest_) || allZero(internalMetadataDigest_) || checkpointPrefix_.empty()) {
    return base::Errorf("%w: identity was not minted from a validated commit", ErrInvalidAuthoritativeIdentity);
  }
  // Only the requested side is trimmed: "/p/" matches a bound "p", but no request matches a bound
  // "p/".
  if (trimSlashes(prefix) != checkpointPrefix_) {
    return base::Errorf("%w: checkpoint prefix mismatch", ErrInvalidAuthoritativeIdentity);
  }
  return {};
}

base::Error AuthoritativeSegmentIdentity::validateMetadata(const codec::SegmentMetadata& metadata) const {
  if (isZero()) return {};
  if (internalMetadataDigest_ != metadata.MetadataDigest) {
    return base::Errorf("%w: internal metadata digest mismatch", ErrInvalidAuthoritativeIdentity);
  }
  return {};
}

// With validated_ required on both sides, an identity that was not minted differs even from
// itself.
bool AuthoritativeSegmentIdentity::same(const AuthoritativeSegmentIdentity& other) const {
  return validated_ && other.validated_ && commitDigest_ == other.commitDigest_ &&
         internalMetadataDigest_ == other.internalMetadataDigest_ && checkpointPrefix_ == other.checkpointPrefix_;
}

}  // namespace quorvantis::segment
