// What the block tier tells the operator about what it did on its own: one
// line per quarantined block file, at most kLinesPerMinute a minute (a disk
// going bad must not flood the log); the lines held back are counted in the
// next one written.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/io.h"
#include "base/mutex.h"

namespace quorvantis::cache {

class blockNotices {
 public:
  static constexpr int kLinesPerMinute = 16;

  // Null: nowhere.
  void setLog(base::Writer* log) { log_ = log; }

  // A damaged block file of size bytes, moved to quarantine as path.
  void quarantined(std::string_view path, int64_t size) {
    if (log_ == nullptr) return;
    base::UniqueLock l(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (now - windowStart_ >= std::chrono::minutes(1)) {
      windowStart_ = now;
      written_ = 0;
    }
    if (written_ >= kLinesPerMinute) {
      held_++;
      return;
    }
    written_++;
    std::string line = base::Sprintf("cache: quarantined a damaged block file (%d bytes) as %s", size, path);
    if (held_ > 0) line += base::Sprintf(" (%d more quarantined block files not shown)", held_);
    held_ = 0;
    (void)log_->Write(line + "\n");
  }

  // Any other line, never held back.
  void line(const std::string& text) {
    if (log_ == nullptr) return;
    base::UniqueLock l(mu_);
    (void)log_->Write(text + "\n");
  }

 private:
  base::Writer* log_ = nullptr;
  base::Mutex mu_;  // a leaf lock
  std::chrono::steady_clock::time_point windowStart_ GUARDED_BY(mu_){};
  int written_ GUARDED_BY(mu_) = 0;
  int64_t held_ GUARDED_BY(mu_) = 0;
};

}  // namespace quorvantis::cache
