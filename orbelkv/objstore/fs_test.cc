/*
 * Exercises the filesystem store in a temporary directory, along with the key rules it builds on.
 * The fixture makes a new store below dir_ for each test, and tests reach around it with direct
 * file calls to plant links, hold locks or inspect modes. Several failure tests check not only the
 * error but also that the key stayed absent and the temporary directory is empty. The last test
 * forks, because exclusion between processes cannot be shown from one process alone.
 */
#include "orbelkv/objstore/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "orbelkv/objstore/keys.h"
#include "test/testing.h"

namespace orbelkv::objstore {
namespace {

using namespace std::chrono_literals;

// Written out rather than computed, so a fault shared by the store's hashing and hexSha would
// still show.
constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Computes the version a content should get without asking the store.
std::string hexSha(std::string_view s) {
  auto d = base::Sha256Digest(s);
  return base::Sprintf("%x", base::Bytes{std::string_view(reinterpret_cast<const char*>(d.data()), d.size())});
}

class FSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fs = FS::NewFS(dir_.Join("root"));
    ASSERT_TRUE(fs.has_value()) << fs.error().Message();
    fs_ = std::move(*fs);
  }
  base::Error put(std::string_view key, std::string_view data) {
    base::StringReader r(data);
    return fs_->Put(ctx_, key, &r, static_cast<int64_t>(data.size()));
  }
  // Expected to be 0 after a success and after a failure alike: a rename takes the temporary name
  // away, and a failed write removes it.
  size_t tmpFiles() { return base::ListDir(dir_.Join("root/.orbelkv-internal/tmp")).value().size(); }

  // Declared before the store, so the directory is destroyed after it.
  qvtest::TempDir dir_;
  base::Context ctx_;
  std::unique_ptr<FS> fs_;
};

TEST(Keys, Validation) {
  // Dots matter only when they are a whole component, so "..a/b." is valid, and the reserved name
  // must match a whole component too.
  for (const char* ok : {"a/b", "a.b/c", "x", "a/.b", "..a/b.", ".orbelkv-internalx/y"}) {
    EXPECT_OK(ValidateKey(ok)) << ok;
  }
  // The explicit length 3 keeps the byte after the NUL; without it the string would be just "a", a
  // valid key. Spellings of the reserved name that differ only in case are refused as well, since
  // some filesystems would open the same directory for them.
  const std::string kBad[] = {"",     "/a",   "a//b", "a/",  "./a", "a/./b", "a/..", "..", "../a",
                              "a\\b", std::string("a\0b", 3), ".orbelkv-internal/tmp/x",
                              ".Orbelkv-Internal", ".ORBELKV-INTERNAL/x",
                              ".orbel\xe2\x84\xaav-internal/x"};  // KELVIN SIGN folds to k
  for (const std::string& bad : kBad) {
    base::Error e = ValidateKey(bad);
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(e.Message(), base::Sprintf("invalid object key %q", bad));
  }
}

TEST(Keys, FoldedLockKeysShareOnePerVariant) {
  // On a filesystem that ignores case these name one file. Where they are two files, sharing a
  // lock only costs some waiting.
  EXPECT_EQ(FoldLockKey("Data/x"), FoldLockKey("data/X"));
  EXPECT_EQ(FoldLockKey("k"), FoldLockKey("\xe2\x84\xaa"));          // KELVIN SIGN
  EXPECT_EQ(FoldLockKey("caf\xc3\xa9"), FoldLockKey("cafe\xcc\x81"));  // NFC vs NFD
  EXPECT_EQ(FoldLockKey("CAF\xc3\x89"), FoldLockKey("cafe\xcc\x81"));
  EXPECT_NE(FoldLockKey("a"), FoldLockKey("b"));
  EXPECT_EQ(FoldLockKey("\xff"), "\xef\xbf\xbd");  // invalid byte -> U+FFFD
}

