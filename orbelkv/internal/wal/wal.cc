#include "orbelkv/internal/wal/wal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/thread.h"
#include "orbelkv/internal/fsutil/fsutil.h"
#include "orbelkv/internal/wal/batch.h"

namespace orbelkv::wal {

const base::Error ErrFileClosed = base::NewError("wal: file already closed");
const base::Error ErrSizeLimit = base::NewError("orbelkv: data exceeds size limit");

namespace {

struct writeResult {
  int64_t n = 0;
  base::Error err;
};

// Writes all of data at the file's end, which is at offset (the log is the
// file's only writer, under its file lock): pwrite at a known offset skips
// the file-position lock a plain write takes on every call. The file is
// opened for appending, and Linux appends a pwrite to such a file whatever
// the offset, so the bytes land at the end either way. Reports how much
// went out even when it fails part way.
writeResult writeAll(const base::File& f, int64_t offset, std::string_view data) {
  writeResult r;
  while (!data.empty()) {
    const ssize_t n = ::pwrite(f.fd(), data.data(), data.size(), static_cast<off_t>(offset + r.n));
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = base::NewSysError("write", f.path(), errno);
      return r;
    }
    r.n += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return r;
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Waits for a follower's semaphore. A group without fsync is written in a
// few microseconds, less than putting a thread to sleep and waking it
// costs, so then the follower polls for a short while before it blocks.
// Under SyncFull a group lasts an fsync: polling would only burn CPU.
void awaitTurn(std::binary_semaphore& done, bool poll) {
  if (poll) {
    for (int i = 0; i < 200; ++i) {
      if (done.try_acquire()) return;
      cpuRelax();
    }
  }
  done.acquire();
}

}  // namespace

base::Result<std::unique_ptr<WAL>> WAL::Open(const std::string& path, SyncMode mode, base::Duration interval,
                                             int64_t writeBufferSize, const base::Clock* clock) {
  if (mode != SyncNone && mode != SyncFull && mode != SyncInterval) {
    return base::Err(base::Errorf("wal: unknown sync mode %d", static_cast<int>(mode)));
  }
  bool created = false;
  auto f = base::File::Open(path, O_WRONLY | O_APPEND);
  if (!f && base::Is(f.error(), base::ErrNotExist)) {
    f = base::File::Open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    created = true;
  }
  if (!f) return base::Err(f.error());
  auto st = f->Stat();
  if (!st) {
    (void)f->Close();
    return base::Err(st.error());
  }
  if (created) {
    // Without this a crash could lose the new file, and with it commits that
    // SyncFull reported durable.
    if (base::Error err = fsutil::SyncDirOf(path)) {
      (void)f->Close();
      return base::Err(err);
    }
  }
  const size_t wbufCap =
      (mode == SyncFull || writeBufferSize <= 0) ? 0 : static_cast<size_t>(writeBufferSize);
  std::unique_ptr<WAL> w(
      new WAL(std::move(*f), mode, st->st_size, wbufCap, clock != nullptr ? clock : &base::SystemClock()));
  if (mode == SyncInterval || wbufCap > 0) {
    if (interval <= base::Duration::zero()) interval = kDefaultSyncInterval;
    w->stop_ = std::make_unique<base::CancelScope>();
    base::Result<std::jthread> t = base::StartThread(
        "log sync", [w = w.get(), ctx = w->stop_->ctx(), interval] { w->intervalSync(ctx, interval); });
    if (!t) return base::Err(base::Errorf("wal: open %s: %w", path, t.error()));
    w->task_ = std::move(*t);
  }
  return w;
}

WAL::WAL(base::File f, SyncMode mode, int64_t size, size_t wbufCap, const base::Clock* clock)
    : size_(size), f_(std::move(f)), fileEnd_(size), sync_(mode), wbufCap_(wbufCap), clock_(clock) {
  if (wbufCap_ > 0) wbuf_.reserve(wbufCap_);
}

WAL::~WAL() {
  (void)Close();
  if (task_.joinable()) task_.join();
}

void WAL::SetPoison(PoisonFunc fn) {
  std::lock_guard<std::mutex> l(poisonMu_);
  poison_ = std::move(fn);
}

void WAL::SetSyncCounter(std::atomic<uint64_t>* counter) { syncs_.store(counter, std::memory_order_release); }

base::Error WAL::Append(const Record& record) { return AppendBatch(std::span<const Record>(&record, 1)); }

base::Error WAL::AppendBatch(std::span<const Record> records) {
  const uint64_t size = batchSize(records);
  if (size - kFrameHeaderSize > kMaxBodySize) {
    return base::Errorf("%w: write-ahead log batch is %d bytes, limit is %d", ErrSizeLimit,
                        size - kFrameHeaderSize, kMaxBodySize);
  }
  std::string buf = getBuf();
  encodeBatch(&buf, records, size);
  walReq req;
  req.buf = buf;

  std::unique_lock<std::mutex> l(mu_);
  if (!open_) {
    l.unlock();
    putBuf(std::move(buf));
    return ErrFileClosed;
  }
  base::Error err;
  if (!flushing_) {
    // No leader: the queue is empty (a leader clears flushing_ only once it
    // is), and this request is a group of one. A lone writer takes this
    // path on every commit.
    flushing_ = true;
    l.unlock();
    walReq* const self = &req;
    err = flushGroup(std::span<walReq* const>(&self, 1));
  } else {
    // Follower: a leader writes this request in a later group, or hands
    // the lead to it.
    queue_.push_back(&req);
    l.unlock();
    awaitTurn(req.done, sync_ != SyncFull);
    if (!req.leader) {
      putBuf(std::move(buf));
      return std::move(req.err);
    }
    // Leader: write every queued request (this one included) as one group.
    thread_local std::vector<walReq*> group;
    l.lock();
    group.swap(queue_);
    l.unlock();
    err = flushGroup(group);
    for (walReq* r : group) {
      if (r == &req) continue;
      r->err = err;
      r->done.release();  // r may be gone after this
    }
    group.clear();
  }
  // Requests that queued meanwhile (often among them the members just
  // released) form the next group. The first of them takes the lead rather
  // than this thread writing it: this caller waits for one group only,
  // however long the load lasts, and the next group gathers every request
  // that arrives while it waits to be woken.
  walReq* next = nullptr;
  l.lock();
  if (queue_.empty()) {
    flushing_ = false;
  } else {
    next = queue_.front();
    next->leader = true;
  }
  l.unlock();
  if (next != nullptr) next->done.release();
  putBuf(std::move(buf));
  return err;
}

base::Error WAL::failedError(const base::Error& first) {
  return base::Errorf("wal: log failed earlier: %w", first);
}

base::Error WAL::flushGroup(std::span<walReq* const> group) {
  std::string concat;
  std::string_view bytes;
  if (group.size() == 1) {
    bytes = group[0]->buf;
  } else {
    size_t total = 0;
    for (const walReq* r : group) total += r->buf.size();
    concat = getBuf();
    concat.reserve(total);
    for (const walReq* r : group) concat.append(r->buf);
    bytes = concat;
  }

  base::Error res;
  {
    // open_ and failed_ change only under fileMu_, so holding it is enough
    // to read them.
    std::lock_guard<std::mutex> fl(fileMu_);
    bool fresh = false;  // res is a new failure of this log
    int64_t grew = 0;
    if (!open_) {
      res = ErrFileClosed;
    } else if (failed_) {
      res = failedError(failed_);
    } else if (wbufCap_ == 0) {
      writeResult w = writeAll(f_, fileEnd_, bytes);
      grew = w.n;
      fileEnd_ += w.n;
      if (w.err) {
        res = std::move(w.err);
        fresh = true;
      } else if (sync_ == SyncFull) {
        if (beforeGroupSync_) beforeGroupSync_(group.size());
        res = fsyncLocked();
        fresh = static_cast<bool>(res);
      } else if (sync_ == SyncInterval) {
        dirty_.store(true, std::memory_order_relaxed);
      }
    } else {
      wbuf_.append(bytes);
      grew = static_cast<int64_t>(bytes.size());
      if (wbuf_.size() >= wbufCap_) {
        res = flushWBufLocked();
        fresh = static_cast<bool>(res);
      }
      if (!res) dirty_.store(true, std::memory_order_relaxed);
    }
    size_.fetch_add(grew, std::memory_order_relaxed);
    if (fresh) failed_ = res;
  }
  if (group.size() > 1) putBuf(std::move(concat));
  trip(res);
  return res;
}

base::Error WAL::flushWBufLocked() {
  if (wbuf_.empty()) return base::Error();
  writeResult w = writeAll(f_, fileEnd_, wbuf_);
  fileEnd_ += w.n;
  // Bytes of a failed write-out are not retried: the log is failed from
  // here on anyway.
  wbuf_.clear();
  return std::move(w.err);
}

base::Error WAL::fsyncLocked() {
  base::Error err = f_.Sync();
  if (!err) countSync();
  return err;
}

base::Error WAL::Sync() {
  base::Error res;
  {
    std::lock_guard<std::mutex> fl(fileMu_);
    if (!open_) return ErrFileClosed;
    dirty_.store(false, std::memory_order_relaxed);
    if (failed_) {
      res = failedError(failed_);
    } else {
      res = flushWBufLocked();
      if (!res) res = fsyncLocked();
      if (res) failed_ = res;
    }
  }
  trip(res);
  return res;
}

base::Error WAL::FlushBuffer() {
  base::Error res;
  {
    std::lock_guard<std::mutex> fl(fileMu_);
    if (!open_) return ErrFileClosed;
    // In SyncInterval the next tick must still fsync what goes out here.
    if (sync_ != SyncInterval) dirty_.store(false, std::memory_order_relaxed);
    if (failed_) {
      res = failedError(failed_);
    } else if ((res = flushWBufLocked())) {
      failed_ = res;
    }
  }
  trip(res);
  return res;
}

int64_t WAL::Size() const { return size_.load(std::memory_order_relaxed); }

void WAL::stopTask() {
  // Concurrent callers wait here until the first has joined the task.
  std::call_once(stopOnce_, [this] {
    if (!stop_) return;
    stop_->Cancel();
    // The task may close its own log (through the poison callback); it must
    // not wait for itself. The destructor joins it then.
    if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
  });
}

base::Error WAL::Close() {
  stopTask();
  std::lock_guard<std::mutex> fl(fileMu_);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!open_) return base::Error();
    open_ = false;
  }
  base::Error flushErr = failed_ ? failedError(failed_) : flushWBufLocked();
  base::Error syncErr = fsyncLocked();
  base::Error closeErr = f_.Close();
  if (flushErr) return flushErr;
  if (syncErr) return syncErr;
  return closeErr;
}

void WAL::intervalSync(const base::Context& ctx, base::Duration interval) {
  while (!clock_->Sleep(ctx, interval)) {
    if (!dirty_.load(std::memory_order_relaxed)) continue;
    // Failures reach the poison callback through trip.
    if (sync_ == SyncInterval) {
      (void)Sync();
    } else {
      (void)FlushBuffer();
    }
  }
}

void WAL::trip(const base::Error& err) {
  if (!err || err == ErrFileClosed) return;
  PoisonFunc fn;
  {
    std::lock_guard<std::mutex> l(poisonMu_);
    fn = poison_;
  }
  if (fn) fn(err);
}

void WAL::countSync() {
  if (auto* c = syncs_.load(std::memory_order_acquire)) c->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace orbelkv::wal
