// The values the part operations hand to their callers: a detached part,
// and the description of an exported part (DB::ExportPart) with its digest. A
// PartManifest is a value that the caller carries to another database
// (DB::AttachPartByRef); the store gives it no stored or wire form.
//
// The digest identifies a part's content regardless of table ids, tiers,
// object names and family or partition names: it covers each table's
// content hash, sequence, counts, sizes and key range, in list order, so
// the same tables listed in another order give another digest.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orbelkv {

// One table of an exported part. MinKey, MaxKey, MaxSeq, NumEntries, Tier
// and Object are the table's record; KlogSize, BlobSize and Content are
// measured while reading its files.
struct PartTable {
  uint64_t ID = 0;  // in the exporting database
  std::string MinKey;
  std::string MaxKey;
  uint64_t MaxSeq = 0;
  uint64_t NumEntries = 0;
  int64_t KlogSize = 0;  // bytes read from the table file
  int64_t BlobSize = 0;  // bytes read from its blob files, summed
  std::string Tier;      // empty: the default tier
  std::string Object;    // published object name; empty when none
  // SHA-256 over the table file followed by each of its blob files in
  // ascending id order, with no separators.
  std::array<uint8_t, 32> Content{};
  friend bool operator==(const PartTable&, const PartTable&) = default;
};

// What DB::DetachPart made: the detach directory and what it holds.
struct DetachedPart {
  std::string Partition;
  std::string Dir;
  std::vector<uint64_t> TableIDs;  // in the order the tables were linked
  // Every path created in Dir, in creation order: each table's file, then
  // those of its blob files not linked for an earlier table.
  std::vector<std::string> Files;
  friend bool operator==(const DetachedPart&, const DetachedPart&) = default;
};

struct PartManifest {
  std::string CF;         // the family's name at export time
  std::string Partition;  // the part's name
  // By MinKey in the family's order, equal MinKeys by ID.
  std::vector<PartTable> Tables;
  std::array<uint8_t, 32> Digest{};  // partDigest(Tables)

  // KlogSize + BlobSize over all tables (a blob file shared by several
  // tables counts once per table).
  int64_t SizeBytes() const;
  // The 64 lower-case hexadecimal digits of Digest.
  std::string DigestHex() const;
  friend bool operator==(const PartManifest&, const PartManifest&) = default;
};

// SHA-256 of: "orbelkv/part/v1"; the table count; per table in list order
// its Content, MaxSeq, NumEntries, KlogSize, BlobSize, then MinKey and
// MaxKey each as its length and bytes. Integers are 8 bytes big-endian
// (sizes in two's complement).
std::array<uint8_t, 32> partDigest(const std::vector<PartTable>& tables);

}  // namespace orbelkv
