// The block tier's writer: admissions leave the query's path.
//
// A query hands each block it fetched to the writer and goes on with the
// bytes it has; the writer thread takes what has queued up and admits it in
// one batch, so that the durability of many files costs one fsync of each
// shard directory they went into rather than one per file. Until its batch
// installs it, a handed-over block is served to lookups from memory. A
// process that stops first loses only those cache entries.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/hash.h"
#include "base/result.h"
#include "orbelkv/blockcache/blockcache.h"

namespace quorvantis::cache {

using Digest = base::Sha256Sum;
class Manager;

// One block handed to the writer: its key and bytes are checked, nothing of
// it is written yet.
struct blockAdmission {
  orbelkv::blockcache::Key key;
  Digest locator{};
  Digest content{};
  std::string data;
  base::Error err;  // the admission's result, once its batch has run
};

// The writer's queue and the blocks not yet installed, and its thread.
// Guarded by mu, a leaf lock: never held together with the manager's locks.
struct blockWriterState {
  blockWriterState();

  base::Mutex mu;
  std::condition_variable_any work;     // something was queued, or the writer stops
  std::condition_variable_any settled;  // a batch ended
  std::deque<std::shared_ptr<blockAdmission>> queue GUARDED_BY(mu);
  // Queued or in the running batch, by locator digest.
  std::map<Digest, std::shared_ptr<blockAdmission>> pending GUARDED_BY(mu);
  int64_t pendingBytes GUARDED_BY(mu) = 0;
  uint64_t handed GUARDED_BY(mu) = 0;   // admissions queued so far
  uint64_t finished GUARDED_BY(mu) = 0; // of them, the ones settled (admitted, failed or dropped)
  int64_t dropped GUARDED_BY(mu) = 0;   // refused because the queue was full, or left at shutdown
  int64_t failed GUARDED_BY(mu) = 0;    // admissions whose batch could not install them
  // Of dropped, those the stop left unwritten, and their bytes.
  int64_t droppedAtStop GUARDED_BY(mu) = 0;
  int64_t droppedAtStopBytes GUARDED_BY(mu) = 0;
  bool stopping GUARDED_BY(mu) = false;
  // Started under mu; joined, without it, by the stop, after which nothing
  // starts it again.
  std::optional<std::jthread> thread;
  base::CancelFunc stop;  // ends stopCtx
  base::Context stopCtx;
};

// The files of one batch in one tier on their way to their final names:
// each written under a temporary name and fsynced (stage), then all renamed
// and each shard directory they went into fsynced once (commit). A file is
// in place only after its shard's fsync. Shard directories are opened once
// per batch and made only when missing.
class blockTierBatch {
 public:
  blockTierBatch(Manager* m, const std::string& tierDir) : m_(m), tierDir_(tierDir) {}
  ~blockTierBatch();
  blockTierBatch(const blockTierBatch&) = delete;
  blockTierBatch& operator=(const blockTierBatch&) = delete;

  // Proves the root and the tier directory and holds the latter.
  base::Error open();
  // Writes data as the file named by digest, or finds it already there with
  // exactly these bytes; the index of the staged file.
  base::Result<size_t> stage(std::string_view data, const Digest& digest);
  // Renames every staged file and fsyncs each shard directory once.
  void commit();
  // No error: the staged file is at its final path and durably named.
  const base::Error& result(size_t i) const { return files_[i].err; }

 private:
  struct file {
    std::string shard;     // its shard's name
    std::string name;      // final name: 64 hexadecimal digits
    std::string tempName;  // empty when the file was found in place
    std::string tempPath, finalPath;
    int64_t size = 0;
    bool renamed = false;
    base::Error err;
  };
  struct shard {
    base::File dir;
    bool dirty = false;  // has a name to make durable
  };
  base::Result<shard*> shardOf(const std::string& name);

  Manager* m_;
  const std::string tierDir_;
  base::File tier_;
  std::map<std::string, shard> shards_;
  std::vector<file> files_;
  bool committed_ = false;
};

}  // namespace quorvantis::cache
