#include "test/testing.h"

#include <gtest/gtest.h>

#include <utility>

#include "base/file.h"
#include "base/path.h"

namespace qvtest {

TempDir::TempDir() {
  auto made = base::MakeTempDir("qvtest-");
  if (!made) {
    ADD_FAILURE() << made.error().Message();
    return;
  }
  path_ = std::move(*made);
}

TempDir::~TempDir() {
  if (base::Error e = base::RemoveAll(path_)) ADD_FAILURE() << e.Message();
}

std::string TempDir::Join(std::string_view rel) const { return base::path::Join(path_, rel); }

std::string TestDataDir() {
  std::string dir = base::path::Join(QV_SOURCE_DIR, "testdata");
  if (!base::StatPath(dir)) {
    ADD_FAILURE() << "test data is missing: expected " << dir;
  }
  return dir;
}

}  // namespace qvtest
