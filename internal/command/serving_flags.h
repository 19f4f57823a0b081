// The flags and checks the serving commands (serve, node) share; each
// message begins with the command's name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "internal/cache/dir_lock.h"
#include "internal/command/flags.h"
#include "internal/command/object_store_flags.h"
#include "internal/serving/open.h"
#include "internal/storagepolicy/policy.h"
#include "quorvantis/v1/common.pb.h"

namespace quorvantis::command {

inline constexpr int64_t kMinSendBytes = 65536;

// The gRPC server's flags, alike in every serving command: --listen,
// --grace-period, --max-send-bytes, --max-receive-bytes. References into the
// flag set; valid while it lives.
struct serverFlags {
  std::string* listen;
  base::Duration* grace;
  int* maxSend;
  int* maxReceive;
};

serverFlags bindServerFlags(FlagSet& fs);

// What each open segment's reader keeps decoded at most, alike in every
// serving command: --reader-postings-bytes, --reader-impacts-bytes,
// --reader-docvalues-bytes, defaulting to the reader's own budgets, and
// --store-block-cache-bytes, the segment store's in-memory block cache.
struct readerBudgetFlags {
  int64_t* postings;
  int64_t* impacts;
  int64_t* docValues;
  int64_t* storeBlocks;

  // Sets the budgets of the readers and stores the process opens from now on;
  // "<command>: reader budgets must not be negative" for a negative one.
  base::Error apply(std::string_view command) const;
};

readerBudgetFlags bindReaderBudgetFlags(FlagSet& fs);

// The flags of a process that serves one index's catalog generation through
// the disk cache and the storage policy: serve in its catalog mode, and node
// (its worker and coordinator roles). References into the flag set.
struct servingFlags {
  std::string* index;
  std::string* generation;
  std::string* mode;
  std::string* cacheDir;
  int64_t* fullBytes;
  int* fullEntries;
  int64_t* blockBytes;
  int* blockEntries;
  uint32_t* scanThreshold;
  uint32_t* hysteresisNumerator;
  uint32_t* hysteresisDenominator;
  base::Duration* remoteLatencyFloor;
  int64_t* remoteThroughputFloor;
  int64_t* hydrateThroughputFloor;
  serverFlags server;
  objectStoreFlags storeFlags;
  readerBudgetFlags reader;

  // policyConfig of the flags' values.
  base::Result<storagepolicy::Config> policy(std::string_view command) const;
  // The index, root, generation, cache directory and budgets the flags name,
  // with mode and policy (checked by the caller); the caller adds the store
  // and the metrics.
  serving::OpenOptions openOptions(v1::StorageMode mode, const storagepolicy::Config& policy) const;
};

// Registers --index, --generation, --mode, --cache-dir, the cache budgets,
// the storage policy's flags, the server's, the object store's and the
// readers' budgets.
servingFlags bindServingFlags(FlagSet& fs);

// "<command>: message limits and grace period are invalid" unless maxSend is
// at least 64 KiB, maxReceive at least 1 and grace above zero.
base::Error checkLimits(std::string_view command, int maxSend, int maxReceive, base::Duration grace);

// address must name a TCP host and port that resolve: "host:port",
// "[v6]:port" or ":port" (every interface); the port in decimal.
base::Error resolveListenAddress(const std::string& address);

// "<command>: --cache-dir %q is inside --object-dir %q; give the cache a
// directory of its own" when cacheDir is objectDir or lies inside it (both
// made absolute, links resolved): the cache is the process's to delete and
// rewrite, and inside a filesystem store it would destroy or shadow
// published objects. An empty objectDir holds nothing.
base::Error checkCacheOutsideObjectDir(std::string_view command, const std::string& cacheDir,
                                       const std::string& objectDir);

// Takes the cache directory for this process (cache::DirLock), creating it
// when missing; held while the result lives. A directory in use fails with
// "<command>: cache directory %q is in use by process %d; give each serving
// process a --cache-dir of its own".
base::Result<cache::DirLock> lockCacheDir(std::string_view command, const std::string& cacheDir);

// e, or, when e says the index has no latest generation, e with what that
// means and what to do: "<command>: no generation of index %q is published
// under <the store> ...; publish one with quorvantis segment publish".
base::Error explainUnpublished(std::string_view command, const servingFlags& f, base::Error e);

// Trimmed and upper-cased: HYDRATE_FULL, REMOTE_BLOCKS or AUTO; anything
// else fails with "mode %q is not HYDRATE_FULL, REMOTE_BLOCKS, or AUTO".
base::Result<v1::StorageMode> parseStorageModeValue(std::string_view text);

// The storage policy the flags describe. Every value the policy would refuse
// for each AUTO query (any query may ask for AUTO, whatever --mode says) is
// refused here, before anything is opened, by the policy's own checks.
base::Result<storagepolicy::Config> policyConfig(std::string_view command, uint32_t scanThreshold, uint32_t numerator,
                                                 uint32_t denominator, base::Duration latencyFloor, int64_t remoteFloor,
                                                 int64_t hydrateFloor);

}  // namespace quorvantis::command
