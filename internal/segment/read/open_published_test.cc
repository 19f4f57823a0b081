// The checks that run before a published segment is opened, the failure
// classification of remote opens, and the namespace-verified block cache.
#include "internal/segment/read/open_published.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/format.h"
#include "internal/metrics/metrics.h"
#include "internal/segment/errors.h"
#include "internal/segment/read/block_cache.h"
#include "internal/segment/read/open_metrics.h"
#include "orbelkv/errors.h"
#include "orbelkv/objstore/fs.h"
#include "test/testing.h"

namespace quorvantis::segment {
namespace {

// Has the shape of a SHA-256 in hex, 64 lower-case digits, which is all the option checks ask; no
// segment is opened here to compare it with.
const std::string kNamespace(64, 'a');

// Stands for a configured cache where only its presence matters. Lookups miss and the other calls
// succeed without effect.
class nullCache final : public orbelkv::blockcache::Cache {
 public:
  base::Error Admit(const base::Context&, const orbelkv::blockcache::Key&, const orbelkv::blockcache::Value&) override {
    return {};
  }
  base::Result<std::optional<orbelkv::blockcache::Value>> Lookup(const base::Context&,
                                                                 const orbelkv::blockcache::Key&) override {
    return std::nullopt;
  }
  base::Error Quarantine(const base::Context&, const orbelkv::blockcache::Key&, const base::Error&) override {
    return {};
  }
};

TEST(OpenPublished, StorageModes) {
  struct Case {
    std::string mode, requested;
    std::string message;  // empty: accepted
    // Left empty in accepted rows, which skips the sentinel check below.
    base::Error sentinel;
  };
  // The rows cover both accepted forms of RequestedMode, empty and equal to Mode, then each
  // refusal. Modes are case-sensitive: "hydrate_full" is a metric label, not a mode, and is
  // refused.
  const Case kCases[] = {
      {"HYDRATE_FULL", "", ""},
      {"REMOTE_BLOCKS", "REMOTE_BLOCKS", ""},
      {"AUTO", "", R"(segment: invalid storage mode: "AUTO")", ErrInvalidStorageMode},
      {"", "", R"(segment: invalid storage mode: "")", ErrInvalidStorageMode},
      {"hydrate_full", "", R"(segment: invalid storage mode: "hydrate_full")", ErrInvalidStorageMode},
      {"HYDRATE_FULL", "AUTO", "segment: invalid storage mode: AUTO is not supported", ErrInvalidStorageMode},
      {"HYDRATE_FULL", "ANY", R"(segment: invalid storage mode: requested "ANY")", ErrInvalidStorageMode},
      {"HYDRATE_FULL", "REMOTE_BLOCKS",
       "segment: storage mode mismatch: configured=HYDRATE_FULL requested=REMOTE_BLOCKS", ErrStorageModeMismatch},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode + "/" + c.requested);
    OpenSegmentOptions o;
    o.Mode = c.mode;
    o.RequestedMode = c.requested;
    base::Error err = checkStorageMode(o);
    // Runs only if the configured mode passed, the same order as in OpenSegment, so a bad Mode is
    // reported ahead of a bad request.
    if (!err) err = checkRequestedMode(o);
    // An accepted row expects an empty message, which is what an empty error yields.
    EXPECT_EQ(err.Message(), c.message);
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(err, c.sentinel));
    }
  }
}

TEST(OpenPublished, PersistentBlockOptions) {
  const auto cache = std::make_shared<nullCache>();
  const std::string together = "segment: invalid persistent block cache namespace: cache and namespace must be "
                               "configured together";
  const std::string lowercase = "segment: invalid persistent block cache namespace: namespace must be lowercase SHA-256";
  const std::string remoteOnly = "segment: invalid persistent block cache namespace: persistent blocks are remote-only";
  struct Case {
    // Names the row in failure output, since several rows share a mode.
    const char* name;
    std::string mode;
    std::shared_ptr<orbelkv::blockcache::Cache> cache;
    std::string ns;
    std::string message;
  };
  // The null-cache row passes a null pointer of the derived type. It must count as no cache,
  // leaving the namespace alone and so failing as an incomplete pair. The three malformed
  // namespaces each break one rule: case, length (63), or alphabet ("g" as the 64th character).
  const Case kCases[] = {
      {"remote, neither", "REMOTE_BLOCKS", nullptr, "", ""},
      {"remote, both", "REMOTE_BLOCKS", cache, kNamespace, ""},
      {"remote, null cache and namespace", "REMOTE_BLOCKS", std::shared_ptr<nullCache>(), kNamespace, together},
      {"remote, cache only", "REMOTE_BLOCKS", cache, "", together},
      {"remote, upper-case namespace", "REMOTE_BLOCKS", cache, std::string(64, 'A'), lowercase},
      {"remote, short namespace", "REMOTE_BLOCKS", cache, std::string(63, 'a'), lowercase},
      {"remote, non-hex namespace", "REMOTE_BLOCKS", cache, std::string(63, 'a') + "g", lowercase},
      {"hydrate, neither", "HYDRATE_FULL", nullptr, "", ""},
      {"hydrate, cache", "HYDRATE_FULL", cache, "", remoteOnly},
      {"hydrate, namespace", "HYDRATE_FULL", nullptr, kNamespace, remoteOnly},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    OpenSegmentOptions o;
    o.Mode = c.mode;
    o.BlockCache = c.cache;
    o.BlockNamespace = c.ns;
    const base::Error err = validatePersistentBlockOptions(o);
    EXPECT_EQ(err.Message(), c.message);
    // Each refusal must wrap the same sentinel, whatever its message.
    if (err) {
      EXPECT_TRUE(base::Is(err, ErrInvalidPersistentBlockNamespace));
    }
  }
}

