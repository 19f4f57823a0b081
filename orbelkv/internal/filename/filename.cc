/*
 * Builds and parses the names of table files, blob files, logs and objects. Builders compose from
 * small pieces, so the object keys reuse the directory and file names and cannot drift from them.
 * Parsers work the other way: they split at a slash, dot or dash, check the prefix or extension,
 * and pass the digits to one of two decimal readers, strict for table and blob ids and lenient for
 * log generations. Views handed back by parsers point into the caller's string, which must outlive
 * them.
 */
#include "orbelkv/internal/filename/filename.h"

#include <charconv>

#include "base/format.h"
#include "base/path.h"

namespace orbelkv::filename {

namespace {

// Any run of decimal digits that fits in 64 bits.
bool parseDecimal(std::string_view s, uint64_t* v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  // The whole text must be consumed, so "12x" fails. By then *v may already hold 12; callers must
  // not use it after a false return.
  return ec == std::errc() && p == s.data() + s.size();
}

// The decimal form the store writes: no sign, no leading zero.
bool parseCanonicalDecimal(std::string_view s, uint64_t* v) {
  uint64_t n = 0;
  // Writing the number back exposes padding: "007" reads as 7, whose text is "7", so it is
  // refused. The local n keeps *v unchanged on failure.
  if (!parseDecimal(s, &n) || std::to_string(n) != s) return false;
  *v = n;
  return true;
}

bool parseLogName(std::string_view name, std::string_view prefix, uint64_t* gen) {
  // The length must exceed prefix and extension together, which leaves at least one character for
  // the number and keeps the subtraction below from wrapping. "wal-.log" is 8 long, exactly 4 + 4,
  // and is refused.
  if (name.size() <= prefix.size() + kLogExt.size() || !name.starts_with(prefix) || !name.ends_with(kLogExt)) {
    return false;
  }
  return parseDecimal(name.substr(prefix.size(), name.size() - prefix.size() - kLogExt.size()), gen);
}

std::string_view extOf(FileKind kind) { return kind == FileKind::kBlob ? kBlobExt : kTableExt; }

}  // namespace

std::string FamilyDirName(std::string_view family) {
  std::string s(kFamilyDirPrefix);
  s += family;
  return s;
}

std::string FamilyDirPath(std::string_view dir, std::string_view family) {
  return base::path::Join(dir, FamilyDirName(family));
}

bool ParseFamilyDirName(std::string_view name, std::string_view* family) {
  // The prefix must stand at the very start. A bare "cf_" passes and yields an empty family.
  if (!name.starts_with(kFamilyDirPrefix)) return false;
  *family = name.substr(kFamilyDirPrefix.size());
  return true;
}

std::string TableFileName(uint64_t id) { return std::to_string(id) + std::string(kTableExt); }

std::string BlobFileName(uint64_t id) { return BlobFileName("", id); }

std::string BlobFileName(std::string_view stem, uint64_t id) {
  std::string name(stem);
  name += std::to_string(id);
  name += kBlobExt;
  return name;
}

std::string TableFilePath(std::string_view dir, uint64_t id) { return base::path::Join(dir, TableFileName(id)); }

std::string BlobFilePath(std::string_view dir, uint64_t id) { return base::path::Join(dir, BlobFileName(id)); }

std::string BlobFilePath(std::string_view dir, std::string_view stem, uint64_t id) {
  return base::path::Join(dir, BlobFileName(stem, id));
}

bool ParseDataFileName(std::string_view name, uint64_t* id, FileKind* kind) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory, as in "a.b/c", and is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
  const std::string_view ext = name.substr(dot);
  FileKind k;
  if (ext == kTableExt) {
    k = FileKind::kTable;
  } else if (ext == kBlobExt) {
    k = FileKind::kBlob;
  } else {
    return false;
  }
  // The text before the dot still includes any directory part, so "cf_a/1.klog" fails here on its
  // non-digits. Both outputs are written only for a name that is accepted.
  if (!parseCanonicalDecimal(name.substr(0, dot), id)) return false;
  *kind = k;
  return true;
}

bool HasTableExt(std::string_view name) { return name.ends_with(kTableExt); }
bool HasBlobExt(std::string_view name) { return name.ends_with(kBlobExt); }

std::string FamilyLogFileName(uint64_t gen) { return base::Sprintf("%s%d%s", kFamilyLogPrefix, gen, kLogExt); }

std::string FamilyLogFilePath(std::string_view dir, uint64_t gen) {
  return base::path::Join(dir, FamilyLogFileName(gen));
}

std::string UnifiedLogFileName(uint64_t gen) { return base::Sprintf("%s%d%s", kUnifiedLogPrefix, gen, kLogExt); }

