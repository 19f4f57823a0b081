/*
 * Gives tests a scoped temporary directory, thread counts from /proc, a polling wait and a
 * sanitizer report count. The sanitizer hook and SanitizerReports share one atomic counter.
 * Directory problems are recorded as non-fatal gtest failures, so the calling test runs on.
 */
#include "test/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/path.h"

namespace qvtest {
namespace {
std::atomic<int> sanitizerReports{0};
}  // namespace

int SanitizerReports() { return sanitizerReports.load(std::memory_order_relaxed); }

}  // namespace qvtest

// The sanitizers call this once for every report they print (after their
// suppressions), with its one-line summary; this replaces their own, which
// only prints the line.
extern "C" void __sanitizer_report_error_summary(const char* summary) {
  qvtest::sanitizerReports.fetch_add(1, std::memory_order_relaxed);
  std::fprintf(stderr, "%s\n", summary);
}

namespace qvtest {

TempDir::TempDir() {
  auto made = base::MakeTempDir("qvtest-");
  if (!made) {
    // Fatal assertions do not compile in a constructor; after this failure path_ stays empty.
    ADD_FAILURE() << made.error().Message();
    return;
  }
  path_ = std::move(*made);
}

TempDir::~TempDir() {
  if (base::Error e = base::RemoveAll(path_)) ADD_FAILURE() << e.Message();
}

std::string TempDir::Join(std::string_view rel) const { return base::path::Join(path_, rel); }

size_t ProcessThreads(std::string_view name) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    if (name.empty()) {
      n++;
      continue;
    }
    base::Result<std::string> comm = base::ReadFile((e.path() / "comm").string());
    // The kernel ends comm with a newline, cut off here, and keeps at most 15 bytes of a name, so
    // a longer one never matches. A thread whose comm cannot be read is not counted.
    if (comm && std::string_view(*comm).substr(0, comm->find('\n')) == name) n++;
  }
  return n;
}

std::string TestDataDir() {
  std::string dir = base::path::Join(QV_SOURCE_DIR, "testdata");
  if (!base::StatPath(dir)) {
    ADD_FAILURE() << "test data is missing: expected " << dir;
  }
  return dir;
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  // The condition comes before the clock, so done runs at least once even when within is zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace qvtest
