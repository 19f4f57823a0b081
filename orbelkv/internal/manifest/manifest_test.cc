/*
 * Tests the manifest's byte format and its replacement on disk. The format tests build a manifest,
 * usually the shared sample from V2Manifest, and compare encode's output with hand-written bytes
 * or pass it back through decode. For malformed input they strip the checksum, edit the body and
 * add a fresh checksum, so that the parser has to reject it rather than the CRC. The file tests
 * run Save and Load in a temporary directory, with leftovers, failures and a killed writer process
 * in the way.
 */
#include "orbelkv/internal/manifest/manifest.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "base/file.h"
#include "orbelkv/internal/encoding/encoding.h"
#include "test/testing.h"

namespace orbelkv::manifest {
namespace {

// A manifest that uses only version-2 fields.
Manifest V2Manifest() {
  // Other tests index into this sample: they expect two tables in the first family, and no
  // version-3 field anywhere, or the version checks change their meaning.
  Manifest m;
  m.NextFileID = 42;
  m.GlobalSeq = 1234567;
  CFManifest a;
  a.Name = "default";
  a.Config = R"({"write_buffer_size":67108864})";
  SSTMeta t1;
  t1.ID = 7;
  t1.Level = 0;
  t1.NumEntries = 100;
  t1.NumTombstones = 3;
  t1.MaxSeq = 99;
  t1.KlogSize = 4096;
  t1.VlogSize = 150;
  // The explicit length keeps the NUL byte in the key; built from the bare literal, the string
  // would stop after "a".
  t1.MinKey = std::string("a\x00", 2);
  t1.MaxKey = "zz";
  // The two entries add up to VlogSize (50 + 100 = 150) and equal the LiveBytes of blob files 9
  // and 8 below.
  t1.BlobBytes = {{9, 50}, {8, 100}};
  SSTMeta t2;
  t2.ID = 300;
  t2.Level = 3;
  // Bit 63 makes this a ten-byte varint, the longest a 64-bit value needs (nine bytes carry only
  // 63 bits).
  t2.MaxSeq = uint64_t{1} << 63;
  t2.KlogSize = -1;  // signed fields keep their two's-complement pattern
  a.SSTables = {t1, t2};
  a.Blobs = {{8, 1000, 100}, {9, 2000, 50}};
  CFManifest b;
  b.Name = "empty";
  // The family without tables has to stay last: its encoding ends in three zero bytes (config
  // length, table count, blob count), which the "families cut short" case removes, and SaveAndLoad
  // pops it.
  m.CFs = {a, b};
  return m;
}

// body without checksum -> complete file
std::string WithChecksum(std::string body) {
  // The checksum argument is computed before the call appends anything, so it covers the body
  // alone.
  encoding::AppendUint32(&body, encoding::Checksum(body));
  return body;
}

// Drops the four checksum bytes; file must hold at least that many, or the subtraction wraps and
// the whole string comes back.
std::string Body(const std::string& file) { return file.substr(0, file.size() - 4); }

// The version follows the four magic bytes, so it is read at offset 4.
uint32_t VersionOf(const std::string& file) { return encoding::Uint32(std::string_view(file).substr(4)); }

TEST(Manifest, LoadMissingFileIsEmpty) {
  qvtest::TempDir dir;
  auto m = Load(Path(dir.path()));
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->NextFileID, 1u);
  EXPECT_EQ(m->GlobalSeq, 0u);
  EXPECT_TRUE(m->CFs.empty());
  EXPECT_FALSE(m->WALLayoutUnified);
  EXPECT_FALSE(m->hasNonce());
  EXPECT_FALSE(m->ForceV3);
  EXPECT_EQ(Path("/db"), "/db/MANIFEST");
}

TEST(Manifest, GoldenBytes) {
  Manifest m;
  m.NextFileID = 5;
  m.GlobalSeq = 0x0102;
  CFManifest cf;
  cf.Name = "a";
  cf.Config = "{}";
  SSTMeta t;
  t.ID = 3;
  t.Level = 1;
  t.NumEntries = 2;
  t.MaxSeq = 300;  // two-byte varint ac 02
  t.KlogSize = 10;
  t.MinKey = "k";
  t.MaxKey = "m";
  t.BlobBytes = {{4, 1}};
  cf.SSTables = {t};
  cf.Blobs = {{4, 20, 1}};
  m.CFs = {cf};
  // The length 50 is given because the literal contains NUL bytes: a 24-byte header and 26 bytes
  // for the one family. Adding a field to the literal means changing the count too.
  const std::string want_body = std::string(
      "FMKO"                                   // magic, letters reversed on disk
      "\x02\x00\x00\x00"                       // version 2
      "\x05\x00\x00\x00\x00\x00\x00\x00"       // NextFileID
      "\x02\x01\x00\x00\x00\x00\x00\x00"       // GlobalSeq
      "\x01"                                   // one family
      "\x01" "a" "\x02" "{}"                   // name, config
      "\x01"                                   // one table
      "\x03\x01\x02\x00\xac\x02\x0a\x00"       // ID, Level, entries, tombstones, MaxSeq, sizes
      "\x01" "k" "\x01" "m"                    // key range
      "\x01\x04\x01"                           // BlobBytes {4: 1}
      "\x01\x04\x14\x01",                      // one blob file {4, 20, 1}
      50);
  EXPECT_EQ(encode(m), WithChecksum(want_body));

  // The same manifest in version 3: the trailer follows the families.
  m.WALLayoutUnified = true;
  // HasInstanceNonce stays clear here; the non-zero value alone must set the nonce bit in the
  // store flags. The bytes ascend on disk because the lowest one, 01, is written first.
  m.InstanceNonce = 0x0807060504030201;
  m.CFs[0].SSTables[0].Tier = "cold";
  m.CFs[0].SSTables[0].MaxEntryTime = 5;
  std::string v3 = want_body;
  // Offset 4 is the low byte of the little-endian version. The header and families are otherwise
  // the same in both versions, so the version-2 body can be reused. In the trailer, table flags
  // 0x0a are 2 for Tier plus 8 for MaxEntryTime, and the fields follow in that order.
  v3[4] = 3;
  v3 += std::string(
      "\x03"                               // unified + nonce
      "\x01\x02\x03\x04\x05\x06\x07\x08"   // nonce, little-endian
      "\x01"                               // one table in the family
      "\x0a" "\x04" "cold" "\x05",         // Tier and MaxEntryTime
      17);
  EXPECT_EQ(encode(m), WithChecksum(v3));
}

TEST(Manifest, VersionChoice) {
  struct Case {
    const char* what;
    std::function<void(Manifest&)> change;
    uint32_t version;
  };
  // Each case changes a single thing, so a field missing from the version choice shows up by name.
  // Tier is set on the second table, which catches a check that looks at the first one only, and
  // MaxEntryTime is negative because any non-zero value counts.
  const Case kCases[] = {
      {"version-2 content", [](Manifest&) {}, 2},
      {"Tier", [](Manifest& m) { m.CFs[0].SSTables[1].Tier = "cold"; }, 3},
      {"Partition", [](Manifest& m) { m.CFs[0].SSTables[0].Partition = "p"; }, 3},
      {"Object", [](Manifest& m) { m.CFs[0].SSTables[0].Object = "cf_x/00000000000000ab-7"; }, 3},
      {"MaxEntryTime", [](Manifest& m) { m.CFs[0].SSTables[0].MaxEntryTime = -1; }, 3},
      {"WALLayoutUnified", [](Manifest& m) { m.WALLayoutUnified = true; }, 3},
      {"nonce", [](Manifest& m) { m.InstanceNonce = 9; }, 3},
      {"HasInstanceNonce", [](Manifest& m) { m.HasInstanceNonce = true; }, 3},
      {"ForceV3", [](Manifest& m) { m.ForceV3 = true; }, 3},
  };
  for (const Case& c : kCases) {
    Manifest m = V2Manifest();
    c.change(m);
    const std::string file = encode(m);
    EXPECT_EQ(VersionOf(file), c.version) << c.what;
    auto back = decode(file);
    ASSERT_TRUE(back.has_value()) << c.what;
    Manifest want = m;
    want.ForceV3 = false;  // a setting of the writer, never read back
    // decode reports a stored nonce through the flag, even if the writer set only the value.
    if (want.hasNonce()) want.HasInstanceNonce = true;
    EXPECT_EQ(*back, want) << c.what;
  }
}

TEST(Manifest, NonceEdgeCases) {
  // With the flag set and the value 0, presence can survive only through the stored flag bit, not
  // through the value.
  Manifest m;
  m.HasInstanceNonce = true;  // present with value 0
  auto back = decode(encode(m));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->HasInstanceNonce);
  EXPECT_EQ(back->InstanceNonce, 0u);

