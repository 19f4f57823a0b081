// A small program over the store's public API, built against an installed
// orbelkv package (see CMakeLists.txt here): it opens a database, creates
// two column families, writes with one-operation puts and with a
// transaction over both families, scans a range with an iterator, takes a
// checkpoint and reads the checkpoint back.
//
//   kv <database directory> <checkpoint directory>
//
// Both directories are created; the checkpoint directory must not hold a
// database yet. Exits non-zero, with the error, when any step fails.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "orbelkv/columnfamily.h"
#include "orbelkv/db.h"
#include "orbelkv/errors.h"
#include "orbelkv/iterator.h"
#include "orbelkv/options.h"
#include "orbelkv/txn.h"

namespace {

int fail(std::string_view step, const base::Error& err) {
  std::fprintf(stderr, "kv: %.*s: %s\n", static_cast<int>(step.size()), step.data(), err.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kv <database directory> <checkpoint directory>\n");
    return 2;
  }
  orbelkv::Options opts;
  opts.Path = argv[1];
  auto opened = orbelkv::Open(opts);
  if (!opened) return fail("open", opened.error());
  std::unique_ptr<orbelkv::DB> db = std::move(*opened);

  // Two families: users by name, and their orders. A family keeps its own
  // options, files and key order.
  auto users = db->CreateColumnFamily("users", orbelkv::DefaultColumnFamilyOptions());
  if (!users) return fail("create users", users.error());
  orbelkv::ColumnFamilyOptions orderOpts = orbelkv::DefaultColumnFamilyOptions();
  orderOpts.EnableBloomFilter = true;
  auto orders = db->CreateColumnFamily("orders", orderOpts);
  if (!orders) return fail("create orders", orders.error());

  for (std::string_view name : {"ada", "grace", "linus", "margaret"}) {
    if (auto err = db->Put(users->get(), name, "joined"); err) return fail("put", err);
  }

  // One transaction over both families: both writes or neither.
  auto txn = db->BeginWithIsolation(orbelkv::SnapshotIsolation);
  if (!txn) return fail("begin", txn.error());
  if (auto err = (*txn)->Put(users->get(), "grace", "ordered"); err) return fail("txn put", err);
  if (auto err = (*txn)->Put(orders->get(), "grace/0001", "compiler, 1"); err) return fail("txn put", err);
  if (auto err = (*txn)->Commit(); err) return fail("commit", err);

  auto got = db->Get(users->get(), "grace");
  if (!got) return fail("get", got.error());
  std::printf("users/grace = %s\n", got->c_str());
  if (auto missing = db->Get(users->get(), "nobody"); missing || !base::Is(missing.error(), orbelkv::ErrNotFound)) {
    std::fprintf(stderr, "kv: users/nobody: want ErrNotFound\n");
    return 1;
  }

  // Users from "b" up to (not including) "m", through a snapshot.
  auto snap = db->AcquireSnapshot();
  orbelkv::IteratorOptions range;
  range.LowerBound = "b";
  range.UpperBound = "m";
  int scanned = 0;
  {
    auto it = snap->NewIteratorOpts(**users, range);
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      std::printf("scan %.*s = %.*s\n", static_cast<int>(it->Key().size()), it->Key().data(),
                  static_cast<int>(it->Value().size()), it->Value().data());
      ++scanned;
    }
    if (it->Err()) return fail("scan", it->Err());
  }
  snap->Release();
  if (scanned != 2) {
    std::fprintf(stderr, "kv: scan found %d users in [b, m), want 2\n", scanned);
    return 1;
  }

  // An openable copy of the whole store, then the store closed.
  if (auto err = db->Checkpoint(argv[2]); err) return fail("checkpoint", err);
  if (auto err = db->Close(); err) return fail("close", err);

  orbelkv::Options copyOpts;
  copyOpts.Path = argv[2];
  copyOpts.ReadOnly = true;
  auto copy = orbelkv::Open(copyOpts);
  if (!copy) return fail("open checkpoint", copy.error());
  auto copied = (*copy)->Get((*copy)->GetColumnFamily("orders").get(), "grace/0001");
  if (!copied) return fail("get from checkpoint", copied.error());
  std::printf("checkpoint orders/grace/0001 = %s\n", copied->c_str());
  if (auto err = (*copy)->Close(); err) return fail("close checkpoint", err);
  return 0;
}
