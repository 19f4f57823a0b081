// The object-store contract, written once and run against every store.
// A store joins by adding a StoreMaker to kStores below.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/format.h"
#include "base/io.h"
#include "orbelkv/objstore/fs.h"
#include "orbelkv/objstore/object_store.h"
#include "orbelkv/objstore/s3.h"
#include "test/moto_server.h"
#include "test/testing.h"

namespace orbelkv::objstore {
namespace {

// An environment owning one store (and whatever it needs: a temp dir, a bucket).
class StoreEnv {
 public:
  // Environments are destroyed through unique_ptr<StoreEnv>, so the destructor must be virtual for
  // the derived members to be released.
  virtual ~StoreEnv() = default;
  // The environment keeps ownership, so the pointer is valid only while it lives. It is null when
  // S3Env could not be set up.
  virtual ObjectStore* store() = 0;
};

class FSEnv final : public StoreEnv {
 public:
  FSEnv() {
    auto fs = FS::NewFS(dir_.Join("root"));
    EXPECT_TRUE(fs.has_value()) << fs.error().Message();
    fs_ = std::move(*fs);
  }
  ObjectStore* store() override { return fs_.get(); }

 private:
  // Declared before fs_ and therefore destroyed after it, so the store is gone before its
  // directory object is.
  qvtest::TempDir dir_;
  std::unique_ptr<FS> fs_;
};

// A fresh bucket on the process's moto_server, keys under a prefix.
class S3Env final : public StoreEnv {
 public:
  S3Env() {
    auto moto = qvtest::MotoServer::Shared();
    if (!moto) {
      // A constructor cannot use the ASSERT macros, which return from the function. It records the
      // failure and leaves s3_ null, which SetUp then turns into a fatal failure.
      ADD_FAILURE() << moto.error().Message();
      return;
    }
    auto s3 = S3::NewS3((*moto)->endpoint(), (*moto)->UniqueBucket(), "contract", qvtest::MotoServer::kAccessKey,
                        qvtest::MotoServer::kSecretKey, qvtest::MotoServer::kRegion, false, true);
    EXPECT_TRUE(s3.has_value()) << s3.error().Message();
    if (s3) s3_ = std::move(*s3);
  }
  ObjectStore* store() override { return s3_.get(); }

 private:
  std::unique_ptr<S3> s3_;
};

// Holds a factory, not a finished store, so that each test can build an environment of its own.
struct StoreMaker {
  const char* name;
  std::function<std::unique_ptr<StoreEnv>()> make;
};

// Names the parameter in test listings instead of dumping its bytes.
void PrintTo(const StoreMaker& m, std::ostream* os) { *os << m.name; }

// The lambdas run in SetUp, not during static initialization, so listing the tests creates no
// store.
const StoreMaker kStores[] = {
    {"FS", [] { return std::unique_ptr<StoreEnv>(new FSEnv()); }},
    {"S3", [] { return std::unique_ptr<StoreEnv>(new S3Env()); }},
};

// Runs each TEST_P once per entry of kStores, on a fresh environment. Tests may therefore reuse
// short keys and assume an empty store, as the listing test does when it expects exactly its own
// four keys.
class StoreContract : public ::testing::TestWithParam<StoreMaker> {
 protected:
  void SetUp() override {
    env_ = GetParam().make();
    store_ = env_->store();
    // A fatal failure in SetUp makes gtest skip the test body, so tests can use store_ without
    // checking it.
    ASSERT_NE(store_, nullptr);
  }

  void put(std::string_view key, std::string_view data) {
    base::StringReader r(data);
    base::Error e = store_->Put(ctx_, key, &r, static_cast<int64_t>(data.size()));
    ASSERT_OK(e) << e.Message();
  }

  // Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value. A
  // failure is recorded and "" comes back. The stream is closed even when reading it failed.
  std::string get(std::string_view key) {
    auto s = store_->Get(ctx_, key);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (!s) return {};
    auto data = base::ReadAll(**s);
    EXPECT_OK((*s)->Close());
    EXPECT_TRUE(data.has_value());
    return data.value_or("");
  }

