// A document's label for the search client: its text in one field, looked
// up in the JSON-lines file the index was built from.
//
// Reading and parsing the whole file for every call costs seconds on a file
// of a hundred megabytes, for ten labels. So the first call writes an
// offsets index beside the file (FILE.offsets: each document's ID, the byte
// offset and the length of its line, sorted by ID) and later calls read only
// that index's few records on the way to each ID and the lines of the
// documents asked for. The index records the file's size, modification time
// and inode; a file that changed gets a new index. Where the index cannot
// be written (a read-only directory, or a file of that name that is not an
// index), it is kept in memory for the one call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/result.h"

namespace qvclient {

// A document ID: its high and low words.
using DocKey = std::pair<uint64_t, uint64_t>;

class Labeller {
 public:
  // Opens documents and its offsets index, building the index when it is
  // missing or stale. A line that is not a document ({"id": {"high": H,
  // "low": L}, "fields": {...}}) fails, naming the file and the line.
  static base::Result<Labeller> Open(const std::string& documents);

  Labeller(Labeller&&) = default;

  // The text of field of each ID that the file holds; an ID it lacks is
  // absent from the result, a document without the field has "".
  base::Result<std::map<DocKey, std::string>> Labels(std::span<const DocKey> ids, const std::string& field);

  // Bytes read from the documents file and its index since Open began.
  int64_t BytesRead() const { return bytesRead_; }
  // Whether Open built the index (rather than finding a current one).
  bool Built() const { return built_; }
  // The index file's path.
  const std::string& IndexPath() const { return indexPath_; }

 private:
  struct entry {
    uint64_t high, low, offset, length;
  };

  Labeller(std::string documents, base::File file) : documents_(std::move(documents)), file_(std::move(file)) {}

  base::Error load();
  base::Error build(const struct stat& st);
  // Whether a file stands at indexPath_ that is not an index of ours.
  bool foreignIndexFile() const;
  base::Result<std::optional<entry>> find(const DocKey& id);
  base::Result<std::string> readAt(const base::File& f, uint64_t offset, uint64_t length);

  std::string documents_;
  std::string indexPath_;
  base::File file_;
  std::optional<base::File> index_;  // the index on disk
  std::vector<entry> memory_;        // or in memory, when it could not be written
  uint64_t count_ = 0;
  int64_t bytesRead_ = 0;
  bool built_ = false;
};

}  // namespace qvclient
