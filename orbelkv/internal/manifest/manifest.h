// The MANIFEST file: the store's durable catalogue (next file number, last
// sequence number, every column family's configuration, tables and blob
// files, the log layout and the instance nonce). The whole file is rewritten
// atomically on every change and read once at open.
//
// Layout (little-endian; uvarint = LEB128; a byte string is a uvarint length
// and the bytes; a signed field is the uvarint of its two's-complement bits):
//   magic "OKMF" as a little-endian uint32 | version uint32 (2 or 3)
//   NextFileID uint64 | GlobalSeq uint64 | family count | families
//   [version 3 only: store flags, nonce, per-table flags and fields]
//   CRC-32C of everything before it, uint32
// Version 3 is written only when a field that version 2 cannot hold is in
// use (or ForceV3 asks for it), so stores that use none of them stay
// readable by version-2 readers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace orbelkv::manifest {

// Every decode failure: "manifest: corrupt or invalid".
extern const base::Error ErrManifestCorrupt;

// The name of the file in a store directory.
inline constexpr std::string_view kFileName = "MANIFEST";

// One table file (named by its ID, filename.h).
struct SSTMeta {
  uint64_t ID = 0;
  int64_t Level = 0;  // 0 is the newest level
  uint64_t NumEntries = 0;
  uint64_t NumTombstones = 0;  // single deletes included
  uint64_t MaxSeq = 0;
  int64_t KlogSize = 0;  // bytes of the table file
  int64_t VlogSize = 0;  // bytes of blob values the table refers to
  std::string MinKey;
  std::string MaxKey;
  // Blob file number -> bytes of values the table refers to in it. Empty
  // when the table refers to no blob file.
  std::unordered_map<uint64_t, uint64_t> BlobBytes;
  // Set by the tier and partition code; empty when unused.
  std::string Partition;
  std::string Tier;
  std::string Object;
  int64_t MaxEntryTime = 0;  // Unix nanoseconds; 0 when not recorded

  // Whether the table uses a field only version 3 can hold.
  bool hasV3Fields() const {
    return !Partition.empty() || !Tier.empty() || !Object.empty() || MaxEntryTime != 0;
  }
  friend bool operator==(const SSTMeta&, const SSTMeta&) = default;
};

// One blob file (named by its ID, filename.h).
struct BlobMeta {
  uint64_t ID = 0;
  int64_t Size = 0;
  int64_t LiveBytes = 0;  // bytes still referenced by live tables
  friend bool operator==(const BlobMeta&, const BlobMeta&) = default;
};

struct CFManifest {
  std::string Name;
  std::string Config;  // the family's persisted configuration, opaque here
  std::vector<SSTMeta> SSTables;
  std::vector<BlobMeta> Blobs;
  friend bool operator==(const CFManifest&, const CFManifest&) = default;
};

struct Manifest {
  uint64_t NextFileID = 0;  // tables and blob files share one numbering
  uint64_t GlobalSeq = 0;
  std::vector<CFManifest> CFs;
  bool WALLayoutUnified = false;
  uint64_t InstanceNonce = 0;
  bool HasInstanceNonce = false;
  // Write version 3 even when no version-3 field is in use. A setting of
  // the writer: never stored, false after Load.
  bool ForceV3 = false;

  // The nonce counts as present when flagged or non-zero.
  bool hasNonce() const { return HasInstanceNonce || InstanceNonce != 0; }
  // The version this manifest is written in.
  bool requiresV3() const;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The file in a store directory.
std::string Path(std::string_view dir);

// The file's bytes.
std::string encode(const Manifest& m);
// Decodes a whole file; any malformation is ErrManifestCorrupt.
base::Result<Manifest> decode(std::string_view data);

// Reads and decodes the file at path. A missing file is an empty manifest
// with NextFileID 1; other read errors are returned as the platform reports
// them.
base::Result<Manifest> Load(const std::string& path);

// Replaces the file at path atomically: writes path + ".tmp", fsyncs it,
// renames it over path and fsyncs the directory. A reader sees the old or
// the new complete file. The first failing step's error is returned; until
// the rename the old file stays in place.
base::Error Save(const Manifest& m, const std::string& path);

}  // namespace orbelkv::manifest
