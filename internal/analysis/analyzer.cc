#include "internal/analysis/analyzer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "base/format.h"
#include "base/utf8.h"
#include "internal/analysis/unicode_table.h"

namespace quorvantis::analysis {

const base::Error ErrInvalidUTF8 = base::NewError("analysis: invalid UTF-8", base::ErrorClass::kInvalidArgument);
const base::Error ErrTokenTooLong = base::NewError("analysis: token too long", base::ErrorClass::kInvalidArgument);
const base::Error ErrTooManyTokens = base::NewError("analysis: too many tokens", base::ErrorClass::kInvalidArgument);

Analyzer::~Analyzer() = default;

namespace {

// ASCII letters and digits map to their lower-case byte, every other ASCII
// byte to 0 (a separator). Must agree with the table (tested).
constexpr std::array<uint8_t, 128> kASCII = [] {
  std::array<uint8_t, 128> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<uint8_t>(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<uint8_t>(c - 'A' + 'a');
  return t;
}();

// Decodes the code point at p of text already known to be valid UTF-8.
inline uint32_t decodeValid(const uint8_t*& p) {
  const uint8_t c = *p;
  if (c < 0xE0) {
    const uint32_t r = ((c & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    p += 2;
    return r;
  }
  if (c < 0xF0) {
    const uint32_t r = ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    p += 3;
    return r;
  }
  const uint32_t r = ((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  p += 4;
  return r;
}

inline size_t utf8Len(uint32_t r) { return r < 0x80 ? 1 : r < 0x800 ? 2 : r < 0x10000 ? 3 : 4; }

// Writes r as UTF-8 at w; returns the position after it.
inline char* putUTF8(char* w, uint32_t r) {
  if (r < 0x80) {
    *w++ = static_cast<char>(r);
  } else if (r < 0x800) {
    *w++ = static_cast<char>(0xC0 | (r >> 6));
    *w++ = static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (r >> 12));
    *w++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (r >> 18));
    *w++ = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (r & 0x3F));
  }
  return w;
}

const base::Error errNoSink = base::NewError("analysis: token sink is required");

// One growable term buffer, handed out by the pool for one call.
struct tokenBuffer {
  std::string buf;
};

// A pool of token buffers shared by every thread using one analyzer. One
// buffer sits in a lock-free slot, so a lone caller (a query, or one build
// worker per analyzer) never takes the mutex.
class tokenBufferPool {
 public:
  ~tokenBufferPool() { delete hot_.load(std::memory_order_relaxed); }

  std::unique_ptr<tokenBuffer> Get() {
    if (tokenBuffer* b = hot_.exchange(nullptr, std::memory_order_acquire)) return std::unique_ptr<tokenBuffer>(b);
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::make_unique<tokenBuffer>();
  }
  void Put(std::unique_ptr<tokenBuffer> b) {
    tokenBuffer* expected = nullptr;
    if (hot_.compare_exchange_strong(expected, b.get(), std::memory_order_release, std::memory_order_relaxed)) {
      b.release();
      return;
    }
    std::lock_guard lock(mu_);
    free_.push_back(std::move(b));
  }

 private:
  std::atomic<tokenBuffer*> hot_{nullptr};
  std::mutex mu_;  // leaf
  std::vector<std::unique_ptr<tokenBuffer>> free_;
};

class unicodeSimpleV1 final : public StreamingAnalyzer {
 public:
  unicodeSimpleV1(int64_t maxTokenBytes, uint32_t maxTokens)
      : maxTokenBytes_(maxTokenBytes < 1 ? kDefaultMaxTokenBytes : maxTokenBytes),
        maxTokens_(maxTokens == 0 ? kDefaultMaxTokens : maxTokens) {}

  std::string_view Version() const override { return kUnicodeSimpleV1; }

  base::Result<Result> Analyze(std::string_view text) const override {
    Result r;
    auto n = AnalyzeInto(text, [&r](std::string_view term, uint32_t pos) {
      r.Tokens.push_back(Token{std::string(term), pos});
      return base::Error();
    });
    if (!n) return base::Err(n.error());
    r.FieldLength = *n;
    return r;
  }

  base::Result<uint32_t> AnalyzeInto(std::string_view text, const TokenSink& sink) const override {
    if (!sink) return base::Err(errNoSink);
    if (!base::utf8::Valid(text)) return base::Err(ErrInvalidUTF8);
    std::unique_ptr<tokenBuffer> tb = pool_.Get();
    base::Result<uint32_t> r = run(text, sink, tb->buf);
    pool_.Put(std::move(tb));
    return r;
  }

 private:
  // Writes the current term straight into buf's bytes (grown only when a
  // term outgrows them) and hands out views of it.
  base::Result<uint32_t> run(std::string_view text, const TokenSink& sink, std::string& buf) const {
    const size_t maxBytes = static_cast<size_t>(maxTokenBytes_);
    // Lower-casing at most doubles a term's bytes; the slack takes one code point.
    const size_t want = std::min(2 * text.size(), maxBytes) + 4;
    if (buf.size() < want) buf.resize(want);
    char* term = buf.data();
    char* w = term;
    uint32_t count = 0;

    auto endTerm = [&]() __attribute__((always_inline)) -> base::Error {
      if (w == term) return {};
      if (count == maxTokens_) return base::Errorf("%w: limit %d", ErrTooManyTokens, maxTokens_);
      ++count;
      RETURN_IF_ERROR(sink(std::string_view(term, static_cast<size_t>(w - term)), count));
      w = term;
      return {};
    };
    // Makes room for n more bytes of the current term, or refuses the term.
    auto reserve = [&](size_t n) -> bool {
      const size_t used = static_cast<size_t>(w - term);
      if (used + n > maxBytes) return false;
      if (used + n > buf.size()) {
        buf.resize(std::max(2 * buf.size(), used + n));
        term = buf.data();
        w = term + used;
      }
      return true;
    };
    auto tooLong = [&] { return base::Err(base::Errorf("%w: exceeds %d bytes", ErrTokenTooLong, maxTokenBytes_)); };

    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const auto* const e = p + text.size();
    while (p < e) {
      const uint8_t c = *p;
      if (c < 0x80) {
        if (kASCII[c] == 0) {
          ++p;
          RETURN_IF_ERROR(endTerm());
          continue;
        }
        // A run of ASCII letters and digits, lower-cased in one step.
        const uint8_t* s = p;
        while (p < e && *p < 0x80 && kASCII[*p] != 0) ++p;
        if (!reserve(static_cast<size_t>(p - s))) return tooLong();
        for (; s < p; ++s) *w++ = static_cast<char>(kASCII[*s]);
        continue;
      }
      const uint32_t r = decodeValid(p);
      const int32_t prop = unicode_table::Property(r);
      if ((prop & 1) == 0) {
        RETURN_IF_ERROR(endTerm());
        continue;
      }
      const uint32_t lower = static_cast<uint32_t>(static_cast<int32_t>(r) + (prop >> 1));
      if (!reserve(utf8Len(lower))) return tooLong();
      w = putUTF8(w, lower);
    }
    RETURN_IF_ERROR(endTerm());
    return count;
  }

  const int64_t maxTokenBytes_;
  const uint32_t maxTokens_;
  mutable tokenBufferPool pool_;
};

}  // namespace

std::shared_ptr<Analyzer> NewUnicodeSimpleV1(int64_t maxTokenBytes, uint32_t maxTokens) {
  return std::make_shared<unicodeSimpleV1>(maxTokenBytes, maxTokens);
}

namespace internal {

Class ClassifyASCII(uint8_t c) {
  const uint8_t l = c < 0x80 ? kASCII[c] : 0;
  return {l != 0, l};
}

Class ClassifyTable(uint32_t c) {
  const int32_t p = unicode_table::Property(c);
  if ((p & 1) == 0) return {false, 0};
  return {true, static_cast<uint32_t>(static_cast<int32_t>(c) + (p >> 1))};
}

}  // namespace internal

}  // namespace quorvantis::analysis