TEST_F(FSTest, LockPathsFoldCaseAndNormalisation) {
  EXPECT_EQ(fs_->lockPath("Data/x"), fs_->lockPath("data/X"));
  EXPECT_EQ(fs_->lockPath("caf\xc3\xa9"), fs_->lockPath("cafe\xcc\x81"));
  EXPECT_NE(fs_->lockPath("a"), fs_->lockPath("b"));
  std::string lp = fs_->lockPath("k");
  EXPECT_TRUE(lp.starts_with(dir_.Join("root/.orbelkv-internal/locks/")));
  EXPECT_TRUE(lp.ends_with(".lock"));
}

TEST_F(FSTest, PutCreatesParentsAndListHidesInternal) {
  ASSERT_OK(put("deep/er/key", "v"));
  auto st = base::StatPath(dir_.Join("root/deep/er/key"));
  ASSERT_TRUE(st.has_value());
  // The mask drops the file type bits: a regular file's mode 0100644 becomes 0644.
  EXPECT_EQ(st->st_mode & 0777, 0644u);
  EXPECT_EQ(base::StatPath(dir_.Join("root/deep")).value().st_mode & 0777, 0755u);
  EXPECT_EQ(fs_->List(ctx_, "").value(), std::vector<std::string>{"deep/er/key"});
  EXPECT_EQ(tmpFiles(), 0u);
}

TEST_F(FSTest, PutStoresEveryByteWhateverTheSize) {
  base::StringReader r("abcdef");
  // Announces 2 bytes but supplies 6. Put stores all of them, where Create would refuse the
  // mismatch.
  ASSERT_OK(fs_->Put(ctx_, "k", &r, 2));
  EXPECT_EQ(fs_->Size(ctx_, "k").value(), 6);
  base::Error e = fs_->Put(ctx_, "k", nullptr, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "put \"k\": nil reader");
}

TEST_F(FSTest, OpenStreamKeepsOldContentAcrossReplace) {
  ASSERT_OK(put("k", "old content"));
  auto s = fs_->Get(ctx_, "k");
  ASSERT_TRUE(s.has_value());
  // Renames a new file over the name, while the open stream still holds the old file.
  ASSERT_OK(put("k", "new"));
  EXPECT_EQ(base::ReadAll(**s).value(), "old content");
  EXPECT_OK((*s)->Close());
}

TEST_F(FSTest, StreamFailsOnceContextEnds) {
  ASSERT_OK(put("k", "data"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto s = fs_->Get(ctx, "k");
  ASSERT_TRUE(s.has_value());
  // Cancelled after a successful open: the stream checks the context on each read, so the very
  // next one must fail although the data is there.
  cancel();
  char buf[4];
  auto n = (*s)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::ErrCanceled));
  (void)(*s)->Close();
}

TEST_F(FSTest, RangeGetRefusesInvalidRanges) {
  ASSERT_OK(put("k", "data"));
  EXPECT_TRUE(fs_->RangeGet(ctx_, "k", -1, 2).error());
  EXPECT_TRUE(fs_->RangeGet(ctx_, "k", 0, 0).error());
}

TEST_F(FSTest, DirectoryKeyExists) {
  ASSERT_OK(put("dir/k", "v"));
  // The lookup accepts whatever stands at the name, a directory included; Create uses the same
  // lookup for its condition.
  EXPECT_TRUE(fs_->Exists(ctx_, "dir").value());
}

