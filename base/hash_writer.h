// A Writer that feeds what it is given into a SHA-256 and counts it: the
// digest of a stream copied with CopyContext.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/hash.h"
#include "base/io.h"

namespace base {

class Sha256Writer final : public Writer {
 public:
  Result<size_t> Write(std::string_view data) override {
    sha_.Update(data);
    n_ += static_cast<int64_t>(data.size());
    return data.size();
  }
  // The digest of everything written so far; the writer then starts anew.
  Sha256Sum Sum() { return sha_.Finish(); }
  int64_t Count() const { return n_; }

 private:
  Sha256 sha_;
  int64_t n_ = 0;
};

}  // namespace base