TEST(OpenPublished, TargetAndLocalPath) {
  qvtest::TempDir dir;
  auto fs = orbelkv::objstore::FS::NewFS(dir.Join("objects"));
  ASSERT_TRUE(fs.has_value()) << fs.error().Message();
  OpenSegmentOptions o;
  // Neither "a" nor "a/b" exists yet, so the claim below has to create more than one level.
  o.LocalPath = dir.Join("a/b/segment");
  o.Store = std::move(*fs);
  // Slashes on both ends, to show that they are ignored and the inner one kept.
  o.CheckpointPrefix = "/p/orbelkv/";
  EXPECT_OK(checkOpenTarget(o));
  EXPECT_EQ(trimCheckpointPrefix(o.CheckpointPrefix), "p/orbelkv");
  // Each change removes one requirement from a fresh copy, so every failure has a single cause.
  // "//" is not empty as given but is once trimmed.
  for (auto change : std::vector<std::function<void(OpenSegmentOptions&)>>{
           [](OpenSegmentOptions& x) { x.LocalPath.clear(); },
           [](OpenSegmentOptions& x) { x.Store.reset(); },
           [](OpenSegmentOptions& x) { x.CheckpointPrefix = "//"; },
       }) {
    OpenSegmentOptions bad = o;
    change(bad);
    EXPECT_EQ(checkOpenTarget(bad).Message(), "segment: local path, object store, and key prefix are required");
  }

  // Absent: the parent is made, the path itself is not.
  EXPECT_OK(claimLocalPath(o.LocalPath));
  EXPECT_TRUE(std::filesystem::is_directory(dir.Join("a/b")));
  EXPECT_FALSE(std::filesystem::exists(o.LocalPath));

  // Existing, even empty or a dangling link: refused and left in place.
  std::filesystem::create_directory(o.LocalPath);
  // The same path was accepted a moment ago; the directory created since then, though empty, is
  // enough to refuse it.
  base::Error err = claimLocalPath(o.LocalPath);
  EXPECT_TRUE(base::Is(err, ErrLocalPathInUse));
  EXPECT_EQ(err.Message(), "segment: local path is already in use: " + o.LocalPath);
  // A refusal must not delete what it found, as it belongs to someone else.
  EXPECT_TRUE(std::filesystem::is_directory(o.LocalPath));
  // The target "nowhere" does not exist, so this passes only if the link itself is examined and
  // not what it points to.
  const std::string link = dir.Join("a/link");
  ASSERT_EQ(::symlink(dir.Join("nowhere").c_str(), link.c_str()), 0);
  EXPECT_TRUE(base::Is(claimLocalPath(link), ErrLocalPathInUse));

  // A path below a file cannot be inspected.
  const std::string file = dir.Join("file");
  { std::ofstream(file) << "x"; }
  // lstat fails here with ENOTDIR, as "file" is not a directory. The result must be the inspection
  // error, neither "in use" nor a free path.
  err = claimLocalPath(file + "/segment");
  EXPECT_FALSE(base::Is(err, ErrLocalPathInUse));
  EXPECT_TRUE(err.Message().starts_with("segment: inspect local path: lstat ")) << err.Message();
}

// An object store offering only the plain operations, or ranges but no sizes.
class plainStore : public orbelkv::ObjectStore {
 public:
  base::Error Delete(const base::Context&, std::string_view) override { return {}; }
  base::Result<bool> Exists(const base::Context&, std::string_view) override { return false; }
  base::Result<std::unique_ptr<base::ReadCloser>> Get(const base::Context&, std::string_view) override {
    // The check under test never calls these operations; it looks only at which interfaces the
    // store's type implements.
    return base::Err(base::ErrNotExist);
  }
  base::Result<std::vector<std::string>> List(const base::Context&, std::string_view) override {
    return std::vector<std::string>{};
  }
  base::Error Put(const base::Context&, std::string_view, base::Reader*, int64_t) override { return {}; }
};
// Adds RangeGetter to the plain operations but not Sizer, so the check gets past its first cast
// and fails at the second.
class rangeOnlyStore final : public plainStore, public orbelkv::RangeGetter {
 public:
  base::Result<std::unique_ptr<base::ReadCloser>> RangeGet(const base::Context&, std::string_view, int64_t,
                                                           int64_t) override {
    return base::Err(base::ErrNotExist);
  }
};