// Symbolic links planted below the root, at a directory component and at the
// object itself: every operation on a key whose path meets one fails with an
// error naming the key, and nothing outside the root is read, written or
// removed.
TEST_F(FSTest, LinksOnAKeysPathAreNeverFollowed) {
  const std::string outside = dir_.Join("outside");
  ASSERT_OK(base::MakeDir(outside));
  ASSERT_OK(base::WriteFile(outside + "/x", "secret"));
  ASSERT_OK(base::MakeDir(dir_.Join("root/n")));
  ASSERT_EQ(::symlink(outside.c_str(), dir_.Join("root/n/l").c_str()), 0);            // a directory component
  ASSERT_EQ(::symlink((outside + "/x").c_str(), dir_.Join("root/n/f").c_str()), 0);   // the object itself
  ASSERT_EQ(::symlink(outside.c_str(), dir_.Join("root/top").c_str()), 0);            // directly below the root
  // The version the outside file would show if a link were followed. A swap that followed it would
  // therefore pass its condition and go on to write, so the expected link error cannot be hidden
  // by a mere version mismatch.
  const std::string secretVersion = hexSha("secret");

  using op = std::function<base::Error(std::string_view key)>;
  // Makes a new reader per call, because one run uses it up. The temporary pointer lives until the
  // end of the full expression, so it is still valid while the store reads.
  auto payload = [](std::string_view) { return std::make_unique<base::StringReader>("planted"); };
  const std::pair<const char*, op> kOps[] = {
      {"put", [&](std::string_view k) { return fs_->Put(ctx_, k, payload(k).get(), 7); }},
      {"create", [&](std::string_view k) { return base::internal::ToError(fs_->Create(ctx_, k, payload(k).get(), 7)); }},
      {"swap",
       [&](std::string_view k) {
         return base::internal::ToError(fs_->CompareAndSwap(ctx_, k, secretVersion, payload(k).get(), 7));
       }},
      {"get", [&](std::string_view k) { return base::internal::ToError(fs_->Get(ctx_, k)); }},
      {"range get", [&](std::string_view k) { return base::internal::ToError(fs_->RangeGet(ctx_, k, 1, 3)); }},
      {"delete", [&](std::string_view k) { return fs_->Delete(ctx_, k); }},
      {"exists", [&](std::string_view k) { return base::internal::ToError(fs_->Exists(ctx_, k)); }},
      {"size", [&](std::string_view k) { return base::internal::ToError(fs_->Size(ctx_, k)); }},
      {"mod time", [&](std::string_view k) { return base::internal::ToError(fs_->ModTime(ctx_, k)); }},
      {"stat", [&](std::string_view k) { return base::internal::ToError(fs_->Stat(ctx_, k)); }},
  };
  // "n/l/new/y" asks for a directory that does not exist beyond the link; a store that made
  // parents through links would create it outside the root.
  const char* kKeys[] = {"n/l/x", "n/l/new/y", "n/f", "top/x", "top"};
  for (const char* key : kKeys) {
    for (const auto& [name, run] : kOps) {
      SCOPED_TRACE(base::Sprintf("%s %s", name, key));
      base::Error e = run(key);
      ASSERT_TRUE(e);
      EXPECT_TRUE(e.Message().starts_with(base::Sprintf("object key %q meets a symbolic link: ", key))) << e.Message();
      // As absence, the error would make Delete succeed and Exists answer false; as a lost
      // condition, it would look like an ordinary race.
      EXPECT_FALSE(base::Is(e, base::ErrNotExist));
      EXPECT_FALSE(base::Is(e, ErrPreconditionFailed));
    }
  }

  // Listing never enters a link; a link is listed like a file.
  EXPECT_EQ(fs_->List(ctx_, "").value(), (std::vector<std::string>{"n/f", "n/l", "top"}));
  // Only keys beyond the link could match this prefix, so an empty list shows that the walk did
  // not enter it.
  EXPECT_EQ(fs_->List(ctx_, "n/l/").value(), std::vector<std::string>{});
  EXPECT_EQ(fs_->List(ctx_, "top").value(), std::vector<std::string>{"top"});

  // Outside the root nothing changed, and the links are still in place.
  EXPECT_EQ(base::ListDir(outside).value(), std::vector<std::string>{"x"});
  EXPECT_EQ(base::ReadFile(outside + "/x").value(), "secret");
  for (const char* link : {"root/n/l", "root/n/f", "root/top"}) {
    // Looks at the link itself; a plain stat would follow it and hide whether the link had been
    // replaced.
    auto st = base::LstatPath(dir_.Join(link));
    ASSERT_TRUE(st.has_value()) << link;
    EXPECT_TRUE(S_ISLNK(st->st_mode)) << link;
  }
  EXPECT_EQ(tmpFiles(), 0u);

  // Keys beside the links work as before.
  ASSERT_OK(put("n/real", "ok"));
  EXPECT_EQ(base::ReadAll(*fs_->Get(ctx_, "n/real").value()).value(), "ok");
  EXPECT_EQ(fs_->List(ctx_, "n/").value(), (std::vector<std::string>{"n/f", "n/l", "n/real"}));
}

