// Batched directory listings through an open directory descriptor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/result.h"

namespace quorvantis::cache {

struct dirEntry {
  std::string name;
  // DT_DIR, DT_REG, DT_LNK, ... as the file system reports it (DT_UNKNOWN
  // when it does not).
  unsigned char type;
};

// Reads a directory from its beginning, a batch of names at a time, without
// "." and "..". The directory handle must outlive the reader.
class directoryReader {
 public:
  // Rewinds the descriptor first: a duplicated descriptor shares its offset
  // with the original, so an earlier listing through either would otherwise
  // hide names.
  static base::Result<directoryReader> Start(const base::File& dir);

  // Up to max names (at least one is asked for); empty at the end.
  base::Result<std::vector<dirEntry>> Next(size_t max);

 private:
  explicit directoryReader(const base::File* dir);
  base::Error fill();

  const base::File* dir_;
  std::unique_ptr<char[]> buf_;
  size_t len_ = 0;
  size_t pos_ = 0;
  bool eof_ = false;
};

// Lists dir batch by batch (at least one name a batch), calling fn for each
// name; the first error fn returns stops the listing.
base::Error listBatches(const base::File& dir, int batch, const std::function<base::Error(const dirEntry&)>& fn);

}  // namespace quorvantis::cache
