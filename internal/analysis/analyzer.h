// Text analysis: the "unicode-simple-v1" analyzer. A term is a maximal run
// of Unicode letters (category L*) and decimal digits (Nd), each mapped to
// its simple lower-case form; everything else separates terms. No stemming,
// no stop list, no normalisation. The same rules cut document text at build
// time and query text at query time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvantis::analysis {

extern const base::Error ErrInvalidUTF8;    // "analysis: invalid UTF-8"
extern const base::Error ErrTokenTooLong;   // "analysis: token too long"
extern const base::Error ErrTooManyTokens;  // "analysis: too many tokens"

inline constexpr std::string_view kUnicodeSimpleV1 = "unicode-simple-v1";
inline constexpr int64_t kDefaultMaxTokenBytes = 1048576;
inline constexpr uint32_t kDefaultMaxTokens = 1048576;

struct Token {
  std::string Term;
  uint32_t Position = 0;  // from 1, consecutive within one text
  friend bool operator==(const Token&, const Token&) = default;
};

struct Result {
  std::vector<Token> Tokens;
  uint32_t FieldLength = 0;  // the number of tokens
};

// Receives each term and its position; the bytes are valid only during the
// call. A returned error stops the analysis.
using TokenSink = std::function<base::Error(std::string_view term, uint32_t position)>;

class Analyzer {
 public:
  virtual ~Analyzer();
  virtual base::Result<Result> Analyze(std::string_view text) const = 0;
  virtual std::string_view Version() const = 0;
};

class StreamingAnalyzer : public Analyzer {
 public:
  // Streams each term to sink in text order and returns the token count; 0
  // on any error (tokens already handed to the sink stay handed).
  virtual base::Result<uint32_t> AnalyzeInto(std::string_view text, const TokenSink& sink) const = 0;
};

// The analyzer with the given limits: the most bytes of one lower-cased term
// (below 1: 1,048,576) and the most tokens of one text (0: 1,048,576). It
// may be used by many threads at once; the result is also a
// StreamingAnalyzer.
std::shared_ptr<Analyzer> NewUnicodeSimpleV1(int64_t maxTokenBytes, uint32_t maxTokens);

namespace internal {

// The classification of one code point: whether it belongs to a term and,
// if so, the code point it becomes. Exposed so that tests can compare the
// ASCII fast path with the table and the table with ICU.
struct Class {
  bool word;
  uint32_t lower;
};
Class ClassifyASCII(uint8_t c);
Class ClassifyTable(uint32_t c);

}  // namespace internal

}  // namespace quorvantis::analysis
