#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orbelkv/internal/encoding/encoding.h"
#include "orbelkv/internal/wal/wal_testing.h"

namespace orbelkv::wal {
namespace {

using namespace waltest;  // NOLINT
using std::chrono::milliseconds;

TEST_F(WALTest, MissingFileReplaysNothing) {
  Replayed got = ReplayAll(dir_.Join("absent.log"));
  EXPECT_OK(got.res.err);
  EXPECT_EQ(got.res.max_seq, 0u);
  EXPECT_TRUE(got.recs.empty());
}

TEST_F(WALTest, ReplayOfADirectoryIsAnError) {
  // Not damage: the caller must hear about it.
  Replayed got = ReplayAll(dir_.path());
  EXPECT_TRUE(got.res.err);
}

TEST_F(WALTest, ReplayReturnsCallbackErrorWithSequenceOfThatRecord) {
  auto w = MustOpen(path_, SyncNone);
  ASSERT_OK(w->AppendBatch(std::vector<Record>{{.Key = "a", .Seq = 3}, {.Key = "b", .Seq = 4}}));
  ASSERT_OK(w->Append({.Key = "c", .Seq = 6}));
  ASSERT_OK(w->Close());
  const base::Error stop = base::NewError("stop");
  int calls = 0;
  ReplayResult res = Replay(path_, [&](const Record& r) {
    ++calls;
    return r.Key == "b" ? stop : base::Error();
  });
  EXPECT_EQ(res.err, stop);
  EXPECT_EQ(res.max_seq, 4u);
  EXPECT_EQ(calls, 2);
}

// Writes batches 1..n (batch i: i records of sequence i) and returns the
// file's bytes and the offset where each frame starts.
std::string WriteNumberedBatches(const std::string& path, int n, std::vector<size_t>* starts) {
  static const std::string kValue(64, 'v');
  auto w = MustOpen(path, SyncNone);
  for (int i = 1; i <= n; ++i) {
    starts->push_back(static_cast<size_t>(w->Size()));
    std::vector<std::string> keys;
    for (int j = 0; j < i; ++j) keys.push_back("key-" + std::to_string(i) + "-" + std::to_string(j));
    std::vector<Record> b;
    for (const auto& k : keys) {
      b.push_back({.Key = k, .Value = std::string_view(kValue).substr(0, 8 * i), .Seq = uint64_t(i)});
    }
    EXPECT_OK(w->AppendBatch(b));
  }
  EXPECT_OK(w->Close());
  return *base::ReadFile(path);
}

// The number of complete batches among replayed records (batch i has i
// records of sequence i, in order).
int CompleteBatches(const std::vector<Owned>& recs) {
  int batches = 0;
  size_t pos = 0;
  while (pos < recs.size()) {
    const int i = batches + 1;
    for (int j = 0; j < i; ++j) {
      if (pos + j >= recs.size() || recs[pos + j].seq != uint64_t(i)) {
        ADD_FAILURE() << "batch " << i << " delivered partly";
        return -1;
      }
    }
    pos += i;
    ++batches;
  }
  return batches;
}

TEST_F(WALTest, LogCutAtEveryOffsetOfLastFrameReplaysEarlierBatches) {
  std::vector<size_t> starts;
  const std::string full = WriteNumberedBatches(path_, 4, &starts);
  const std::string cut = dir_.Join("cut.log");
  for (size_t n = starts.back(); n < full.size(); ++n) {
    ASSERT_OK(base::WriteFile(cut, std::string_view(full).substr(0, n)));
    Replayed got = ReplayAll(cut);
    ASSERT_OK(got.res.err) << "cut at " << n;
    ASSERT_EQ(CompleteBatches(got.recs), 3) << "cut at " << n;
    ASSERT_EQ(got.res.max_seq, 3u) << "cut at " << n;
  }
  ASSERT_OK(base::WriteFile(cut, full));
  EXPECT_EQ(CompleteBatches(ReplayAll(cut).recs), 4);
}

TEST_F(WALTest, DamageStopsReplayAtTheDamagedBatch) {
  std::vector<size_t> starts;
  const std::string full = WriteNumberedBatches(path_, 5, &starts);
  struct Case {
    const char* name;
    size_t offset;  // byte to change
    char value;
  };
  const Case kCases[] = {
      {"flipped body byte", starts[2] + kFrameHeaderSize + 3, 0},
      {"flipped checksum byte", starts[2] + 5, 0},
      {"length past the end of the file", starts[2] + 3, 0x7f},
      {"changed length", starts[2], 0},
  };
  for (const Case& c : kCases) {
    std::string bad = full;
    bad[c.offset] = c.value == 0 ? static_cast<char>(bad[c.offset] ^ 0x40) : c.value;
    ASSERT_OK(base::WriteFile(path_, bad));
    Replayed got = ReplayAll(path_);
    EXPECT_OK(got.res.err) << c.name;
    EXPECT_EQ(CompleteBatches(got.recs), 2) << c.name;  // batches 4 and 5 are intact but not delivered
    EXPECT_EQ(got.res.max_seq, 2u) << c.name;
  }
}

TEST_F(WALTest, MalformedRecordWithValidChecksumDeliversNothingOfItsBatch) {
  std::vector<size_t> starts;
  std::string full = WriteNumberedBatches(path_, 3, &starts);
  // Batch 3 gets a body whose last record is cut short, with a checksum that
  // matches.
  std::string body = full.substr(starts[2] + kFrameHeaderSize);
  body.pop_back();
  std::string frame(kFrameHeaderSize, '\0');
  encoding::PutUint32(frame.data(), static_cast<uint32_t>(body.size()));
  encoding::PutUint32(frame.data() + 4, encoding::Checksum(body));
  ASSERT_OK(base::WriteFile(path_, full.substr(0, starts[2]) + frame + body));
  Replayed got = ReplayAll(path_);
  EXPECT_OK(got.res.err);
  EXPECT_EQ(CompleteBatches(got.recs), 2);
}

// A child process that appends batches of three records from four threads
// and reports each acknowledged sequence through a pipe; the parent kills it
// at an arbitrary point. Nothing acknowledged may be missing after replay,
// and no batch may come back in part.
TEST_F(WALTest, KilledWriterLosesNoAcknowledgedBatch) {
  for (SyncMode mode : {SyncNone, SyncFull, SyncInterval}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const std::string path = dir_.Join("crash-" + std::to_string(mode) + ".log");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto w = WAL::Open(path, mode, milliseconds(1), 0);
      if (!w) ::_exit(2);
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
          const std::string value(100, 'v');
          for (uint64_t i = 0;; ++i) {
            const uint64_t seq = i * 4 + t + 1;
            std::string keys[3];
            Record b[3];
            for (int j = 0; j < 3; ++j) {
              keys[j] = std::to_string(seq) + "/" + std::to_string(j);
              b[j] = {.Key = keys[j], .Value = value, .Seq = seq};
            }
            if ((*w)->AppendBatch(b)) ::_exit(3);
            if (::write(fds[1], &seq, sizeof seq) != sizeof seq) ::_exit(4);
          }
        });
      }
      for (auto& t : threads) t.join();
      ::_exit(0);
    }
    ::close(fds[1]);
    std::set<uint64_t> acked;
    uint64_t seq;
    while (acked.size() < 400 && ::read(fds[0], &seq, sizeof seq) == sizeof seq) acked.insert(seq);
    ::kill(pid, SIGKILL);
    while (::read(fds[0], &seq, sizeof seq) == sizeof seq) acked.insert(seq);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    ASSERT_GE(acked.size(), 400u);

    Replayed got = ReplayAll(path);
    ASSERT_OK(got.res.err);
    std::map<uint64_t, int> records;
    for (const Owned& r : got.recs) ++records[r.seq];
    for (uint64_t s : acked) EXPECT_EQ(records[s], 3) << "acknowledged batch " << s;
    for (auto [s, n] : records) EXPECT_EQ(n, 3) << "batch " << s;
  }
}

