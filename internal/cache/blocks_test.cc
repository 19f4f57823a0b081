/*
 * Exercises the persistent block tier on real directories, from admission and lookup through
 * eviction, quarantine, crashes, restarts and shutdown. Most tests admit blocks through the cache,
 * wait for the writer to settle them, and then compare the manager's maps, counters and indexes
 * with the files on disk. Named test points let a test stop the writer, look in during an
 * eviction, or kill a forked child at a chosen step. Tests of recovery let one manager go,
 * sometimes after damaging its files, and open another on the same root. Admission is
 * asynchronous, so a test has to flush before it looks at the disk.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include "base/event.h"
#include "base/file.h"
#include "base/thread.h"
#include "base/hash.h"
#include "base/io.h"
#include "base/path.h"
#include "internal/cache/block_ref.h"
#include "internal/cache/errors.h"
#include "internal/cache/cache_testing.h"
#include "internal/cache/manager_seams.h"
#include "internal/metrics/metrics.h"
#include "internal/publication/errors.h"

namespace quorvantis::cache {
namespace {

using seams = testing::managerSeams;

using testing::cacheTest;
using testing::names;
using testing::waitMinute;
using testing::writerHold;
using orbelkv::blockcache::Key;
using orbelkv::blockcache::Value;

// Sixty-four times 'c', which passes the lowercase hexadecimal check on namespaces.
const std::string kNamespace = std::string(64, 'c');

// Block i of an object cut into ranges of 4096 bytes: keyOf(2) starts at 8192. Different numbers
// give different locators, and the length and version are non-zero because normalizedKey refuses
// zero.
Key keyOf(int i, const std::string& object = "cf_terms/000001.klog") {
  return Key{kNamespace, object, static_cast<uint64_t>(i) * 4096, 4096, 1};
}

// Carries the true digest, so Admit accepts it; a test that wants a mismatch changes the digest
// afterwards.
Value valueOf(const std::string& data) { return Value{data, base::Sha256Digest(data)}; }

// Admits and waits for the writer to have settled it.
base::Error admitNow(Manager& m, orbelkv::blockcache::Cache& cache, const Key& key, const Value& value) {
  RETURN_IF_ERROR(cache.Admit(base::Background(), key, value));
  // The flush reports on the waiting, not on the block: an admission refused for its size still
  // returns no error here, and tests read FailedBlockAdmissions for that.
  return m.FlushBlockAdmissions(base::Background());
}

// Every regular file and link below dir, relative.
std::vector<std::string> filesBelow(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& shard : names(dir)) {
    const std::string sub = base::path::Join(dir, shard);
    // The entry itself is examined and a link is not followed, so a link to a directory counts as
    // one entry.
    auto st = base::LstatPath(sub);
    if (st && S_ISDIR(st->st_mode)) {
      for (const std::string& n : names(sub)) out.push_back(shard + "/" + n);
    } else {
      // An entry lying directly in the tier is listed too, so a stray one upsets the file counts
      // in expectConsistent.
      out.push_back(shard);
    }
  }
  return out;
}

class BlocksTest : public cacheTest {
 protected:
  // Gives -1 for content that is not installed, to tell it from installed content that no ref
  // names, which gives 0.
  int refsOf(Manager& m, const std::string& data) {
    base::UniqueLock l(seams::mu(m));
    auto it = seams::blockContents(m).find(base::Sha256Digest(data));
    return it == seams::blockContents(m).end() ? -1 : it->second->refs;
  }
  // refs of every content equals the refs naming it, no pins are left, and
  // the files on disk are exactly the maps' files.
  void expectConsistent(Manager& m) {
    // Held for the whole comparison, so the maps cannot change between the counts. A test that
    // needs mu itself takes it after this call has returned.
    base::UniqueLock l(seams::mu(m));
    std::map<Digest, int> naming;
    for (const auto& [locator, ref] : seams::blockRefs(m)) {
      naming[ref->content]++;
      EXPECT_TRUE(base::StatPath(ref->path).has_value());
      EXPECT_EQ(ref->path, m.blockRefFinalPath(locator));
    }
    for (const auto& [digest, content] : seams::blockContents(m)) {
      // For content that no ref names, naming[digest] creates a zero, so idle content is required
      // to have no refs.
      EXPECT_EQ(content->refs, naming[digest]);
      EXPECT_EQ(content->pins, 0);
      EXPECT_TRUE(base::StatPath(content->path).has_value());
    }
    // The loops showed that each mapped path exists; equal counts now show that the tier holds no
    // further file, such as a leftover temporary one.
    EXPECT_EQ(filesBelow(seams::blockContentRoot(m)).size(), seams::blockContents(m).size());
    EXPECT_EQ(filesBelow(seams::blockRefRoot(m)).size(), seams::blockRefs(m).size());
    expectIndexed(m);
  }
  // The running totals and eviction indexes say what the maps say. Caller
  // holds mu.
  static void expectIndexed(Manager& m) {
    // The totals are computed again from the maps and compared with the running ones, which are
    // updated piecemeal at each install and erase. Negative sizes count as zero here, just as the
    // manager leaves them out.
    int64_t stored = 0;
    std::set<std::pair<uint64_t, Digest>> refOrder, idle;
    for (const auto& [locator, ref] : seams::blockRefs(m)) {
      stored += std::max<int64_t>(ref->size, 0);
      refOrder.insert({ref->lastAccess, locator});
    }
    for (const auto& [digest, content] : seams::blockContents(m)) {
      stored += std::max<int64_t>(content->size, 0);
      // Only content without refs belongs in the idle index, so a forgotten erase or insert shows
      // as a difference between the sets.
      if (content->refs == 0) idle.insert({content->lastAccess, digest});
    }
    EXPECT_EQ(seams::blockStoredBytes(m), stored);
    EXPECT_EQ(seams::blockRefOrder(m), refOrder);
    EXPECT_EQ(seams::blockIdleContents(m), idle);
    int64_t partial = 0, quarantined = 0;
    for (const auto& [path, bytes] : seams::partials(m)) {
      // The map can hold paths outside the block tier, and scopedBytes is expected to cover only
      // those below blocks.
      if (pathWithin(base::path::Join(seams::root(m), "blocks"), path)) partial += std::max<int64_t>(bytes, 0);
    }
    for (const auto& [path, bytes] : seams::quarantine(m)) {
      if (pathWithin(seams::blockQuarantineRoot(m), path)) quarantined += std::max<int64_t>(bytes, 0);
    }
    EXPECT_EQ(seams::partials(m).scopedBytes(), partial);
    EXPECT_EQ(seams::quarantine(m).scopedBytes(), quarantined);
  }
};

// Two keys with equal bytes share one content file, whose count follows the refs that name it.
TEST_F(BlocksTest, AdmitLookupAndSharedContent) {
  auto m = open();
  auto cache = m->PersistentBlocks(kNamespace);
  const std::string data = "block bytes";
  ASSERT_OK(admitNow(*m, *cache, keyOf(1), valueOf(data)));
  ASSERT_OK(admitNow(*m, *cache, keyOf(1), valueOf(data)));  // again: same files
  EXPECT_EQ(filesBelow(seams::blockContentRoot(*m)).size(), 1u);
  EXPECT_EQ(filesBelow(seams::blockRefRoot(*m)).size(), 1u);
  // The second admission replaced the ref: its count was raised to 2 for the new entry and lowered
  // to 1 with the old one.
  EXPECT_EQ(refsOf(*m, data), 1);
  ASSERT_OK(admitNow(*m, *cache, keyOf(2), valueOf(data)));
  EXPECT_EQ(filesBelow(seams::blockContentRoot(*m)).size(), 1u);
  EXPECT_EQ(refsOf(*m, data), 2);

  auto hit = cache->Lookup(base::Background(), keyOf(2));
  ASSERT_OK(hit);
  ASSERT_TRUE(hit->has_value());
  EXPECT_EQ((*hit)->Data, data);
  EXPECT_EQ((*hit)->SHA256, base::Sha256Digest(data));
  auto miss = cache->Lookup(base::Background(), keyOf(3));
  ASSERT_OK(miss);
  EXPECT_FALSE(miss->has_value());
  expectConsistent(*m);

  // A ref deleted behind the cache's back: a miss, and the entry goes.
  ASSERT_OK(base::RemoveFile(m->blockRefFinalPath(locatorDigest(keyOf(2)))));
  auto gone = cache->Lookup(base::Background(), keyOf(2));
  ASSERT_OK(gone);
  EXPECT_FALSE(gone->has_value());
  // The lookup found no ref file and erased the entry, which took the shared content from 2 refs
  // to 1. Key 1 still names it, so the content file stays.
  EXPECT_EQ(refsOf(*m, data), 1);
  expectConsistent(*m);
}

// Covers the checks that run on the caller's thread. They are made before the writer sees a block,
// so Admit and Lookup themselves return the error.
TEST_F(BlocksTest, RefusedInputs) {
  auto m = open();
  auto cache = m->PersistentBlocks(kNamespace);
  EXPECT_TRUE(base::Is(cache->Admit(base::Background(), keyOf(1), valueOf("")), ErrInvalidManagerOptions));
  Value wrong = valueOf("abc");
  // One flipped bit in the claimed digest; the bytes themselves are intact.
  wrong.SHA256[0] ^= 1;
  EXPECT_EQ(cache->Admit(base::Background(), keyOf(1), wrong), orbelkv::blockcache::ErrCorruptCachedBlock);
  Key otherNs = keyOf(1);
  otherNs.Namespace = std::string(64, 'd');
  EXPECT_EQ(cache->Admit(base::Background(), otherNs, valueOf("abc")).Message(),
            "cache: invalid manager options: invalid or mismatched block locator");
  EXPECT_TRUE(base::Is(cache->Lookup(base::Background(), keyOf(1, std::string(4097, 'k'))).error(),
                       ErrInvalidManagerOptions));
  // The cache is created all the same, and the bad namespace shows at the first call.
  auto bad = m->PersistentBlocks("ABC");
  EXPECT_EQ(bad->Lookup(base::Background(), keyOf(1)).error().Message(),
            "cache: invalid manager options: block namespace must be lowercase SHA-256");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // The key and value are valid here, so the error can only come from the cancelled context.
  EXPECT_TRUE(base::Is(cache->Admit(ctx, keyOf(1), valueOf("abc")), base::ErrCanceled));
  EXPECT_TRUE(base::Is(cache->Lookup(ctx, keyOf(1)).error(), base::ErrCanceled));
  EXPECT_TRUE(filesBelow(seams::blockContentRoot(*m)).empty());
}

// Damaged content takes all refs that name it out of service at once, while its own file stays
// until the last reader lets go.
TEST_F(BlocksTest, CorruptContentIsQuarantinedWithEveryRefNamingIt) {
  auto m = open();
  auto cache = m->PersistentBlocks(kNamespace);
  const std::string data = "shared block";
  ASSERT_OK(cache->Admit(base::Background(), keyOf(1), valueOf(data)));
  // One flush settles both admissions, as it waits for what was queued before it.
  ASSERT_OK(admitNow(*m, *cache, keyOf(2), valueOf(data)));
  const Digest content = base::Sha256Digest(data);
  // A reader holds the content while it is found damaged.
  auto pinned = m->pinBlockContent(content);
  ASSERT_OK(pinned);
  // Both strings have 12 bytes, so the size still matches and only the digest can reveal the
  // change.
  ASSERT_OK(base::WriteFile(m->blockContentFinalPath(content), "shared blocX", 0600));
  // This lookup adds a pin of its own and gives it back before it quarantines, so the pin that
  // remains is the test's.
  auto r = cache->Lookup(base::Background(), keyOf(1));
  ASSERT_OK(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(names(seams::blockQuarantineRoot(*m)).size(), 2u);  // both refs at once
  EXPECT_TRUE(base::StatPath(m->blockContentFinalPath(content)).has_value());  // content waits for its reader
  {
    base::UniqueLock l(seams::mu(*m));
    EXPECT_TRUE(seams::blockContents(*m).at(content)->quarantining);
    // The move of the content is on record as pending, which is what the release below completes.
    EXPECT_EQ(seams::blockPendingQuarantines(*m).size(), 1u);
    EXPECT_TRUE(seams::blockRefs(*m).empty());
  }
  // Drops the last pin on quarantining content, so unpinBlockContent returns true and the release
  // moves the file: the two refs and the content make 3.
  ASSERT_OK(m->releaseBlockContent(base::Background(), *pinned, content));
  EXPECT_EQ(names(seams::blockQuarantineRoot(*m)).size(), 3u);
  EXPECT_FALSE(base::StatPath(m->blockContentFinalPath(content)).has_value());
  EXPECT_EQ(m->GetStats().QuarantinedEntries, 3);
  base::UniqueLock l(seams::mu(*m));
  EXPECT_TRUE(seams::blockContents(*m).empty());
  EXPECT_TRUE(seams::blockPendingQuarantines(*m).empty());
}

// The files are undamaged here and move on the caller's word alone.
TEST_F(BlocksTest, QuarantineOfAKeyMovesItsRefAndContent) {
  auto m = open();
  auto cache = m->PersistentBlocks(kNamespace);
  ASSERT_OK(admitNow(*m, *cache, keyOf(1), valueOf("one")));
  ASSERT_OK(cache->Quarantine(base::Background(), keyOf(1), orbelkv::blockcache::ErrCorruptCachedBlock));
  // Quarantine read the ref to learn the content's digest, so both the ref and its content have
  // moved.
  EXPECT_EQ(names(seams::blockQuarantineRoot(*m)).size(), 2u);
  auto r = cache->Lookup(base::Background(), keyOf(1));
  ASSERT_OK(r);
  EXPECT_FALSE(r->has_value());
  expectConsistent(*m);
}

// First the entry limit and then the byte limit decide what is evicted and what is refused.
TEST_F(BlocksTest, BudgetEvictsOldestRefsThenContent) {
  auto m = open(ManagerOptions{.Blocks = {.MaxEntries = 1}});
  auto cache = m->PersistentBlocks(kNamespace);
  ASSERT_OK(admitNow(*m, *cache, keyOf(1), valueOf("first")));
  // Admitting a key that is already present replaces its entry, so a tier with room for one does
  // not have to evict for it.
  ASSERT_OK(admitNow(*m, *cache, keyOf(1), valueOf("first")));  // no new entry
  EXPECT_EQ(filesBelow(seams::blockRefRoot(*m)).size(), 1u);
  ASSERT_OK(admitNow(*m, *cache, keyOf(2), valueOf("second")));
  EXPECT_EQ(filesBelow(seams::blockRefRoot(*m)).size(), 1u);
  EXPECT_EQ(filesBelow(seams::blockContentRoot(*m)).size(), 1u);  // the first's unshared content went too
  EXPECT_FALSE(cache->Lookup(base::Background(), keyOf(1))->has_value());
  EXPECT_TRUE(cache->Lookup(base::Background(), keyOf(2))->has_value());
  // Evicted files pass through this directory on their way out, and none may stay behind once the
  // eviction is complete.
  EXPECT_TRUE(names(seams::blockRecoveryRoot(*m)).empty());
  expectConsistent(*m);

  // Larger than the byte budget: everything evictable goes, then a refusal.
  seams::options(*m).Blocks = Budget{.MaxBytes = 300};
  // The content's 100 bytes alone lie below 300, but ref files count as stored bytes too. The call
  // still succeeds, because the refusal belongs to the writer's batch and shows in the failure
  // count.
  ASSERT_OK(admitNow(*m, *cache, keyOf(3), valueOf(std::string(100, 'x'))));
  EXPECT_EQ(m->FailedBlockAdmissions(), 1);
  EXPECT_FALSE(cache->Lookup(base::Background(), keyOf(3))->has_value());
  EXPECT_TRUE(filesBelow(seams::blockRefRoot(*m)).empty());
  EXPECT_TRUE(filesBelow(seams::blockContentRoot(*m)).empty());
  expectConsistent(*m);
}

// Checks both the order of eviction and what other threads can do while it moves files.
TEST_F(BlocksTest, EvictionFollowsRecencyAndMovesFilesWithoutTheMapLock) {
  auto m = open(ManagerOptions{.Blocks = {.MaxEntries = 3}});
  auto cache = m->PersistentBlocks(kNamespace);
  for (int i = 1; i <= 3; i++) ASSERT_OK(admitNow(*m, *cache, keyOf(i), valueOf("block " + std::to_string(i))));
  // A hit makes block 1 the most recently used: block 2 goes first.
  ASSERT_TRUE(cache->Lookup(base::Background(), keyOf(1))->has_value());
  const Digest second = base::Sha256Digest("block 2");
  int detached = 0;
  // Runs in the middle of each eviction step, after an entry has been detached and before the
  // admission is complete.
  seams::testPoint(*m) = [&](std::string_view at) {
    if (at != "block-detached") return;
    detached++;
    // The files move while the maps are free: a lookup of the block being
    // evicted is a plain miss, and its content refuses new pins.
    std::unique_lock<base::Mutex> l(seams::mu(*m), std::try_to_lock);
    EXPECT_TRUE(l.owns_lock());
    // Released again at once, because the lookup below takes mu itself.
    if (l.owns_lock()) l.unlock();
    auto r = cache->Lookup(base::Background(), keyOf(2));
    EXPECT_OK(r);
    if (r) {
      EXPECT_FALSE(r->has_value());
    }
    if (detached == 2) {
      // By the second step the content is marked as evicting, so a pin is refused with the
      // capacity error and not with ENOENT; Lookup would quarantine a ref on the latter.
      auto pinned = m->pinBlockContent(second);
      EXPECT_FALSE(pinned.has_value());
      if (!pinned) {
        EXPECT_EQ(pinned.error(), publication::ErrCapacityRejected);
      }
    }
  };
  // A fourth ref in a tier limited to three forces one eviction.
  ASSERT_OK(admitNow(*m, *cache, keyOf(4), valueOf("block 4")));
  EXPECT_EQ(detached, 2);  // the ref, then its content
  // Cleared because the next admission evicts again, and the hook's expectations hold just for
  // block 2.
  seams::testPoint(*m) = nullptr;
  // The order of this list matters: each hit stamps its block, so it also sets up the next
  // eviction. The lookup of 2 misses and stamps nothing.
  for (const auto& [k, present] : std::vector<std::pair<int, bool>>{{1, true}, {2, false}, {3, true}, {4, true}}) {
    auto r = cache->Lookup(base::Background(), keyOf(k));
    ASSERT_OK(r);
    EXPECT_EQ(r->has_value(), present) << k;
  }
  // Those lookups used 1, 3 and 4 in that order: 1 goes next.
  ASSERT_OK(admitNow(*m, *cache, keyOf(5), valueOf("block 5")));
  EXPECT_FALSE(cache->Lookup(base::Background(), keyOf(1))->has_value());
  EXPECT_TRUE(cache->Lookup(base::Background(), keyOf(3))->has_value());
  expectConsistent(*m);
}

// Checks what a start does with more refs than its limit allows, when no lookup has yet given them
// an order of use.
TEST_F(BlocksTest, RecoveredTierOverBudgetIsTrimmedInLocatorOrder) {
  std::vector<Digest> locators;
  {
    auto m = open();
    auto cache = m->PersistentBlocks(kNamespace);
    for (int i = 0; i < 4; i++) {
      ASSERT_OK(admitNow(*m, *cache, keyOf(i), valueOf("block " + std::to_string(i))));
      locators.push_back(locatorDigest(keyOf(i)));
    }
  }
  // Of the four sorted locators the two lowest are trimmed and the ones at 2 and 3 stay. The index
  // pairs compare the access time first and the locator next, so equal times leave the choice to
  // the locator.
  std::sort(locators.begin(), locators.end());
  auto m = open(ManagerOptions{.Blocks = {.MaxEntries = 2}});
  base::UniqueLock l(seams::mu(*m));
  ASSERT_EQ(seams::blockRefs(*m).size(), 2u);
  EXPECT_TRUE(seams::blockRefs(*m).contains(locators[2]));
  EXPECT_TRUE(seams::blockRefs(*m).contains(locators[3]));
  EXPECT_EQ(seams::blockContents(*m).size(), 2u);
}

// Damages a tier between two managers and checks that the second one sorts the good from the bad
// before serving.
TEST_F(BlocksTest, RecoveryQuarantinesDamageAndInstallsTheRest) {
  std::string linkName;
  {
    auto m = open();
    auto cache = m->PersistentBlocks(kNamespace);
    ASSERT_OK(cache->Admit(base::Background(), keyOf(1), valueOf("good")));
    ASSERT_OK(cache->Admit(base::Background(), keyOf(2), valueOf("bad")));
    ASSERT_OK(admitNow(*m, *cache, keyOf(3), valueOf("bad")));
    // Same length as before, so the damage shows only when the bytes are hashed.
    ASSERT_OK(base::WriteFile(m->blockContentFinalPath(base::Sha256Digest("bad")), "bAd", 0600));
    // A link with a block-file name: moved unchanged, its target unread.
    Digest fake = base::Sha256Digest("fake");
    linkName = m->blockRefFinalPath(fake);
    ASSERT_OK(base::MakeDir(base::path::Dir(linkName), 0700));
    // The target is written on the next line; a link can be made before its target exists.
    ASSERT_EQ(::symlink(dir_.Join("target").c_str(), linkName.c_str()), 0);
    ASSERT_OK(base::WriteFile(dir_.Join("target"), "t", 0600));
    // A block name in the wrong shard is left alone.
    const std::string stray = base::path::Join(base::path::Join(seams::blockRefRoot(*m), "00"), digestHex(fake));
    ASSERT_OK(base::MakeDir(base::path::Dir(stray), 0700));
    ASSERT_OK(base::WriteFile(stray, "x", 0600));
  }
  auto m = open();
  EXPECT_FALSE(base::LstatPath(linkName).has_value());
  std::vector<std::string> quarantined = names(seams::blockQuarantineRoot(*m));
  EXPECT_EQ(quarantined.size(), 4u);  // the bad content, its two refs, the link
  int links = 0;
  for (const std::string& n : quarantined) {
    // The link itself is examined, since following it would report the type of whatever it points
    // to.
    if (S_ISLNK(base::LstatPath(base::path::Join(seams::blockQuarantineRoot(*m), n))->st_mode)) links++;
  }
  EXPECT_EQ(links, 1);
  EXPECT_EQ(*base::ReadFile(dir_.Join("target")), "t");
  auto cache = m->PersistentBlocks(kNamespace);
  EXPECT_TRUE(cache->Lookup(base::Background(), keyOf(1))->has_value());
  EXPECT_FALSE(cache->Lookup(base::Background(), keyOf(2))->has_value());
  base::UniqueLock l(seams::mu(*m));
  EXPECT_EQ(seams::blockRefs(*m).size(), 1u);
  EXPECT_EQ(seams::blockContents(*m).size(), 1u);
  // Counted anew from the recovered refs: "good" is named by key 1 alone.
  EXPECT_EQ(seams::blockContents(*m).begin()->second->refs, 1);
}

// Runs body in a forked child killed at the named point.
void crashAt(const std::string& root, const std::string& point, ManagerOptions o,
             const std::function<void(Manager&)>& body) {
  // The child is a separate process with the same root, so killing it leaves the parent free to
  // open the directory and inspect what remains.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    o.Root = root;
    auto m = OpenManager(o);
    // The child leaves through _exit so that it does not run on into the parent's test code.
    // Status 3 means that the manager did not open, and 4, below, that the body ended without
    // reaching the point.
    if (!m.has_value()) ::_exit(3);
    seams::testPoint(**m) = [point](std::string_view at) {
      // SIGKILL cannot be caught, so no destructor or shutdown step tidies the files first.
      if (at == point) ::raise(SIGKILL);
    };
    body(**m);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
}

// Interrupts first an admission and then an eviction on the same root, and lets one later start
// put both right.
TEST_F(BlocksTest, CrashesDuringAdmissionAndEvictionAreRecovered) {
  {
    auto m = open();
    ASSERT_OK(admitNow(*m, *m->PersistentBlocks(kNamespace), keyOf(1), valueOf("kept")));
  }
  // Killed after a batch's files have been written and before they have their final names.
  crashAt(root_, "block-written", {}, [](Manager& m) {
    (void)admitNow(m, *m.PersistentBlocks(kNamespace), keyOf(2), valueOf("torn"));
  });
  // Key 1 already fills the single place, so admitting key 3 has to evict, and the child dies with
  // the first entry detached.
  crashAt(root_, "block-detached", ManagerOptions{.Blocks = {.MaxEntries = 1}}, [](Manager& m) {
    (void)admitNow(m, *m.PersistentBlocks(kNamespace), keyOf(3), valueOf("third"));
  });
  // The detached ref of key 1, which the killed child had moved here but not yet removed.
  EXPECT_EQ(names(base::path::Join(root_, "blocks/recovery")).size(), 1u);
  auto m = open();
  EXPECT_TRUE(names(seams::blockRecoveryRoot(*m)).empty());
  for (const std::string& f : filesBelow(seams::blockContentRoot(*m))) {
    EXPECT_EQ(f.find(".partial."), std::string::npos) << f;
  }
  expectConsistent(*m);
  auto cache = m->PersistentBlocks(kNamespace);
  // The torn block was never installed, so it is a plain miss.
  EXPECT_FALSE(cache->Lookup(base::Background(), keyOf(2))->has_value());
  // The evicted ref is gone; what survived is installed with exact counts.
  base::UniqueLock l(seams::mu(*m));
  EXPECT_FALSE(seams::blockRefs(*m).contains(locatorDigest(keyOf(1))));
}

// The name of any temporary file left in a tier.
std::vector<std::string> partialsBelow(Manager& m) {
  std::vector<std::string> out;
  // Both tiers are searched, as a batch stages temporary files in each.
  for (const std::string* tier : {&seams::blockContentRoot(m), &seams::blockRefRoot(m)}) {
    for (const std::string& f : filesBelow(*tier)) {
      if (f.find(".partial.") != std::string::npos) out.push_back(f);
    }
  }
  return out;
}

// Holds the writer at a batch and checks that lookups are answered meanwhile, though nothing has
// reached the disk.
TEST_F(BlocksTest, AdmittedBlocksAreServedFromMemoryUntilTheWriterInstallsThem) {
  auto m = open();
  writerHold hold;
  // Installed before the first admission, so that the writer cannot slip past the hold.
  hold.install(*m);
  auto cache = m->PersistentBlocks(kNamespace);
  ASSERT_OK(cache->Admit(base::Background(), keyOf(1), valueOf("taken")));
  ASSERT_OK(waitMinute(hold.reached));  // the writer holds the first block's batch
  ASSERT_OK(cache->Admit(base::Background(), keyOf(2), valueOf("queued")));
  ASSERT_OK(cache->Admit(base::Background(), keyOf(2), valueOf("queued")));  // once on its way
  const std::vector<std::pair<int, std::string>> blocks = {{1, "taken"}, {2, "queued"}};
  for (const auto& [k, data] : blocks) {
    auto r = cache->Lookup(base::Background(), keyOf(k));
    ASSERT_OK(r);
    ASSERT_TRUE(r->has_value()) << k;
    EXPECT_EQ((*r)->Data, data);
    EXPECT_EQ((*r)->SHA256, base::Sha256Digest(data));
  }
  // The hits above can only have come from the pending blocks, since neither tier has a file yet.
  EXPECT_TRUE(filesBelow(seams::blockContentRoot(*m)).empty());
  EXPECT_TRUE(filesBelow(seams::blockRefRoot(*m)).empty());
  EXPECT_EQ(m->GetStats().BlockRefEntries, 0);

  // Has to come before the flush, which would otherwise wait for a batch that is being held.
  hold.released.Set();
  ASSERT_OK(m->FlushBlockAdmissions(base::Background()));
  // Key 2 was admitted twice and still gives one ref, so the two keys have two files.
  EXPECT_EQ(filesBelow(seams::blockRefRoot(*m)).size(), 2u);
  EXPECT_EQ(m->GetStats().BlockRefEntries, 2);
  expectConsistent(*m);
  for (const auto& [k, data] : blocks) {
    auto r = cache->Lookup(base::Background(), keyOf(k));
    ASSERT_OK(r);
    ASSERT_TRUE(r->has_value()) << k;
    EXPECT_EQ((*r)->Data, data);
  }
  EXPECT_EQ(m->DroppedBlockAdmissions(), 0);
  EXPECT_EQ(m->FailedBlockAdmissions(), 0);
}

// A batch's files in one tier: a crash before they are renamed or before
// their shard directories' fsync loses at most that batch, and what a restart
// installs is whole.
TEST_F(BlocksTest, RestartFindsEveryCompletedAdmissionAndNothingPartlyWritten) {
  struct Case {
    const char* point;
    int occurrence;  // 1: the batch's contents, 2: its refs
  };
  // Blocks 0 to 23 are settled before the kill is armed, and 24 to 47 are admitted with it armed.
  const int kBlocks = 24;
  for (const Case& c : {Case{"block-written", 1}, Case{"block-renamed", 1}, Case{"block-written", 2},
                        Case{"block-renamed", 2}}) {
    SCOPED_TRACE(std::string(c.point) + " #" + std::to_string(c.occurrence));
    // Each case has a root of its own, so one crash's remains cannot influence the next.
    const std::string root = dir_.Join(std::string("restart-") + c.point + std::to_string(c.occurrence));
    crashAt(root, "", {}, [&](Manager& m) {
      auto cache = m.PersistentBlocks(kNamespace);
      for (int i = 0; i < kBlocks; i++) (void)cache->Admit(base::Background(), keyOf(i), valueOf("kept " + std::to_string(i)));
      // A true value here is an error: the first half must be settled, or the test would prove
      // nothing about it. Status 5 sets this failure apart from the child's others.
      if (m.FlushBlockAdmissions(base::Background())) ::_exit(5);
      // Shared, so that copies of the hook count the same occurrences.
      auto seen = std::make_shared<int>(0);
      seams::testPoint(m) = [seen, c](std::string_view at) {
        // Takes the place of the hook that crashAt installed. A point is passed once for the
        // contents and once for the refs, and the second pass is the batch's refs.
        if (at == c.point && ++*seen == c.occurrence) ::raise(SIGKILL);
      };
      for (int i = kBlocks; i < 2 * kBlocks; i++) {
        (void)cache->Admit(base::Background(), keyOf(i), valueOf("late " + std::to_string(i)));
      }
      (void)m.FlushBlockAdmissions(base::Background());
    });
    auto m = open(ManagerOptions{.Root = root});
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(partialsBelow(*m).empty());
    expectConsistent(*m);
    auto cache = m->PersistentBlocks(kNamespace);
    for (int i = 0; i < 2 * kBlocks; i++) {
      auto r = cache->Lookup(base::Background(), keyOf(i));
      ASSERT_OK(r);
      // A settled block must survive. A late one may be missing, but if it is found its bytes must
      // be right.
      if (i < kBlocks) {
        ASSERT_TRUE(r->has_value()) << i;
        EXPECT_EQ((*r)->Data, "kept " + std::to_string(i));
      } else if (r->has_value()) {
        EXPECT_EQ((*r)->Data, "late " + std::to_string(i));
      }
    }
    // An interrupted batch leaves missing files, not damaged ones, so recovery has nothing to
    // quarantine.
    EXPECT_TRUE(names(seams::blockQuarantineRoot(*m)).empty());
  }
}

// Covers the fallback in Admit when handBlockToWriter finds no thread to take the block.
TEST_F(BlocksTest, WithoutAWriterThreadTheCallerAdmits) {
  auto m = open();
  auto cache = m->PersistentBlocks(kNamespace);
  base::FailThreadStarts(1, "block writer");
  ASSERT_OK(cache->Admit(base::Background(), keyOf(1), valueOf("inline")));
  // No failure is left over, so the admission did try to start the writer and did not skip the
  // attempt.
  EXPECT_EQ(base::PendingThreadStartFailures(), 0);
  EXPECT_EQ(filesBelow(seams::blockRefRoot(*m)).size(), 1u);  // on disk when Admit returned
  ASSERT_OK(admitNow(*m, *cache, keyOf(2), valueOf("written")));  // the writer starts now
  EXPECT_EQ(filesBelow(seams::blockRefRoot(*m)).size(), 2u);
  expectConsistent(*m);
}

// Ends the manager while one block is in a held batch and another waits in the queue.
TEST_F(BlocksTest, ShutdownWithAdmissionsPendingLeavesAWholeTier) {
  {
    auto m = open();
    writerHold hold;
    hold.install(*m);
    auto cache = m->PersistentBlocks(kNamespace);
    ASSERT_OK(cache->Admit(base::Background(), keyOf(1), valueOf("taken")));
    ASSERT_OK(waitMinute(hold.reached));
    ASSERT_OK(cache->Admit(base::Background(), keyOf(2), valueOf("queued")));
    // Whichever comes first, the manager's end or the batch, neither hangs.
    std::thread closer([&] { m.reset(); });
    // Released while the manager is closing, so either the batch or the stop can win the race.
    hold.released.Set();
    closer.join();
  }
  auto m = open();
  EXPECT_TRUE(partialsBelow(*m).empty());
  expectConsistent(*m);
  auto cache = m->PersistentBlocks(kNamespace);
  for (const auto& [k, data] : {std::pair<int, std::string>{1, "taken"}, {2, "queued"}}) {
    auto r = cache->Lookup(base::Background(), keyOf(k));
    ASSERT_OK(r);
    // Both outcomes are valid for each block: dropped, or installed whole. Only wrong bytes would
    // be an error.
    if (r->has_value()) {
      EXPECT_EQ((*r)->Data, data);
    }
  }
}

// Runs the operations against each other on a few shared blocks and checks the counts once all is
// quiet.
TEST_F(BlocksTest, ConcurrentAdmissionsLookupsAndQuarantinesKeepExactCounts) {
  // Twelve places for 16 keys, so evictions mix with the other operations.
  auto m = open(ManagerOptions{.Blocks = {.MaxEntries = 12}});
  auto cache = m->PersistentBlocks(kNamespace);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      // Seeded with the thread's number: each thread repeats its own sequence from run to run,
      // while the interleaving varies.
      std::mt19937 rng(t);
      for (int i = 0; i < 60; i++) {
        const int k = static_cast<int>(rng() % 16);
        // Keys 1, 6 and 11 all carry "data 1". The bytes follow from the key, so a hit can be
        // checked whichever thread admitted it.
        const std::string data = "data " + std::to_string(k % 5);  // shared contents
        switch (rng() % 4) {
          case 0:
          case 1:
            // A refusal (content being quarantined under a reader's pin
            // refuses new refs) is the writer's; the caller goes on.
            EXPECT_OK(cache->Admit(base::Background(), keyOf(k), valueOf(data)));
            break;
          case 2: {
            // A miss is acceptable at any moment, as another thread may have evicted or
            // quarantined the block.
            auto r = cache->Lookup(base::Background(), keyOf(k));
            EXPECT_OK(r);
            if (r && r->has_value()) {
              EXPECT_EQ((*r)->Data, data);
            }
            break;
          }
          default:
            EXPECT_OK(cache->Quarantine(base::Background(), keyOf(k), orbelkv::blockcache::ErrCorruptCachedBlock));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Comes after the joins, so no new admission can arrive and the maps are at rest for the
  // comparison.
  ASSERT_OK(m->FlushBlockAdmissions(base::Background()));
  expectConsistent(*m);
  base::UniqueLock l(seams::mu(*m));
  EXPECT_LE(seams::blockRefs(*m).size(), 12u);
  // Each pin has been given back by now, so no content may still be waiting for its last reader.
  EXPECT_TRUE(seams::blockPendingQuarantines(*m).empty());
}

// A stop with the writer behind: what it wrote in time is found by the next
// start, the rest is dropped, counted and reported in one line, and a full
// queue shows in the metrics.
TEST_F(BlocksTest, StopGivesTheWriterItsTimeAndCountsWhatItDropped) {
  auto registry = metrics::New("query-worker");
  ASSERT_OK(registry);
  std::string log;
  base::StringWriter logWriter(&log);
  const int kBlocks = 6;
  {
    auto m = open(ManagerOptions{.Metrics = &registry->Cache, .Log = &logWriter});
    auto cache = m->PersistentBlocks(kNamespace);
    // Settled before the hook is in place, so it is on disk whatever the stop does later.
    ASSERT_OK(admitNow(*m, *cache, keyOf(0), valueOf("written in time")));
    // The writer is held at its next batch until the stop ends its work.
    base::Event reached;
    seams::testPoint(*m) = [&](std::string_view at) {
      // Acts once; later batches pass, because the event is already set.
      if (at != "block-batch" || reached.IsSet()) return;
      reached.Set();
      // Waits for the stop itself to end the writer's context. The minute is only a bound, so that
      // a stop that never comes cannot hang the test.
      auto [ctx, cancel] = base::WithTimeout(seams::blockWriter(*m)->stopCtx, std::chrono::minutes(1));
      (void)ctx.Done().Wait(base::Background());
      cancel();
    };
    for (int i = 1; i < kBlocks; i++) ASSERT_OK(cache->Admit(base::Background(), keyOf(i), valueOf("late " + std::to_string(i))));
    ASSERT_OK(waitMinute(reached));
    EXPECT_GT(seams::metrics(*m)->blockQueuedEntries.Value(), 0);
    // The writer is stuck for longer than these 50 milliseconds, so the stop has to give up on it.
    m->StopBlockWriter(std::chrono::milliseconds(50));
    // Five blocks: those in the held batch and those still queued count alike.
    EXPECT_EQ(m->DroppedBlockAdmissions(), kBlocks - 1);
    EXPECT_EQ(seams::metrics(*m)->blockDropped.Value(), kBlocks - 1);
    EXPECT_GT(seams::metrics(*m)->blockDroppedBytes.Value(), 0);
    EXPECT_EQ(seams::metrics(*m)->blockQueuedEntries.Value(), 0);
    // After the stop, admissions are dropped (and counted) at once.
    ASSERT_OK(cache->Admit(base::Background(), keyOf(kBlocks), valueOf("after the stop")));
    // Five from the stop and one refused after it.
    EXPECT_EQ(seams::metrics(*m)->blockDropped.Value(), kBlocks);
  }
  // Each "late N" has 6 bytes, so the line reports 5 blocks and 30 bytes. The block refused after
  // the stop is counted in the metric but is not part of this line.
  EXPECT_EQ(log, base::Sprintf("cache: block writer stopped with %d blocks (%d bytes) not written; later reads fetch "
                               "them again\n",
                               kBlocks - 1, (kBlocks - 1) * 6));
  auto m = open();
  auto cache = m->PersistentBlocks(kNamespace);
  EXPECT_TRUE(cache->Lookup(base::Background(), keyOf(0))->has_value());
  // Runs up to and including kBlocks, the key that was offered after the stop.
  for (int i = 1; i <= kBlocks; i++) EXPECT_FALSE(cache->Lookup(base::Background(), keyOf(i))->has_value()) << i;
  expectConsistent(*m);
}

// Fills the queue by bytes, not by number of blocks, while the writer is held.
TEST_F(BlocksTest, AFullWriterQueueDropsAndShowsInTheMetrics) {
  auto registry = metrics::New("query-worker");
  ASSERT_OK(registry);
  auto m = open(ManagerOptions{.Metrics = &registry->Cache});
  writerHold hold;
  hold.install(*m);
  auto cache = m->PersistentBlocks(kNamespace);
  // 40 MiB fits into the queue once, but two such blocks make 80 MiB.
  const std::string big(40 << 20, 'b');
  ASSERT_OK(cache->Admit(base::Background(), keyOf(1), valueOf(big)));
  ASSERT_OK(waitMinute(hold.reached));
  // The writer has already taken this block, yet its bytes still count until the batch is settled.
  // That is why the next one finds no room.
  EXPECT_EQ(seams::metrics(*m)->blockQueuedBytes.Value(), 40 << 20);
  const std::string other(40 << 20, 'c');
  ASSERT_OK(cache->Admit(base::Background(), keyOf(2), valueOf(other)));  // beyond the queue's 64 MiB
  // Admit returned no error for the dropped block, so the counters are where the loss shows.
  EXPECT_EQ(seams::metrics(*m)->blockDropped.Value(), 1);
  EXPECT_EQ(seams::metrics(*m)->blockDroppedBytes.Value(), 40 << 20);
  hold.released.Set();
  ASSERT_OK(m->FlushBlockAdmissions(base::Background()));
  EXPECT_EQ(seams::metrics(*m)->blockQueuedBytes.Value(), 0);
  EXPECT_TRUE(cache->Lookup(base::Background(), keyOf(1))->has_value());
  // A dropped block is not tried again, so it stays a miss even after the queue has drained.
  EXPECT_FALSE(cache->Lookup(base::Background(), keyOf(2))->has_value());
}

// Start-up recovery over many shards and threads: every kind of damage is
// found and never served, everything else is served as it was.
TEST_F(BlocksTest, RecoveryFindsEveryDamagedBlockAcrossShards) {
  const int kBlocks = 64;
  auto dataOf = [](int i) { return "recovered block " + std::to_string(i); };
  std::string temp;
  {
    auto m = open();
    auto cache = m->PersistentBlocks(kNamespace);
    for (int i = 0; i < kBlocks; i++) ASSERT_OK(cache->Admit(base::Background(), keyOf(i), valueOf(dataOf(i))));
    ASSERT_OK(m->FlushBlockAdmissions(base::Background()));
    auto contentOf = [&](int i) { return m->blockContentFinalPath(base::Sha256Digest(dataOf(i))); };
    auto refOf = [&](int i) { return m->blockRefFinalPath(locatorDigest(keyOf(i))); };
    auto flip = [](const std::string& path) {
      // Changes one bit in the middle of the file and keeps its length.
      std::string b = *base::ReadFile(path);
      b[b.size() / 2] ^= 1;
      return base::WriteFile(path, b, 0600);
    };
    // One byte short, so here the size is already wrong.
    const std::string c3 = *base::ReadFile(contentOf(3));
    ASSERT_OK(base::WriteFile(contentOf(3), c3.substr(0, c3.size() - 1), 0600));  // truncated
    ASSERT_OK(flip(contentOf(7)));
    ASSERT_OK(flip(refOf(11)));
    // Well formed and intact, but its key does not hash to the name it now has. Key 14 keeps its
    // own file and must still be served.
    ASSERT_OK(base::WriteFile(refOf(13), *base::ReadFile(refOf(14)), 0600));  // another key's ref
    // Leaves ref 17 naming content that is gone.
    ASSERT_OK(base::RemoveFile(contentOf(17)));
    // Has the form of a temporary file left by an interrupted write and sits in a shard that is in
    // use. Recovery is expected to delete it, not quarantine it.
    temp = base::path::Join(base::path::Dir(refOf(20)), "." + std::string(64, 'a') + ".partial." + std::string(32, 'b'));
    ASSERT_OK(base::WriteFile(temp, "torn", 0600));
  }
  auto registry = metrics::New("query-worker");
  ASSERT_OK(registry);
  std::string log;
  base::StringWriter logWriter(&log);
  // Batches of two entries make the 64 blocks pass through recovery in many steps, with damage
  // falling into different ones.
  auto m = open(ManagerOptions{.RecoveryBatchEntries = 2, .Metrics = &registry->Cache, .Log = &logWriter});
  EXPECT_FALSE(base::LstatPath(temp).has_value());
  // 3 and 7: content and ref; 11, 13 and 17: the ref.
  EXPECT_EQ(names(seams::blockQuarantineRoot(*m)).size(), 7u);
  EXPECT_EQ(seams::metrics(*m)->blockQuarantined.Value(), 7);
  // One line for each quarantined file, 2 for each of two blocks and 1 for each of three.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 7) << log;
  const std::set<int> damaged = {3, 7, 11, 13, 17};
  auto cache = m->PersistentBlocks(kNamespace);
  for (int i = 0; i < kBlocks; i++) {
    auto r = cache->Lookup(base::Background(), keyOf(i));
    ASSERT_OK(r);
    // The damaged keys must miss and the others must hit, so recovery may neither serve damage nor
    // discard its neighbours.
    EXPECT_EQ(r->has_value(), !damaged.contains(i)) << i;
    if (r->has_value()) {
      EXPECT_EQ((*r)->Data, dataOf(i));
    }
  }
  // The contents of 11 and 13 were intact but have lost their refs; if they are still installed,
  // their count must be 0.
  expectConsistent(*m);
}

// Damage found while serving is reported (at most a burst a minute),
// counted, and the quarantine keeps only its newest files.
TEST_F(BlocksTest, QuarantineIsReportedCountedAndBounded) {
  auto registry = metrics::New("query-worker");
  ASSERT_OK(registry);
  std::string log;
  base::StringWriter logWriter(&log);
  // Six blocks above the number of kept files, and each block moves two, so the bound is exceeded
  // well before the loop ends.
  const int kBlocks = static_cast<int>(seams::kKeptQuarantinedBlocks) + 6;
  {
    auto m = open(ManagerOptions{.Metrics = &registry->Cache, .Log = &logWriter});
    auto cache = m->PersistentBlocks(kNamespace);
    for (int i = 0; i < kBlocks; i++) ASSERT_OK(cache->Admit(base::Background(), keyOf(i), valueOf("q" + std::to_string(i))));
    ASSERT_OK(m->FlushBlockAdmissions(base::Background()));
    for (int i = 0; i < kBlocks; i++) {
      // Differs from the admitted bytes in both length and digest.
      ASSERT_OK(base::WriteFile(m->blockContentFinalPath(base::Sha256Digest("q" + std::to_string(i))), "damaged", 0600));
      auto r = cache->Lookup(base::Background(), keyOf(i));
      ASSERT_OK(r);
      EXPECT_FALSE(r->has_value());
    }
    // Each block moved its content and its ref.
    EXPECT_EQ(seams::metrics(*m)->blockQuarantined.Value(), 2 * kBlocks);
    // Far more files are moved than lines are written: the log is limited, while the metric above
    // counts each move.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), blockNotices::kLinesPerMinute) << log;
    EXPECT_EQ(names(seams::blockQuarantineRoot(*m)).size(), seams::kKeptQuarantinedBlocks);
    EXPECT_EQ(m->GetStats().QuarantinedEntries, static_cast<int>(seams::kKeptQuarantinedBlocks));
    // Needed because expectIndexed reads the maps without taking the lock. It shows that the
    // quarantine's byte total followed the files removed to keep the bound.
    base::UniqueLock l(seams::mu(*m));
    expectIndexed(*m);
  }
  // A start keeps the bound over what earlier processes left, the newest.
  const std::string quarantineDir = base::path::Join(root_, "quarantine/blocks");
  // Placed by hand in a directory that is already full, and written last, so the start has to
  // remove an older file in its favour.
  const std::string newest = "ref." + std::string(64, 'f') + ".quarantine." + std::string(32, 'f');
  ASSERT_OK(base::WriteFile(base::path::Join(quarantineDir, newest), "newest", 0600));
  auto m = open();
  std::vector<std::string> kept = names(seams::blockQuarantineRoot(*m));
  EXPECT_EQ(kept.size(), seams::kKeptQuarantinedBlocks);
  EXPECT_TRUE(std::find(kept.begin(), kept.end(), newest) != kept.end());
}

}  // namespace
}  // namespace quorvantis::cache
