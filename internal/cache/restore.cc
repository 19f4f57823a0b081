/*
 * Copies the objects a segment commit lists from the object store into a local entry directory and
 * checks each against the size and digest expected for that commit. All directories are made
 * first; then each object streams through a capped reader into a writer that feeds both the file
 * and a running SHA-256. The first failure returns at once and leaves earlier files in the entry,
 * since nothing is cleaned up here. A second function adds up the size of an entry, receipt
 * included, without touching the store.
 */
#include <limits>

#include "base/format.h"
#include "base/hash.h"
#include "base/path.h"
#include "internal/cache/errors.h"
#include "internal/cache/full_verify.h"
#include "internal/cache/nofollow.h"
#include "internal/cache/receipt.h"
#include "internal/storage/segment_schema.h"
#include "orbelkv/checkpoint_names.h"

namespace quorvantis::cache {

namespace {

// At most n bytes of r.
class limitReader final : public base::Reader {
 public:
  limitReader(base::Reader* r, int64_t n) : r_(r), left_(n) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (left_ <= 0) return base::Err(base::ErrEOF);
    if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
    base::Result<size_t> n = r_->Read(buf);
    if (n.has_value()) left_ -= static_cast<int64_t>(*n);
    return n;
  }

 private:
  base::Reader* r_;
  int64_t left_;
};

// Writes to the file first, then into the hash.
class teeWriter final : public base::Writer {
 public:
  teeWriter(base::File* f, base::Sha256* h) : f_(f), h_(h) {}
  base::Result<size_t> Write(std::string_view data) override {
    // The order matters: a failed write returns before the hash is updated, so the digest covers
    // only data the file accepted.
    RETURN_IF_ERROR(f_->WriteAll(data));
    h_->Update(data);
    return data.size();
  }

 private:
  base::File* f_;
  base::Sha256* h_;
};

}  // namespace

base::Error restoreFullEntry(const base::Context& ctx, orbelkv::ObjectStore* store, const base::File& entry,
                             const v1::SegmentCommit& commit, int64_t* copied) {
  *copied = 0;
  ASSIGN_OR_RETURN(auto inventory, expectedFilesForCommit(&commit));
  // Every family's directory is made in the restored entry before any
  // object is written.
  for (const std::string& dir : orbelkv::CheckpointFamilyDirectories(storage::kSegmentFamilies)) {
    RETURN_IF_ERROR(makeDirectoriesNoFollow(entry, dir, 0700));
  }
  const std::string prefix = commit.segment().checkpoint_prefix() + "/";
  base::CopyBuffer buffer;
  for (const v1::ObjectReference& ref : commit.segment().objects()) {
    RETURN_IF_ERROR(ctx.Err());
    const std::string rel = ref.key().substr(prefix.size());
    auto want = inventory.find(rel);
    // The bound shuts out the largest int64_t value as well, because size + 1 is computed below as
    // the read limit and must not overflow.
    if (want == inventory.end() || want->second.size >= uint64_t{std::numeric_limits<int64_t>::max()}) {
      return base::Errorf("%w: invalid restore object %q", ErrCorruptFullSegment, ref.key());
    }
    ASSIGN_OR_RETURN(std::unique_ptr<base::ReadCloser> stream, store->Get(ctx, ref.key()));
    const std::string parent = base::path::Dir(rel);
    // From here to the end of the copy the stream is open, so each early return has to close it
    // first.
    if (base::Error err = makeDirectoriesNoFollow(entry, parent == "." ? "" : parent, 0700)) {
      (void)stream->Close();
      return err;
    }
    auto file = createWriteNoFollow(entry, rel, 0600);
    if (!file) {
      (void)stream->Close();
      return file.error();
    }
    base::Sha256 h;
    teeWriter tee(&*file, &h);
    const int64_t size = static_cast<int64_t>(want->second.size);
    // One byte more than expected is let through so that an overlong object shows. With size 10
    // the limit is 11, and n becomes 11 instead of passing for 10.
    limitReader limited(stream.get(), size + 1);
    int64_t n = 0;
    base::Error copyErr = base::internal::ToError(copyContext(ctx, tee, limited, buffer.span(), &n));
    // Syncing is pointless after a failed copy, but both closes run in either case and the errors
    // are joined so that none hides another.
    base::Error syncErr = copyErr ? base::Error() : file->Sync();
    base::Error closeErr = file->Close();
    base::Error streamErr = stream->Close();
    *copied += n;
    RETURN_IF_ERROR(base::Join(copyErr, syncErr, closeErr, streamErr));
    if (n != size || h.Finish() != want->second.digest) {
      return base::Errorf("%w: restored object %q differs from authoritative receipt", ErrCorruptFullSegment,
                          ref.key());
    }
  }
  return {};
}

base::Result<int64_t> fullEntrySize(const v1::SegmentCommit& commit) {
  ASSIGN_OR_RETURN(std::string receipt, encodeReceipt(commit));
  int64_t total = static_cast<int64_t>(receipt.size());
  for (const v1::ObjectReference& ref : commit.segment().objects()) {
    const uint64_t size = ref.size_bytes();
    // The size is tested first, which makes the cast valid, and the sum is tested by subtraction
    // so that the test itself cannot overflow. With total at the maximum minus 5, a size of 5
    // passes and 6 fails.
    if (size > uint64_t{std::numeric_limits<int64_t>::max()} ||
        total > std::numeric_limits<int64_t>::max() - static_cast<int64_t>(size)) {
      return base::Err(base::Errorf("%w: entry size overflow", ErrCorruptFullSegment));
    }
    total += static_cast<int64_t>(size);
  }
  return total;
}

}  // namespace quorvantis::cache
