#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "base/event.h"
#include "base/file.h"
#include "base/thread.h"
#include "base/hash.h"
#include "base/path.h"
#include "internal/cache/block_ref.h"
#include "internal/cache/errors.h"
#include "internal/cache/cache_testing.h"
#include "internal/publication/errors.h"

namespace quorvantis::cache {
namespace {

using testing::cacheTest;
using testing::names;
using testing::waitMinute;
using testing::writerHold;
using orbelkv::blockcache::Key;
using orbelkv::blockcache::Value;

const std::string kNamespace = std::string(64, 'c');

Key keyOf(int i, const std::string& object = "cf_terms/000001.klog") {
  return Key{kNamespace, object, static_cast<uint64_t>(i) * 4096, 4096, 1};
}

Value valueOf(const std::string& data) { return Value{data, base::Sha256Digest(data)}; }

// Admits and waits for the writer to have settled it.
base::Error admitNow(Manager& m, orbelkv::blockcache::Cache& cache, const Key& key, const Value& value) {
  RETURN_IF_ERROR(cache.Admit(base::Background(), key, value));
  return m.FlushBlockAdmissions(base::Background());
}

// Every regular file and link below dir, relative.
std::vector<std::string> filesBelow(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& shard : names(dir)) {
    const std::string sub = base::path::Join(dir, shard);
    auto st = base::LstatPath(sub);
    if (st && S_ISDIR(st->st_mode)) {
      for (const std::string& n : names(sub)) out.push_back(shard + "/" + n);
    } else {
      out.push_back(shard);
    }
  }
  return out;
}

class BlocksTest : public cacheTest {
 protected:
  int refsOf(Manager& m, const std::string& data) {
    base::UniqueLock l(m.mu);
    auto it = m.blockContents.find(base::Sha256Digest(data));
    return it == m.blockContents.end() ? -1 : it->second->refs;
  }
  // refs of every content equals the refs naming it, no pins are left, and
  // the files on disk are exactly the maps' files.
  void expectConsistent(Manager& m) {
    base::UniqueLock l(m.mu);
    std::map<Digest, int> naming;
    for (const auto& [locator, ref] : m.blockRefs) {
      naming[ref->content]++;
      EXPECT_TRUE(base::StatPath(ref->path).has_value());
      EXPECT_EQ(ref->path, m.blockRefFinalPath(locator));
    }
    for (const auto& [digest, content] : m.blockContents) {
      EXPECT_EQ(content->refs, naming[digest]);
      EXPECT_EQ(content->pins, 0);
      EXPECT_TRUE(base::StatPath(content->path).has_value());
    }
    EXPECT_EQ(filesBelow(m.blockContentRoot).size(), m.blockContents.size());
    EXPECT_EQ(filesBelow(m.blockRefRoot).size(), m.blockRefs.size());
  }
};

TEST_F(BlocksTest, AdmitLookupAndSharedContent) {
  auto m = open();
  auto cache = m->PersistentBlocks(kNamespace);
  const std::string data = "block bytes";
  ASSERT_OK(admitNow(*m, *cache, keyOf(1), valueOf(data)));
  ASSERT_OK(admitNow(*m, *cache, keyOf(1), valueOf(data)));  // again: same files
  EXPECT_EQ(filesBelow(m->blockContentRoot).size(), 1u);
  EXPECT_EQ(filesBelow(m->blockRefRoot).size(), 1u);
  EXPECT_EQ(refsOf(*m, data), 1);
  ASSERT_OK(admitNow(*m, *cache, keyOf(2), valueOf(data)));
  EXPECT_EQ(filesBelow(m->blockContentRoot).size(), 1u);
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
  EXPECT_EQ(refsOf(*m, data), 1);
  expectConsistent(*m);
}

TEST_F(BlocksTest, RefusedInputs) {
  auto m = open();
  auto cache = m->PersistentBlocks(kNamespace);
  EXPECT_TRUE(base::Is(cache->Admit(base::Background(), keyOf(1), valueOf("")), ErrInvalidManagerOptions));
  Value wrong = valueOf("abc");
  wrong.SHA256[0] ^= 1;
  EXPECT_EQ(cache->Admit(base::Background(), keyOf(1), wrong), orbelkv::blockcache::ErrCorruptCachedBlock);
  Key otherNs = keyOf(1);
  otherNs.Namespace = std::string(64, 'd');
  EXPECT_EQ(cache->Admit(base::Background(), otherNs, valueOf("abc")).Message(),
            "cache: invalid manager options: invalid or mismatched block locator");
  EXPECT_TRUE(base::Is(cache->Lookup(base::Background(), keyOf(1, std::string(4097, 'k'))).error(),
                       ErrInvalidManagerOptions));
  auto bad = m->PersistentBlocks("ABC");
  EXPECT_EQ(bad->Lookup(base::Background(), keyOf(1)).error().Message(),
            "cache: invalid manager options: block namespace must be lowercase SHA-256");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_TRUE(base::Is(cache->Admit(ctx, keyOf(1), valueOf("abc")), base::ErrCanceled));
  EXPECT_TRUE(base::Is(cache->Lookup(ctx, keyOf(1)).error(), base::ErrCanceled));
  EXPECT_TRUE(filesBelow(m->blockContentRoot).empty());
}

TEST_F(BlocksTest, CorruptContentIsQuarantinedWithEveryRefNamingIt) {
  auto m = open();
  auto cache = m->PersistentBlocks(kNamespace);
  const std::string data = "shared block";
  ASSERT_OK(cache->Admit(base::Background(), keyOf(1), valueOf(data)));
  ASSERT_OK(admitNow(*m, *cache, keyOf(2), valueOf(data)));
  const Digest content = base::Sha256Digest(data);
  // A reader holds the content while it is found damaged.
  auto pinned = m->pinBlockContent(content);
  ASSERT_OK(pinned);
  ASSERT_OK(base::WriteFile(m->blockContentFinalPath(content), "shared blocX", 0600));
  auto r = cache->Lookup(base::Background(), keyOf(1));
  ASSERT_OK(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(names(m->blockQuarantineRoot).size(), 2u);  // both refs at once
  EXPECT_TRUE(base::StatPath(m->blockContentFinalPath(content)).has_value());  // content waits for its reader
  {
    base::UniqueLock l(m->mu);
    EXPECT_TRUE(m->blockContents.at(content)->quarantining);
    EXPECT_EQ(m->blockPendingQuarantines.size(), 1u);
    EXPECT_TRUE(m->blockRefs.empty());
  }
  ASSERT_OK(m->releaseBlockContent(base::Background(), *pinned, content));
  EXPECT_EQ(names(m->blockQuarantineRoot).size(), 3u);
  EXPECT_FALSE(base::StatPath(m->blockContentFinalPath(content)).has_value());
  EXPECT_EQ(m->GetStats().QuarantinedEntries, 3);
  base::UniqueLock l(m->mu);
  EXPECT_TRUE(m->blockContents.empty());
  EXPECT_TRUE(m->blockPendingQuarantines.empty());
}

TEST_F(BlocksTest, QuarantineOfAKeyMovesItsRefAndContent) {
  auto m = open();
  auto cache = m->PersistentBlocks(kNamespace);
  ASSERT_OK(admitNow(*m, *cache, keyOf(1), valueOf("one")));
  ASSERT_OK(cache->Quarantine(base::Background(), keyOf(1), orbelkv::blockcache::ErrCorruptCachedBlock));
  EXPECT_EQ(names(m->blockQuarantineRoot).size(), 2u);
  auto r = cache->Lookup(base::Background(), keyOf(1));
  ASSERT_OK(r);
  EXPECT_FALSE(r->has_value());
  expectConsistent(*m);
}

TEST_F(BlocksTest, BudgetEvictsOldestRefsThenContent) {
  auto m = open(ManagerOptions{.Blocks = {.MaxEntries = 1}});
  auto cache = m->PersistentBlocks(kNamespace);
  ASSERT_OK(admitNow(*m, *cache, keyOf(1), valueOf("first")));
  ASSERT_OK(admitNow(*m, *cache, keyOf(1), valueOf("first")));  // no new entry
  EXPECT_EQ(filesBelow(m->blockRefRoot).size(), 1u);
  ASSERT_OK(admitNow(*m, *cache, keyOf(2), valueOf("second")));
  EXPECT_EQ(filesBelow(m->blockRefRoot).size(), 1u);
  EXPECT_EQ(filesBelow(m->blockContentRoot).size(), 1u);  // the first's unshared content went too
  EXPECT_FALSE(cache->Lookup(base::Background(), keyOf(1))->has_value());
  EXPECT_TRUE(cache->Lookup(base::Background(), keyOf(2))->has_value());
  EXPECT_TRUE(names(m->blockRecoveryRoot).empty());
  expectConsistent(*m);

  // Larger than the byte budget: everything evictable goes, then a refusal.
  m->options.Blocks = Budget{.MaxBytes = 300};
  ASSERT_OK(admitNow(*m, *cache, keyOf(3), valueOf(std::string(100, 'x'))));
  EXPECT_EQ(m->FailedBlockAdmissions(), 1);
  EXPECT_FALSE(cache->Lookup(base::Background(), keyOf(3))->has_value());
  EXPECT_TRUE(filesBelow(m->blockRefRoot).empty());
  EXPECT_TRUE(filesBelow(m->blockContentRoot).empty());
  expectConsistent(*m);
}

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
  std::sort(locators.begin(), locators.end());
  auto m = open(ManagerOptions{.Blocks = {.MaxEntries = 2}});
  base::UniqueLock l(m->mu);
  ASSERT_EQ(m->blockRefs.size(), 2u);
  EXPECT_TRUE(m->blockRefs.contains(locators[2]));
  EXPECT_TRUE(m->blockRefs.contains(locators[3]));
  EXPECT_EQ(m->blockContents.size(), 2u);
}

TEST_F(BlocksTest, RecoveryQuarantinesDamageAndInstallsTheRest) {
  std::string linkName;
  {
    auto m = open();
    auto cache = m->PersistentBlocks(kNamespace);
    ASSERT_OK(cache->Admit(base::Background(), keyOf(1), valueOf("good")));
    ASSERT_OK(cache->Admit(base::Background(), keyOf(2), valueOf("bad")));
    ASSERT_OK(admitNow(*m, *cache, keyOf(3), valueOf("bad")));
    ASSERT_OK(base::WriteFile(m->blockContentFinalPath(base::Sha256Digest("bad")), "bAd", 0600));
    // A link with a block-file name: moved unchanged, its target unread.
    Digest fake = base::Sha256Digest("fake");
    linkName = m->blockRefFinalPath(fake);
    ASSERT_OK(base::MakeDir(base::path::Dir(linkName), 0700));
    ASSERT_EQ(::symlink(dir_.Join("target").c_str(), linkName.c_str()), 0);
    ASSERT_OK(base::WriteFile(dir_.Join("target"), "t", 0600));
    // A block name in the wrong shard is left alone.
    const std::string stray = base::path::Join(base::path::Join(m->blockRefRoot, "00"), digestHex(fake));
    ASSERT_OK(base::MakeDir(base::path::Dir(stray), 0700));
    ASSERT_OK(base::WriteFile(stray, "x", 0600));
  }
  auto m = open();
  EXPECT_FALSE(base::LstatPath(linkName).has_value());
  std::vector<std::string> quarantined = names(m->blockQuarantineRoot);
  EXPECT_EQ(quarantined.size(), 4u);  // the bad content, its two refs, the link
  int links = 0;
  for (const std::string& n : quarantined) {
    if (S_ISLNK(base::LstatPath(base::path::Join(m->blockQuarantineRoot, n))->st_mode)) links++;
  }
  EXPECT_EQ(links, 1);
  EXPECT_EQ(*base::ReadFile(dir_.Join("target")), "t");
  auto cache = m->PersistentBlocks(kNamespace);
  EXPECT_TRUE(cache->Lookup(base::Background(), keyOf(1))->has_value());
  EXPECT_FALSE(cache->Lookup(base::Background(), keyOf(2))->has_value());
  base::UniqueLock l(m->mu);
  EXPECT_EQ(m->blockRefs.size(), 1u);
  EXPECT_EQ(m->blockContents.size(), 1u);
  EXPECT_EQ(m->blockContents.begin()->second->refs, 1);
}

// Runs body in a forked child killed at the named point.
void crashAt(const std::string& root, const std::string& point, ManagerOptions o,
             const std::function<void(Manager&)>& body) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    o.Root = root;
    auto m = OpenManager(o);
    if (!m.has_value()) ::_exit(3);
    (*m)->testPoint = [point](std::string_view at) {
      if (at == point) ::raise(SIGKILL);
    };
    body(**m);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
}

