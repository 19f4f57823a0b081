// The write-ahead log: one append-only file of checksummed record batches.
//
// Every commit appends exactly one batch frame before its records enter a
// memtable; opening the store replays the file to rebuild the memtable. The
// file has no header: it is batch frames back to back from byte 0,
//
//   frame  = u32 body length | u32 CRC-32C of body | body
//   body   = record*
//   record = flags | uvarint key len | uvarint value len | uvarint seq
//            | [zigzag varint TTL, when flags & 0x02] | key | value
//
// all integers little-endian. Concurrent appends are coalesced by a
// leader/follower group commit: one write (and in SyncFull one fsync) per
// group.
//
// Replay stops at the first frame that does not decode, without an error,
// whether it is a torn tail or damage in the middle: what follows it is not
// replayed. With SyncNone or SyncInterval each log loses its own unsynced
// tail in a crash, so the families of one store can come back at different
// points.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/result.h"
#include "orbelkv/internal/format/format.h"
#include "orbelkv/sync_mode.h"

namespace orbelkv::wal {

// Record flag bits (internal/format; the memtable's entry flags are the
// same).
inline constexpr uint8_t kFlagTombstone = format::kFlagTombstone;
inline constexpr uint8_t kFlagTTL = format::kFlagTTL;
inline constexpr uint8_t kFlagSingleDelete = format::kFlagSingleDelete;

inline constexpr size_t kFrameHeaderSize = 8;
// The largest body a frame's 32-bit length can describe.
inline constexpr uint64_t kMaxBodySize = 0xFFFFFFFFull;
inline constexpr base::Duration kDefaultSyncInterval = std::chrono::milliseconds(128);

// The log is closed: "wal: file already closed". Returned unwrapped, so
// callers can test it by identity; never reported to the poison callback.
extern const base::Error ErrFileClosed;

// "orbelkv: data exceeds size limit". The store's own ErrSizeLimit is this
// very value (the store package aliases it), so a refused batch matches the
// store's sentinel without this package depending on the store.
extern const base::Error ErrSizeLimit;

// One logged write (internal/format). Records handed to a Replay callback
// point into the replay buffer and are valid only until the callback
// returns; a callback that keeps them copies the bytes (the memtable does).
using Record = format::Record;

// Told of write, buffer write-out and fsync failures.
using PoisonFunc = std::function<void(const base::Error&)>;

class seams;  // wal_testing.h

// One open log file. Any number of threads may call AppendBatch at once.
//
// A write, buffer write-out or fsync failure leaves the log failed: every
// later append, Sync and FlushBuffer returns an error wrapping the first
// failure without touching the file. A failed write can leave a torn frame
// in the file, and replay stops at a torn frame, so anything appended behind
// it would be acknowledged yet never replayed.
class WAL {
 public:
  // Opens or creates the file at path for appending. With SyncFull the
  // write buffer is off whatever writeBufferSize says; a positive size turns
  // it on otherwise. SyncInterval, or a write buffer, starts the interval
  // task, which wakes every interval (kDefaultSyncInterval when not
  // positive). A newly created file's directory entry is fsynced before
  // Open returns. clock (default: the system clock) must outlive the log.
  static base::Result<std::unique_ptr<WAL>> Open(const std::string& path, SyncMode mode,
                                                 base::Duration interval, int64_t writeBufferSize,
                                                 const base::Clock* clock = nullptr);

  // Closes the log when Close was not called (its error is lost then).
  ~WAL();
  WAL(const WAL&) = delete;
  WAL& operator=(const WAL&) = delete;

  void SetPoison(PoisonFunc fn);
  // Every successful fsync adds 1 to *counter (nullptr: not counted). The
  // counter must outlive the log; several logs may share one.
  void SetSyncCounter(std::atomic<uint64_t>* counter);

  // Appends the records as one batch frame and returns once the frame's
  // commit group was written (and fsynced in SyncFull), with the group's
  // error. A batch whose body would exceed kMaxBodySize is refused with an
  // error wrapping ErrSizeLimit before anything is written. After Close:
  // ErrFileClosed.
  base::Error AppendBatch(std::span<const Record> records);
  base::Error Append(const Record& record);

