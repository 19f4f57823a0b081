// Shared test support.
#pragma once

#include <string>

#include "base/context.h"

namespace qvtest {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object is destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(std::string_view rel) const;

 private:
  std::string path_;
};

// The repository's path to shared test data (../shared/data from the
// repository root); fails the calling test with a clear message when missing.
std::string SharedDataDir();

}  // namespace qvtest