TEST_F(BlocksTest, CrashesDuringAdmissionAndEvictionAreRecovered) {
  {
    auto m = open();
    ASSERT_OK(admitNow(*m, *m->PersistentBlocks(kNamespace), keyOf(1), valueOf("kept")));
  }
  crashAt(root_, "block-written", {}, [](Manager& m) {
    (void)admitNow(m, *m.PersistentBlocks(kNamespace), keyOf(2), valueOf("torn"));
  });
  crashAt(root_, "block-detached", ManagerOptions{.Blocks = {.MaxEntries = 1}}, [](Manager& m) {
    (void)admitNow(m, *m.PersistentBlocks(kNamespace), keyOf(3), valueOf("third"));
  });
  EXPECT_EQ(names(base::path::Join(root_, "blocks/recovery")).size(), 1u);
  auto m = open();
  EXPECT_TRUE(names(m->blockRecoveryRoot).empty());
  for (const std::string& f : filesBelow(m->blockContentRoot)) EXPECT_EQ(f.find(".partial."), std::string::npos) << f;
  expectConsistent(*m);
  auto cache = m->PersistentBlocks(kNamespace);
  EXPECT_FALSE(cache->Lookup(base::Background(), keyOf(2))->has_value());
  // The evicted ref is gone; what survived is installed with exact counts.
  base::UniqueLock l(m->mu);
  EXPECT_FALSE(m->blockRefs.contains(locatorDigest(keyOf(1))));
}