  m = Manifest();
  m.InstanceNonce = 77;  // flag clear, value set: read back as present
  back = decode(encode(m));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->HasInstanceNonce);
  EXPECT_EQ(back->InstanceNonce, 77u);
}

TEST(Manifest, BlobMapOrderDoesNotChangeBytes) {
  Manifest a = V2Manifest();
  Manifest b = V2Manifest();
  a.CFs[0].SSTables[0].BlobBytes.clear();
  b.CFs[0].SSTables[0].BlobBytes.clear();
  // The two maps hold equal entries inserted in opposite order. An unordered_map may iterate them
  // differently, so encode has to put them in an order of its own for the bytes to match.
  for (uint64_t id = 1; id <= 50; ++id) a.CFs[0].SSTables[0].BlobBytes[id] = id * 3;
  for (uint64_t id = 50; id >= 1; --id) b.CFs[0].SSTables[0].BlobBytes[id] = id * 3;
  EXPECT_EQ(encode(a), encode(b));

  Manifest empty = V2Manifest();
  empty.CFs[0].SSTables[0].BlobBytes.clear();
  auto back = decode(encode(empty));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->CFs[0].SSTables[0].BlobBytes.empty());
}

TEST(Manifest, TrailingBytes) {
  // Version 2 ignores bytes between the families and the checksum.
  const std::string v2 = encode(V2Manifest());
  // The old checksum is removed and a new one computed over the longer body; without that, decode
  // would fail on the CRC and say nothing about the extra bytes.
  auto back = decode(WithChecksum(Body(v2) + "extra"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, V2Manifest());

  // Version 3 must end exactly after its trailer.
  Manifest m = V2Manifest();
  m.ForceV3 = true;
  const std::string v3 = encode(m);
  ASSERT_TRUE(decode(v3).has_value());
  auto bad = decode(WithChecksum(Body(v3) + "extra"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrManifestCorrupt));
}

TEST(Manifest, EveryFlippedBitIsCorrupt) {
  Manifest m = V2Manifest();
  // Tier forces version 3, so the flips reach the trailer as well. One of them turns version 3
  // into 2 (3 ^ 1), a version that ignores trailing bytes, so there only the checksum gives the
  // damage away.
  m.CFs[0].SSTables[0].Tier = "t";
  const std::string file = encode(m);
  for (size_t i = 0; i < file.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string bad = file;
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      // A CRC-32 detects every single-bit error, and a flip inside the stored checksum makes it
      // differ from the computed one, so no position may slip through.
      auto r = decode(bad);
      ASSERT_FALSE(r.has_value()) << "byte " << i << " bit " << bit;
      EXPECT_EQ(r.error(), ErrManifestCorrupt);
    }
  }
  // Every truncation too.
  for (size_t n = 0; n < file.size(); ++n) {
    EXPECT_FALSE(decode(file.substr(0, n)).has_value()) << n;
  }
}