TEST_F(FSTest, PutBelowARegularFileNamesIt) {
  ASSERT_OK(put("file", "x"));
  base::Error e = put("file/k", "v");
  ASSERT_TRUE(e);
  // Names the file in the way, not the key being written.
  EXPECT_EQ(e.Message(), base::Sprintf("%s exists and is not a directory", dir_.Join("root/file")));
  EXPECT_FALSE(fs_->Exists(ctx_, "file/k").has_value());  // ENOTDIR: an error, not absence
}

TEST(FSNew, BelowARegularFileFails) {
  qvtest::TempDir dir;
  ASSERT_OK(base::WriteFile(dir.Join("file"), "x"));
  auto fs = FS::NewFS(dir.Join("file/root"));
  ASSERT_FALSE(fs);
  EXPECT_EQ(fs.error().Message(), base::Sprintf("%s exists and is not a directory", dir.Join("file")));
}

TEST_F(FSTest, CreateAndStatVersions) {
  base::StringReader r("content");
  auto m = fs_->Create(ctx_, "c", &r, 7);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Version, hexSha("content"));
  EXPECT_EQ(m->Checksum, m->Version);
  EXPECT_EQ(m->Size, 7);
  auto st = fs_->Stat(ctx_, "c");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Version, m->Version);
  // Create reads the time after publishing. Linking the file to its key leaves the modification
  // time alone, so a later Stat finds the same one.
  EXPECT_EQ(st->ModTime, m->ModTime);

  base::StringReader none("");
  ASSERT_TRUE(fs_->Create(ctx_, "empty", &none, 0).has_value());
  auto e = fs_->Stat(ctx_, "empty");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Size, 0);
  EXPECT_EQ(e->Version, kEmptySha);
}

TEST_F(FSTest, CreateOverDirectoryIsPreconditionFailed) {
  ASSERT_OK(put("d/k", "v"));
  base::StringReader r("x");
  auto m = fs_->Create(ctx_, "d", &r, 1);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), ErrPreconditionFailed);  // the sentinel itself, unwrapped
}

TEST_F(FSTest, SwapWithSameContentKeepsVersion) {
  ASSERT_OK(put("p", "same"));
  std::string v = fs_->Stat(ctx_, "p").value().Version;
  base::StringReader r("same");
  auto m = fs_->CompareAndSwap(ctx_, "p", v, &r, 4);
  ASSERT_TRUE(m.has_value());
  // The version is the hash of the content, so a swap to identical bytes leaves it valid for
  // another swap.
  EXPECT_EQ(m->Version, v);
}

TEST_F(FSTest, ConditionalWriteArgumentErrors) {
  base::StringReader r("x");
  // No object "p" exists, so a lookup before the argument check would have answered
  // ErrPreconditionFailed instead.
  auto empty = fs_->CompareAndSwap(ctx_, "p", "", &r, 1);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "compare-and-swap \"p\": empty expected version");
  EXPECT_FALSE(base::Is(empty.error(), ErrPreconditionFailed));

  auto neg = fs_->Create(ctx_, "p", &r, -1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().Message(), "write \"p\": invalid reader or size -1");
  EXPECT_EQ(fs_->Create(ctx_, "p", nullptr, 1).error().Message(), "write \"p\": invalid reader or size 1");
}

TEST_F(FSTest, ShortReaderLeavesNothingBehind) {
  base::StringReader r("123456789");
  // Announces 10 bytes and supplies 9. The count is compared before the link is made, so the key
  // must stay absent.
  auto m = fs_->Create(ctx_, "short", &r, 10);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "write \"short\": read 9 bytes, want 10");
  EXPECT_FALSE(fs_->Exists(ctx_, "short").value());
  EXPECT_EQ(tmpFiles(), 0u);
}

