#include "internal/publication/checkpoint.h"

#include <charconv>

#include "internal/publication/namespace.h"

namespace quorvantis::publication {
namespace {

// The canonical decimal form of a uint64: digits only, no leading zero
// unless the number is 0, and no overflow.
std::optional<uint64_t> parseCanonicalUint64(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<CheckpointObjectSortKey> checkpointObjectSortKey(std::string_view key, std::string_view prefix) {
  if (key.size() <= prefix.size() + 1 || !key.starts_with(prefix) || key[prefix.size()] != '/') return std::nullopt;
  std::string_view rest = key.substr(prefix.size() + 1);
  if (rest == "MANIFEST") return CheckpointObjectSortKey{.manifest = true};
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  std::string_view dir = rest.substr(0, slash);
  std::string_view file = rest.substr(slash + 1);
  if (!dir.starts_with("cf_")) return std::nullopt;
  std::string_view family = dir.substr(3);
  if (validateComponent("column family", family)) return std::nullopt;
  int kind;
  if (file.ends_with(".klog")) {
    kind = 0;
  } else if (file.ends_with(".blob")) {
    kind = 1;
  } else {
    return std::nullopt;
  }
  std::optional<uint64_t> number = parseCanonicalUint64(file.substr(0, file.size() - 5));
  if (!number) return std::nullopt;
  return CheckpointObjectSortKey{.manifest = false, .family = family, .kind = kind, .number = *number};
}

bool checkpointObjectLess(const CheckpointObjectSortKey& a, std::string_view ak, const CheckpointObjectSortKey& b,
                          std::string_view bk) {
  if (a.manifest != b.manifest) return a.manifest;
  if (a.family != b.family) return a.family < b.family;
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.number != b.number) return a.number < b.number;
  return ak < bk;
}

}  // namespace quorvantis::publication