TEST(Manifest, MalformedButChecksummed) {
  const std::string v2body = Body(encode(V2Manifest()));
  // The smallest manifest with a table: the trailer for it is one flags byte, a table count of 1
  // and one table's flags and fields, short enough to write by hand.
  Manifest one;
  one.CFs.resize(1);
  one.CFs[0].Name = "a";
  one.CFs[0].SSTables.resize(1);
  const std::string onebody = Body(encode(one));  // version 2, one family, one table
  // Relabels a version-2 body as version 3 and adds the given trailer under a valid checksum.
  auto v3 = [](std::string body, std::string_view trailer) {
    body[4] = 3;
    return WithChecksum(body + std::string(trailer));
  };
  struct Case {
    const char* what;
    std::string file;
  };
  // Cutting at 24 keeps just the fixed header, so the bytes added there start at the family count.
  // In "byte string past the end" that is one family whose name claims 127 bytes with 3 present;
  // the huge count decodes to 4294967295 and must be refused with no families behind it; the
  // overlong varint runs past the ten bytes a 64-bit value can take. In the trailers, 4 and 16 are
  // the first flag bits above the ones in use for the store and for a table.
  const Case kCases[] = {
      {"shorter than a checksum", std::string("abc")},
      {"only 7 bytes", std::string(7, '\0')},
      {"header cut short", WithChecksum(v2body.substr(0, 20))},
      {"bad magic", WithChecksum("OKMF" + v2body.substr(4))},
      {"version 4", [&] { std::string b = v2body; b[4] = 4; return WithChecksum(b); }()},
      {"version 1", [&] { std::string b = v2body; b[4] = 1; return WithChecksum(b); }()},
      {"version 2 with byte 5 set",
       [&] { std::string b = v2body; b[5] = 1; return WithChecksum(b); }()},
      {"version 2 with byte 7 set",
       [&] { std::string b = v2body; b[7] = 1; return WithChecksum(b); }()},
      {"families cut short", WithChecksum(v2body.substr(0, v2body.size() - 3))},
      {"byte string past the end",
       WithChecksum(v2body.substr(0, 24) + std::string("\x01\x7f" "abc", 5))},
      {"huge family count", WithChecksum(v2body.substr(0, 24) + "\xff\xff\xff\xff\x0f")},
      {"overlong varint",
       WithChecksum(v2body.substr(0, 24) + std::string(11, '\xff') + "\x01")},
      {"v3 store flags 4", v3(onebody, std::string("\x04\x01\x00", 3))},
      {"v3 nonce cut short", v3(onebody, std::string("\x02\x01\x02\x03", 4))},
      {"v3 table count differs", v3(onebody, std::string("\x00\x02\x00\x00", 4))},
      {"v3 table count missing", v3(onebody, std::string("\x00", 1))},
      {"v3 table flags 16", v3(onebody, std::string("\x00\x01\x10", 3))},
      {"v3 partition cut short", v3(onebody, std::string("\x00\x01\x01\x05" "ab", 6))},
      {"v3 trailing byte", v3(onebody, std::string("\x00\x01\x00\x00", 4))},
  };
  for (const Case& c : kCases) {
    auto r = decode(c.file);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), ErrManifestCorrupt) << c.what;
  }
  // The valid counterpart of the trailer cases loads.
  auto ok = decode(v3(onebody, std::string("\x00\x01\x01\x01" "p", 5)));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->CFs[0].SSTables[0].Partition, "p");
}

