/*
 * Builds the object keys of one index and decides which strings may become parts of them.
 * NewNamespace checks root and index before it fills the base path; the key methods then extend
 * that base with fixed parts and, where the key needs one, a checked identifier. An empty base
 * marks the unset namespace, and an empty string stands for a refused key, which travels from
 * SegmentPrefix through the metadata and commit key methods. Whole keys are checked part by part
 * with the same component rule.
 */
#include "internal/publication/namespace.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "base/format.h"
#include "base/path.h"
#include "base/utf8.h"
#include "internal/publication/errors.h"

namespace quorvantis::publication {
namespace {

// Size is compared first, so an identifier with a trailing newline fails on length alone.
// Upper-case A to F are refused, which leaves each identifier a single spelling.
bool isLowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// s must be valid UTF-8.
bool isNFC(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) base::Panic("publication: NFC normalisation unavailable");
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  const bool normalized = nfc->isNormalized(u, status);
  if (U_FAILURE(status)) base::Panic("publication: NFC check failed");
  return normalized;
}

// The separator depends on the output so far being non-empty, so an empty first part would vanish
// without a slash. Callers pass parts that are already checked or fixed.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

}  // namespace

bool isSegmentID(std::string_view s) { return isLowerHex(s, 32); }
bool isGenerationID(std::string_view s) { return isLowerHex(s, 64); }

base::Error validateComponent(std::string_view kind, std::string_view value) {
  // The order matters: isNFC needs valid UTF-8, and the short circuit keeps it from running on
  // anything else.
  const bool invalid = value.empty() || value == "." || value == ".." ||
                       value.find('/') != std::string_view::npos || value.find('\\') != std::string_view::npos ||
                       value.find('\0') != std::string_view::npos || !base::utf8::Valid(value) || !isNFC(value);
  if (invalid) return base::Errorf("%w: invalid %s %q", ErrInvalidEnvelope, kind, value);
  return base::Error();
}

bool validObjectKey(std::string_view key) {
  if (key.empty() || key.front() == '/') return false;
  // Cleaning must change nothing, which refuses "a//b", "a/./b" and "a/b/" instead of silently
  // mapping them to another key.
  if (base::path::Clean(key) != key) return false;
  if (key.find('\\') != std::string_view::npos || key.find('\0') != std::string_view::npos) return false;
  if (!base::utf8::Valid(key) || !isNFC(key)) return false;
  size_t start = 0;
  while (true) {
    const size_t slash = key.find('/', start);
    std::string_view part = key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An error converts to true here, so the first bad part refuses the key. This also catches "."
    // and "..", whatever cleaning leaves of them.
    if (validateComponent("object key component", part)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

base::Result<Namespace> NewNamespace(std::string_view root, std::string_view index) {
  RETURN_IF_ERROR(validateComponent("root", root));
  RETURN_IF_ERROR(validateComponent("index", index));
  Namespace ns;
  ns.root_ = std::string(root);
  ns.index_ = std::string(index);
  ns.base_ = join({root, "indexes", index});
  return ns;
}

std::string Namespace::SegmentPrefix(std::string_view segmentID) const {
  if (base_.empty() || !isSegmentID(segmentID)) return "";
  return join({base_, "segments", segmentID});
}

std::string Namespace::SegmentMetadataKey(std::string_view segmentID) const {
  std::string prefix = SegmentPrefix(segmentID);
  return prefix.empty() ? "" : prefix + "/segment.pb";
}

std::string Namespace::SegmentCommitKey(std::string_view segmentID) const {
  std::string prefix = SegmentPrefix(segmentID);
  return prefix.empty() ? "" : prefix + "/segment.commit";
}

std::string Namespace::GenerationKey(std::string_view generationID) const {
  if (base_.empty() || !isGenerationID(generationID)) return "";
  // The temporary string lives until the end of the full expression, so the view that join
  // receives stays valid.
  return join({base_, "catalogs", "generations", std::string(generationID) + ".pb"});
}

std::string Namespace::LatestKey() const {
  if (base_.empty()) return "";
  return join({base_, "catalogs", "latest"});
}

std::string Namespace::GCRunKey(std::string_view runID) const {
  // Unlike segment and generation IDs, a run ID need not be hex: "nightly" gives a key ending in
  // "/gc/runs/nightly.pb".
  if (base_.empty() || validateComponent("run ID", runID)) return "";
  return join({base_, "gc", "runs", std::string(runID) + ".pb"});
}

}  // namespace quorvantis::publication
