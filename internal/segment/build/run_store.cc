/*
 * Keeps a directory of run files in step with a resource ledger and with two in-memory sets,
 * pending_ and runs_. A write starts as a randomly named partial file in pending_, is encoded
 * through one shared buffer, renamed after its partition and sequence, and listed in runs_ last;
 * open and remove accept only paths listed there. Three locks nest in one order: writeMu_ for a
 * whole write, the ledger's inventory lock while a finished file and its ledger entry change
 * together, then mu_ for the sets and the page pool. Decoders borrow pages from that pool and give
 * them back. verifyInventory checks the directory against the sets, and abort drops whatever both
 * still hold.
 */
#include "internal/segment/build/run_store.h"

#include <algorithm>
#include <array>

#include "base/event.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/random.h"

namespace quorvantis::segment {

namespace {

constexpr size_t kWriterBytes = 65536;

// Eight random bytes become 16 hex digits, the form isRecognizedPartial expects; change the two
// together.
base::Result<std::string> partialPath(const std::string& root) {
  std::array<uint8_t, 8> nonce;
  if (base::Error err = base::RandomBytes(nonce)) {
    return base::Err(base::Errorf("segment: generate run nonce: %w", err));
  }
  return base::path::Join(root, ".run-" + base::HexEncode(std::span<const uint8_t>(nonce)) + ".partial");
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// Field 1, prefix "ab" and sequence 7 give p-00000001-2-6162-s-0000000000000007.run. A one-byte
// prefix prints 00 for its second byte, so "b" reads 1-6200. The fixed-width sequence makes a
// partition's names sort in sequence order.
std::string runFileName(uint64_t sequence, const partitionKey& key) {
  return base::Sprintf("p-%08x-%d-%02x%02x-s-%016x%s", key.FieldID, key.PrefixLen, key.Prefix[0],
                       key.PrefixLen == 1 ? 0 : key.Prefix[1], sequence, ".run");
}

bool isRecognizedPartial(std::string_view name) {
  // 5 characters of ".run-", 16 of nonce and 8 of ".partial" make 29, so the nonce is at offsets 5
  // to 20.
  if (name.size() != 29 || !name.starts_with(".run-") || !name.ends_with(".partial")) return false;
  return std::all_of(name.begin() + 5, name.begin() + 21, isLowerHex);
}

// One 64 KiB write buffer, aimed at each new run file in turn.
class runStore::bufferedWriter final : public base::Writer {
 public:
  // Reserved once for the store's life: Write appends only what fits, so the buffer never grows
  // past this.
  bufferedWriter() { buf_.reserve(kWriterBytes); }
  void aim(runFileHandle* target) {
    target_ = target;
    // Bytes left by a run that failed before its flush must not reach the next file.
    buf_.clear();
  }
  base::Result<size_t> Write(std::string_view data) override {
    // buf_ never holds more than kWriterBytes, so the subtraction cannot wrap. With 60000 bytes
    // held, 5536 are free: a write of 6000 flushes first and then starts the buffer anew.
    if (data.size() <= kWriterBytes - buf_.size()) {
      buf_.append(data);
      return data.size();
    }
    RETURN_IF_ERROR(Flush());
    // Data of a whole buffer or more goes straight to the file. The flush above has to come first,
    // or these bytes would overtake the earlier ones.
    if (data.size() >= kWriterBytes) {
      RETURN_IF_ERROR(writeFull(*target_, data));
    } else {
      buf_.append(data);
    }
    return data.size();
  }
  base::Error Flush() {
    if (buf_.empty()) return {};
    base::Error err = writeFull(*target_, buf_);
    // Cleared on failure too, so a later flush does not write the same bytes again.
    buf_.clear();
    return err;
  }

 private:
  runFileHandle* target_ = nullptr;
  std::string buf_;
};

runStore::runStore(const runStoreOptions& o)
    : ledger_(o.Ledger),
      retainOnError_(o.RetainOnError),
      pageBytes_(o.PageBytes),
      maxTermBytes_(o.MaxTermBytes),
      fs_(o.Filesystem != nullptr ? o.Filesystem : &osRunFilesystem()),
      durable_(o.Durable),
      maxPages_(o.MaxPooledPages) {}

runStore::~runStore() = default;

base::Result<std::unique_ptr<runStore>> runStore::newRunStore(runStoreOptions o) {
  if (o.Root.empty()) return base::Err(base::Errorf("%w: run store requires a root", ErrResourceAccounting));
  if (o.Ledger == nullptr) return base::Err(base::Errorf("%w: run store requires a ledger", ErrResourceAccounting));
  if (o.PageBytes < kRunMinPageTarget) {
    return base::Err(base::Errorf("%w: run page target %d", ErrSpillRecordTooLarge, o.PageBytes));
  }
  if (o.MaxTermBytes <= 0) {
    return base::Err(base::Errorf("%w: run maximum term bytes %d", ErrSpillRecordTooLarge, o.MaxTermBytes));
  }
  // Called for its error alone: a page target and term limit that have no valid hard cap are
  // refused before the directory is made.
  RETURN_IF_ERROR(runPageHardCap(o.PageBytes, o.MaxTermBytes));
  std::unique_ptr<runStore> s(new runStore(o));
  auto root = absoluteCleanPath(o.Root);
  if (!root) {
    return base::Err(base::Errorf("%w: resolve run root %s: %v", ErrResourceAccounting, o.Root, root.error()));
  }
  // Kept absolute and clean, because owned compares a path's directory with it as plain text.
  s->root_ = std::move(*root);
  if (base::Error err = s->fs_->MkdirAll(s->root_); err) {
    return base::Err(base::Errorf("segment: create run root: %w", err));
  }
  return s;
}

base::Result<std::string> runStore::owned(std::string_view path) const {
  auto abs = absoluteCleanPath(path);
  if (!abs) return base::Err(base::Errorf("%w: resolve run path %s: %v", ErrResourceAccounting, path, abs.error()));
  // Only direct children pass: under root /r, /r/a.run is accepted and /r/sub/a.run is refused.
  if (base::path::Dir(*abs) != root_) {
    return base::Err(base::Errorf("%w: %s is outside run root %s", ErrResourceAccounting, path, root_));
  }
  return abs;
}

// The ledger forgets the path even where retain leaves the file on disk. The inventory lock is
// released before mu_ is taken.
void runStore::discard(const std::string& path, bool retain) {
  {
    auto inventory = ledger_->holdInventory();
    if (!retain) (void)fs_->Remove(path);
    (void)ledger_->removedTemporary(path);
  }
  std::lock_guard<std::mutex> l(mu_);
  pending_.erase(path);
}

// The producer runs while writeMu_ is held, so it must not call write on the same store; open and
// remove do not take that lock. The returned run is a copy of the entry in runs_.
base::Result<runFile> runStore::write(const base::Context& ctx, uint64_t sequence, resourceKind kind,
                                      const runProducer& producer, const partitionKey& key) {
  if (kind != resourceKind::kMiniRun && kind != resourceKind::kCompaction) {
    return base::Err(base::Errorf("%w: %s cannot own a mini-run", ErrResourceAccounting, String(kind)));
  }
  if (!producer) return base::Err(base::Errorf("%w: run producer is required", ErrCorruptSpillRun));
  RETURN_IF_ERROR(ctx.Err());
  ASSIGN_OR_RETURN(const std::string partial, partialPath(root_));
  // One run is written at a time: the writer and the scratch are shared.
  std::lock_guard<std::mutex> writing(writeMu_);
  ASSIGN_OR_RETURN(std::unique_ptr<runFileHandle> handle, fs_->Create(partial));
  withState([&] { pending_.insert(partial); });
  if (base::Error err = ledger_->createdTemporary(partial, kind, 0); err) {
    (void)handle->Close();
    (void)fs_->Remove(partial);
    withState([&] { pending_.erase(partial); });
    return base::Err(err);
  }

  // From here every failure cleans up: the handle is closed, and the file
  // leaves the ledger under the name it is registered with and, unless
  // retained, the disk under the name it has there.
  bool closed = false;
  // The names differ only between the rename on disk and the ledger's own. If renamedTemporary
  // fails there, the file is removed as final and the ledger entry as partial.
  std::string diskPath = partial;
  std::string ledgerPath = partial;
  auto fail = [&](base::Error err) -> base::Result<runFile> {
    if (!closed) (void)handle->Close();
    {
      auto inventory = ledger_->holdInventory();
      if (!retainOnError_) (void)fs_->Remove(diskPath);
      (void)ledger_->removedTemporary(ledgerPath);
    }
    withState([&] {
      // pending_ holds the partial name before the rename and the final one after it; erasing a
      // name that is absent does nothing.
      pending_.erase(diskPath);
      pending_.erase(partial);
    });
    return base::Err(std::move(err));
  };

  auto written = writeTo(ctx, handle.get(), sequence, producer, key, &closed);
  if (!written) return fail(written.error());
  runFile run = std::move(*written);
  const std::string final = base::path::Join(root_, runFileName(sequence, key));
  // writeMu_ keeps another write from publishing this name between the check and the rename, which
  // on POSIX would silently replace the published file.
  bool exists = false;
  withState([&] { exists = runs_.contains(final); });
  if (exists) return fail(base::Errorf("%w: run %s already exists", ErrResourceAccounting, final));
  {
    auto inventory = ledger_->holdInventory();
    if (base::Error err = fs_->Rename(partial, final); err) {
      // fail takes the inventory lock itself, so it must be released here first.
      inventory.unlock();
      return fail(err);
    }
    withState([&] {
      pending_.erase(partial);
      pending_.insert(final);
    });
    diskPath = final;
    if (base::Error err = ledger_->renamedTemporary(partial, final); err) {
      inventory.unlock();
      return fail(err);
    }
    ledgerPath = final;
  }
  // The ledger has carried the file at 0 bytes until now; its size is known only once the encoder
  // has finished.
  if (base::Error err = ledger_->resizedTemporary(final, run.Summary.FileBytes); err) return fail(err);
  if (durable_) {
    // The contents were synced before the close; syncing the directory makes the new name durable
    // as well.
    if (base::Error err = fs_->SyncDir(root_); err) return fail(err);
  }
  if (base::Error err = ledger_->addWritten(kind, run.Summary.FileBytes); err) return fail(err);
  if (base::Error err = ledger_->addRun(kind); err) return fail(err);
  run.Path = final;
  run.Compacted = kind == resourceKind::kCompaction;
  // Published after the last step that can fail, and in one step under the lock, so abort finds
  // the path in exactly one of the sets.
  withState([&] {
    runs_.emplace(final, run);
    pending_.erase(final);
  });
  return run;
}

// Sets *closed before closing, so that a failing Close is not followed by a second one in write's
// cleanup.
base::Result<runFile> runStore::writeTo(const base::Context& ctx, runFileHandle* handle, uint64_t sequence,
                                        const runProducer& producer, const partitionKey& key, bool* closed) {
  if (!writer_) writer_ = std::make_unique<bufferedWriter>();
  writer_->aim(handle);
  ASSIGN_OR_RETURN(auto encoder, runEncoder::newRunEncoder(writer_.get(), sequence, pageBytes_, &scratch_, key));
  // The context is tested before every record, through its event: a
  // function call a record was a twentieth of a flush.
  const base::Event& done = ctx.Done();
  base::Error err = producer([&](uint32_t fieldID, std::string_view term, uint32_t ordinal, uint32_t fieldLength,
                                 uint32_t frequency) -> base::Error {
    if (done.IsSet()) RETURN_IF_ERROR(ctx.Err());
    return encoder->append(postingAggregate{fieldID, term, ordinal, fieldLength, frequency});
  });
  RETURN_IF_ERROR(err);
  ASSIGN_OR_RETURN(runSummary summary, encoder->finish());
  // The file's tail may still sit in the buffer, so this has to precede the sync and the close.
  RETURN_IF_ERROR(writer_->Flush());
  if (durable_) RETURN_IF_ERROR(handle->Sync());
  *closed = true;
  RETURN_IF_ERROR(handle->Close());
  // The path and the compaction mark are filled in by write, after the rename.
  return runFile{"", summary, false};
}

// The decoder takes over the file handle and returns its pages through a callback that holds this
// store, so the store must outlive it. If the decoder cannot be opened, the handle is closed here.
base::Result<std::unique_ptr<runDecoder>> runStore::open(const runFile& run) {
  ASSIGN_OR_RETURN(const std::string path, owned(run.Path));
  bool published = false;
  withState([&] { published = runs_.contains(path); });
  if (!published) {
    return base::Err(base::Errorf("%w: %s is not a published run", ErrResourceAccounting, path));
  }
  // Lstat does not follow a symbolic link, so a link in the run's place is refused too.
  auto info = fs_->Lstat(path);
  if (!info) return base::Err(base::Errorf("segment: inspect run: %w", info.error()));
  if (!info->regular) return base::Err(base::Errorf("%w: %s is not a regular file", ErrResourceAccounting, path));
  auto file = fs_->Open(path);
  if (!file) return base::Err(base::Errorf("segment: open run: %w", file.error()));
  std::string payload = takePage();
  std::string stored = takePage();
  auto decoder = runDecoder::openRunDecoder(file->get(), pageBytes_, maxTermBytes_, std::move(payload),
                                            std::move(stored));
  if (!decoder) {
    (void)(*file)->Close();
    return base::Err(decoder.error());
  }
  (*decoder)->setCloser(std::move(*file));
  (*decoder)->setRecycle([this](std::string&& page) { returnPage(std::move(page)); });
  return decoder;
}

std::string runStore::takePage() {
  std::lock_guard<std::mutex> l(mu_);
  // An empty string stands for a page when the pool has none.
  if (pages_.empty()) return {};
  std::string p = std::move(pages_.back());
  pages_.pop_back();
  return p;
}

void runStore::returnPage(std::string&& page) {
  // A string that never allocated holds only its inline capacity: nothing
  // worth pooling.
  if (page.capacity() <= std::string().capacity()) return;
  std::lock_guard<std::mutex> l(mu_);
  // A page beyond the pool's limit stays with the caller's string and is freed with it.
  if (static_cast<int64_t>(pages_.size()) >= maxPages_) return;
  page.clear();
  pages_.push_back(std::move(page));
}

base::Error runStore::remove(const runFile& run) {
  ASSIGN_OR_RETURN(const std::string path, owned(run.Path));
  bool published = false;
  withState([&] { published = runs_.contains(path); });
  if (!published) return base::Errorf("%w: %s is not a published run", ErrResourceAccounting, path);
  // A run is removed by the one merge that read it: nobody else removes it
  // between the look-up and the erase.
  {
    auto inventory = ledger_->holdInventory();
    // A file already gone still has its ledger entry and listing dropped. Any other failure leaves
    // the run listed, so abort tries it again.
    if (base::Error err = fs_->Remove(path); err && !base::Is(err, base::ErrNotExist)) {
      return base::Errorf("segment: remove run: %w", err);
    }
    RETURN_IF_ERROR(ledger_->removedTemporary(path));
  }
  withState([&] { runs_.erase(path); });
  return {};
}

base::Error runStore::verifyInventory() const {
  std::lock_guard<std::mutex> l(mu_);
  auto names = fs_->ReadDir(root_);
  if (!names) return base::Errorf("segment: read run root: %w", names.error());
  // The views point at the keys of runs_, which stay put while mu_ is held.
  std::set<std::string_view> seen;
  for (const auto& name : *names) {
    const std::string path = base::path::Join(root_, name);
    auto info = fs_->Lstat(path);
    if (!info) return base::Errorf("segment: inspect run entry: %w", info.error());
    if (!info->regular) return base::Errorf("%w: %s is not a regular file", ErrResourceAccounting, path);
    if (auto it = runs_.find(path); it != runs_.end()) {
      if (info->size != it->second.Summary.FileBytes) {
        return base::Errorf("%w: run %s is %d bytes, inventory claims %d", ErrResourceAccounting, path, info->size,
                            it->second.Summary.FileBytes);
      }
      seen.insert(it->first);
      continue;
    }
    // Being pending is not enough: the name must also have the partial form.
    if (!pending_.contains(path) || !isRecognizedPartial(name)) {
      return base::Errorf("%w: unknown file %s beneath the run root", ErrResourceAccounting, path);
    }
  }
  for (const auto& [path, run] : runs_) {
    if (!seen.contains(path)) return base::Errorf("%w: published run %s is missing", ErrResourceAccounting, path);
  }
  return {};
}

base::Error runStore::abort() {
  auto inventory = ledger_->holdInventory();  // before mu_, as in write
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> paths;
  for (const auto& [path, run] : runs_) paths.push_back(path);
  paths.insert(paths.end(), pending_.begin(), pending_.end());
  // Sorted so that the error kept, the first one, does not depend on which set a path came from.
  // Later paths are still processed after an error.
  std::sort(paths.begin(), paths.end());
  base::Error first;
  for (const auto& path : paths) {
    if (!retainOnError_) {
      if (base::Error err = fs_->Remove(path); err && !base::Is(err, base::ErrNotExist) && !first) {
        first = base::Errorf("segment: remove run: %w", err);
      }
    }
    if (base::Error err = ledger_->removedTemporary(path); err && !first) first = err;
  }
  runs_.clear();
  pending_.clear();
  return first;
}

}  // namespace quorvantis::segment
