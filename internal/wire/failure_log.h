// One line on an operator's stream per failed call, so that the cause a
// client is not told is not lost:
//   <what>: <id name>=<ID or -> status=<CODE> cause=<causes>
// The causes are the innermost errors of the failure (the store's, the
// system's, a peer's status, or the class of a refused request), never the
// request's own text, which outer errors may quote. At most
// kLinesPerSecond lines a second are written; the first line after some
// were left out says how many ("skipped=N"). A cancelled call is no
// failure and writes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace quorvantis::wire {

class FailureLog {
 public:
  static constexpr int kLinesPerSecond = 10;

  explicit FailureLog(base::Writer* out, std::string what = "search failed", std::string idName = "query_id")
      : out_(out), what_(std::move(what)), idName_(std::move(idName)) {}
  // err is the failure as it happened; status what the client was told.
  void Failed(std::string_view id, const base::Error& err, const base::Error& status);

 private:
  base::Writer* out_;
  const std::string what_, idName_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point window_;  // start of the second being counted; guarded by mu_
  int written_ = 0;                               // lines written in it; guarded by mu_
  uint64_t skipped_ = 0;                          // lines left out since the last one; guarded by mu_
};

}  // namespace quorvantis::wire
