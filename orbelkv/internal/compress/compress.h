// Block codecs of table blocks and blob values. Every compressed frame
// records the codec that made it in one byte, the Algorithm.
//
// Compress, Decompress and Canonical may be called from any number of threads
// at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orbelkv::compress {

// The codec byte of a stored frame.
//   0 none, 1 Snappy (block format), 3 Zstandard (one frame),
//   5 DEFLATE (raw stream, default level), 6 LZ4 (block format);
//   2 and 4 are accepted as LZ4 and written as 6; 7 to 255 are unassigned.
using Algorithm = uint8_t;

inline constexpr Algorithm kNone = 0;
inline constexpr Algorithm kSnappy = 1;
inline constexpr Algorithm kZstd = 3;
inline constexpr Algorithm kDeflate = 5;
inline constexpr Algorithm kLZ4 = 6;

// The code written to disk for a configured code: 6 for 2 and 4, every other
// code unchanged. Writers pass every configured code through it, so stored
// frames carry only 0, 1, 3, 5 and 6.
constexpr Algorithm Canonical(Algorithm code) {
  return (code == 2 || code == 4) ? kLZ4 : code;
}

// Returns dst followed by the compressed form of input. Never fails: for an
// unassigned code, and when LZ4 cannot make the input smaller, the input
// itself follows dst. Callers keep the result only when it is shorter than the
// input and store the input with code 0 otherwise.
std::string Compress(Algorithm code, std::string dst, std::string_view input);

// The result of Decompress: either a view of the caller's input (code 0; valid
// only while the input's owner keeps those bytes unchanged) or a buffer owned
// by this object. view() stays valid while this object lives and is not moved
// from or released.
class Decoded {
 public:
  Decoded() = default;
  static Decoded Borrow(std::string_view input) { return Decoded(input); }
  static Decoded Own(std::string bytes) { return Decoded(std::move(bytes)); }

  Decoded(Decoded&& o) noexcept { *this = std::move(o); }
  Decoded& operator=(Decoded&& o) noexcept;
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;

  std::string_view view() const { return view_; }
  size_t size() const { return view_.size(); }
  // True when view() points into the input given to Decompress.
  bool borrowed() const { return borrowed_; }
  // The bytes as an owned string: the owned buffer is moved out without a
  // copy; a borrowed input is copied.
  std::string Release() &&;

 private:
  explicit Decoded(std::string_view input) : view_(input), borrowed_(true) {}
  explicit Decoded(std::string bytes) : owned_(std::move(bytes)), view_(owned_) {}

  std::string owned_;
  std::string_view view_;
  bool borrowed_ = false;
};

// Decodes input made by code. raw_len is the decoded length the frame
// declares: the output buffer is sized from it and codecs never produce more
// than it (Snappy excepted, whose own header gives the length). Callers check
// the result's length where it matters. Code 0 returns the input itself, with
// no copy, whatever raw_len says. Unassigned codes fail with
// "compress: unknown algorithm %d"; a corrupt input gives the codec's error.
base::Result<Decoded> Decompress(Algorithm code, std::string_view input, size_t raw_len);

// Whether DecompressInto decodes code's frames: none and LZ4 (with its
// aliases).
constexpr bool DecodesInto(Algorithm code) { return code == kNone || code == 2 || code == 4 || code == kLZ4; }

// Decodes input, a frame of a code for which DecodesInto holds, into out (at
// most out.size() bytes: the stored bytes themselves for code 0, at most
// the frame's declared length for LZ4) and returns the count written; -1
// when the input does not fit out or does not decode (Decompress then gives
// the error). Allocates nothing and touches no memory but input and out.
int64_t DecompressInto(Algorithm code, std::string_view input, std::span<char> out);

namespace internal {
// The output-buffer capacity of the pooled LZ4 scratch that the next LZ4
// compression would take (0: none pooled, or it holds no buffer). For tests.
size_t NextLZ4ScratchCapacity();
}  // namespace internal

}  // namespace orbelkv::compress
