/*
 * Turns a manifest into one checksummed byte string and back, and keeps it in a file. encode
 * writes a 24-byte header, the families with their tables and blobs, a trailer if version 3 is
 * needed, and a 4-byte checksum of all before it. decode verifies the checksum, magic and version,
 * then reads the fields in the order encode wrote them, so the two sides must change together.
 * Save replaces the file through a temporary one, and Load turns a missing file into an empty
 * manifest.
 */
#include "orbelkv/internal/manifest/manifest.h"

#include <fcntl.h>

#include <algorithm>

#include "base/file.h"
#include "base/path.h"
#include "orbelkv/internal/encoding/encoding.h"
#include "orbelkv/internal/fsutil/fsutil.h"

namespace orbelkv::manifest {

const base::Error ErrManifestCorrupt = base::NewError("manifest: corrupt or invalid");

namespace {

// The letters OKMF, most significant first; stored little-endian.
constexpr uint32_t kMagic = 0x4F4B4D46;
// Version 2 ends with the families; version 3 adds the trailer. encode uses 2 unless a field needs
// 3.
constexpr uint32_t kVersion2 = 2;
constexpr uint32_t kVersion3 = 3;
// Magic, version, NextFileID, GlobalSeq.
constexpr size_t kHeaderSize = 24;

// Store flags of the version-3 trailer.
constexpr uint64_t kStoreUnified = 1;
// decodeV3 refuses store flags of 4 and above, so a new bit here must raise that bound too.
constexpr uint64_t kStoreNonce = 2;
// Table flags of the version-3 trailer.
constexpr uint64_t kTablePartition = 1;
constexpr uint64_t kTableTier = 2;
constexpr uint64_t kTableObject = 4;
// The bound in decodeV3 for these flags is 16, one past all four bits set (15).
constexpr uint64_t kTableMaxEntryTime = 8;

using encoding::AppendUvarint;

void appendBytes(std::string* out, std::string_view b) {
  AppendUvarint(out, b.size());
  out->append(b);
}

std::vector<uint64_t> sortedBlobIDs(const std::unordered_map<uint64_t, uint64_t>& m) {
  std::vector<uint64_t> ids;
  ids.reserve(m.size());
  for (const auto& [id, bytes] : m) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Signed fields are written as their two's-complement bits, which svarint casts back, so a
// negative value survives but takes the longest varint.
void appendTable(std::string* out, const SSTMeta& t) {
  AppendUvarint(out, t.ID);
  AppendUvarint(out, static_cast<uint64_t>(t.Level));
  AppendUvarint(out, t.NumEntries);
  AppendUvarint(out, t.NumTombstones);
  AppendUvarint(out, t.MaxSeq);
  AppendUvarint(out, static_cast<uint64_t>(t.KlogSize));
  AppendUvarint(out, static_cast<uint64_t>(t.VlogSize));
  appendBytes(out, t.MinKey);
  appendBytes(out, t.MaxKey);
  // Ascending ids, so that equal maps give equal bytes.
  AppendUvarint(out, t.BlobBytes.size());
  for (uint64_t id : sortedBlobIDs(t.BlobBytes)) {
    AppendUvarint(out, id);
    AppendUvarint(out, t.BlobBytes.at(id));
  }
}

// The trailer carries no names or ids: its entries match families and tables purely by position,
// in the same order as the main section.
void appendV3(std::string* out, const Manifest& m) {
  uint64_t flags = 0;
  if (m.WALLayoutUnified) flags |= kStoreUnified;
  if (m.hasNonce()) flags |= kStoreNonce;
  AppendUvarint(out, flags);
  if (flags & kStoreNonce) encoding::AppendUint64(out, m.InstanceNonce);
  for (const CFManifest& cf : m.CFs) {
    AppendUvarint(out, cf.SSTables.size());
    for (const SSTMeta& t : cf.SSTables) {
      // An empty or zero field is left out and decodes to its default. A table with only Tier and
      // MaxEntryTime set gets flags 2 + 8 = 10, followed by those two fields.
      uint64_t tf = 0;
      if (!t.Partition.empty()) tf |= kTablePartition;
      if (!t.Tier.empty()) tf |= kTableTier;
      if (!t.Object.empty()) tf |= kTableObject;
      if (t.MaxEntryTime != 0) tf |= kTableMaxEntryTime;
      AppendUvarint(out, tf);
      if (tf & kTablePartition) appendBytes(out, t.Partition);
      if (tf & kTableTier) appendBytes(out, t.Tier);
      if (tf & kTableObject) appendBytes(out, t.Object);
      if (tf & kTableMaxEntryTime) AppendUvarint(out, static_cast<uint64_t>(t.MaxEntryTime));
    }
  }
}

// Reads fields from the bytes between the header and the checksum. Every
// read reports false once the input is exhausted or malformed.
class reader {
 public:
  explicit reader(std::string_view b) : b_(b) {}

  bool uvarint(uint64_t* v) {
    auto [x, n] = encoding::Uvarint(b_);
    // On failure neither *v nor the input position changes.
    if (n <= 0) return false;
    *v = x;
    b_.remove_prefix(static_cast<size_t>(n));
    return true;
  }
  bool svarint(int64_t* v) {
    uint64_t u;
    if (!uvarint(&u)) return false;
    *v = static_cast<int64_t>(u);
    return true;
  }
  bool bytes(std::string* s) {
    uint64_t n;
    // The length is compared as 64 bits before the cast, so size_t cannot truncate it.
    if (!uvarint(&n) || n > b_.size()) return false;
    s->assign(b_.data(), static_cast<size_t>(n));
    b_.remove_prefix(static_cast<size_t>(n));
    return true;
  }
  bool fixed64(uint64_t* v) {
    if (b_.size() < 8) return false;
    *v = encoding::Uint64(b_);
    b_.remove_prefix(8);
    return true;
  }
  // A count of items that each take at least min bytes; refuses counts the
  // remaining input cannot hold, so a corrupt count never drives a huge
  // allocation.
  bool count(uint64_t* n, size_t min) {
    // Dividing avoids the overflow that *n * min could hit. With 25 bytes left and min 10, at most
    // 2 items pass.
    return uvarint(n) && *n <= b_.size() / min;
  }
  size_t remaining() const { return b_.size(); }

 private:
  std::string_view b_;
};

bool decodeTable(reader& r, SSTMeta* t) {
  uint64_t blobs;
  if (!r.uvarint(&t->ID) || !r.svarint(&t->Level) || !r.uvarint(&t->NumEntries) ||
      !r.uvarint(&t->NumTombstones) || !r.uvarint(&t->MaxSeq) || !r.svarint(&t->KlogSize) ||
      !r.svarint(&t->VlogSize) || !r.bytes(&t->MinKey) || !r.bytes(&t->MaxKey) ||
      !r.count(&blobs, 2)) {
    return false;
  }
  for (uint64_t i = 0; i < blobs; ++i) {
    uint64_t id, bytes;
    if (!r.uvarint(&id) || !r.uvarint(&bytes)) return false;
    // If an id is repeated, the last value wins.
    t->BlobBytes[id] = bytes;
  }
  return true;
}

bool decodeFamily(reader& r, CFManifest* cf) {
  uint64_t tables, blobs;
  if (!r.bytes(&cf->Name) || !r.bytes(&cf->Config)) return false;
  // A table takes at least 10 bytes: seven uvarints, two lengths, a count.
  if (!r.count(&tables, 10)) return false;
  cf->SSTables.resize(static_cast<size_t>(tables));
  for (SSTMeta& t : cf->SSTables) {
    if (!decodeTable(r, &t)) return false;
  }
  // A blob is three varints of at least one byte each.
  if (!r.count(&blobs, 3)) return false;
  cf->Blobs.resize(static_cast<size_t>(blobs));
  for (BlobMeta& b : cf->Blobs) {
    if (!r.uvarint(&b.ID) || !r.svarint(&b.Size) || !r.svarint(&b.LiveBytes)) return false;
  }
  return true;
}

bool decodeV3(reader& r, Manifest* m) {
  uint64_t flags;
  // Unknown bits are refused, because the fields they announce could not be skipped.
  if (!r.uvarint(&flags) || flags >= 4) return false;
  m->WALLayoutUnified = (flags & kStoreUnified) != 0;
  if (flags & kStoreNonce) {
    if (!r.fixed64(&m->InstanceNonce)) return false;
    // Presence comes from the flag and not the value, so a stored nonce of zero still counts.
    m->HasInstanceNonce = true;
  }
  for (CFManifest& cf : m->CFs) {
    uint64_t tables;
    // The count repeats the one in the family section; a mismatch would attach fields to the wrong
    // tables.
    if (!r.uvarint(&tables) || tables != cf.SSTables.size()) return false;
    for (SSTMeta& t : cf.SSTables) {
      uint64_t tf;
      if (!r.uvarint(&tf) || tf >= 16) return false;
      if ((tf & kTablePartition) && !r.bytes(&t.Partition)) return false;
      if ((tf & kTableTier) && !r.bytes(&t.Tier)) return false;
      if ((tf & kTableObject) && !r.bytes(&t.Object)) return false;
      if ((tf & kTableMaxEntryTime) && !r.svarint(&t.MaxEntryTime)) return false;
    }
  }
  return r.remaining() == 0;
}

}  // namespace

// Version 2 has no place for these fields, so a new trailer field must be counted here or encode
// drops it without an error.
bool Manifest::requiresV3() const {
  if (ForceV3 || WALLayoutUnified || hasNonce()) return true;
  for (const CFManifest& cf : CFs) {
    for (const SSTMeta& t : cf.SSTables) {
      if (t.hasV3Fields()) return true;
    }
  }
  return false;
}

std::string Path(std::string_view dir) { return base::path::Join(dir, kFileName); }

std::string encode(const Manifest& m) {
  const bool v3 = m.requiresV3();
  std::string out;
  out.reserve(256);
  encoding::AppendUint32(&out, kMagic);
  encoding::AppendUint32(&out, v3 ? kVersion3 : kVersion2);
  encoding::AppendUint64(&out, m.NextFileID);
  encoding::AppendUint64(&out, m.GlobalSeq);
  AppendUvarint(&out, m.CFs.size());
  for (const CFManifest& cf : m.CFs) {
    appendBytes(&out, cf.Name);
    appendBytes(&out, cf.Config);
    AppendUvarint(&out, cf.SSTables.size());
    for (const SSTMeta& t : cf.SSTables) appendTable(&out, t);
    AppendUvarint(&out, cf.Blobs.size());
    for (const BlobMeta& b : cf.Blobs) {
      AppendUvarint(&out, b.ID);
      AppendUvarint(&out, static_cast<uint64_t>(b.Size));
      AppendUvarint(&out, static_cast<uint64_t>(b.LiveBytes));
    }
  }
  if (v3) appendV3(&out, m);
  // The checksum is computed before the append, so it does not cover itself.
  encoding::AppendUint32(&out, encoding::Checksum(out));
  return out;
}

base::Result<Manifest> decode(std::string_view data) {
  auto corrupt = [] { return base::Err(ErrManifestCorrupt); };
  // Keeps the subtraction below from wrapping; the header size is checked separately before any
  // header field is read.
  if (data.size() < 8) return corrupt();
  const std::string_view body = data.substr(0, data.size() - 4);
  if (encoding::Uint32(data.substr(data.size() - 4)) != encoding::Checksum(body)) return corrupt();
  if (body.size() < kHeaderSize) return corrupt();
  if (encoding::Uint32(body) != kMagic) return corrupt();
  const uint32_t version = encoding::Uint32(body.substr(4));
  if (version != kVersion2 && version != kVersion3) return corrupt();

  Manifest m;
  m.NextFileID = encoding::Uint64(body.substr(8));
  m.GlobalSeq = encoding::Uint64(body.substr(16));
  reader r(body.substr(kHeaderSize));
  uint64_t families;
  // A family takes at least 4 bytes: two lengths and two counts.
  if (!r.count(&families, 4)) return corrupt();
  m.CFs.resize(static_cast<size_t>(families));
  for (CFManifest& cf : m.CFs) {
    if (!decodeFamily(r, &cf)) return corrupt();
  }
  // Version 2 ignores what follows the families; version 3 must consume it
  // exactly.
  if (version == kVersion3 && !decodeV3(r, &m)) return corrupt();
  return m;
}

base::Result<Manifest> Load(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    // Only a missing file means a new store. Other read errors are returned, so an unreadable
    // manifest is not mistaken for an empty one.
    if (base::Is(data.error(), base::ErrNotExist)) {
      Manifest m;
      m.NextFileID = 1;
      return m;
    }
    return base::Err(data.error());
  }
  return decode(*data);
}

// The order matters: the data is synced before the rename, so path names either the old manifest
// or the complete new one. The temporary name is fixed, so calls for the same path must not
// overlap.
base::Error Save(const Manifest& m, const std::string& path) {
  const std::string data = encode(m);
  const std::string tmp = path + ".tmp";
  ASSIGN_OR_RETURN(base::File f, base::File::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  // On failure the temporary file is cleaned up best effort: the error
  // that matters is the one returned.
  if (base::Error err = f.WriteAll(data)) {
    (void)f.Close();
    (void)base::RemoveFile(tmp);
    return err;
  }
  if (base::Error err = f.Sync()) {
    (void)f.Close();
    (void)base::RemoveFile(tmp);
    return err;
  }
  if (base::Error err = f.Close()) {
    (void)base::RemoveFile(tmp);
    return err;
  }
  // A failed rename leaves the temporary file; the next Save truncates it.
  RETURN_IF_ERROR(base::RenameFile(tmp, path));
  // Makes the rename itself durable. An error here comes after the switch: path already names the
  // new contents although Save reports failure.
  return fsutil::SyncDirOf(path);
}

}  // namespace orbelkv::manifest