  std::string rangeGet(std::string_view key, int64_t off, int64_t n) {
    // Range reads are a separate interface found by a cast, so a store that joins kStores must
    // implement RangeGetter as well. The same holds for Sizer and the conditional interface below.
    auto* rg = dynamic_cast<RangeGetter*>(store_);
    EXPECT_NE(rg, nullptr);
    auto s = rg->RangeGet(ctx_, key, off, n);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (!s) return {};
    auto data = base::ReadAll(**s);
    EXPECT_OK((*s)->Close());
    return data.value_or("");
  }

  contract::ConditionalObjectStore* cond() {
    auto* c = dynamic_cast<contract::ConditionalObjectStore*>(store_);
    EXPECT_NE(c, nullptr);
    return c;
  }

  base::Context ctx_;
  std::unique_ptr<StoreEnv> env_;
  // Borrowed from env_, which must outlive it.
  ObjectStore* store_ = nullptr;
};

TEST_P(StoreContract, PutGetReplaceDelete) {
  put("a/b/c.txt", "hello");
  EXPECT_EQ(get("a/b/c.txt"), "hello");
  put("a/b/c.txt", "replaced");
  EXPECT_EQ(get("a/b/c.txt"), "replaced");
  EXPECT_EQ(store_->Exists(ctx_, "a/b/c.txt").value(), true);
  ASSERT_OK(store_->Delete(ctx_, "a/b/c.txt"));
  EXPECT_EQ(store_->Exists(ctx_, "a/b/c.txt").value(), false);
  // Deleting what is gone is success.
  EXPECT_OK(store_->Delete(ctx_, "a/b/c.txt"));
}

TEST_P(StoreContract, MissingObjectIsNotExist) {
  auto g = store_->Get(ctx_, "no/such");
  ASSERT_FALSE(g);
  EXPECT_TRUE(base::Is(g.error(), base::ErrNotExist)) << g.error().Message();
  // Absence is an ordinary answer for Exists, a value of false, whereas Get, Size and Stat report
  // it as ErrNotExist.
  auto e = store_->Exists(ctx_, "no/such");
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(*e);
  auto sz = dynamic_cast<Sizer*>(store_)->Size(ctx_, "no/such");
  ASSERT_FALSE(sz);
  EXPECT_TRUE(base::Is(sz.error(), base::ErrNotExist));
  auto st = cond()->Stat(ctx_, "no/such");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrNotExist));
}

TEST_P(StoreContract, RangeGetAndSize) {
  put("r", "0123456789");
  EXPECT_EQ(rangeGet("r", 0, 4), "0123");
  // The arguments are offset and length, not offset and end: 3 and 4 give the bytes 3 to 6.
  EXPECT_EQ(rangeGet("r", 3, 4), "3456");
  EXPECT_EQ(rangeGet("r", 8, 10), "89");   // past the end: up to the end
  EXPECT_EQ(rangeGet("r", 10, 1), "");     // at the end: empty
  EXPECT_EQ(dynamic_cast<Sizer*>(store_)->Size(ctx_, "r").value(), 10);
}

TEST_P(StoreContract, ListByPlainTextPrefixInOrder) {
  // Stored out of order on purpose, so the sorted result below has to come from List. Order is by
  // byte: "a/b/c" precedes "a/bc" because "/" (0x2F) is less than "c" (0x63).
  for (const char* k : {"a/x", "a/bc", "a/b/c", "b"}) put(k, k);
  auto all = store_->List(ctx_, "");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::vector<std::string>{"a/b/c", "a/bc", "a/x", "b"}));
  // The prefix is plain text, not a directory, so "a/bc" matches too.
  auto some = store_->List(ctx_, "a/b");
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(*some, (std::vector<std::string>{"a/b/c", "a/bc"}));
  // No match is an empty list, not an error.
  EXPECT_TRUE(store_->List(ctx_, "zzz").value().empty());
}