// The name of any temporary file left in a tier.
std::vector<std::string> partialsBelow(Manager& m) {
  std::vector<std::string> out;
  for (const std::string* tier : {&m.blockContentRoot, &m.blockRefRoot}) {
    for (const std::string& f : filesBelow(*tier)) {
      if (f.find(".partial.") != std::string::npos) out.push_back(f);
    }
  }
  return out;
}

TEST_F(BlocksTest, AdmittedBlocksAreServedFromMemoryUntilTheWriterInstallsThem) {
  auto m = open();
  writerHold hold;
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
  EXPECT_TRUE(filesBelow(m->blockContentRoot).empty());
  EXPECT_TRUE(filesBelow(m->blockRefRoot).empty());
  EXPECT_EQ(m->GetStats().BlockRefEntries, 0);

  hold.released.Set();
  ASSERT_OK(m->FlushBlockAdmissions(base::Background()));
  EXPECT_EQ(filesBelow(m->blockRefRoot).size(), 2u);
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
  const int kBlocks = 24;
  for (const Case& c : {Case{"block-written", 1}, Case{"block-renamed", 1}, Case{"block-written", 2},
                        Case{"block-renamed", 2}}) {
    SCOPED_TRACE(std::string(c.point) + " #" + std::to_string(c.occurrence));
    const std::string root = dir_.Join(std::string("restart-") + c.point + std::to_string(c.occurrence));
    crashAt(root, "", {}, [&](Manager& m) {
      auto cache = m.PersistentBlocks(kNamespace);
      for (int i = 0; i < kBlocks; i++) (void)cache->Admit(base::Background(), keyOf(i), valueOf("kept " + std::to_string(i)));
      if (m.FlushBlockAdmissions(base::Background())) ::_exit(5);
      auto seen = std::make_shared<int>(0);
      m.testPoint = [seen, c](std::string_view at) {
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
      if (i < kBlocks) {
        ASSERT_TRUE(r->has_value()) << i;
        EXPECT_EQ((*r)->Data, "kept " + std::to_string(i));
      } else if (r->has_value()) {
        EXPECT_EQ((*r)->Data, "late " + std::to_string(i));
      }
    }
    EXPECT_TRUE(names(m->blockQuarantineRoot).empty());
  }
}

TEST_F(BlocksTest, WithoutAWriterThreadTheCallerAdmits) {
  auto m = open();
  auto cache = m->PersistentBlocks(kNamespace);
  base::FailThreadStarts(1, "block writer");
  ASSERT_OK(cache->Admit(base::Background(), keyOf(1), valueOf("inline")));
  EXPECT_EQ(base::PendingThreadStartFailures(), 0);
  EXPECT_EQ(filesBelow(m->blockRefRoot).size(), 1u);  // on disk when Admit returned
  ASSERT_OK(admitNow(*m, *cache, keyOf(2), valueOf("written")));  // the writer starts now
  EXPECT_EQ(filesBelow(m->blockRefRoot).size(), 2u);
  expectConsistent(*m);
}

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
    if (r->has_value()) {
      EXPECT_EQ((*r)->Data, data);
    }
  }
}

TEST_F(BlocksTest, ConcurrentAdmissionsLookupsAndQuarantinesKeepExactCounts) {
  auto m = open(ManagerOptions{.Blocks = {.MaxEntries = 12}});
  auto cache = m->PersistentBlocks(kNamespace);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 60; i++) {
        const int k = static_cast<int>(rng() % 16);
        const std::string data = "data " + std::to_string(k % 5);  // shared contents
        switch (rng() % 4) {
          case 0:
          case 1:
            // A refusal (content being quarantined under a reader's pin
            // refuses new refs) is the writer's; the caller goes on.
            EXPECT_OK(cache->Admit(base::Background(), keyOf(k), valueOf(data)));
            break;
          case 2: {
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
  ASSERT_OK(m->FlushBlockAdmissions(base::Background()));
  expectConsistent(*m);
  base::UniqueLock l(m->mu);
  EXPECT_LE(m->blockRefs.size(), 12u);
  EXPECT_TRUE(m->blockPendingQuarantines.empty());
}

}  // namespace
}  // namespace quorvantis::cache
