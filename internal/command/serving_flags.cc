// The flags the serving commands (serve, node) bind alike, and what they
// check alike before they open anything: the listen address, the message
// limits, the storage mode word and the storage policy.
#include "internal/command/serving_flags.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/format.h"
#include "internal/catalog/errors.h"
#include "internal/rpc/server.h"
#include "internal/segment/read/reader.h"
#include "internal/storage/segment_schema.h"

namespace quorvantis::command {

using namespace std::chrono_literals;

namespace {

// Whether dir is base or lies inside it, both made absolute and the
// existing part of each resolved through its links.
bool pathWithin(const std::string& dir, const std::string& base) {
  // Examples: with base /data/objects, the directories /data/objects and /data/objects/c are
  // inside, while /data/objects2 and /data are not.
  std::error_code ec;
  const std::filesystem::path d = std::filesystem::weakly_canonical(std::filesystem::absolute(dir, ec), ec);
  if (ec) return false;
  const std::filesystem::path b = std::filesystem::weakly_canonical(std::filesystem::absolute(base, ec), ec);
  if (ec) return false;
  auto di = d.begin();
  // The paths are compared name by name, not as text, so "objects2" does not match "objects"
  // merely because it begins the same way.
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++di) {
    // A path such as /data/objects/ ends in an empty name, which would otherwise be compared with
    // "c" in /data/objects/c and fail.
    if (bi->empty() && std::next(bi) == b.end()) break;  // a trailing separator
    // A dir that runs out first is a parent of base, not inside it. The end test must come first,
    // as the end iterator cannot be read.
    if (di == d.end() || *di != *bi) return false;
  }
  return true;
}

}  // namespace

// The pointers show the defaults until fs has parsed the arguments, so they are to be read only
// after that. The ranges are not checked here but in checkLimits. Both limits default to 4194304
// bytes, 4 MiB.
serverFlags bindServerFlags(FlagSet& fs) {
  return {
      .listen = fs.String("listen", "", "gRPC listen host:port"),
      .grace = fs.Duration("grace-period", rpc::kDefaultGracePeriod, "graceful shutdown period"),
      .maxSend = fs.Int("max-send-bytes", 4194304, "maximum gRPC response bytes"),
      .maxReceive = fs.Int("max-receive-bytes", 4194304, "maximum gRPC request bytes"),
  };
}

// The first three defaults are taken from a fresh ReaderBudgets, so applying unset flags gives the
// readers their own values again.
readerBudgetFlags bindReaderBudgetFlags(FlagSet& fs) {
  const segment::ReaderBudgets d;
  return {
      .postings = fs.Int64("reader-postings-bytes", d.PostingsBytes,
                           "decoded posting-list bytes each open segment keeps"),
      .impacts = fs.Int64("reader-impacts-bytes", d.ImpactsBytes, "term-impact bytes each open segment keeps"),
      .docValues = fs.Int64("reader-docvalues-bytes", d.DocValuesBytes,
                            "decoded doc-value bytes each open segment keeps"),
      .storeBlocks = fs.Int64("store-block-cache-bytes", int64_t{64} << 20,
                              "decoded table-block bytes each open segment's store keeps in memory"),
  };
}

// Sets values for the whole process, so it has to run before the segments it is meant for are
// opened. All four are checked before the first is set: a refused command line changes nothing.
// Zero is accepted.
base::Error readerBudgetFlags::apply(std::string_view command) const {
  if (*postings < 0 || *impacts < 0 || *docValues < 0 || *storeBlocks < 0) {
    return base::Errorf("%s: reader budgets must not be negative", command);
  }
  segment::SetReaderBudgets(segment::ReaderBudgets{*postings, *impacts, *docValues});
  storage::SetSegmentBlockCacheBytes(*storeBlocks);
  return {};
}