TEST_P(StoreContract, InvalidKeysRefused) {
  base::StringReader r("x");
  for (const std::string& key : {std::string(""), std::string("/a"), std::string("a//b"),
                                 std::string("a/"), std::string("a/../b"), std::string("a\\b")}) {
    base::Error e = store_->Put(ctx_, key, &r, 1);
    ASSERT_TRUE(e) << key;
    // The exact text is part of the contract, so stores must word this refusal alike.
    EXPECT_EQ(e.Message(), base::Sprintf("invalid object key %q", key));
    EXPECT_TRUE(store_->Get(ctx_, key).error());
    EXPECT_TRUE(store_->Exists(ctx_, key).error());
  }
}

TEST_P(StoreContract, CreateOnlyIfAbsent) {
  base::StringReader r1("first");
  auto m = cond()->Create(ctx_, "obj", &r1, 5);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_FALSE(m->Version.empty());
  EXPECT_EQ(m->Size, 5);

  base::StringReader r2("second");
  auto again = cond()->Create(ctx_, "obj", &r2, 6);
  ASSERT_FALSE(again);
  // The error must match under both names, the store's own and the contract's, so callers can test
  // for either.
  EXPECT_TRUE(base::Is(again.error(), ErrPreconditionFailed)) << again.error().Message();
  EXPECT_TRUE(base::Is(again.error(), contract::ErrPreconditionFailed));
  // The refused Create must leave the first content in place.
  EXPECT_EQ(get("obj"), "first");
}

TEST_P(StoreContract, CompareAndSwapOnVersion) {
  put("ptr", "v1");
  auto st = cond()->Stat(ctx_, "ptr");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  base::StringReader r("v2");
  auto swapped = cond()->CompareAndSwap(ctx_, "ptr", st->Version, &r, 2);
  ASSERT_TRUE(swapped.has_value()) << swapped.error().Message();
  // A swap has to change the version; otherwise the stale writer below could not be detected.
  EXPECT_NE(swapped->Version, st->Version);
  EXPECT_EQ(get("ptr"), "v2");

  base::StringReader stale("v3");
  // Reuses the version from before the first swap, as a writer would that read "v1" and lost the
  // race.
  auto lost = cond()->CompareAndSwap(ctx_, "ptr", st->Version, &stale, 2);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(base::Is(lost.error(), ErrPreconditionFailed)) << lost.error().Message();
  EXPECT_EQ(get("ptr"), "v2");

  base::StringReader missing("x");
  // A real version against a missing key counts as a failed precondition, not as ErrNotExist.
  auto none = cond()->CompareAndSwap(ctx_, "absent", swapped->Version, &missing, 1);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrPreconditionFailed));
}

TEST_P(StoreContract, CanceledContextFailsEveryOperation) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  base::StringReader r("x");
  EXPECT_TRUE(base::Is(store_->Put(ctx, "k", &r, 1), base::ErrCanceled));
  // The key "k" was never stored, so cancellation must also win over ErrNotExist.
  EXPECT_TRUE(base::Is(store_->Get(ctx, "k").error(), base::ErrCanceled));
  EXPECT_TRUE(base::Is(store_->List(ctx, "").error(), base::ErrCanceled));
  EXPECT_TRUE(base::Is(store_->Delete(ctx, "k"), base::ErrCanceled));
  EXPECT_TRUE(base::Is(cond()->Create(ctx, "k", &r, 1).error(), base::ErrCanceled));
  // The context comes first: before the key is checked and before the
  // caller's reader is read.
  EXPECT_TRUE(base::Is(store_->Put(ctx, "/bad", &r, 1), base::ErrCanceled));
  EXPECT_TRUE(base::Is(store_->Get(ctx, "/bad").error(), base::ErrCanceled));
  EXPECT_TRUE(base::Is(store_->Delete(ctx, "a//b"), base::ErrCanceled));
  // The reader went through two Put calls and one Create, and its single byte must still be
  // unread.
  EXPECT_EQ(r.Remaining(), 1u);
}

// The store name becomes the test suffix, as in Stores/StoreContract.RangeGetAndSize/FS. Names in
// kStores must therefore be unique and limited to characters gtest accepts, such as letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Stores, StoreContract, ::testing::ValuesIn(kStores),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orbelkv::objstore
