/*
 * Pins the exact text of file names, directory names and object keys, and which strings the
 * parsers take back. The first test compares builder results with literals. The others feed the
 * parsers good strings and near misses, some of them made by the builders, so a change to one side
 * alone makes a test fail. Parsers return a bool and write through out-pointers, which the tests
 * read only after a success.
 */
#include "orbelkv/internal/filename/filename.h"

#include <gtest/gtest.h>

namespace orbelkv::filename {
namespace {

// File ids are plain decimal without padding, up to 18446744073709551615, the largest uint64_t. A
// part's nonce is instead padded to 16 lowercase hex digits, so 0xab becomes 00000000000000ab.
// PartBlobStem drops the directory and adds a dash, but leaves an empty stem empty.
TEST(FileName, NamesAsWritten) {
  struct Case {
    std::string got, want;
  };
  const Case kCases[] = {
      {FamilyDirName("postings"), "cf_postings"},
      {FamilyDirPath("/db", "x"), "/db/cf_x"},
      {TableFileName(0), "0.klog"},
      {TableFileName(18446744073709551615ull), "18446744073709551615.klog"},
      {BlobFileName(7), "7.blob"},
      {BlobFileName("part-", 7), "part-7.blob"},
      {TableFilePath("/db/cf_x", 12), "/db/cf_x/12.klog"},
      {BlobFilePath("/db/cf_x", 12), "/db/cf_x/12.blob"},
      {BlobFilePath("/db/cf_x", "s-", 12), "/db/cf_x/s-12.blob"},
      {FamilyLogFileName(3), "wal-3.log"},
      {FamilyLogFilePath("/db/cf_x", 3), "/db/cf_x/wal-3.log"},
      {UnifiedLogFileName(40), "unified-wal-40.log"},
      {UnifiedLogFilePath("/db", 40), "/db/unified-wal-40.log"},
      {FamilyObjectPrefix("f"), "cf_f/"},
      {TableObjectKey("f", 9), "cf_f/9.klog"},
      {BlobObjectKey("f", 9), "cf_f/9.blob"},
      {CheckpointObjectKey("ckpt/a/", "f", 9, FileKind::kTable), "ckpt/a/cf_f/9.klog"},
      {CheckpointObjectKey("", "f", 9, FileKind::kBlob), "cf_f/9.blob"},
      {PartObjectStem("f", 0xab, 12), "cf_f/00000000000000ab-12"},
      {PartTableObject("cf_f/00000000000000ab-12"), "cf_f/00000000000000ab-12.klog"},
      {PartBlobObject("cf_f/00000000000000ab-12", 3), "cf_f/00000000000000ab-12-3.blob"},
      {PartBlobStem("cf_f/0000000000000001-12"), "0000000000000001-12-"},
      {PartBlobStem(""), ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.got, c.want);
}

// A name is accepted only if formatting the parsed id gives the same name again. So 012 fails
// because id 12 prints without the zero, and 18446744073709551616 fails because it is one past the
// uint64_t range.
TEST(FileName, ParsesDataFilesInCanonicalFormOnly) {
  struct Case {
    std::string_view name;
    bool ok;
    uint64_t id;
    FileKind kind;
  };
  const Case kCases[] = {
      {"12.klog", true, 12, FileKind::kTable},
      {"0.blob", true, 0, FileKind::kBlob},
      {"18446744073709551615.blob", true, 18446744073709551615ull, FileKind::kBlob},
      {"18446744073709551616.klog", false, 0, FileKind::kTable},
      {"012.klog", false, 0, FileKind::kTable},
      {"+1.klog", false, 0, FileKind::kTable},
      {".klog", false, 0, FileKind::kTable},
      {"1.log", false, 0, FileKind::kTable},
      {"1.klog.tmp", false, 0, FileKind::kTable},
      {"a/1.klog", false, 0, FileKind::kTable},
      {"x.blob", false, 0, FileKind::kTable},
  };
  for (const Case& c : kCases) {
    // No accepted case has id 99, so a parser that returned true without writing the id would be
    // caught.
    uint64_t id = 99;
    FileKind kind = FileKind::kTable;
    ASSERT_EQ(ParseDataFileName(c.name, &id, &kind), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(id, c.id) << c.name;
    EXPECT_EQ(kind, c.kind) << c.name;
    EXPECT_EQ(kind == FileKind::kTable ? TableFileName(id) : BlobFileName(id), c.name);
  }
}

// Unlike data files, log names may carry leading zeros: wal-007.log gives generation 7.
TEST(FileName, ParsesLogGenerations) {
  struct Case {
    std::string_view name;
    bool family, unified;
    uint64_t gen;
  };
  const Case kCases[] = {
      {"wal-0.log", true, false, 0},
      {"wal-007.log", true, false, 7},
      {"unified-wal-41.log", false, true, 41},
      {"wal-.log", false, false, 0},
      {"unified-wal-.log", false, false, 0},
      {"wal-1.log.tmp", false, false, 0},
      {"wal-x.log", false, false, 0},
      {"wal-99999999999999999999.log", false, false, 0},
  };
  for (const Case& c : kCases) {
    uint64_t gen = 0;
    // Both parsers see every name, so each must also refuse the other kind of log.
    EXPECT_EQ(ParseFamilyLogFileName(c.name, &gen), c.family) << c.name;
    if (c.family) EXPECT_EQ(gen, c.gen) << c.name;
    EXPECT_EQ(ParseUnifiedLogFileName(c.name, &gen), c.unified) << c.name;
    if (c.unified) EXPECT_EQ(gen, c.gen) << c.name;
  }
  // The name checks are looser than the parsers: both accepted names here lack a valid number, and
  // the parsers refuse them above.
  EXPECT_TRUE(IsFamilyLogName("wal-x.log"));
  EXPECT_FALSE(IsFamilyLogName("unified-wal-1.log"));
  EXPECT_TRUE(IsUnifiedLogName("unified-wal-.log"));
}

TEST(FileName, ParsesFamilyDirectoriesAndObjects) {
  std::string_view family;
  ASSERT_TRUE(ParseFamilyDirName("cf_terms", &family));
  EXPECT_EQ(family, "terms");
  ASSERT_TRUE(ParseFamilyDirName("cf_", &family));
  EXPECT_EQ(family, "");
  EXPECT_FALSE(ParseFamilyDirName("cfterms", &family));

  FamilyObject o;
  const std::string key = BlobObjectKey("stored", 5);  // o.family views into it
  ASSERT_TRUE(ParseFamilyObjectKey(key, &o));
  EXPECT_EQ(o.family, "stored");
  EXPECT_EQ(o.kind, FileKind::kBlob);
  EXPECT_EQ(o.id, 5u);
  // In turn: zero-padded id, no cf_ prefix, an extra path level, no file part, a foreign
  // extension, no directory.
  for (std::string_view bad : {"cf_x/05.klog", "x/5.klog", "cf_x/y/5.klog", "cf_x", "cf_x/5.log", "MANIFEST"}) {
    EXPECT_FALSE(ParseFamilyObjectKey(bad, &o)) << bad;
  }
}

TEST(FileName, ParsesPartStems) {
  uint64_t nonce = 0;
  ASSERT_TRUE(ParsePartObjectStem(PartObjectStem("x", 0xab, 7), &nonce));
  EXPECT_EQ(nonce, 0xabu);
  // An empty family name, the largest nonce and a trailing number of 0 are all valid.
  ASSERT_TRUE(ParsePartObjectStem("cf_/ffffffffffffffff-0", &nonce));
  EXPECT_EQ(nonce, 0xffffffffffffffffu);
  // Uppercase hex, a zero-padded number, a missing cf_, a missing number, a short nonce and an
  // empty directory are each refused.
  for (std::string_view bad : {"cf_x/00000000000000AB-7", "cf_x/00000000000000ab-07", "x/00000000000000ab-7",
                               "cf_x/00000000000000ab-", "cf_x/0ab-7", "/00000000000000ab-7"}) {
    EXPECT_FALSE(ParsePartObjectStem(bad, &nonce)) << bad;
  }
}

}  // namespace
}  // namespace orbelkv::filename
