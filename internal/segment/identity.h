// The authoritative identity of a segment: what binds an opened segment to
// the published commit that made it authoritative. Minted once from a
// validated commit record, then copied by value; the opener checks it
// before touching the object store (the checkpoint prefix) and after
// reading the store's metadata (its digest). The zero value means "no
// identity" and every check accepts it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "internal/codec/segment_metadata.h"

namespace quorvantis::v1 {
class SegmentCommit;
}  // namespace quorvantis::v1

namespace quorvantis::segment {

class AuthoritativeSegmentIdentity;

// Validates commit (null is refused) and mints its identity. Every failure
// wraps ErrInvalidAuthoritativeIdentity; a commit that fails publication
// validation is reported by text only, so it classifies as an invalid
// identity and never by the publication error's own class.
base::Result<AuthoritativeSegmentIdentity> NewAuthoritativeSegmentIdentity(const v1::SegmentCommit* commit);

// Immutable, freely copied, safe to share between threads.
class AuthoritativeSegmentIdentity {
 public:
  AuthoritativeSegmentIdentity() = default;

  // The bound checkpoint prefix; empty for the zero identity.
  const std::string& CheckpointPrefix() const { return checkpointPrefix_; }

  // Package-internal checks of the openers.
  //
  // The prefix about to be opened, with its leading and trailing "/"
  // removed, must equal the bound prefix exactly.
  base::Error validateOpen(std::string_view prefix) const;
  // The opened store's metadata digest must equal the bound one.
  base::Error validateMetadata(const codec::SegmentMetadata& metadata) const;
  // Both identities are minted and equal in every field; two zero
  // identities are never the same.
  bool same(const AuthoritativeSegmentIdentity& other) const;

 private:
  friend base::Result<AuthoritativeSegmentIdentity> NewAuthoritativeSegmentIdentity(const v1::SegmentCommit*);
  friend struct identityTestAccess;

  bool isZero() const;

  std::array<uint8_t, 32> commitDigest_{};
  std::array<uint8_t, 32> internalMetadataDigest_{};
  std::string checkpointPrefix_;
  bool validated_ = false;
};

}  // namespace quorvantis::segment