TEST(OpenPublished, RemoteCapabilities) {
  qvtest::TempDir dir;
  auto fs = orbelkv::objstore::FS::NewFS(dir.path());
  ASSERT_TRUE(fs.has_value());
  // The filesystem store implements both interfaces and is accepted.
  EXPECT_OK(checkRemoteCapabilities(**fs));
  plainStore plain;
  // Both interfaces are absent here, yet only RangeGetter is named, because the check stops at the
  // first one lacking.
  EXPECT_EQ(checkRemoteCapabilities(plain).Message(),
            "segment: object store lacks remote range capabilities: RangeGetter");
  rangeOnlyStore ranges;
  const base::Error err = checkRemoteCapabilities(ranges);
  EXPECT_EQ(err.Message(), "segment: object store lacks remote range capabilities: Sizer");
  EXPECT_TRUE(base::Is(err, ErrObjectStoreLacksRange));
}

TEST(OpenPublished, RemoteOpenFailureBlamesTheCheckpointOnlyWhenPresent) {
  // A system error with ENOENT, which must match ErrNotExist for its row to go unblamed.
  const base::Error notExist = base::NewSysError("open", "/x/MANIFEST", ENOENT);
  const base::Error corrupt = base::NewError("bad manifest");
  struct Case {
    base::Error err;
    // Whether ErrInvalidCheckpoint must be in the result's chain.
    bool blamed;
  };
  // The wrapped ErrNotFound shows that classification looks through wrapping. Only the plain
  // error, which matches none of the exempt causes, is blamed on the checkpoint.
  const Case kCases[] = {
      {notExist, false},
      {base::Errorf("wrapped: %w", orbelkv::ErrNotFound), false},
      {base::ErrCanceled, false},
      {base::ErrDeadlineExceeded, false},
      {corrupt, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.err.Message());
    const base::Error got = remoteOpenFailure("open remote metadata", c.err);
    EXPECT_EQ(base::Is(got, ErrInvalidCheckpoint), c.blamed);
    // The cause must stay reachable in both forms, including the one that wraps two errors at
    // once.
    EXPECT_TRUE(base::Is(got, c.err));
    EXPECT_EQ(got.Message(), (c.blamed ? "segment: invalid checkpoint: open remote metadata: "
                                       : "segment: open remote metadata: ") +
                                 c.err.Message());
  }
}

// Records every call it receives.
class recordingCache final : public orbelkv::blockcache::Cache {
 public:
  base::Error Admit(const base::Context&, const orbelkv::blockcache::Key& key,
                    const orbelkv::blockcache::Value& value) override {
    std::lock_guard lock(mu);
    // Recorded before admitErr is returned, so a failing Admit still leaves its trace.
    admitted.push_back({key, value.Data});
    return admitErr;
  }
  base::Result<std::optional<orbelkv::blockcache::Value>> Lookup(const base::Context&,
                                                                 const orbelkv::blockcache::Key& key) override {
    std::lock_guard lock(mu);
    looked.push_back(key);
    // Every lookup is a hit on "cached", so a forwarded call cannot be confused with a miss made
    // up by the wrapper.
    orbelkv::blockcache::Value v;
    v.Data = "cached";
    return v;
  }
  base::Error Quarantine(const base::Context&, const orbelkv::blockcache::Key& key, const base::Error& cause) override {
    std::lock_guard lock(mu);
    quarantined.push_back({key, cause});
    return {};
  }
  // Guards the three records during calls. The test reads them without it, after its calls have
  // returned on the same thread.
  std::mutex mu;
  std::vector<std::pair<orbelkv::blockcache::Key, std::string>> admitted;
  std::vector<orbelkv::blockcache::Key> looked;
  std::vector<std::pair<orbelkv::blockcache::Key, base::Error>> quarantined;
  // What Admit returns; empty means success.
  base::Error admitErr;
};