// An empty default marks a flag the command may have to demand: missingFlags sees --index and
// --cache-dir as missing that way, while --mode falls back to AUTO. The policy defaults are a scan
// fraction of 200 in 1000, or 20%, and a hysteresis of 5/4, which must stay above one to be
// accepted.
servingFlags bindServingFlags(FlagSet& fs) {
  return {
      .index = fs.String("index", "", "index name"),
      .generation = fs.String("generation", "", "exact generation to pin, or empty for the latest"),
      .mode = fs.String("mode", "AUTO", "storage mode: HYDRATE_FULL, REMOTE_BLOCKS, or AUTO"),
      .cacheDir = fs.String("cache-dir", "", "disposable local cache directory"),
      .fullBytes = fs.Int64("cache-full-bytes", int64_t{8} << 30, "full-segment cache byte budget"),
      .fullEntries = fs.Int("cache-full-entries", 32, "full-segment cache entry budget"),
      .blockBytes = fs.Int64("cache-block-bytes", int64_t{2} << 30, "block cache byte budget"),
      .blockEntries = fs.Int("cache-block-entries", 1048576, "block cache entry budget"),
      // 32-bit values: a larger one fails like any invalid flag value.
      .scanThreshold = fs.Uint32("scan-threshold-permille", 200, "scan fraction above which AUTO hydrates"),
      .hysteresisNumerator = fs.Uint32("hysteresis-numerator", 5, "hysteresis numerator"),
      .hysteresisDenominator = fs.Uint32("hysteresis-denominator", 4, "hysteresis denominator"),
      .remoteLatencyFloor = fs.Duration("remote-latency-floor", 2ms, "lowest believable remote request latency"),
      .remoteThroughputFloor = fs.Int64("remote-throughput-floor", int64_t{64} << 20,
                                        "lowest believable remote throughput in bytes per second"),
      .hydrateThroughputFloor = fs.Int64("hydrate-throughput-floor", int64_t{128} << 20,
                                         "lowest believable hydration throughput in bytes per second"),
      .server = bindServerFlags(fs),
      .storeFlags = bindObjectStoreFlags(fs),
      .reader = bindReaderBudgetFlags(fs),
  };
}

// Goes through policyConfig so that the signed flag values are checked before they become unsigned
// fields.
base::Result<storagepolicy::Config> servingFlags::policy(std::string_view command) const {
  return policyConfig(command, *scanThreshold, *hysteresisNumerator, *hysteresisDenominator, *remoteLatencyFloor,
                      *remoteThroughputFloor, *hydrateThroughputFloor);
}

// Expects the policy already accepted by policy(), and takes its six values from there, not from
// the flags again. Store, Metrics and Log are left for the caller to set before opening.
serving::OpenOptions servingFlags::openOptions(v1::StorageMode mode, const storagepolicy::Config& policy) const {
  serving::OpenOptions o;
  o.Index = *index;
  o.Root = *storeFlags.root;
  o.Generation = *generation;
  o.Mode = mode;
  o.CacheDir = *cacheDir;
  o.FullBytes = *fullBytes;
  o.FullEntries = *fullEntries;
  o.BlockBytes = *blockBytes;
  o.BlockEntries = *blockEntries;
  o.ScanThresholdPermille = policy.ScanThresholdPermille;
  o.HysteresisNumerator = policy.HysteresisNumerator;
  o.HysteresisDenominator = policy.HysteresisDenominator;
  o.RemoteLatencyFloor = policy.RemoteLatencyFloorNanoseconds;
  o.RemoteThroughputFloor = policy.RemoteThroughputFloorBytesPerSecond;
  o.HydrateThroughputFloor = policy.HydrateThroughputFloorBytesPerSecond;
  return o;
}

// The smallest values accepted are kMinSendBytes to send, 1 byte to receive and any grace above
// zero. One message covers all three, so it does not tell which was wrong.
base::Error checkLimits(std::string_view command, int maxSend, int maxReceive, base::Duration grace) {
  if (maxSend < kMinSendBytes || maxReceive < 1 || grace <= 0ns) {
    return base::Errorf("%s: message limits and grace period are invalid", command);
  }
  return {};
}

// address must name a TCP host and port that resolve: "host:port",
// "[v6]:port" or ":port" (every interface); the port in decimal.
base::Error resolveListenAddress(const std::string& address) {
  // The last colon is the one before the port, so "[::1]:80" splits into "[::1]" and "80".
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return base::Errorf("address %s: missing port in address", address);
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  // The lookup takes an IPv6 address without its brackets. Without brackets in the text, "::1:80"
  // would be ambiguous, so a host that still holds a colon is refused.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return base::Errorf("address %s: too many colons in address", address);
  }
  // The order matters: at most five characters, all digits, leaves at most 99999, so stoi can
  // neither throw nor overflow. Port 0 passes and lets the system choose.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) || std::stoi(port) > 65535) {
    return base::Errorf("address %s: invalid port", address);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With a null host, AI_PASSIVE yields the address of every interface, which is how ":80" works.
  // AI_NUMERICSERV keeps the port from being looked up as a service name.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // Only whether the lookup succeeds counts; the addresses found are released at once, and address
  // itself is left as given.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return base::Errorf("lookup %s: %s", host, ::gai_strerror(rc));
  ::freeaddrinfo(found);
  return {};
}

