/*
 * Pins the digest to a byte stream assembled by hand, then checks which table fields change it and
 * which leave it alone. The tests share a builder with fixed sizes and counts, so each case varies
 * just what it is about. A change of tag, field order or width fails the byte-stream test.
 */
#include "orbelkv/part_manifest.h"

#include <gtest/gtest.h>

#include "base/hash.h"

namespace orbelkv {
namespace {

PartTable table(uint64_t id, std::string minKey, std::string maxKey, uint8_t content) {
  PartTable t;
  t.ID = id;
  t.MinKey = std::move(minKey);
  t.MaxKey = std::move(maxKey);
  // Set once from the id: tables 1 and 2 get 41 and 42, and giving a table another ID later leaves
  // this as it was.
  t.MaxSeq = 40 + id;
  t.NumEntries = 7;
  t.KlogSize = 4096;
  t.BlobSize = 300;
  t.Content.fill(content);
  return t;
}

TEST(PartManifest, ZeroManifest) {
  PartManifest m;
  // A default manifest shows its zero bytes, not the digest of an empty list, because nothing
  // fills Digest until a caller assigns it.
  EXPECT_EQ(m.DigestHex(), std::string(64, '0'));
  EXPECT_EQ(m.SizeBytes(), 0);
}

TEST(PartManifest, DigestByteStream) {
  // The stream written out by hand: tag, count, then one table.
  PartTable t = table(9, "", "zz", 0xab);
  // Replaces the builder's 49 with a value of two distinct bytes, so a swapped byte order would
  // show.
  t.MaxSeq = 0x0102;
  t.KlogSize = -1;  // two's complement
  std::string s = "orbelkv/part/v1";
  auto u64 = [&](uint64_t v) {
    for (int i = 7; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
  };
  u64(1);
  s.append(32, static_cast<char>(0xab));
  u64(0x0102);
  u64(7);
  // Eight 0xff bytes, which is what -1 becomes when cast to uint64_t.
  u64(~uint64_t{0});
  u64(300);
  u64(0);  // the empty MinKey: its zero length, no bytes
  u64(2);
  s += "zz";
  base::Sha256Sum want = base::Sha256Digest(s);
  std::array<uint8_t, 32> got = partDigest({t});
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));

  PartManifest m;
  m.Tables = {t};
  m.Digest = got;
  EXPECT_EQ(m.DigestHex(), base::Sha256Hex(s));
  EXPECT_EQ(m.SizeBytes(), -1 + 300);
}

TEST(PartManifest, DigestIgnoresIdentityFollowsOrder) {
  std::vector<PartTable> a = {table(1, "a", "c", 1), table(2, "d", "f", 2)};
  std::vector<PartTable> renamed = a;
  renamed[0].ID = 77;
  renamed[0].Tier = "cold";
  renamed[0].Object = "cf_x/00000000000000aa-77";
  renamed[1].ID = 78;
  EXPECT_EQ(partDigest(a), partDigest(renamed));

  std::vector<PartTable> swapped = {a[1], a[0]};
  EXPECT_NE(partDigest(a), partDigest(swapped));

  // Every measured or copied field that the digest covers changes it.
  const std::vector<std::function<void(PartTable&)>> edits = {
      [](PartTable& t) { t.Content[31] ^= 1; }, [](PartTable& t) { ++t.MaxSeq; },
      [](PartTable& t) { ++t.NumEntries; },     [](PartTable& t) { ++t.KlogSize; },
      [](PartTable& t) { ++t.BlobSize; },       [](PartTable& t) { t.MinKey += "x"; },
      [](PartTable& t) { t.MaxKey += "x"; },
  };
  for (size_t i = 0; i < edits.size(); ++i) {
    std::vector<PartTable> b = a;
    // Edits the second table, so a digest that covered only the first would fail here.
    edits[i](b[1]);
    EXPECT_NE(partDigest(a), partDigest(b)) << "edit " << i;
  }
  // Key bytes cannot slide between MinKey and MaxKey unnoticed.
  std::vector<PartTable> c = a, d = a;
  // Both key pairs join to "abc"; only the lengths, 2 and 1 against 1 and 2, keep the streams
  // apart.
  c[0].MinKey = "ab";
  c[0].MaxKey = "c";
  d[0].MinKey = "a";
  d[0].MaxKey = "bc";
  EXPECT_NE(partDigest(c), partDigest(d));
}

}  // namespace
}  // namespace orbelkv