// Makes the same three calls before and after enable. In the first half the wrapper must answer by
// itself, in the second it must pass on arguments and results unchanged.
TEST(NamespaceVerifiedBlockCache, ForwardsOnlyOnceEnabled) {
  auto inner = std::make_shared<recordingCache>();
  // Makes any forwarded Admit fail, so success before enable shows that the inner cache was not
  // asked.
  inner->admitErr = base::NewError("full");
  namespaceVerifiedBlockCache cache(inner);
  const orbelkv::blockcache::Key key{kNamespace, "p/cf_terms/7.klog", 4096, 512, 1};
  orbelkv::blockcache::Value value;
  value.Data = "block";
  const base::Error cause = orbelkv::blockcache::ErrCorruptCachedBlock;
  const auto& ctx = base::Background();

  EXPECT_FALSE(cache.enabled());
  EXPECT_OK(cache.Admit(ctx, key, value));
  auto miss = cache.Lookup(ctx, key);
  ASSERT_TRUE(miss.has_value());
  // A disabled lookup is an ordinary miss: the result holds a value, and that value is an empty
  // optional, not an error.
  EXPECT_FALSE(miss->has_value());
  EXPECT_OK(cache.Quarantine(ctx, key, cause));
  // Checks the inner cache directly, since the results alone would not show a forwarded
  // Quarantine, which succeeds either way.
  EXPECT_TRUE(inner->admitted.empty() && inner->looked.empty() && inner->quarantined.empty());

  cache.enable();
  EXPECT_TRUE(cache.enabled());
  // The inner error comes back as it is, not swallowed.
  EXPECT_EQ(cache.Admit(ctx, key, value), inner->admitErr);
  auto hit = cache.Lookup(ctx, key);
  ASSERT_TRUE(hit.has_value() && hit->has_value());
  EXPECT_EQ((*hit)->Data, "cached");
  EXPECT_OK(cache.Quarantine(ctx, key, cause));
  // Exactly one record of each kind: the calls made while disabled were dropped, not held back and
  // replayed by enable.
  ASSERT_EQ(inner->admitted.size(), 1u);
  EXPECT_EQ(inner->admitted[0].first, key);
  EXPECT_EQ(inner->admitted[0].second, "block");
  ASSERT_EQ(inner->looked.size(), 1u);
  EXPECT_EQ(inner->looked[0], key);
  ASSERT_EQ(inner->quarantined.size(), 1u);
  EXPECT_EQ(inner->quarantined[0].second, cause);
}

// The sample count of the series of family name whose labels include want.
uint64_t samples(const metrics::Registry& r, std::string_view name, const std::vector<metrics::LabelPair>& want) {
  auto families = r.Gatherer->Gather();
  EXPECT_TRUE(families.has_value());
  for (const auto& f : *families) {
    // Families and series that don't match are skipped; the first series that does supplies the
    // count.
    if (f.Name != name) continue;
    for (const auto& m : f.Metrics) {
      // Labels in want must all be present, but a series may carry others besides, so a test names
      // only the labels it cares about.
      if (std::all_of(want.begin(), want.end(), [&](const metrics::LabelPair& l) {
            return std::find(m.Labels.begin(), m.Labels.end(), l) != m.Labels.end();
          })) {
        return m.SampleCount;
      }
    }
  }
  // No matching series reads as zero samples, so an expected count of 1 also fails when the labels
  // are wrong.
  return 0;
}

// Records one observation for each outcome and reads it back by its labels, so a wrong mode label
// or outcome leaves the expected series at 0.
TEST(OpenMetrics, DurationsByModeAndOutcome) {
  auto r = metrics::New("worker");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The cancellation is wrapped, and must still be classed as "canceled".
  recordOpenDuration(&*r, "REMOTE_BLOCKS", std::chrono::milliseconds(3), base::Errorf("x: %w", base::ErrCanceled));
  recordOpenDuration(&*r, "HYDRATE_FULL", std::chrono::milliseconds(3), {});
  recordOpenDuration(&*r, "HYDRATE_FULL", std::chrono::milliseconds(3), ErrInvalidCheckpoint);
  // An exceeded deadline shares the "canceled" outcome, as the last expectation checks.
  recordRestoreDuration(&*r, std::chrono::seconds(1), base::ErrDeadlineExceeded);
  // A null registry must be accepted and ignored; there is nothing to read back, so returning
  // normally is the whole test.
  recordOpenDuration(nullptr, "HYDRATE_FULL", std::chrono::seconds(1), {});
  const std::string open = "quorvantis_storage_open_duration_seconds";
  EXPECT_EQ(samples(*r, open, {{"storage_mode", "remote_blocks"}, {"outcome", "canceled"}}), 1u);
  EXPECT_EQ(samples(*r, open, {{"storage_mode", "hydrate_full"}, {"outcome", "success"}}), 1u);
  EXPECT_EQ(samples(*r, open, {{"storage_mode", "hydrate_full"}, {"outcome", "error"}}), 1u);
  EXPECT_EQ(samples(*r, "quorvantis_storage_restore_duration_seconds", {{"outcome", "canceled"}}), 1u);
}

}  // namespace
}  // namespace quorvantis::segment
