// What the benchmark programs share besides Google Benchmark: ending the
// program when a step of its setting fails, and scratch directories.
#pragma once

#include <errno.h>  // program_invocation_short_name
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/result.h"

namespace benchutil {

// A benchmark whose setting cannot be built measures nothing: this writes
// "<program>: <what>" to standard error and exits with status 1.
[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "%s: %.*s\n", program_invocation_short_name, static_cast<int>(what.size()), what.data());
  std::exit(1);
}

// r's value, or fail with "<what>: <error>".
template <typename T>
T must(base::Result<T> r, std::string_view what) {
  if (!r) fail(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}
inline void must(const base::Error& err, std::string_view what) {
  if (err) fail(std::string(what) + ": " + err.Message());
}

// r's error, if any: for a step whose value is not wanted.
template <typename T>
base::Error errOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

// "<prefix>-<pid>" under the temporary root, not made: a scratch path of
// this process's own, so that two runs of one benchmark at once do not
// remove each other's files.
inline std::string scratchPath(std::string_view prefix) {
  return base::path::Join(base::TempRoot(), base::Sprintf("%s-%d", prefix, ::getpid()));
}

// An empty directory "<prefix>-<pid>-<name>" under the temporary root; a
// leftover of that name is removed first. The caller removes it.
inline std::string freshDir(std::string_view prefix, std::string_view name) {
  std::string dir = base::path::Join(base::TempRoot(), base::Sprintf("%s-%d-%s", prefix, ::getpid(), name));
  (void)base::RemoveAll(dir);
  must(base::MkdirAll(dir), "mkdir");
  return dir;
}

}  // namespace benchutil