TEST_F(FSTest, LockWaitEndsWithContext) {
  // flock belongs to the open file description, so a second descriptor
  // excludes the store exactly as another process would.
  std::string lp = fs_->lockPath("Busy/Key");
  auto holder = base::File::Open(lp, O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(holder.has_value());
  ASSERT_EQ(::flock(holder->fd(), LOCK_EX | LOCK_NB), 0);

  // With a pause of 2 ms between tries, 30 ms allows up to about fifteen before the deadline ends
  // the wait.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30ms);
  base::StringReader r("v");
  base::Error e = fs_->Put(ctx, "busy/key", &r, 1);  // folds onto the held lock
  EXPECT_TRUE(base::Is(e, base::ErrDeadlineExceeded)) << e.Message();
  EXPECT_FALSE(fs_->Exists(ctx_, "busy/key").value());

  ASSERT_EQ(::flock(holder->fd(), LOCK_UN), 0);
  // The same write passes once the lock is free, so the held lock was what stopped it.
  EXPECT_OK(put("busy/key", "v"));
}

// Two processes race compare-and-swap on one key with the same expected
// version, round after round: exactly one wins each round.
TEST_F(FSTest, ForkedCompareAndSwapRaceHasOneWinnerPerRound) {
  constexpr int kRounds = 25;
  ASSERT_OK(put("race", "round-start"));
  // One pipe each way: the parent sends the version that starts a round, and the child answers
  // with one letter.
  int toChild[2], fromChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(fromChild), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  const std::string root = dir_.Join("root");
  // The child opens its own store and leaves through _exit, so the destructors and exit handlers
  // it inherited from the parent do not run. Codes 3, 4 and 5 tell which step failed.
  if (pid == 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    auto fs = FS::NewFS(root);
    if (!fs) ::_exit(3);
    // 64 hex digits and a terminating zero.
    char version[65];
    for (int round = 0; round < kRounds; ++round) {
      if (::read(toChild[0], version, 64) != 64) ::_exit(4);
      version[64] = 0;
      std::string body = base::Sprintf("child-%d", round);
      base::StringReader r(body);
      auto m = (*fs)->CompareAndSwap(base::Background(), "race", version, &r, static_cast<int64_t>(body.size()));
      // W for a swap that went through, L for a lost condition, E for any other error, which the
      // parent treats as a test failure.
      char verdict = m ? 'W' : (base::Is(m.error(), ErrPreconditionFailed) ? 'L' : 'E');
      if (::write(fromChild[1], &verdict, 1) != 1) ::_exit(5);
    }
    ::_exit(0);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  int parentWins = 0, childWins = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Read while the child waits for its next version, so both sides start from the current one.
    std::string v = fs_->Stat(ctx_, "race").value().Version;
    ASSERT_EQ(::write(toChild[1], v.data(), 64), 64);
    // Bodies differ between the sides and from round to round, so the winner's write always
    // changes the version. With equal bodies the loser's expected version could still match, and
    // both would win.
    std::string body = base::Sprintf("parent-%d", round);
    base::StringReader r(body);
    auto m = fs_->CompareAndSwap(ctx_, "race", v, &r, static_cast<int64_t>(body.size()));
    char verdict;
    // Also closes the round: the child has finished its swap before the next version is read.
    ASSERT_EQ(::read(fromChild[0], &verdict, 1), 1);
    ASSERT_NE(verdict, 'E');
    if (!m) {
      ASSERT_TRUE(base::Is(m.error(), ErrPreconditionFailed)) << m.error().Message();
    }
    const bool parentWon = m.has_value(), childWon = verdict == 'W';
    // Two winners would mean one update was silently overwritten; none would mean that both were
    // refused although the version was current.
    ASSERT_NE(parentWon, childWon) << "round " << round;
    parentWins += parentWon;
    childWins += childWon;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(parentWins + childWins, kRounds);
}

}  // namespace
}  // namespace orbelkv::objstore
