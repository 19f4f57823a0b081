/*
 * Serves table bytes either from a local file leased from the open-file cache or from an object
 * fetched by ranged requests. The two factory functions do the step that can fail, acquiring the
 * lease or asking for the object's size, before they build a source. A local read goes straight to
 * the leased file. Object reads, of the table and of its blob files alike, meet in one private
 * routine and differ only in the key they pass.
 */
#include "orbelkv/internal/sst/source.h"

#include "base/path.h"
#include "orbelkv/internal/cache/file_cache.h"
#include "orbelkv/internal/filename/filename.h"
#include "orbelkv/objstore/object_store.h"

namespace orbelkv::sst {

Source::~Source() = default;
BlobSource::~BlobSource() = default;

namespace {

class localSource final : public Source {
 public:
  localSource(std::string path, cache::FileCache* fc, cache::FileCache::Lease lease)
      : path_(std::move(path)), fc_(fc), lease_(std::move(lease)) {}
  // Gives up the lease even when the owner did not call Close; after an explicit Close, closed_
  // makes this a no-op.
  ~localSource() override { (void)Close(); }

  base::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    // The lease goes first, so this source no longer holds the file when its path is evicted.
    lease_.Release();
    fc_->Evict(path_);
    return {};
  }

  base::Result<size_t> ReadAt(const base::Context& ctx, std::span<char> buf, uint64_t off) override {
    if (base::Error err = ctx.Err(); err) return base::Err(err);
    return lease_.file().ReadAt(buf, static_cast<int64_t>(off));
  }

  base::Result<int64_t> Size(const base::Context& ctx) override {
    if (base::Error err = ctx.Err(); err) return base::Err(err);
    ASSIGN_OR_RETURN(struct stat st, lease_.file().Stat());
    return static_cast<int64_t>(st.st_size);
  }

  std::span<const char> Mapped() override { return lease_.Map(); }

 private:
  std::string path_;
  cache::FileCache* fc_;
  cache::FileCache::Lease lease_;
  bool closed_ = false;
};

// The fields stay as constructed and each read opens its own stream, so concurrent reads share
// nothing here beyond rg_. Inheriting BlobSource is what lets a dynamic_cast from Source find the
// blob ability.
class objectSource final : public Source, public BlobSource {
 public:
  objectSource(RangeGetter* rg, std::string key, std::string blobStem, int64_t size)
      : rg_(rg), key_(std::move(key)), blobStem_(std::move(blobStem)), size_(size) {}

  base::Error Close() override { return {}; }

  base::Result<size_t> ReadAt(const base::Context& ctx, std::span<char> buf, uint64_t off) override {
    return read(ctx, key_, buf, off);
  }

  base::Result<size_t> ReadBlobAt(const base::Context& ctx, uint64_t blobID, std::span<char> buf,
                                  uint64_t off) override {
    return read(ctx, BlobObjectKey(blobID), buf, off);
  }

  std::string BlobObjectKey(uint64_t blobID) const override {
    return filename::BlobFilePath(base::path::Dir(key_), blobStem_, blobID);
  }

  base::Result<int64_t> Size(const base::Context& ctx) override {
    if (base::Error err = ctx.Err(); err) return base::Err(err);
    return size_;
  }

 private:
  // One ranged request of exactly the bytes asked for, read until the
  // buffer is full or the stream ends.
  base::Result<size_t> read(const base::Context& ctx, const std::string& key, std::span<char> buf,
                            uint64_t off) {
    if (buf.empty()) return size_t{0};
    ASSIGN_OR_RETURN(std::unique_ptr<base::ReadCloser> rc,
                     rg_->RangeGet(ctx, key, static_cast<int64_t>(off), static_cast<int64_t>(buf.size())));
    size_t got = 0;
    base::Error err;
    // One Read may deliver less than asked, so the counts add up. With a 100-byte buffer and 60
    // bytes left, reads of 40 and 20 followed by ErrEOF return 60; any other error discards the
    // partial count.
    while (got < buf.size()) {
      auto n = rc->Read(buf.subspan(got));
      if (!n.has_value()) {
        if (!base::Is(n.error(), base::ErrEOF)) err = n.error();
        break;
      }
      got += *n;
    }
    (void)rc->Close();
    if (err) return base::Err(err);
    return got;
  }

  RangeGetter* rg_;
  std::string key_;
  std::string blobStem_;
  int64_t size_;
};

}  // namespace

base::Result<std::unique_ptr<Source>> OpenLocalSource(const std::string& path, cache::FileCache* fc) {
  ASSIGN_OR_RETURN(cache::FileCache::Lease lease, fc->Acquire(path));
  return std::unique_ptr<Source>(new localSource(path, fc, std::move(lease)));
}

bool isLocalSource(const Source* src) { return dynamic_cast<const localSource*>(src) != nullptr; }

base::Result<std::unique_ptr<Source>> NewObjectSource(const base::Context& ctx, RangeGetter* rg, Sizer* sizer,
                                                      std::string key, std::string blobStem) {
  // Must precede the next line, which moves key away.
  ASSIGN_OR_RETURN(int64_t size, sizer->Size(ctx, key));
  return std::unique_ptr<Source>(new objectSource(rg, std::move(key), std::move(blobStem), size));
}

}  // namespace orbelkv::sst
