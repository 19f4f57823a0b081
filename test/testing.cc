#include "test/testing.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include "base/file.h"
#include "base/path.h"

namespace qvtest {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = base::path::Join(tmp && *tmp ? tmp : "/tmp", "qvtest-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << " failed";
  }
  path_ = tmpl;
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
