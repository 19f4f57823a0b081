// Shared setting of the store benchmarks: 1,000,000 entries of 16-byte keys
// and 100-byte values in one column family of a fresh database.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/file.h"
#include "orbelkv/columnfamily.h"
#include "orbelkv/db.h"

namespace benchdb {

constexpr int kEntries = 1'000'000;
constexpr size_t kKeyLen = 16;
constexpr size_t kValueLen = 100;

[[noreturn]] inline void die(const base::Error& err) {
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  std::abort();
}

// Fixed-width keys: 16 bytes of the number in hex, so that byte order is
// numeric order.
inline void formatKey(uint64_t n, char* out) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = kKeyLen - 1; i >= 0; --i, n >>= 4) out[i] = kHex[n & 15];
}

// A new directory under $TMPDIR (or /tmp) named from prefix.
inline std::string makeTempDir(const char* prefix) {
  auto dir = base::MakeTempDir(std::string(prefix) + "-");
  if (!dir) std::abort();
  return std::move(*dir);
}

// A fresh database with one family "bench" of default options; closed and
// removed on destruction.
struct Fixture {
  std::string dir;
  std::unique_ptr<orbelkv::DB> db;
  std::shared_ptr<orbelkv::ColumnFamily> cf;

  explicit Fixture(const char* prefix, orbelkv::Options o = {}) : dir(makeTempDir(prefix)) {
    o.Path = dir;
    auto opened = orbelkv::Open(o);
    if (!opened) die(opened.error());
    db = std::move(*opened);
    auto c = db->CreateColumnFamily("bench", orbelkv::DefaultColumnFamilyOptions());
    if (!c) die(c.error());
    cf = std::move(*c);
  }
  ~Fixture() {
    if (base::Error err = db->Close()) die(err);
    db.reset();
    (void)base::RemoveAll(dir);
  }
};

}  // namespace benchdb
