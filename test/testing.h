// Shared test support.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace base {

// Failed expectations print an error by its message.
inline void PrintTo(const Error& e, std::ostream* os) { *os << (e ? e.Message() : std::string("<ok>")); }

}  // namespace base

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

// Built with ThreadSanitizer: its runtime does not hand a SIGBUS raised by
// the program's own loads to the program's handler, so the tests of reads
// that fault on purpose (a table file shortened under its mapping) skip
// themselves there.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// How many reports a sanitizer (AddressSanitizer, ThreadSanitizer, ...) has
// printed in this process so far: a forked child that ends without the
// runtime's exit-time checks, as a crash would, looks here to fail on them.
// Always 0 in a build without a sanitizer.
int SanitizerReports();

// The threads of this process; with a name, those named so (their comm).
size_t ProcessThreads(std::string_view name = "");

// Whether done holds within the deadline, asked again and again meanwhile
// (yielding between asks): a wait on a condition that fails, rather than
// hangs, when what it waits for never happens.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds within = std::chrono::seconds(30));

// The repository's test data directory (testdata/ at the repository root);
// fails the calling test with a clear message when it is missing.
std::string TestDataDir();

namespace internal {

inline ::testing::AssertionResult isOk(const char* expr, const base::Error& err) {
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << err.Message();
}

template <typename T>
::testing::AssertionResult isOk(const char* expr, const base::Result<T>& r) {
  if (r.has_value()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << r.error().Message();
}

}  // namespace internal

}  // namespace qvtest

// Success checks of an Error or a Result that print the error's message.
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::qvtest::internal::isOk, expr)
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::qvtest::internal::isOk, expr)
