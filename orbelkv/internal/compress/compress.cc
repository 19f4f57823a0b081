#include "orbelkv/internal/compress/compress.h"

#include <lz4.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace orbelkv::compress {

Decoded& Decoded::operator=(Decoded&& o) noexcept {
  if (this == &o) return *this;
  borrowed_ = o.borrowed_;
  if (borrowed_) {
    owned_.clear();
    view_ = o.view_;
  } else {
    owned_ = std::move(o.owned_);
    view_ = owned_;  // the moved string may live elsewhere (small buffers)
  }
  o.owned_.clear();
  o.view_ = {};
  o.borrowed_ = false;
  return *this;
}

std::string Decoded::Release() && {
  std::string out = borrowed_ ? std::string(view_) : std::move(owned_);
  owned_.clear();
  view_ = {};
  borrowed_ = false;
  return out;
}

namespace {

// Grows s by n bytes for a codec to write into and returns a pointer to the
// first new byte. (Zero-filled: resize_and_overwrite of this library version
// reports a wrong size.)
char* growBy(std::string& s, size_t n) {
  const size_t old = s.size();
  s.resize(old + n);
  return s.data() + old;
}

// ---- LZ4 -------------------------------------------------------------------

// The LZ4 compressor state (its match table) and an output buffer, reused
// through a pool so that steady-state compression allocates nothing.
struct lz4Scratch {
  lz4Scratch() : state(new char[LZ4_sizeofState()]) {}
  std::unique_ptr<char[]> state;
  std::unique_ptr<char[]> buf;
  size_t bufCap = 0;
};

// Output buffers above this are dropped rather than kept in the pool.
constexpr size_t kMaxPooledLZ4Buffer = 1 << 20;

class lz4Pool {
 public:
  std::unique_ptr<lz4Scratch> Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto s = std::move(free_.back());
        free_.pop_back();
        return s;
      }
    }
    return std::make_unique<lz4Scratch>();
  }
  size_t NextCapacity() {
    std::lock_guard lock(mu_);
    return free_.empty() ? 0 : free_.back()->bufCap;
  }
  void Put(std::unique_ptr<lz4Scratch> s) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(s));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<lz4Scratch>> free_;
};

lz4Pool& lz4Scratches() {
  static auto* pool = new lz4Pool();  // process-wide; never destroyed
  return *pool;
}

void compressLZ4(std::string& dst, std::string_view in) {
  if (in.empty()) return;  // nothing to compress; the input (empty) follows dst
  auto s = lz4Scratches().Get();
  const size_t bound = in.size() + in.size() / 255 + 16;
  if (s->bufCap < bound) {
    s->buf.reset(new char[bound]);
    s->bufCap = bound;
  }
  int n = 0;
  if (in.size() <= LZ4_MAX_INPUT_SIZE) {
    n = LZ4_compress_fast_extState(s->state.get(), in.data(), s->buf.get(),
                                   static_cast<int>(in.size()), static_cast<int>(bound), 1);
  }
  // A block that does not get smaller counts as incompressible: the input
  // follows dst unchanged, and the caller stores it with code 0.
  if (n <= 0 || static_cast<size_t>(n) >= in.size()) {
    dst.append(in);
  } else {
    dst.append(s->buf.get(), static_cast<size_t>(n));
  }
  // The pool keeps no large buffers (whichever way the block went).
  if (s->bufCap > kMaxPooledLZ4Buffer) {
    s->buf.reset();
    s->bufCap = 0;
  }
  lz4Scratches().Put(std::move(s));
}

base::Result<Decoded> decompressLZ4(std::string_view in, size_t raw_len) {
  if (in.empty()) return Decoded::Own(std::string());
  if (in.size() > INT_MAX || raw_len > static_cast<size_t>(INT_MAX)) {
    return base::Err(base::NewError("lz4: invalid source or destination buffer too short"));
  }
  std::string out;
  char* p = growBy(out, raw_len);
  const int n = LZ4_decompress_safe(in.data(), p, static_cast<int>(in.size()), static_cast<int>(raw_len));
  if (n < 0) return base::Err(base::NewError("lz4: invalid source or destination buffer too short"));
  out.resize(static_cast<size_t>(n));
  return Decoded::Own(std::move(out));
}

// ---- Snappy ----------------------------------------------------------------

