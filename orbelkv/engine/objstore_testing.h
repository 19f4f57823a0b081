// Helpers of the object-store feature tests: the two real stores (a
// filesystem store in a temporary directory, an S3 bucket on the shared
// moto_server) and a forwarding wrapper that can fail or cut chosen calls.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/hash.h"
#include "base/io.h"
#include "orbelkv/db.h"
#include "orbelkv/engine/db_testing.h"
#include "orbelkv/objstore/fs.h"
#include "orbelkv/objstore/object_store.h"
#include "orbelkv/objstore/s3.h"
#include "test/moto_server.h"
#include "test/testing.h"

namespace orbelkv::testutil {

// Forwards every call to an inner store that offers all abilities, counting
// them; hooks may fail a call before it reaches the inner store.
class wrapStore final : public ObjectStore, public RangeGetter, public Sizer, public contract::ConditionalObjectStore {
 public:
  explicit wrapStore(std::shared_ptr<ObjectStore> inner) : inner_(std::move(inner)) {}

  // Returning an error fails the Put (or Create) of that key.
  std::function<base::Error(std::string_view key)> failWrite;
  // When set, a Put reads its whole body and shows it here before it
  // forwards.
  std::function<void(std::string_view key, std::string_view body)> onPut;
  // Returning an error fails the Size or List of that key (prefix).
  std::function<base::Error(std::string_view key)> failLookup;
  // Called with the key of every Get when its reader is closed.
  std::function<void(std::string_view key)> onGetClosed;
  // When set, a Create reads at most this many bytes before it forwards.
  std::atomic<int64_t> createReadLimit{-1};

  std::atomic<int> puts{0}, creates{0}, gets{0}, rangeGets{0}, sizes{0}, lists{0}, deletes{0};
  std::vector<std::string> written() {
    std::lock_guard lk(mu_);
    return written_;
  }

  base::Error Delete(const base::Context& ctx, std::string_view key) override {
    ++deletes;
    return inner_->Delete(ctx, key);
  }
  base::Result<bool> Exists(const base::Context& ctx, std::string_view key) override {
    return inner_->Exists(ctx, key);
  }
  base::Result<std::unique_ptr<base::ReadCloser>> Get(const base::Context& ctx, std::string_view key) override {
    ++gets;
    ASSIGN_OR_RETURN(std::unique_ptr<base::ReadCloser> r, inner_->Get(ctx, key));
    if (!onGetClosed) return r;
    return std::unique_ptr<base::ReadCloser>(new hookReader(std::move(r), std::string(key), onGetClosed));
  }
  base::Result<std::vector<std::string>> List(const base::Context& ctx, std::string_view prefix) override {
    ++lists;
    if (failLookup) RETURN_IF_ERROR(failLookup(prefix));
    return inner_->List(ctx, prefix);
  }
  base::Error Put(const base::Context& ctx, std::string_view key, base::Reader* r, int64_t size) override {
    ++puts;
    if (failWrite) RETURN_IF_ERROR(failWrite(key));
    note(key);
    if (!onPut) return inner_->Put(ctx, key, r, size);
    ASSIGN_OR_RETURN(std::string body, base::ReadAll(*r));
    onPut(key, body);
    base::StringReader br(body);
    return inner_->Put(ctx, key, &br, static_cast<int64_t>(body.size()));
  }
  base::Result<std::unique_ptr<base::ReadCloser>> RangeGet(const base::Context& ctx, std::string_view key,
                                                           int64_t off, int64_t n) override {
    ++rangeGets;
    return dynamic_cast<RangeGetter&>(*inner_).RangeGet(ctx, key, off, n);
  }
  base::Result<int64_t> Size(const base::Context& ctx, std::string_view key) override {
    ++sizes;
    if (failLookup) RETURN_IF_ERROR(failLookup(key));
    return dynamic_cast<Sizer&>(*inner_).Size(ctx, key);
  }
  base::Result<ObjectMetadata> CompareAndSwap(const base::Context& ctx, std::string_view key,
                                              std::string_view expected, base::Reader* r, int64_t size) override {
    return cond().CompareAndSwap(ctx, key, expected, r, size);
  }
  base::Result<ObjectMetadata> Create(const base::Context& ctx, std::string_view key, base::Reader* r,
                                      int64_t size) override {
    ++creates;
    if (failWrite) {
      if (base::Error err = failWrite(key)) return base::Err(err);
    }
    note(key);
    const int64_t limit = createReadLimit.load();
    if (limit < 0) return cond().Create(ctx, key, r, size);
    // Reads a part only, as a store that finds the key early would.
    std::string part(static_cast<size_t>(limit), '\0');
    size_t got = 0;
    while (got < part.size()) {
      base::Result<size_t> n = r->Read(std::span<char>(part.data() + got, part.size() - got));
      if (!n) break;
      got += *n;
    }
    base::Result<bool> exists = inner_->Exists(ctx, key);
    if (exists && *exists) return base::Err(base::Errorf("create %s: %w", key, ErrPreconditionFailed));
    // Pretends success having stored only what it read.
    part.resize(got);
    base::StringReader pr(part);
    return cond().Create(ctx, key, &pr, static_cast<int64_t>(got));
  }
  base::Result<ObjectMetadata> Stat(const base::Context& ctx, std::string_view key) override {
    return cond().Stat(ctx, key);
  }

