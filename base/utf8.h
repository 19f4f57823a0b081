// Minimal UTF-8 helpers with Go's rules: an invalid byte decodes as one
// U+FFFD of width 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base::utf8 {

constexpr int32_t kRuneError = 0xFFFD;

struct Decoded {
  int32_t rune;  // kRuneError for an invalid byte
  int width;     // bytes consumed, at least 1 when s is not empty
  bool valid;
};

// Decodes the rune starting at s[i]; i must be < s.size().
Decoded DecodeRune(std::string_view s, size_t i);
void AppendRune(std::string& out, int32_t r);
bool Valid(std::string_view s);

}  // namespace base::utf8
