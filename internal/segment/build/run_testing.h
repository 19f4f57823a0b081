// Test support for run files: an in-memory source and a hand-built run.
#pragma once

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/crc32c.h"
#include "base/hash.h"
#include "internal/codec/bigendian.h"
#include "internal/segment/build/run_filesystem.h"
#include "internal/segment/build/run_format.h"

namespace quorvantis::segment::runtesting {

class stringRunSource final : public runSource {
 public:
  // data must outlive the source.
  explicit stringRunSource(std::string_view data) : data_(data) {}
  // Gives a short count near the end and ErrEOF once nothing is left: ten bytes read through an
  // eight-byte buffer give 8, then 2, then ErrEOF.
  base::Result<size_t> Read(std::span<char> buf) override {
    // Seek can leave the position past the end, so this test also keeps the subtraction below from
    // wrapping.
    if (pos_ >= data_.size()) return base::Err(base::ErrEOF);
    const size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // A negative offset wraps when cast to unsigned, and the addition wraps back: from the end of 77
  // bytes, -52 gives 25. The range is not checked; a position past the end shows up as ErrEOF at
  // the next Read.
  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    if (whence == SEEK_SET) pos_ = static_cast<size_t>(offset);
    if (whence == SEEK_CUR) pos_ += static_cast<size_t>(offset);
    if (whence == SEEK_END) pos_ = data_.size() + static_cast<size_t>(offset);
    return static_cast<int64_t>(pos_);
  }
  base::Error Close() override { return {}; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// A run whose pages carry the given raw payloads, with correct checksums,
// totals and digest; record counts and logical bytes are given per page.
struct rawPage {
  std::string payload;
  // Neither count is checked against the payload, so a test can build a page whose claims disagree
  // with its contents.
  uint32_t records;
  uint32_t logical;
};

// Lays out header, pages, footer and digest in file order. The page target is just recorded in the
// header; payloads of any size are written as given. No pages gives a valid empty layout with zero
// totals.
inline std::string buildRun(const partitionKey& key, uint64_t sequence, uint32_t pageTarget,
                            const std::vector<rawPage>& pages) {
  std::string out(kRunHeaderBytes, '\0');
  std::memcpy(out.data(), "QVAH", 4);
  codec::StoreUint16BE(out.data() + 4, kRunVersion);
  out[6] = static_cast<char>(key.PrefixLen);
  codec::StoreUint32BE(out.data() + 7, key.FieldID);
  out[11] = static_cast<char>(key.Prefix[0]);
  out[12] = static_cast<char>(key.Prefix[1]);
  codec::StoreUint64BE(out.data() + 13, sequence);
  codec::StoreUint32BE(out.data() + 21, pageTarget);
  uint64_t records = 0, logical = 0;
  for (const auto& p : pages) {
    // A zero byte precedes the payload. The stored length counts it but the checksum does not:
    // payload "abc" gives length 4 and a CRC over three bytes.
    std::string body(1, '\0');
    body += p.payload;
    char h[kRunPageHeaderBytes];
    std::memcpy(h, "PAGE", 4);
    codec::StoreUint32BE(h + 4, static_cast<uint32_t>(body.size()));
    codec::StoreUint32BE(h + 8, p.logical);
    codec::StoreUint32BE(h + 12, p.records);
    codec::StoreUint32BE(h + 16, base::Crc32c(p.payload));
    out.append(h, sizeof h);
    out += body;
    records += p.records;
    logical += p.logical;
  }
  char f[kRunFooterBytes];
  std::memcpy(f, "DONE", 4);
  codec::StoreUint64BE(f + 4, records);
  codec::StoreUint64BE(f + 12, logical);
  out.append(f, sizeof f);
  // The digest covers everything before it, footer included, so it has to be computed after the
  // footer is appended and before its own bytes are.
  const base::Sha256Sum sum = base::Sha256Digest(out);
  out.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  return out;
}

// A distinct error lets tests tell an injected failure from a real one of the operating system.
inline const base::Error kInjected = base::NewError("injected fault");

// The operating system's files, with failures on demand.
class faultyFilesystem final : public runFilesystem {
 public:
  int64_t failWriteAfter = -1;  // bytes accepted before every write fails
  bool failRename = false;
  bool failSync = false;

  // The handle keeps a pointer to this object and reads the switches at each call, so a fault can
  // be armed while a file is open, and this object must outlive its handles.
  base::Result<std::unique_ptr<runFileHandle>> Create(const std::string& path) override {
    ASSIGN_OR_RETURN(auto h, os().Create(path));
    return std::unique_ptr<runFileHandle>(new handle(this, std::move(h)));
  }
  base::Result<runFileInfo> Lstat(const std::string& p) override { return os().Lstat(p); }
  base::Error MkdirAll(const std::string& p) override { return os().MkdirAll(p); }
  base::Result<std::unique_ptr<runSource>> Open(const std::string& p) override { return os().Open(p); }
  base::Result<std::vector<std::string>> ReadDir(const std::string& p) override { return os().ReadDir(p); }
  base::Error Remove(const std::string& p) override { return os().Remove(p); }
  base::Error Rename(const std::string& from, const std::string& to) override {
    // Fails before touching the disk, so the file stays under its old name.
    if (failRename) return kInjected;
    return os().Rename(from, to);
  }
  base::Error SyncDir(const std::string& p) override { return os().SyncDir(p); }

 private:
  static runFilesystem& os() { return osRunFilesystem(); }
  class handle final : public runFileHandle {
   public:
    handle(faultyFilesystem* fs, std::unique_ptr<runFileHandle> h) : fs_(fs), h_(std::move(h)) {}
    base::Result<size_t> Write(std::string_view data) override {
      if (fs_->failWriteAfter >= 0) {
        // A write that would cross the limit is refused whole and not counted: with 900 of 1000
        // bytes used, 200 more fail but 100 still fit.
        if (written_ + static_cast<int64_t>(data.size()) > fs_->failWriteAfter) return base::Err(kInjected);
      }
      written_ += static_cast<int64_t>(data.size());
      return h_->Write(data);
    }
    base::Error Close() override { return h_->Close(); }
    std::string Name() const override { return h_->Name(); }
    base::Error Sync() override { return fs_->failSync ? kInjected : h_->Sync(); }

   private:
    faultyFilesystem* fs_;
    std::unique_ptr<runFileHandle> h_;
    // Counted per handle, so each file created gets the full allowance.
    int64_t written_ = 0;
  };
};

}  // namespace quorvantis::segment::runtesting
