#include "internal/analysis/analyzer.h"

#include <array>
#include <mutex>

#include "base/format.h"
#include "base/utf8.h"
#include "internal/analysis/unicode_table.h"

namespace quorvantis::analysis {

const base::Error ErrInvalidUTF8 = base::NewError("analysis: invalid UTF-8");
const base::Error ErrTokenTooLong = base::NewError("analysis: token too long");
const base::Error ErrTooManyTokens = base::NewError("analysis: too many tokens");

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

inline void appendUTF8(std::string& out, uint32_t r) {
  char b[4];
  size_t n;
  if (r < 0x80) {
    b[0] = static_cast<char>(r);
    n = 1;
  } else if (r < 0x800) {
    b[0] = static_cast<char>(0xC0 | (r >> 6));
    b[1] = static_cast<char>(0x80 | (r & 0x3F));
    n = 2;
  } else if (r < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (r >> 12));
    b[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (r & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (r >> 18));
    b[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (r & 0x3F));
    n = 4;
  }
  out.append(b, n);
}

const base::Error errNoSink = base::NewError("analysis: token sink is required");

// One growable term buffer, handed out by the pool for one call.
struct tokenBuffer {
  std::string buf;
};

// A pool of token buffers shared by every thread using one analyzer.
class tokenBufferPool {
 public:
  std::unique_ptr<tokenBuffer> Get() {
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
    std::lock_guard lock(mu_);
    free_.push_back(std::move(b));
  }

 private:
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
  base::Result<uint32_t> run(std::string_view text, const TokenSink& sink, std::string& buf) const {
    buf.clear();
    uint32_t count = 0;
    const size_t maxBytes = static_cast<size_t>(maxTokenBytes_);
    auto endTerm = [&]() -> base::Error {
      if (buf.empty()) return {};
      if (count == maxTokens_) return base::Errorf("%w: limit %d", ErrTooManyTokens, maxTokens_);
      ++count;
      RETURN_IF_ERROR(sink(buf, count));
      buf.clear();
      return {};
    };
    auto tooLong = [&] { return base::Errorf("%w: exceeds %d bytes", ErrTokenTooLong, maxTokenBytes_); };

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
        const size_t old = buf.size();
        buf.resize(old + static_cast<size_t>(p - s));
        char* out = buf.data() + old;
        for (; s < p; ++s) *out++ = static_cast<char>(kASCII[*s]);
        if (buf.size() > maxBytes) return base::Err(tooLong());
        continue;
      }
      const uint32_t r = decodeValid(p);
      const int32_t prop = unicode_table::Property(r);
      if ((prop & 1) == 0) {
        RETURN_IF_ERROR(endTerm());
        continue;
      }
      appendUTF8(buf, static_cast<uint32_t>(static_cast<int32_t>(r) + (prop >> 1)));
      if (buf.size() > maxBytes) return base::Err(tooLong());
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