base::Error checkCacheOutsideObjectDir(std::string_view command, const std::string& cacheDir,
                                       const std::string& objectDir) {
  // An empty objectDir passes, so that opening the store can report the missing flag in its own
  // words.
  if (objectDir.empty() || !pathWithin(cacheDir, objectDir)) return {};
  return base::Errorf("%s: --cache-dir %q is inside --object-dir %q; give the cache a directory of its own", command,
                      cacheDir, objectDir);
}

// The caller must keep the returned lock for as long as it uses the directory, since the directory
// is free for another process once the lock is gone.
base::Result<cache::DirLock> lockCacheDir(std::string_view command, const std::string& cacheDir) {
  auto lock = cache::DirLock::Acquire(cacheDir);
  if (lock) return lock;
  if (base::Is(lock.error(), cache::ErrDirectoryInUse)) {
    return base::Err(base::Errorf("%s: %v; give each serving process a --cache-dir of its own", command, lock.error()));
  }
  return base::Err(base::Errorf("%s: --cache-dir: %w", command, lock.error()));
}

// Can be handed any failure of opening the catalog: only a missing latest pointer is reworded,
// every other error comes back unchanged. The original is wrapped at the end, so base::Is still
// finds it.
base::Error explainUnpublished(std::string_view command, const servingFlags& f, base::Error e) {
  if (!base::Is(e, catalog::ErrLatestPointerNotFound)) return e;
  const objectStoreFlags& s = f.storeFlags;
  const std::string where = s.isFilesystem() ? base::Sprintf("--object-dir %s", *s.directory)
                                             : base::Sprintf("--s3-bucket %s --s3-prefix %q", *s.bucket, *s.prefix);
  return base::Errorf(
      "%s: no generation of index %q is published under %s with --object-root %q; publish one with quorvantis segment "
      "publish (%w)",
      command, *f.index, where, *s.root, e);
}

// More lenient than the checkpoint mode, which wants exact capitals: " hydrate_full " is trimmed
// and raised to HYDRATE_FULL. Empty or blank text matches none of the three and is refused.
base::Result<v1::StorageMode> parseStorageModeValue(std::string_view text) {
  std::string_view t = text;
  // The cast is needed because isspace is undefined for a negative char, which a byte above 127
  // can be.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  std::string upper(t);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
  if (upper == "HYDRATE_FULL") return v1::HYDRATE_FULL;
  if (upper == "REMOTE_BLOCKS") return v1::REMOTE_BLOCKS;
  if (upper == "AUTO") return v1::AUTO;
  // Quotes the text as it was given, not the trimmed and capitalized form.
  return base::Err(base::Errorf("mode %q is not HYDRATE_FULL, REMOTE_BLOCKS, or AUTO", text));
}

// The storage policy the flags describe. Every value the policy would refuse
// for each AUTO query (any query may ask for AUTO, whatever --mode says) is
// refused here, before anything is opened, by the policy's own checks.
base::Result<storagepolicy::Config> policyConfig(std::string_view command, uint32_t scanThreshold, uint32_t numerator,
                                                 uint32_t denominator, base::Duration latencyFloor, int64_t remoteFloor,
                                                 int64_t hydrateFloor) {
  // Below zero is no rate at all; the policy's unsigned fields cannot even say it.
  if (latencyFloor < 0ns) {
    return base::Err(
        base::Errorf("%s: --remote-latency-floor %s is negative", command, base::FormatDuration(latencyFloor)));
  }
  // Zero goes through here and is refused by ValidateConfig below, with the message about nonzero
  // floors. A negative value must stop here: cast to unsigned, -1 would become
  // 18446744073709551615 and look like an enormous rate.
  if (remoteFloor < 0) {
    return base::Err(base::Errorf("%s: --remote-throughput-floor %d is negative", command, remoteFloor));
  }
  if (hydrateFloor < 0) {
    return base::Err(base::Errorf("%s: --hydrate-throughput-floor %d is negative", command, hydrateFloor));
  }
  // None of the three is negative any more, so the casts keep their values; the default latency
  // floor of 2ms becomes 2000000.
  storagepolicy::Config c{
      .RemoteLatencyFloorNanoseconds = static_cast<uint64_t>(latencyFloor.count()),
      .RemoteThroughputFloorBytesPerSecond = static_cast<uint64_t>(remoteFloor),
      .HydrateThroughputFloorBytesPerSecond = static_cast<uint64_t>(hydrateFloor),
      .ScanThresholdPermille = scanThreshold,
      .HysteresisNumerator = numerator,
      .HysteresisDenominator = denominator,
  };
  if (base::Error e = storagepolicy::ValidateConfig(c)) return base::Err(base::Errorf("%s: %w", command, e));
  return c;
}

}  // namespace quorvantis::command