TEST(ManifestFile, SaveAndLoad) {
  qvtest::TempDir dir;
  const std::string path = Path(dir.path());
  Manifest m = V2Manifest();
  ASSERT_OK(Save(m, path));
  auto back = Load(path);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, m);
  // The rename consumes the temporary file, so none may remain after a successful Save.
  EXPECT_FALSE(base::StatPath(path + ".tmp").has_value());

  // Replacing keeps exactly the newer content.
  m.GlobalSeq = 99;
  m.CFs.pop_back();
  ASSERT_OK(Save(m, path));
  EXPECT_EQ(Load(path).value(), m);

  // A corrupt file is refused, never repaired.
  ASSERT_OK(base::WriteFile(path, "garbage that is long enough to be checked"));
  auto bad = Load(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrManifestCorrupt));
}

TEST(ManifestFile, StaleTemporaryFileIsHarmless) {
  // What a crash between writing and renaming leaves: the old manifest and a
  // temporary file. The old one loads; the next Save replaces both.
  qvtest::TempDir dir;
  const std::string path = Path(dir.path());
  Manifest old = V2Manifest();
  ASSERT_OK(Save(old, path));
  Manifest next = old;
  next.GlobalSeq = 5000;
  // Thirty bytes end shortly after the 24-byte header, inside the first family, so this could not
  // be decoded if Load ever picked it up.
  const std::string half = encode(next).substr(0, 30);
  ASSERT_OK(base::WriteFile(path + ".tmp", half));
  EXPECT_EQ(Load(path).value(), old);
  // Save has to overwrite the leftover; creating the temporary file exclusively would fail here,
  // and again after every such crash.
  ASSERT_OK(Save(next, path));
  EXPECT_EQ(Load(path).value(), next);
  EXPECT_FALSE(base::StatPath(path + ".tmp").has_value());
}