 private:
  class hookReader final : public base::ReadCloser {
   public:
    hookReader(std::unique_ptr<base::ReadCloser> r, std::string key, std::function<void(std::string_view)> fn)
        : r_(std::move(r)), key_(std::move(key)), fn_(std::move(fn)) {}
    base::Result<size_t> Read(std::span<char> buf) override { return r_->Read(buf); }
    base::Error Close() override {
      base::Error err = r_->Close();
      fn_(key_);
      return err;
    }

   private:
    std::unique_ptr<base::ReadCloser> r_;
    std::string key_;
    std::function<void(std::string_view)> fn_;
  };
  contract::ConditionalObjectStore& cond() { return dynamic_cast<contract::ConditionalObjectStore&>(*inner_); }
  void note(std::string_view key) {
    std::lock_guard lk(mu_);
    written_.emplace_back(key);
  }
  std::shared_ptr<ObjectStore> inner_;
  std::mutex mu_;
  std::vector<std::string> written_;
};

// A store of the given kind ("fs" or "s3") for one test; dir holds the FS
// store's root.
inline std::shared_ptr<ObjectStore> newTestStore(const std::string& kind, const std::string& dir) {
  if (kind == "fs") {
    auto fs = objstore::FS::NewFS(dir);
    EXPECT_TRUE(fs.has_value()) << fs.error().Message();
    return fs ? std::shared_ptr<ObjectStore>(std::move(*fs)) : nullptr;
  }
  auto moto = qvtest::MotoServer::Shared();
  EXPECT_TRUE(moto.has_value()) << moto.error().Message();
  if (!moto) return nullptr;
  auto s3 = objstore::S3::NewS3((*moto)->endpoint(), (*moto)->UniqueBucket(), "", qvtest::MotoServer::kAccessKey,
                                qvtest::MotoServer::kSecretKey, qvtest::MotoServer::kRegion, false, true);
  EXPECT_TRUE(s3.has_value()) << s3.error().Message();
  return s3 ? std::shared_ptr<ObjectStore>(std::move(*s3)) : nullptr;
}

// Values of every third key go to blob files.
inline std::string valueFor(int i) { return testutil::valueOf(i, i % 3 == 0 ? 300 : 24); }

inline ColumnFamilyOptions blobCF() {
  ColumnFamilyOptions o = testutil::smallCF();
  o.KlogValueThreshold = 128;
  return o;
}

// A store with the families "a" and "b", each with two tables and blob
// values, closed.
inline void buildTwoFamilyStore(const std::string& path, int keys = 60) {
  std::unique_ptr<DB> db = mustOpen(dbOptions(path));
  ASSERT_NE(db, nullptr);
  for (const char* name : {"a", "b"}) {
    auto cf = db->CreateColumnFamily(name, blobCF());
    ASSERT_OK(cf);
    for (int round = 0; round < 2; ++round) {
      for (int i = round; i < keys; i += 2) ASSERT_OK(db->Put(cf->get(), keyOf(i), valueFor(i)));
      ASSERT_OK(db->FlushMemtable(cf->get()));
    }
  }
  ASSERT_OK(db->Close());
}

// The whole object at key ("" with a test failure when it cannot be read).
inline std::string readObject(ObjectStore& s, std::string_view key) {
  auto r = s.Get(base::Background(), key);
  EXPECT_TRUE(r.has_value()) << key << ": " << r.error().Message();
  if (!r) return {};
  auto data = base::ReadAll(**r);
  EXPECT_TRUE(data.has_value());
  EXPECT_OK((*r)->Close());
  return data.value_or("");
}

inline void writeObject(ObjectStore& s, std::string_view key, std::string_view data) {
  base::StringReader r(data);
  ASSERT_OK(s.Put(base::Background(), key, &r, static_cast<int64_t>(data.size())));
}

}  // namespace orbelkv::testutil