void compressSnappy(std::string& dst, std::string_view in) {
  if (in.size() > UINT32_MAX) {  // the block header holds a 32-bit length
    dst.append(in);
    return;
  }
  const size_t old = dst.size();
  char* p = growBy(dst, snappy::MaxCompressedLength(in.size()));
  size_t n = 0;
  snappy::RawCompress(in.data(), in.size(), p, &n);
  dst.resize(old + n);
}

base::Result<Decoded> decompressSnappy(std::string_view in) {
  static const base::Error kCorrupt = base::NewError("snappy: corrupt input");
  size_t n = 0;
  if (!snappy::GetUncompressedLength(in.data(), in.size(), &n)) return base::Err(kCorrupt);
  // No Snappy element expands more than 64 output bytes per 3 input bytes; a
  // header declaring more is corrupt, and must not make us allocate it.
  if (n / 22 > in.size()) return base::Err(kCorrupt);
  std::string out;
  char* p = growBy(out, n);
  if (!snappy::RawUncompress(in.data(), in.size(), p)) return base::Err(kCorrupt);
  return Decoded::Own(std::move(out));
}

// ---- Zstandard -------------------------------------------------------------

// One encoder used by one compression at a time, and a pool of decoders so
// that decodes run in parallel. Built once per process.
class zstdCodec {
 public:
  zstdCodec() : cctx_(ZSTD_createCCtx()) {
    if (cctx_ != nullptr) {
      ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT);
      ZSTD_CCtx_setParameter(cctx_, ZSTD_c_contentSizeFlag, 1);
    }
  }

  void Compress(std::string& dst, std::string_view in) {
    const size_t old = dst.size();
    const size_t bound = ZSTD_compressBound(in.size());
    char* p = growBy(dst, bound);
    size_t n;
    {
      std::lock_guard lock(encMu_);
      if (cctx_ != nullptr) {
        n = ZSTD_compress2(cctx_, p, bound, in.data(), in.size());
      } else {
        n = ZSTD_compress(p, bound, in.data(), in.size(), ZSTD_CLEVEL_DEFAULT);
      }
    }
    if (ZSTD_isError(n)) {
      // Cannot happen with a bound-sized output; keep "never fails" anyway:
      // the input follows dst and the caller stores it raw.
      dst.resize(old);
      dst.append(in);
      return;
    }
    dst.resize(old + n);
  }

  base::Result<Decoded> Decompress(std::string_view in, size_t raw_len) {
    ZSTD_DCtx* d = getDCtx();
    if (d == nullptr) return base::Err(base::NewError("zstd: cannot create a decoder"));
    auto result = decodeAll(d, in, raw_len);
    putDCtx(d);
    return result;
  }

 private:
  // Decodes every frame of in straight into a buffer of raw_len bytes.
  // Output beyond raw_len means the frame's declared length is wrong: it is an
  // error, never a buffer that grows without bound on corrupt input.
  static base::Result<Decoded> decodeAll(ZSTD_DCtx* d, std::string_view in, size_t raw_len) {
    std::string out;
    if (in.empty()) return Decoded::Own(std::move(out));
    char* p = growBy(out, raw_len);
    const size_t n = ZSTD_decompressDCtx(d, p, raw_len, in.data(), in.size());
    if (ZSTD_isError(n)) {
      if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) {
        return base::Err(base::NewError("zstd: decoded data exceeds the declared length"));
      }
      return base::Err(base::Errorf("zstd: %s", std::string(ZSTD_getErrorName(n))));
    }
    out.resize(n);
    return Decoded::Own(std::move(out));
  }

  ZSTD_DCtx* getDCtx() {
    {
      std::lock_guard lock(decMu_);
      if (!free_.empty()) {
        ZSTD_DCtx* d = free_.back();
        free_.pop_back();
        return d;
      }
    }
    return ZSTD_createDCtx();
  }
  void putDCtx(ZSTD_DCtx* d) {
    std::lock_guard lock(decMu_);
    free_.push_back(d);
  }

  std::mutex encMu_;  // one compression at a time
  ZSTD_CCtx* cctx_;
  std::mutex decMu_;  // guards free_
  std::vector<ZSTD_DCtx*> free_;
};

zstdCodec& zstd() {
  static auto* codec = new zstdCodec();  // process-wide; never destroyed
  return *codec;
}

// ---- DEFLATE ---------------------------------------------------------------

