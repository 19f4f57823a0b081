// Spill runs: round trip, limits, and every kind of damage.
#include "internal/segment/build/spill_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "base/file.h"
#include "internal/segment/build/key_value_record.h"
#include "internal/segment/build/run_format.h"
#include "test/testing.h"

namespace quorvantis::segment {
namespace {

// Collects payloads until the first error or the end. Records read before the damage are still
// returned, and *err is written only on failure, so a caller that reuses the variable must reset
// it first.
std::vector<std::string> readAll(const std::string& path, int64_t max, base::Error* err) {
  std::vector<std::string> out;
  auto r = spillRunReader::openSpillRun(path, max);
  if (!r) {
    *err = r.error();
    return out;
  }
  for (;;) {
    auto p = r->next();
    if (!p) {
      if (!base::Is(p.error(), base::ErrEOF)) *err = p.error();
      break;
    }
    // Copies the payload, since the view dies with the next call to next().
    out.emplace_back(*p);
  }
  EXPECT_OK(r->close());
  return out;
}

TEST(SpillRun, RoundTripAndLifecycle) {
  qvtest::TempDir dir;
  const std::string path = dir.Join("run.bin");
  auto w = spillRunWriter::createSpillRun(path);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  // 4 length bytes, 5 payload bytes and 4 checksum bytes make 13; the empty record below is
  // framing alone, 8 bytes.
  EXPECT_EQ(w->writeRecord("hello").value(), 13);
  EXPECT_EQ(w->writeRecord("").value(), 8);
  ASSERT_OK(w->close());
  EXPECT_EQ(w->writeRecord("x").error(), errFileClosed);
  EXPECT_OK(w->abort());  // after close: keeps the file
  base::Error err;
  EXPECT_EQ(readAll(path, 16, &err), (std::vector<std::string>{"hello", ""}));
  EXPECT_OK(err);
  // A maximum below a stored length refuses that record as corrupt.
  readAll(path, 4, &err);
  EXPECT_EQ(err.Message(), "segment: corrupt spill run: record length 5 exceeds 4");
  // The path still holds the closed run, and exclusive creation refuses to overwrite it.
  EXPECT_TRUE(spillRunWriter::createSpillRun(path).error().Message().starts_with("segment: create spill run: "));

  // A run without records is valid: the file holds just the magic, and the first next() reports
  // the end.
  auto empty = spillRunWriter::createSpillRun(dir.Join("empty.bin"));
  ASSERT_TRUE(empty.has_value());
  ASSERT_OK(empty->close());
  // err still holds the corruption error from the read with maximum 4, and a successful readAll
  // would not clear it.
  err = base::Error();
  EXPECT_TRUE(readAll(dir.Join("empty.bin"), 16, &err).empty());
  EXPECT_OK(err);

  auto aborted = spillRunWriter::createSpillRun(dir.Join("aborted.bin"));
  ASSERT_TRUE(aborted.has_value());
  ASSERT_OK(aborted->abort());
  // Abort removed the file from disk, and the writer then refuses records just as it does after
  // close.
  EXPECT_TRUE(base::Is(base::StatPath(dir.Join("aborted.bin")).error(), base::ErrNotExist));
  EXPECT_EQ(aborted->writeRecord("x").error(), errFileClosed);
}

TEST(SpillRun, RecordLimit) {
  qvtest::TempDir dir;
  auto w = spillRunWriter::createSpillRun(dir.Join("big.bin"));
  ASSERT_TRUE(w.has_value());
  // One byte over the limit. Dropping the first byte with substr(1) below gives a payload of
  // exactly the limit, which must be accepted by the same writer after the refusal.
  const std::string big(kMaxSpillRecordBytes + 1, 'b');
  EXPECT_EQ(w->writeRecord(big).error(), ErrSpillRecordTooLarge);
  EXPECT_EQ(w->writeRecord(std::string_view(big).substr(1)).value(), kMaxSpillRecordBytes + 8);
  ASSERT_OK(w->close());
  // The reader's own maximum is checked before the file is opened, at both ends of its range: one
  // above the limit and zero.
  EXPECT_TRUE(base::Is(spillRunReader::openSpillRun(dir.Join("big.bin"), kMaxSpillRecordBytes + 1).error(),
                       ErrSpillRecordTooLarge));
  EXPECT_TRUE(base::Is(spillRunReader::openSpillRun(dir.Join("big.bin"), 0).error(), ErrSpillRecordTooLarge));
}

// A record of up to 1 MiB goes out in one write, a larger one in three:
// either way the file holds length, payload and checksum, in order.
TEST(SpillRun, RecordsEitherSideOfOneWriteReadBack) {
  qvtest::TempDir dir;
  const std::string path = dir.Join("run.bin");
  auto w = spillRunWriter::createSpillRun(path);
  ASSERT_TRUE(w.has_value());
  std::vector<std::string> want;
  // The sizes sit around the 1 MiB switch: exactly 1 MiB still takes the single write, one byte
  // more takes three. Small and empty records follow large ones to show that nothing of an earlier
  // record remains in the reused buffers.
  for (size_t size : {size_t{3}, size_t{1} << 20, (size_t{1} << 20) + 1, size_t{0}, size_t{4} << 20, size_t{7}}) {
    std::string record(size, 'r');
    // Puts a marker every 4093 bytes that depends on the record's index and the position, so
    // swapped records or shifted bytes compare unequal. The first record, of size 3, gets a single
    // marker and becomes "arr".
    for (size_t i = 0; i < size; i += 4093) record[i] = static_cast<char>('a' + want.size() + i % 7);
    EXPECT_EQ(w->writeRecord(record).value(), static_cast<int64_t>(size + 8));
    want.push_back(std::move(record));
  }
  ASSERT_OK(w->close());
  base::Error err;
  // The maximum equals the largest record, 4 MiB, which passes because only a greater length is
  // refused.
  EXPECT_EQ(readAll(path, int64_t{4} << 20, &err), want);
  EXPECT_OK(err);
  const std::string whole = base::ReadFile(path).value();
  // Magic of 4 bytes, 8 bytes of framing for each of the six records, then the payload sizes; the
  // empty record adds no term.
  ASSERT_EQ(whole.size(), 4 + 6 * 8 + 3 + (size_t{1} << 20) + (size_t{1} << 20) + 1 + (size_t{4} << 20) + 7);
  // Bytes 4 to 7 hold the first record's length, 3, with the high byte first; its payload starts
  // at offset 8.
  EXPECT_EQ(whole.substr(4, 4), std::string("\0\0\0\3", 4));
  EXPECT_EQ(whole.substr(8, 3), want[0]);
}

// A failed write names the spill run once, whichever write fails: the
// header's (nothing fits) or a record's (the header fits, the record not).
// The file-size limit is set in a child process, which reports by its exit.
TEST(SpillRunDeathTest, AFailedWriteNamesTheRunOnce) {
  qvtest::TempDir dir;
  // With limit 0 the 4-byte magic already fails. With limit 64 the magic fits, but the record of
  // 1000 + 8 bytes does not.
  for (const rlim_t fileLimit : {rlim_t{0}, rlim_t{64}}) {
    SCOPED_TRACE(fileLimit);
    const std::string path = dir.Join("limit-" + std::to_string(fileLimit) + ".bin");
    const auto child = [&] {
      signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
      const rlimit limit{fileLimit, fileLimit};
      // Exit code 3 tells a limit that could not be set from a wrong message, which exits with 1.
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
      base::Error err;
      if (auto w = spillRunWriter::createSpillRun(path); !w) {
        err = w.error();
      } else if (auto n = w->writeRecord(std::string(1000, 'x')); !n) {
        err = n.error();
      }
      const std::string m = err.Message();
      std::fprintf(stderr, "%s\n", m.c_str());
      // In the expected prefix "spill run" starts at index 15, so a search from 20 skips it and
      // finds only a second mention. If no write failed, the message lacks the prefix and the
      // child exits with 1.
      const bool once = m.starts_with("segment: write spill run: ") && m.find("spill run", 20) == std::string::npos;
      _exit(once ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  }
}

TEST(SpillRun, Damage) {
  qvtest::TempDir dir;
  const std::string path = dir.Join("run.bin");
  auto w = spillRunWriter::createSpillRun(path);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->writeRecord("payload").has_value());
  ASSERT_OK(w->close());
  // The file is 19 bytes: magic at 0, length at 4, payload at 8, checksum at 15. The cuts below at
  // 3, 6, 12 and 17 therefore end inside each of these fields in turn.
  const std::string whole = base::ReadFile(path).value();  // 4 + 4 + 7 + 4 bytes
  std::string flipped = whole;
  // Offset 10 is the third payload byte. Length and stored checksum stay intact, so the checksum
  // comparison is what must catch the change.
  flipped[10] ^= 1;
  const struct {
    std::string bytes;
    std::string message;
  } cases[] = {
      {whole.substr(0, 3), "segment: corrupt spill run: invalid run header"},
      {"QVR\x02" + whole.substr(4), "segment: corrupt spill run: invalid run header"},
      {whole.substr(0, 6), "segment: corrupt spill run: truncated record length"},
      {whole.substr(0, 12), "segment: corrupt spill run: truncated record payload"},
      {whole.substr(0, 17), "segment: corrupt spill run: truncated record checksum"},
      {flipped, ""},
  };
  for (const auto& c : cases) {
    ASSERT_OK(base::WriteFile(dir.Join("bad.bin"), c.bytes));
    base::Error err;
    readAll(dir.Join("bad.bin"), 64, &err);
    EXPECT_TRUE(base::Is(err, ErrCorruptSpillRun)) << c.message;
    // An empty message marks the flipped case, where the text ends in two checksum values and just
    // its start is compared.
    if (!c.message.empty()) {
      EXPECT_EQ(err.Message(), c.message);
    } else {
      EXPECT_TRUE(err.Message().starts_with("segment: corrupt spill run: checksum got ")) << err.Message();
    }
  }
}

}  // namespace
}  // namespace quorvantis::segment