// A child that writes and exits without closing: everything it handed to
// the operating system is there.
TEST_F(WALTest, ExitWithoutCloseKeepsWrittenBatches) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto w = WAL::Open(path_, SyncNone, {}, 0);
    if (!w) ::_exit(2);
    for (uint64_t s = 1; s <= 50; ++s) {
      const std::string key = "k" + std::to_string(s);
      if ((*w)->Append({.Key = key, .Value = "v", .Seq = s})) ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Replayed got = ReplayAll(path_);
  ASSERT_OK(got.res.err);
  ASSERT_EQ(got.recs.size(), 50u);
  EXPECT_EQ(got.res.max_seq, 50u);
  EXPECT_EQ(got.recs.back().key, "k50");
}

// A write that fails part way leaves a torn frame in the file. Appends after
// it must fail too: replay stops at the torn frame, so they would be
// acknowledged and then lost. The child tears a write with a file-size
// limit, lifts the limit, and tries once more.
TEST_F(WALTest, AppendAfterTornWriteIsRefused) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    auto w = WAL::Open(path_, SyncNone, {}, 0);
    if (!w) ::_exit(2);
    int poisoned = 0;
    (*w)->SetPoison([&](const base::Error&) { ++poisoned; });
    const std::string value(200, 'v');
    if ((*w)->Append({.Key = "a", .Value = value, .Seq = 1})) ::_exit(3);
    if ((*w)->Append({.Key = "b", .Value = value, .Seq = 2})) ::_exit(3);
    struct rlimit old;
    if (::getrlimit(RLIMIT_FSIZE, &old) != 0) ::_exit(4);
    struct rlimit lim = old;
    lim.rlim_cur = static_cast<rlim_t>((*w)->Size() + 10);
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(4);
    const base::Error torn = (*w)->Append({.Key = "c", .Value = value, .Seq = 3});
    if (!torn) ::_exit(5);
    if (poisoned != 1) ::_exit(6);
    if (::setrlimit(RLIMIT_FSIZE, &old) != 0) ::_exit(4);
    const base::Error after = (*w)->Append({.Key = "d", .Value = value, .Seq = 4});
    if (!after) ::_exit(7);
    if (!base::Is(after, torn)) ::_exit(8);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  Replayed got = ReplayAll(path_);
  ASSERT_OK(got.res.err);
  ASSERT_EQ(got.recs.size(), 2u);
  EXPECT_EQ(got.res.max_seq, 2u);
}

}  // namespace
}  // namespace orbelkv::wal
