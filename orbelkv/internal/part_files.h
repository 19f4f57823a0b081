// File steps shared by the part operations: the incomplete markers of a
// detach and a freeze directory, the preparation of a detach directory, the
// carrying of one file by hard link (or durable copy), and the order in
// which a table's blob files are visited.
//
// A marker lies in its directory from before the first file is carried
// until every file is in place and synced; removing it is followed by an
// fsync of the directory, so no crash can leave a directory that looks
// complete but is not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "orbelkv/internal/durablefile.h"

namespace orbelkv {

// The marker of a detach directory that is not complete yet.
inline constexpr std::string_view kDetachIncompleteMarker = ".detach-incomplete";

// The blob ids of a table's BlobBytes, ascending.
std::vector<uint64_t> sortedBlobIDs(const std::unordered_map<uint64_t, uint64_t>& blobBytes);

// Makes dst a second name of src: a hard link (retried on EINTR; no fsync,
// the caller syncs the directory). A name left at dst by an earlier attempt
// is removed and linked again. Where no link can be made (another
// filesystem), dst is written as a durable exclusive copy instead.
base::Error linkOrCopyDurable(const std::string& src, const std::string& dst);

// Readies an empty detach directory holding only the marker, durably.
// Something at dir without the marker is a finished (or stalled) detach and
// is refused with ErrAlreadyExists and left alone; with the marker it is
// the remains of an interrupted one and is removed first.
base::Error prepareDetachDir(const std::string& dir);

// Removes the detach marker (a missing one counts as removed); the
// directory is not synced here.
base::Error removeDetachMarker(const std::string& dir);

// Creates (or truncates) the freeze marker in dir, then fsyncs dir.
base::Error writeFreezeMarker(const std::string& dir);
// Removes the freeze marker (a missing one counts as removed), then fsyncs
// dir.
base::Error removeFreezeMarker(const std::string& dir);

}  // namespace orbelkv
