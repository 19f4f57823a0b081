#include "orbelkv/internal/blob.h"

#include <algorithm>
#include <charconv>

#include "base/file.h"
#include "orbelkv/internal/deletions.h"
#include "orbelkv/internal/cache/file_cache.h"
#include "orbelkv/internal/filename/filename.h"
#include "orbelkv/internal/sst/blob.h"
#include "orbelkv/internal/objmirror.h"
#include "orbelkv/internal/tiers.h"

namespace orbelkv {

void blobTracker::registerBlob(uint64_t id, int64_t size) {
  std::lock_guard<std::mutex> l(mu_);
  sizes_[id] = size;
}

void blobTracker::acquire(const blobBytes& bytes) {
  if (bytes.empty()) return;
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [id, n] : bytes) ++refs_[id];
}

std::vector<uint64_t> blobTracker::release(const blobBytes& bytes) {
  std::vector<uint64_t> gone;
  if (bytes.empty()) return gone;
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [id, n] : bytes) {
    int& r = refs_[id];
    --r;
    if (r < 1) {
      refs_.erase(id);
      sizes_.erase(id);
      gone.push_back(id);
    }
  }
  return gone;
}

std::unordered_map<uint64_t, int64_t> blobTracker::snapshotSizes() const {
  std::lock_guard<std::mutex> l(mu_);
  return sizes_;
}

bool blobTracker::known(uint64_t id) const {
  std::lock_guard<std::mutex> l(mu_);
  return sizes_.contains(id);
}

int blobTracker::refsOf(uint64_t id) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = refs_.find(id);
  return it == refs_.end() ? 0 : it->second;
}

std::vector<manifest::BlobMeta> blobTracker::snapshotBlobsLocked(
    std::span<const manifest::SSTMeta* const> tables) const {
  std::unordered_map<uint64_t, int64_t> sizes = snapshotSizes();
  std::vector<manifest::BlobMeta> out;
  if (sizes.empty()) return out;
  // Object-backed tables belong to the object-store mode's accounting.
  std::unordered_map<uint64_t, int64_t> live;
  for (const manifest::SSTMeta* t : tables) {
    for (const auto& [id, n] : t->BlobBytes) live[id] += t->Object.empty() ? static_cast<int64_t>(n) : 0;
  }
  out.reserve(live.size());
  for (const auto& [id, size] : sizes) {
    // A blob file no listed table names is not the manifest's: the tables
    // that named it have left (a detach's, until their handles go) or are
    // not installed yet (a flush's or compaction's in flight). Listed, it
    // would be registered for good at the next open.
    auto it = live.find(id);
    if (it != live.end()) out.push_back(manifest::BlobMeta{id, size, it->second});
  }
  std::sort(out.begin(), out.end(),
            [](const manifest::BlobMeta& a, const manifest::BlobMeta& b) { return a.ID < b.ID; });
  return out;
}

namespace {
// The id of a blob file's name.
bool parseBlobName(std::string_view name, uint64_t* id) {
  filename::FileKind kind;
  return filename::ParseDataFileName(name, id, &kind) && kind == filename::FileKind::kBlob;
}
}  // namespace

void blobTracker::sweepOrphanBlobs() const {
  base::Result<std::vector<std::string>> names = base::ListDir(dir_);
  if (!names.has_value()) return;
  for (const std::string& name : *names) {
    uint64_t id = 0;
    if (!parseBlobName(name, &id) || known(id)) continue;
    (void)base::RemoveFile(sst::BlobPath(dir_, id));
  }
}

void releaseBlobs(blobTracker& t, const blobReleaseEnv& env, const blobBytes& bytes, std::string_view tier,
                  std::string_view object) {
  for (uint64_t id : t.release(bytes)) {
    const std::string path = sst::BlobPath(env.cfDir, id);
    env.dels->removeFileDeferred(path);
    if (env.fc != nullptr) env.fc->Evict(path);
    if (!tier.empty()) {
      tierLocation loc = tierBlobLocationFor(*env.tiers, env.cfDir, env.cfName, tier, object, id);
      // Store-backed and shared copies, and published objects, are not ours
      // to delete.
      if (loc.Store == nullptr && !isSharedLocation(loc) && object.empty()) {
        env.dels->removeFileDeferred(loc.Path);
      }
    }
    // The mirrored MANIFEST may still name it (an older one, a later upload
    // having failed, or one written before this release).
    if (env.mirror != nullptr) env.mirror->objReleaseBlob(env.cfName, id);
  }
}

}  // namespace orbelkv