  // Writes out the write buffer and fsyncs.
  base::Error Sync();
  // Writes out the write buffer without fsync.
  base::Error FlushBuffer();

  // Bytes in the log: the size at open plus every byte appended since
  // (buffered bytes included).
  int64_t Size() const;

  // Stops the interval task, writes out the buffer, fsyncs and closes the
  // file; returns the first failure of the three (the file is closed in any
  // case). Later calls succeed and do nothing.
  base::Error Close();

  SyncMode mode() const { return sync_; }

 private:
  // One waiting commit.
  struct walReq {
    std::string_view buf;           // the encoded frame
    base::Error err;                // written by the leader before done is released
    bool leader = false;            // set under mu_ when the request is handed the lead
    std::binary_semaphore done{0};  // released once: with the result, or with the lead
  };

  WAL(base::File f, SyncMode mode, int64_t size, size_t wbufCap, const base::Clock* clock);

  base::Error flushGroup(std::span<walReq* const> group);
  base::Error flushWBufLocked();  // requires fileMu_
  base::Error fsyncLocked();      // requires fileMu_
  // The error for a call on a log that failed earlier.
  static base::Error failedError(const base::Error& first);
  void intervalSync(const base::Context& ctx, base::Duration interval);
  void trip(const base::Error& err);
  void countSync();
  void stopTask();

  // Tests reach the private state below through the seams of wal_testing.h.
  friend class seams;

  // Lock order: fileMu_ before mu_. mu_ is never held across file I/O;
  // fileMu_ is held across every write, write-out, fsync and close. A lone
  // writer's append takes mu_ twice (to lead, and to hand over or end the
  // lead) and fileMu_ once.
  mutable std::mutex mu_;
  bool open_ = true;            // written under both locks, read under either; false once closed
  std::atomic<int64_t> size_;   // grows under fileMu_
  std::vector<walReq*> queue_;  // guarded by mu_
  bool flushing_ = false;       // guarded by mu_; a leader is writing
  std::atomic<bool> dirty_{false};  // written under fileMu_; the interval task reads it without
  base::Error failed_;              // guarded by fileMu_; the first durability failure

  std::mutex fileMu_;
  base::File f_;         // guarded by fileMu_
  int64_t fileEnd_ = 0;  // guarded by fileMu_; bytes in the file (size_ less the write buffer)
  const SyncMode sync_;
  const size_t wbufCap_;  // 0 = no buffering
  std::string wbuf_;      // guarded by fileMu_

  std::mutex poisonMu_;  // leaf lock
  PoisonFunc poison_;    // guarded by poisonMu_

  std::atomic<std::atomic<uint64_t>*> syncs_{nullptr};

  // Test seam, set before the log is shared between threads; empty in
  // normal use. In SyncFull, called with the group's member count after the
  // group's write and before its fsync, with fileMu_ held (not mu_, so
  // later commits can still queue behind the group).
  std::function<void(size_t members)> beforeGroupSync_;

  const base::Clock* clock_;
  std::unique_ptr<base::CancelScope> stop_;  // ends the interval task
  std::jthread task_;                        // the interval task, when running
  std::once_flag stopOnce_;
};

// The outcome of Replay: the highest sequence among the delivered records and
// the error, if any.
struct ReplayResult {
  uint64_t max_seq = 0;
  base::Error err;
};

using ReplayFunc = std::function<base::Error(const Record&)>;

// Calls fn for every record of every intact batch of the file at path, in
// file order, and returns the highest sequence delivered. Replay stops
// without error at the first torn or damaged frame (a short header, a body
// past the file's size at open, a checksum mismatch, a malformed record):
// it delivers the longest intact prefix. A missing file replays nothing.
// Errors: opening (other than a missing file), stat and read errors of the
// file, and fn's error, which ends replay (max_seq then counts that record).
ReplayResult Replay(const std::string& path, const ReplayFunc& fn);

}  // namespace orbelkv::wal
