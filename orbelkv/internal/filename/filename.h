// The names of the store's files and objects, each beside its parser.
//
// A database directory holds
//   MANIFEST, LOCK                    (manifest/, lock.h)
//   cf_<family>/                      one directory per column family
//   unified-wal-<gen>.log             the shared log of the unified layout
// and a family directory holds
//   <id>.klog                         a table file
//   <id>.blob                         a blob file (values kept out of tables)
//   wal-<gen>.log                     the family's own log (per-family layout)
//
// A mirror, a replica's source and a checkpoint hold the same names as
// object keys, slash-joined: "cf_<family>/<id>.klog" and ".blob", under a
// prefix for a checkpoint. A published part's table is named by a stem
// "cf_<family>/<nonce as 16 hex digits>-<table id>": the table's object is
// the stem plus ".klog", its blob files "<stem>-<id>.blob".
//
// Ids and generations are written in decimal without padding. The parsers
// of table and blob names accept only that canonical form (anything else is
// not a file of the store, so no sweep removes it); log generations are
// read as any run of decimal digits, as they always were.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orbelkv::filename {

inline constexpr std::string_view kFamilyDirPrefix = "cf_";
inline constexpr std::string_view kTableExt = ".klog";
inline constexpr std::string_view kBlobExt = ".blob";
inline constexpr std::string_view kLogExt = ".log";
inline constexpr std::string_view kFamilyLogPrefix = "wal-";
inline constexpr std::string_view kUnifiedLogPrefix = "unified-wal-";

enum class FileKind { kTable, kBlob };

// ---- Family directories

// "cf_<family>".
std::string FamilyDirName(std::string_view family);
// dir joined with FamilyDirName(family).
std::string FamilyDirPath(std::string_view dir, std::string_view family);
// The family of a name "cf_<family>" (the family may be empty).
bool ParseFamilyDirName(std::string_view name, std::string_view* family);

// ---- Table and blob files

// "<id>.klog" and "<id>.blob".
std::string TableFileName(uint64_t id);
std::string BlobFileName(uint64_t id);
// "<stem><id>.blob": the blob files of a published table carry its stem.
std::string BlobFileName(std::string_view stem, uint64_t id);
// dir joined with the names above.
std::string TableFilePath(std::string_view dir, uint64_t id);
std::string BlobFilePath(std::string_view dir, uint64_t id);
std::string BlobFilePath(std::string_view dir, std::string_view stem, uint64_t id);
// A table or blob file name with a canonical decimal id ("<id>.klog",
// "<id>.blob"); a name after a slash is refused.
bool ParseDataFileName(std::string_view name, uint64_t* id, FileKind* kind);
// Whether a name ends as a table or a blob file does, whatever its stem.
bool HasTableExt(std::string_view name);
bool HasBlobExt(std::string_view name);

// ---- Logs

// "wal-<gen>.log" in a family directory.
std::string FamilyLogFileName(uint64_t gen);
std::string FamilyLogFilePath(std::string_view dir, uint64_t gen);
// "unified-wal-<gen>.log" in the database directory.
std::string UnifiedLogFileName(uint64_t gen);
std::string UnifiedLogFilePath(std::string_view dir, uint64_t gen);
// The generation of a log name: decimal digits between the prefix and
// ".log", at least one, fitting in 64 bits.
bool ParseFamilyLogFileName(std::string_view name, uint64_t* gen);
bool ParseUnifiedLogFileName(std::string_view name, uint64_t* gen);
// Whether a name has a log's prefix and suffix, whatever lies between.
bool IsFamilyLogName(std::string_view name);
bool IsUnifiedLogName(std::string_view name);
// Whether a name ends as any log of the store does.
bool HasLogExt(std::string_view name);

// ---- Object keys

// "cf_<family>/": where a mirror keeps a family's objects.
std::string FamilyObjectPrefix(std::string_view family);
// "cf_<family>/<id>.klog" and "cf_<family>/<id>.blob".
std::string TableObjectKey(std::string_view family, uint64_t id);
std::string BlobObjectKey(std::string_view family, uint64_t id);
// prefix joined with the key above, cleaned (a checkpoint's objects).
std::string CheckpointObjectKey(std::string_view prefix, std::string_view family, uint64_t id, FileKind kind);

// One family object "cf_<family>/<id>.klog" or ".blob" (exactly one slash,
// canonical id); family views into the parsed key.
struct FamilyObject {
  std::string_view family;
  FileKind kind = FileKind::kTable;
  uint64_t id = 0;
};
bool ParseFamilyObjectKey(std::string_view key, FamilyObject* out);

// ---- Published parts

// The stem of a published table: "cf_<family>/<nonce as 16 hex>-<table id>".
std::string PartObjectStem(std::string_view family, uint64_t nonce, uint64_t tableID);
// The publishing store's nonce in such a stem (lower-case hex, a canonical
// decimal table id after the dash).
bool ParsePartObjectStem(std::string_view stem, uint64_t* nonce);
// A stem's table object: stem + ".klog".
std::string PartTableObject(std::string_view stem);
// A stem's blob object: "<stem>-<id>.blob".
std::string PartBlobObject(std::string_view stem, uint64_t blobID);
// The file-name stem of a published table's blob objects as a reader finds
// them beside the table: the last element of the stem followed by "-";
// empty for an empty stem.
std::string PartBlobStem(std::string_view stem);

}  // namespace orbelkv::filename