std::string UnifiedLogFilePath(std::string_view dir, uint64_t gen) {
  return base::path::Join(dir, UnifiedLogFileName(gen));
}

bool ParseFamilyLogFileName(std::string_view name, uint64_t* gen) { return parseLogName(name, kFamilyLogPrefix, gen); }

bool ParseUnifiedLogFileName(std::string_view name, uint64_t* gen) {
  return parseLogName(name, kUnifiedLogPrefix, gen);
}

// Looser than ParseFamilyLogFileName: "wal-x.log" passes here but has no generation to parse. A
// unified log does not match, since its name starts with "unified-".
bool IsFamilyLogName(std::string_view name) { return name.starts_with(kFamilyLogPrefix) && name.ends_with(kLogExt); }

bool IsUnifiedLogName(std::string_view name) {
  return name.starts_with(kUnifiedLogPrefix) && name.ends_with(kLogExt);
}

bool HasLogExt(std::string_view name) { return name.ends_with(kLogExt); }

std::string FamilyObjectPrefix(std::string_view family) { return FamilyDirName(family) + "/"; }

std::string TableObjectKey(std::string_view family, uint64_t id) {
  return FamilyObjectPrefix(family) + TableFileName(id);
}

std::string BlobObjectKey(std::string_view family, uint64_t id) {
  return FamilyObjectPrefix(family) + BlobFileName(id);
}

std::string CheckpointObjectKey(std::string_view prefix, std::string_view family, uint64_t id, FileKind kind) {
  return base::path::Join(prefix, FamilyDirName(family), std::to_string(id) + std::string(extOf(kind)));
}

bool ParseFamilyObjectKey(std::string_view key, FamilyObject* out) {
  const size_t slash = key.find('/');
  // Exactly one slash is allowed, so a key under a further prefix is not taken for a family's
  // object. "cf_a/12.klog" gives family "a", kind kTable and id 12.
  if (slash == std::string_view::npos || key.find('/', slash + 1) != std::string_view::npos) return false;
  std::string_view family;
  if (!ParseFamilyDirName(key.substr(0, slash), &family)) return false;
  uint64_t id = 0;
  FileKind kind;
  if (!ParseDataFileName(key.substr(slash + 1), &id, &kind)) return false;
  *out = FamilyObject{family, kind, id};
  return true;
}

std::string PartObjectStem(std::string_view family, uint64_t nonce, uint64_t tableID) {
  // The nonce is padded to 16 digits because ParsePartObjectStem expects the dash at a fixed
  // place. Family "a", nonce 255 and table 7 give "cf_a/00000000000000ff-7".
  return base::Sprintf("%s%s/%016x-%d", kFamilyDirPrefix, family, nonce, tableID);
}

bool ParsePartObjectStem(std::string_view stem, uint64_t* nonce) {
  const size_t slash = stem.find('/');
  if (slash == std::string_view::npos || slash == 0 || stem.find('/', slash + 1) != stem.npos) return false;
  std::string_view family;
  if (!ParseFamilyDirName(stem.substr(0, slash), &family)) return false;
  const std::string_view name = stem.substr(slash + 1);
  // The first dash at index 16 also guarantees at least 17 characters, so both substr calls below
  // stay in range.
  if (name.find('-') != 16) return false;
  const std::string_view hex = name.substr(0, 16);
  for (char c : hex) {
    // Checked by hand because from_chars would also accept upper-case digits. After this, 16 hex
    // digits always fit in 64 bits, so the conversion result needs no check.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  uint64_t n = 0;
  std::from_chars(hex.data(), hex.data() + hex.size(), n, 16);
  uint64_t id = 0;
  // A second dash fails here, so the name stem of a blob, such as one ending in "-7-3", is not
  // taken for a table's stem.
  if (!parseCanonicalDecimal(name.substr(17), &id)) return false;
  *nonce = n;
  return true;
}

std::string PartTableObject(std::string_view stem) { return std::string(stem) + std::string(kTableExt); }

std::string PartBlobObject(std::string_view stem, uint64_t blobID) {
  // The added dash separates the table id from the blob id: a stem ending in "-7" with blob 3 ends
  // in "-7-3.blob".
  return BlobFileName(std::string(stem) + "-", blobID);
}

std::string PartBlobStem(std::string_view stem) {
  // Without this return an empty stem would still gain a dash, and plain "<id>.blob" names could
  // not be formed from the result.
  if (stem.empty()) return "";
  // Drops the family directory, so that BlobFileName with this stem gives the last element of the
  // key PartBlobObject builds.
  return base::path::Base(stem) + "-";
}

}  // namespace orbelkv::filename
