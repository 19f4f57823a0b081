// Object keys of an index namespace, and the rules for what a valid path
// component and a valid object key are.
//
// Layout of one index (components joined by "/"):
//   <root>/indexes/<index>/segments/<segment ID>/{orbelkv/..., segment.pb, segment.commit}
//   <root>/indexes/<index>/catalogs/generations/<generation ID>.pb
//   <root>/indexes/<index>/catalogs/latest
//   <root>/indexes/<index>/gc/runs/<run ID>.pb
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvantis::publication {

// The keys of one index under one object-store root. A value type; the zero
// Namespace is the unset one, and every key method of it returns "".
class Namespace {
 public:
  Namespace() = default;

  const std::string& Root() const { return root_; }
  const std::string& Index() const { return index_; }
  // root/indexes/index; empty only for the unset namespace.
  const std::string& Base() const { return base_; }

  // Each returns "" when the namespace is unset or the argument is not an
  // acceptable identifier; callers refuse an empty key before any I/O.
  std::string SegmentPrefix(std::string_view segmentID) const;
  std::string SegmentMetadataKey(std::string_view segmentID) const;
  std::string SegmentCommitKey(std::string_view segmentID) const;
  std::string GenerationKey(std::string_view generationID) const;
  std::string LatestKey() const;
  std::string GCRunKey(std::string_view runID) const;

  friend bool operator==(const Namespace&, const Namespace&) = default;

 private:
  friend base::Result<Namespace> NewNamespace(std::string_view root, std::string_view index);

  std::string root_;
  std::string index_;
  std::string base_;
};

// Checks root (kind "root"), then index (kind "index"), as path components.
base::Result<Namespace> NewNamespace(std::string_view root, std::string_view index);

// Exactly 32 (segment) or 64 (generation) characters of 0-9a-f, nothing else.
bool isSegmentID(std::string_view s);
bool isGenerationID(std::string_view s);

// Nothing for a valid path component: non-empty, not "." or "..", no "/",
// backslash or NUL, valid UTF-8 in NFC. Otherwise "%w: invalid %s %q"
// wrapping ErrInvalidEnvelope, with kind and value.
base::Error validateComponent(std::string_view kind, std::string_view value);

// A clean relative path of valid components ("a/b.pb"); no reason is given.
bool validObjectKey(std::string_view key);

}  // namespace quorvantis::publication