TEST(ManifestFile, FailedSaveKeepsOldFile) {
  qvtest::TempDir dir;
  const std::string path = Path(dir.path());
  Manifest old = V2Manifest();
  ASSERT_OK(Save(old, path));
  // The temporary name is taken by a directory: the create fails.
  ASSERT_OK(base::MakeDir(path + ".tmp"));
  Manifest next = old;
  next.GlobalSeq = 1;
  // The failure comes before the rename, so the file at path has not been touched.
  base::Error err = Save(next, path);
  ASSERT_TRUE(err);
  EXPECT_EQ(Load(path).value(), old);

  // A missing directory fails too, and creates nothing.
  err = Save(next, dir.Join("missing/MANIFEST"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist));
  EXPECT_FALSE(base::StatPath(dir.Join("missing")).has_value());
}

// A writer killed at arbitrary points of a stream of saves always leaves a
// complete manifest behind: the last one acknowledged or a newer one.
TEST(ManifestFile, KilledWriterLeavesReadableManifest) {
  qvtest::TempDir dir;
  const std::string path = Path(dir.path());
  Manifest m = V2Manifest();
  m.CFs[0].Config = std::string(256 * 1024, 'c');  // long enough to be caught mid-write
  ASSERT_OK(Save(m, path));
  uint64_t acknowledged = m.GlobalSeq;
  for (int round = 0; round < 8; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Each round numbers its saves from its own million, so a manifest left by the previous
    // round's child is not mistaken for one of this round's.
    const uint64_t base_seq = 1'000'000 * uint64_t(round + 1);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      Manifest w = m;
      for (uint64_t i = 0;; ++i) {
        w.GlobalSeq = base_seq + i;
        // A true Error means failure. The child leaves through _exit so that it does not run the
        // exit handlers or flush the stdio buffers it inherited from the test process.
        if (Save(w, path)) ::_exit(1);
        // One byte is sent after each Save has returned, so the bytes in the pipe never run ahead
        // of the completed saves.
        if (::write(fds[1], "x", 1) != 1) ::_exit(1);
      }
    }
    ::close(fds[1]);
    // Let the child finish a few saves, then kill it wherever it is.
    char c;
    // If the child gives up, its end of the pipe closes and read returns 0, which fails the test
    // instead of hanging it; that depends on the parent having closed its own write end first.
    for (int i = 0; i < 2 + round; ++i) ASSERT_EQ(::read(fds[0], &c, 1), 1);
    // Round 0 reads two bytes, for saves 0 and 1, so the last acknowledged number is 1,000,000 +
    // 1.
    acknowledged = base_seq + 1 + round;  // saves 0..(1+round) returned
    ::kill(pid, SIGKILL);
    int status = 0;
    // Waiting until the child is gone ensures that no save is still running when the file is
    // loaded.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(fds[0]);

    auto got = Load(path);
    ASSERT_TRUE(got.has_value()) << "round " << round << ": " << got.error().Message();
    // The child may have finished further saves before the signal arrived, so a newer number is
    // fine but an older one means an acknowledged save was lost.
    EXPECT_GE(got->GlobalSeq, acknowledged) << round;
    // The child changes only GlobalSeq, so all other content, including the long Config, must
    // match exactly; a mix of two saves or a partial file would not.
    Manifest want = m;
    want.GlobalSeq = got->GlobalSeq;
    EXPECT_EQ(*got, want) << round;
  }
}

}  // namespace
}  // namespace orbelkv::manifest