void compressDeflate(std::string& dst, std::string_view in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    dst.append(in);  // no memory for the compressor: store raw
    return;
  }
  const size_t old = dst.size();
  // deflateBound is exact for a single-call stream; one call suffices unless
  // the input exceeds what uInt can count.
  const size_t bound = deflateBound(&zs, static_cast<uLong>(in.size()));
  char* p = growBy(dst, bound);
  zs.next_out = reinterpret_cast<Bytef*>(p);
  zs.avail_out = 0;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  size_t in_left = in.size();
  size_t out_left = bound;
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (zs.avail_in == 0) {
      const size_t take = std::min<size_t>(in_left, UINT_MAX);
      zs.avail_in = static_cast<uInt>(take);
      in_left -= take;
    }
    if (zs.avail_out == 0) {
      const size_t give = std::min<size_t>(out_left, UINT_MAX);
      zs.avail_out = static_cast<uInt>(give);
      out_left -= give;
    }
    rc = deflate(&zs, in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_BUF_ERROR && zs.avail_out == 0 && out_left > 0) rc = Z_OK;
  }
  const size_t produced = reinterpret_cast<char*>(zs.next_out) - p;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    dst.resize(old);
    dst.append(in);
    return;
  }
  dst.resize(old + produced);
}

base::Result<Decoded> decompressDeflate(std::string_view in, size_t raw_len) {
  std::string out;
  if (raw_len == 0) return Decoded::Own(std::move(out));
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return base::Err(base::NewError("flate: cannot create a decoder"));
  char* p = growBy(out, raw_len);
  zs.next_out = reinterpret_cast<Bytef*>(p);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  size_t in_left = in.size();
  size_t out_left = raw_len;
  base::Error err;
  for (;;) {
    if (zs.avail_in == 0 && in_left > 0) {
      const size_t take = std::min<size_t>(in_left, UINT_MAX);
      zs.avail_in = static_cast<uInt>(take);
      in_left -= take;
    }
    if (zs.avail_out == 0) {
      if (out_left == 0) break;  // full: bytes beyond raw_len are not read
      const size_t give = std::min<size_t>(out_left, UINT_MAX);
      zs.avail_out = static_cast<uInt>(give);
      out_left -= give;
    }
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;  // the stream ended before raw_len: keep what came
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && in_left == 0) {
      // The input ran out inside the stream: truncated, not a short stream.
      err = base::NewError("flate: unexpected end of input");
      break;
    }
    if (rc == Z_BUF_ERROR) continue;
    err = base::Errorf("flate: corrupt input: %s", std::string(zs.msg != nullptr ? zs.msg : "invalid data"));
    break;
  }
  const size_t produced = reinterpret_cast<char*>(zs.next_out) - p;
  inflateEnd(&zs);
  if (err) return base::Err(err);
  out.resize(produced);
  return Decoded::Own(std::move(out));
}

}  // namespace

namespace internal {
size_t NextLZ4ScratchCapacity() { return lz4Scratches().NextCapacity(); }
}  // namespace internal

std::string Compress(Algorithm code, std::string dst, std::string_view input) {
  switch (code) {
    case kSnappy:
      compressSnappy(dst, input);
      break;
    case kZstd:
      zstd().Compress(dst, input);
      break;
    case kDeflate:
      compressDeflate(dst, input);
      break;
    case 2:
    case 4:
    case kLZ4:
      compressLZ4(dst, input);
      break;
    default:  // 0 and the unassigned codes
      dst.append(input);
      break;
  }
  return dst;
}

int64_t DecompressInto(Algorithm code, std::string_view input, std::span<char> out) {
  if (code == kNone) {
    if (input.size() > out.size()) return -1;
    std::memcpy(out.data(), input.data(), input.size());
    return static_cast<int64_t>(input.size());
  }
  if (!DecodesInto(code) || input.empty() || input.size() > INT_MAX || out.size() > static_cast<size_t>(INT_MAX)) {
    return -1;
  }
  const int n = LZ4_decompress_safe(input.data(), out.data(), static_cast<int>(input.size()),
                                    static_cast<int>(out.size()));
  return n < 0 ? -1 : n;
}

base::Result<Decoded> Decompress(Algorithm code, std::string_view input, size_t raw_len) {
  switch (code) {
    case kNone:
      return Decoded::Borrow(input);
    case kSnappy:
      return decompressSnappy(input);
    case kZstd:
      return zstd().Decompress(input, raw_len);
    case kDeflate:
      return decompressDeflate(input, raw_len);
    case 2:
    case 4:
    case kLZ4:
      return decompressLZ4(input, raw_len);
    default:
      return base::Err(base::Errorf("compress: unknown algorithm %d", static_cast<int>(code)));
  }
}

}  // namespace orbelkv::compress
