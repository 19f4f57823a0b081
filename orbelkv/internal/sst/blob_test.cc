/*
 * Checks the frame format and the file-writing rules built on it. The frame tests encode values,
 * inspect the header bytes directly and feed the decoder damaged or mislabelled frames. The writer
 * tests run against a temporary directory with file numbers counted up from 10, so the file and
 * offset of each value can be worked out by hand.
 */
#include "orbelkv/internal/sst/blob.h"

#include <sys/stat.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "test/testing.h"

namespace orbelkv::sst {
namespace {

// The text repeats almost unchanged, so codecs can shrink it; the final cut gives exactly n bytes.
std::string Compressible(size_t n) {
  std::string s;
  while (s.size() < n) s += "blob value " + std::to_string(s.size() % 97) + "; ";
  s.resize(n);
  return s;
}

TEST(VlogFrame, RoundTripEveryCodec) {
  const std::string value = Compressible(5000);
  for (compress::Algorithm alg : {0, 1, 3, 5, 6}) {
    // Six bytes already in the buffer show that framing appends and places its header relative to
    // the old end.
    std::string buf = "prefix";
    ASSERT_OK(frameVlogValue(&buf, value, alg));
    const std::string_view frame = std::string_view(buf).substr(6);
    // Holds only because the value shrinks under each codec; the raw fallback would record 0 here.
    EXPECT_EQ(static_cast<uint8_t>(frame[4]), alg);
    const uint32_t stored = encoding::Uint32(frame.substr(5));
    EXPECT_EQ(frame.size(), kVlogHeaderSize + stored);
    EXPECT_EQ(encoding::Uint32(frame), encoding::Checksum(frame.substr(kVlogHeaderSize)));
    auto d = decodeVlogValue(frame, value.size(), false);
    ASSERT_TRUE(d.has_value()) << int(alg);
    EXPECT_EQ(d->view(), value);
    // A raw value refers to the frame's bytes.
    EXPECT_EQ(d->borrowed(), alg == 0);
  }
}

TEST(VlogFrame, IncompressibleStoredRaw) {
  std::mt19937 rng(3);
  std::string noise(3000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  std::string buf;
  // Algorithm 6 is requested, yet byte 4 must read 0, because the noise does not get smaller.
  ASSERT_OK(frameVlogValue(&buf, noise, 6));
  EXPECT_EQ(buf[4], 0);
  EXPECT_EQ(buf.substr(kVlogHeaderSize), noise);
}

TEST(VlogFrame, DecodeFailures) {
  const std::string value = Compressible(2000);
  std::string raw, zst;
  ASSERT_OK(frameVlogValue(&raw, value, 0));
  ASSERT_OK(frameVlogValue(&zst, value, 3));
  std::string flipped = raw;
  // Damages the payload and leaves the header alone, so only the checksum can notice.
  flipped.back() ^= 1;
  // Each case gets past the earlier checks to reach its own: the raw frame with length 2001 has a
  // stored length of 2000, which is not above it, and a good checksum, then fails the final
  // equality. The compressed and empty case skips the checksum so that the zero stored length is
  // what rejects it.
  struct Case {
    const char* name;
    std::string frame;
    uint64_t valLen;
    bool skip;
  } kCases[] = {
      {"eight bytes", raw.substr(0, 8), value.size(), false},
      {"stored above the value length", raw, value.size() - 1, false},
      {"frame shorter than stored", raw.substr(0, raw.size() - 1), value.size(), false},
      {"checksum", flipped, value.size(), false},
      {"raw length differs", raw, value.size() + 1, false},
      {"decoded length differs", zst, value.size() + 1, false},
      {"compressed and empty", std::string("\0\0\0\0\x03\0\0\0\0", 9), 10, true},
  };
  for (const Case& c : kCases) {
    auto d = decodeVlogValue(c.frame, c.valLen, c.skip);
    ASSERT_FALSE(d.has_value()) << c.name;
    EXPECT_EQ(d.error(), ErrSSTCorruption) << c.name;
  }
  // Skipping the checksum accepts a damaged payload.
  auto d = decodeVlogValue(flipped, value.size(), true);
  ASSERT_TRUE(d.has_value());
  // Bytes after the frame (a read of valLen + 9 bytes) are ignored.
  d = decodeVlogValue(zst + "trailing", value.size(), false);
  ASSERT_TRUE(d.has_value());
  // The result owns the decompressed bytes, so they outlive the temporary string that was decoded.
  EXPECT_EQ(d->view(), value);
}

TEST(BlobPaths, Names) {
  EXPECT_EQ(BlobPath("/db/cf_x", 12), "/db/cf_x/12.blob");
  EXPECT_EQ(BlobPathStem("/db/cf_x", "part-", 7), "/db/cf_x/part-7.blob");
  EXPECT_EQ(ErrValueTooLarge.Message(), "sst: value exceeds the 4 GiB frame length limit");
}

class BlobWriterTest : public ::testing::Test {
 protected:
  std::function<uint64_t()> Numbers() {
    return [this] { return next_++; };
  }
  qvtest::TempDir dir_;
  uint64_t next_ = 10;
};

TEST_F(BlobWriterTest, RollsAfterReachingTarget) {
  BlobWriter w(dir_.path(), Numbers(), 3000);
  const std::string v(1000, 'x');
  std::vector<BlobLocation> locs;
  for (int i = 0; i < 7; ++i) {
    auto loc = w.AppendBlob("k", v, 0);
    ASSERT_TRUE(loc.has_value());
    locs.push_back(*loc);
  }
  // Three frames of 1009 bytes reach 3000: the third stays in the first file.
  const uint64_t frame = 1009;
  const BlobLocation want[] = {{10, 0}, {10, frame}, {10, 2 * frame}, {11, 0},
                               {11, frame}, {11, 2 * frame}, {12, 0}};
  for (size_t i = 0; i < locs.size(); ++i) {
    EXPECT_EQ(locs[i].ID, want[i].ID) << i;
    EXPECT_EQ(locs[i].Offset, want[i].Offset) << i;
  }
  // The seventh frame leaves file 12 open at 1009 bytes, and Finish is what rolls it into the
  // list.
  auto done = w.Finish();
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ(done->size(), 3u);
  EXPECT_EQ((*done)[0].ID, 10u);
  EXPECT_EQ((*done)[0].Size, 3 * 1009);
  EXPECT_EQ((*done)[2].Size, 1009);
  for (const auto& m : *done) {
    auto st = base::StatPath(BlobPath(dir_.path(), m.ID));
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->st_size, m.Size);
    EXPECT_EQ(st->st_mode & 0777, 0644u);
  }
  // The frames read back.
  auto bytes = base::ReadFile(BlobPath(dir_.path(), 11));
  ASSERT_TRUE(bytes.has_value());
  // The view runs to the end of the file, so the third frame follows the one decoded and must be
  // ignored.
  auto d = decodeVlogValue(std::string_view(*bytes).substr(frame), v.size(), false);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->view(), v);
}

TEST_F(BlobWriterTest, TargetZeroGivesOneFilePerValue) {
  // Any file length is at least 0, so each append rolls its file at once and Finish finds none
  // open.
  BlobWriter w(dir_.path(), Numbers(), 0);
  for (int i = 0; i < 3; ++i) {
    auto loc = w.AppendBlob("k", "value", 0);
    ASSERT_TRUE(loc.has_value());
    EXPECT_EQ(loc->ID, 10u + i);
    EXPECT_EQ(loc->Offset, 0u);
  }
  auto done = w.Finish();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->size(), 3u);
}

TEST_F(BlobWriterTest, AbortDeletesEveryFile) {
  // The first frame takes 209 bytes and passes 100; the second takes 10 and stays in the write
  // buffer, so both of Abort's removal paths run.
  BlobWriter w(dir_.path(), Numbers(), 100);
  ASSERT_TRUE(w.AppendBlob("k", std::string(200, 'a'), 0).has_value());  // rolled
  ASSERT_TRUE(w.AppendBlob("k", "b", 0).has_value());                     // current
  ASSERT_OK(w.Abort());
  auto names = base::ListDir(dir_.path());
  ASSERT_TRUE(names.has_value());
  EXPECT_TRUE(names->empty());
}

TEST_F(BlobWriterTest, OpenErrorIsSticky) {
  BlobWriter w(dir_.Join("missing"), Numbers(), 1 << 20);
  auto first = w.AppendBlob("k", "v", 0);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(base::Is(first.error(), base::ErrNotExist));
  auto second = w.AppendBlob("k", "v", 0);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), first.error());
  // No file is open here; the failure comes from the stored error alone.
  EXPECT_FALSE(w.Finish().has_value());
  EXPECT_EQ(next_, 11u);  // no second number taken
}

}  // namespace
}  // namespace orbelkv::sst
