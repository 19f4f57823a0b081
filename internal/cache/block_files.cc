// Block files: written once and made durable, recognised when already
// present, read back with a hard size bound and (content) verified against
// their name.
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "base/hash.h"
#include "base/path.h"
#include "internal/cache/block_ref.h"
#include "internal/cache/block_writer.h"
#include "internal/cache/errors.h"
#include "internal/cache/manager.h"
#include "internal/cache/nofollow.h"

namespace quorvantis::cache {

namespace {

// Reads at most limit+1 bytes of f.
base::Result<std::string> readAtMost(base::File& f, int64_t limit) {
  // The extra byte shows a file that is longer than allowed: with limit 10, a 12-byte file yields
  // 11 bytes, which the callers' size or content checks refuse.
  std::string out(static_cast<size_t>(limit) + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ASSIGN_OR_RETURN(size_t n, f.Read(std::span<char>(out.data() + got, out.size() - got)));
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

// (matches, error) of an existing file against data.
std::pair<bool, base::Error> blockFileMatches(const base::File& shard, const std::string& name, std::string_view data) {
  auto f = openReadNoFollow(shard, name, false);
  if (!f) {
    // Absence is the one mismatch without an error. A file that is present but differs gives
    // ErrCorruptFullSegment, so stage() stops instead of replacing it.
    if (base::Is(f.error(), base::ErrNotExist)) return {false, {}};
    return {false, f.error()};
  }
  auto st = f->Stat();
  if (!st || !S_ISREG(st->st_mode) || st->st_size != static_cast<off_t>(data.size())) {
    (void)f->Close();
    return {false, ErrCorruptFullSegment};
  }
  auto bytes = readAtMost(*f, static_cast<int64_t>(data.size()));
  base::Error closeErr = f->Close();
  if (!bytes || closeErr) return {false, base::Join(base::internal::ToError(bytes), closeErr)};
  // Also catches a file that grew after the stat, since up to size+1 bytes were read.
  if (*bytes != data) return {false, ErrCorruptFullSegment};
  return {true, {}};
}

}  // namespace

// A digest starting ab12 lives at ab/ab12... under the content root. stage() builds its paths in
// the same form, and the budget looks this path up in partials, so the two must agree.
std::string Manager::blockContentFinalPath(const Digest& digest) const {
  const std::string hex = digestHex(digest);
  return base::path::Join(base::path::Join(blockContentRoot, hex.substr(0, 2)), hex);
}

std::string Manager::blockRefFinalPath(const Digest& digest) const {
  const std::string hex = digestHex(digest);
  return base::path::Join(base::path::Join(blockRefRoot, hex.substr(0, 2)), hex);
}

base::Error Manager::syncBlockParent(const std::string& tierDir, const base::File& shard) const {
  (void)tierDir;
  // This makes the names in the directory durable, not the bytes of the files; stage() has synced
  // those already.
  if (::fsync(shard.fd()) != 0) return base::NewSysError("fsync", shard.path(), errno);
  return {};
}

blockTierBatch::~blockTierBatch() {
  if (committed_) return;
  // Staged but never committed: nothing of it may stay behind.
  for (file& f : files_) {
    // An empty tempName marks a file that was in place before this batch, which must stay.
    if (f.tempName.empty() || f.err) continue;
    auto it = shards_.find(f.shard);
    if (it != shards_.end()) (void)removeAllNoFollow(it->second.dir, f.tempName);
    // The lock is taken after the removal; stage() and commit() likewise do no file work under mu.
    base::UniqueLock l(m_->mu);
    m_->partials.erase(f.tempPath);
  }
}

base::Error blockTierBatch::open() {
  // Must succeed before stage(), because shardOf() opens every shard relative to tier_.
  ASSIGN_OR_RETURN(tier_, m_->openStableOwnedDirectory(tierDir_));
  return {};
}

base::Result<blockTierBatch::shard*> blockTierBatch::shardOf(const std::string& name) {
  auto it = shards_.find(name);
  if (it != shards_.end()) return &it->second;
  // A shard directory is made once, by the first file it receives.
  auto dir = openReadNoFollow(tier_, name, true);
  if (!dir && base::Is(dir.error(), base::ErrNotExist)) {
    RETURN_IF_ERROR(makeDirectoriesNoFollow(tier_, name, 0700));
    dir = openReadNoFollow(tier_, name, true);
  }
  if (!dir) return base::Err(dir.error());
  // The handle stays open with the batch, so the later rename and fsync act on the directory
  // opened here. It starts clean and is synced only once something marks it dirty.
  return &shards_.emplace(name, shard{std::move(*dir), false}).first->second;
}

// Writes and syncs the data under a temporary name; only commit() gives it the final one. The
// result is the index in files_ of the entry where commit() leaves the outcome.
base::Result<size_t> blockTierBatch::stage(std::string_view data, const Digest& digest) {
  file f;
  f.name = digestHex(digest);
  f.shard = f.name.substr(0, 2);
  const std::string shardPath = base::path::Join(tierDir_, f.shard);
  f.finalPath = base::path::Join(shardPath, f.name);
  f.size = static_cast<int64_t>(data.size());
  ASSIGN_OR_RETURN(shard * s, shardOf(f.shard));

  auto [matches, matchErr] = blockFileMatches(s->dir, f.name, data);
  RETURN_IF_ERROR(matchErr);
  if (matches) {
    // Already in place: its name is made durable with the shard's fsync;
    // nothing is rewritten.
    s->dirty = true;
    files_.push_back(std::move(f));
    return files_.size() - 1;
  }

  ASSIGN_OR_RETURN(std::string suffix, randomHex(16));
  // The form is fixed at 1 + 64 + 9 + 32 = 106 characters: start-up recovery deletes only
  // temporaries that match it, so a change here must be made in isBlockTempName too.
  f.tempName = "." + f.name + ".partial." + suffix;
  f.tempPath = base::path::Join(shardPath, f.tempName);
  ASSIGN_OR_RETURN(base::File out, createWriteNoFollow(s->dir, f.tempName, 0600));
  {
    base::UniqueLock l(m_->mu);
    // Listed before the first byte is written; a value of 0 adds nothing to the budget's sum yet.
    m_->partials[f.tempPath] = 0;
  }
  base::Error writeErr = out.WriteAll(data);
  {
    base::UniqueLock l(m_->mu);
    // Counted at full size even after a failed write, until the temporary is removed below.
    m_->partials[f.tempPath] = f.size;
  }
  base::Error syncErr = writeErr ? base::Error() : out.Sync();
  base::Error closeErr = out.Close();
  if (base::Error err = base::Join(writeErr, syncErr, closeErr)) {
    (void)removeAllNoFollow(s->dir, f.tempName);
    // The removal changed the directory too, so a later commit() must fsync this shard.
    s->dirty = true;
    base::UniqueLock l(m_->mu);
    m_->partials.erase(f.tempPath);
    return base::Err(err);
  }
  files_.push_back(std::move(f));
  return files_.size() - 1;
}

void blockTierBatch::commit() {
  // Set first: from here on commit() clears up its own failures and the destructor leaves the
  // files alone.
  committed_ = true;
  // Shards without files still go on, as a failed stage() may have left one dirty.
  if (files_.empty() && shards_.empty()) return;
  if (m_->testPoint) m_->testPoint("block-written");
  const base::Error rootErr = m_->configuredRootMatches();
  for (file& f : files_) {
    if (f.tempName.empty()) continue;
    shard& s = shards_.at(f.shard);
    // If the root no longer matches, every staged file takes that error and its temporary is
    // removed.
    f.err = rootErr ? rootErr : renameNoFollow(s.dir, f.tempName, f.name);
    if (f.err) {
      (void)removeAllNoFollow(s.dir, f.tempName);
    } else {
      f.renamed = true;
    }
    s.dirty = true;
    base::UniqueLock l(m_->mu);
    // The entry moves from temporary to final path in one hold of mu, so a budget check never sees
    // the bytes missing or counted twice.
    m_->partials.erase(f.tempPath);
    // Renamed, not yet known durable.
    if (f.renamed) m_->partials[f.finalPath] = f.size;
  }
  if (m_->testPoint) m_->testPoint("block-renamed");
  // One fsync of each shard directory covers every name that went into it.
  std::map<std::string, base::Error> synced;
  for (auto& [name, s] : shards_) {
    if (s.dirty) synced[name] = m_->syncBlockParent(tierDir_, s.dir);
  }
  int64_t admittedBytes = 0;
  {
    base::UniqueLock l(m_->mu);
    for (file& f : files_) {
      if (f.err) continue;
      // Every file without an error so far marked its shard dirty, so a result is there. One
      // failed fsync fails all the files of that shard, including those already in place.
      f.err = synced[f.shard];
      if (f.err) {
        m_->partials[f.finalPath] = f.size;  // a later write or a restart settles it
        continue;
      }
      // For a file already in place, this also clears an entry left by an earlier batch whose
      // fsync failed.
      m_->partials.erase(f.finalPath);
      // Files that were already present are left out of the metric, as nothing new was admitted.
      if (f.renamed) admittedBytes += f.size;
    }
  }
  if (m_->metrics && admittedBytes > 0) m_->metrics->blockAdmittedBytes.Add(static_cast<double>(admittedBytes));
}

base::Result<std::string> Manager::readBlockFileAtMost(const std::string& path, int64_t limit) const {
  RETURN_IF_ERROR(configuredRootMatches());
  ASSIGN_OR_RETURN(std::string rel, relativePath(path));
  // An error from opening, such as a missing file, is passed on as it is, not turned into
  // ErrCorruptFullSegment.
  ASSIGN_OR_RETURN(base::File f, openReadNoFollow(rootDir, rel, false));
  auto st = f.Stat();
  if (!st || !S_ISREG(st->st_mode) || st->st_size == 0 || st->st_size > limit) {
    (void)f.Close();
    return base::Err(ErrCorruptFullSegment);
  }
  auto bytes = readAtMost(f, limit);
  base::Error closeErr = f.Close();
  // The size is checked again because the file may have changed between the stat and the read.
  if (!bytes || closeErr || bytes->empty() || static_cast<int64_t>(bytes->size()) > limit) {
    return base::Err(base::Join(base::internal::ToError(bytes), closeErr, ErrCorruptFullSegment));
  }
  return std::move(*bytes);
}

base::Result<std::string> Manager::readBoundedBlockFile(const std::string& path, int64_t size) const {
  ASSIGN_OR_RETURN(std::string bytes, readBlockFileAtMost(path, size));
  // The bound above lets shorter files through: with size 100, a file of 99 bytes fails only here.
  if (static_cast<int64_t>(bytes.size()) != size) return base::Err(ErrCorruptFullSegment);
  return bytes;
}

base::Result<std::string> Manager::readVerifiedBlockContent(const base::Context& ctx, int64_t size,
                                                            const Digest& digest) const {
  // The size decides how much memory the read allocates, so it is bounded before any file is
  // opened.
  if (size <= 0 || size > kMaxBlockBytes) return base::Err(ErrCorruptFullSegment);
  RETURN_IF_ERROR(ctx.Err());
  ASSIGN_OR_RETURN(std::string bytes, readBoundedBlockFile(blockContentFinalPath(digest), size));
  // The name is the hash of the content, so damage that keeps the length is found here. The file
  // is only reported, not moved; quarantine is a separate step.
  if (base::Sha256Digest(bytes) != digest) return base::Err(ErrCorruptFullSegment);
  return bytes;
}

}  // namespace quorvantis::cache
