#include "internal/catalog/resolver.h"

#include <functional>
#include <utility>
#include <vector>

#include "internal/catalog/objects.h"
#include "internal/publication/encoding.h"

namespace quorvantis::catalog {

// One resolution that passed every check, with the exact bytes it was
// made from. The bytes are the canonical encodings of what passed: the
// checks refuse any stored object that is not its own canonical encoding,
// so these are the bytes that were read.
struct Resolver::memory {
  std::string generationID;  // as asked: empty for the latest
  std::string latestBytes;   // asked for the latest only
  std::optional<v1::CatalogLatest> latest;
  std::string generationKey;
  std::string generationBytes;
  v1::CatalogGeneration generation;
  struct object {
    std::string key;
    std::string bytes;
  };
  std::vector<object> segmentObjects;  // per entry: its commit, then its metadata
};

Resolver::Resolver(orbelkv::ObjectStore* store, publication::Namespace ns, int readers)
    : store_(store),
      ns_(std::move(ns)),
      readers_(readers > 0 ? std::make_unique<readerPool>(readers) : nullptr) {}

std::shared_ptr<const Resolver::memory> Resolver::remembered() const {
  std::lock_guard lock(mu_);
  return last_;
}

std::optional<Resolution> Resolver::recall(const base::Context& ctx, const memory& m) const {
  // One check per object, each setting its own verdict: the objects are
  // immutable but for the pointer, so their reads need no order among
  // themselves, and the pointer's three keep theirs within one check.
  std::vector<std::function<void()>> checks;
  checks.reserve(m.segmentObjects.size() + 2);
  std::vector<char> held(m.segmentObjects.size() + 2, 0);
  auto holds = [&](const std::string& key, const std::string& bytes) {
    base::Result<std::string> now = readObject(ctx, store_, key);
    return now.has_value() && *now == bytes;
  };
  Resolution r;
  if (m.generationID.empty()) {
    // The pointer is read as Resolve reads it: one version on both sides.
    checks.emplace_back([&, verdict = &held[checks.size()]] {
      auto cs = conditionalStore(store_);
      if (!cs) return;
      const std::string key = ns_.LatestKey();
      base::Result<orbelkv::ObjectMetadata> before = (*cs)->Stat(ctx, key);
      if (!before) return;
      if (!holds(key, m.latestBytes)) return;
      base::Result<orbelkv::ObjectMetadata> after = (*cs)->Stat(ctx, key);
      if (!after || before->Version.empty() || before->Version != after->Version) return;
      r.Latest = m.latest;
      r.Version = std::move(after->Version);
      *verdict = 1;
    });
  }
  checks.emplace_back(
      [&, verdict = &held[checks.size()]] { *verdict = holds(m.generationKey, m.generationBytes) ? 1 : 0; });
  for (const memory::object& o : m.segmentObjects) {
    checks.emplace_back([&, verdict = &held[checks.size()]] { *verdict = holds(o.key, o.bytes) ? 1 : 0; });
  }
  if (readers_ != nullptr) {
    readers_->RunAll(checks);
  } else {
    for (size_t i = 0; i < checks.size(); i++) {
      checks[i]();
      if (held[i] == 0) return std::nullopt;  // the rest need not be read
    }
  }
  for (size_t i = 0; i < checks.size(); i++) {
    if (held[i] == 0) return std::nullopt;
  }
  r.Generation = m.generation;
  return r;
}

base::Result<Resolution> Resolver::Resolve(const base::Context& ctx, std::string_view generationID) const {
  if (std::shared_ptr<const memory> m = remembered(); m != nullptr && m->generationID == generationID) {
    if (std::optional<Resolution> r = recall(ctx, *m)) return std::move(*r);
  }
  std::vector<v1::SegmentCommit> commits;
  ASSIGN_OR_RETURN(Resolution r, resolve(ctx, store_, generationID, ns_, &commits, readers_.get()));

  // What passed becomes the memory, unless an encoding fails (then nothing
  // is remembered and the next call takes the full path again).
  auto m = std::make_shared<memory>();
  m->generationID = std::string(generationID);
  if (r.Latest) {
    base::Result<std::string> bytes = publication::EncodeCanonical(*r.Latest);
    if (!bytes) return r;
    m->latestBytes = std::move(*bytes);
    m->latest = r.Latest;
  }
  m->generationKey = ns_.GenerationKey(r.Generation.generation_id());
  base::Result<std::string> generationBytes = publication::EncodeCanonical(r.Generation);
  if (!generationBytes || commits.size() != static_cast<size_t>(r.Generation.segments_size())) return r;
  m->generationBytes = std::move(*generationBytes);
  m->generation = r.Generation;
  for (const v1::SegmentCommit& c : commits) {
    base::Result<std::string> commit = publication::EncodeCanonical(c);
    base::Result<std::string> metadata = publication::EncodeCanonical(c.segment());
    if (!commit || !metadata) return r;
    m->segmentObjects.push_back({ns_.SegmentCommitKey(c.segment().segment_id()), std::move(*commit)});
    m->segmentObjects.push_back({c.metadata_key(), std::move(*metadata)});
  }
  std::lock_guard lock(mu_);
  last_ = std::move(m);
  return r;
}

}  // namespace quorvantis::catalog
