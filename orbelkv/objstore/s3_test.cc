// The S3 store against moto_server on loopback. The behaviour every store
// shares is in store_contract_test.cc; here is what is particular to S3.
#include "orbelkv/objstore/s3.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/io.h"
#include "orbelkv/objstore/s3_client.h"
#include "test/moto_server.h"

namespace orbelkv::objstore {
namespace {

using qvtest::MotoServer;

// Deterministic bytes of any length, produced on demand; calls onRead with
// the offset of every read before serving it.
class PatternReader final : public base::Reader {
 public:
  explicit PatternReader(int64_t size, std::function<void(int64_t)> onRead = nullptr)
      : size_(size), onRead_(std::move(onRead)) {}
  static char At(int64_t i) { return static_cast<char>((i * 131 + (i >> 13)) & 0xff); }

  base::Result<size_t> Read(std::span<char> buf) override {
    if (onRead_) onRead_(pos_);
    if (pos_ >= size_) return base::Err(base::ErrEOF);
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - pos_));
    for (size_t i = 0; i < n; ++i) buf[i] = At(pos_ + static_cast<int64_t>(i));
    pos_ += static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t size_;
  int64_t pos_ = 0;
  std::function<void(int64_t)> onRead_;
};

std::string pattern(int64_t off, int64_t n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int64_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = PatternReader::At(off + i);
  return s;
}

class S3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto moto = MotoServer::Shared();
    ASSERT_TRUE(moto.has_value()) << moto.error().Message();
    moto_ = *moto;
    bucket_ = moto_->UniqueBucket();
    store_ = open("");
    ASSERT_NE(store_, nullptr);
  }

  std::unique_ptr<S3> open(std::string_view prefix) {
    auto s = S3::NewS3(moto_->endpoint(), bucket_, prefix, MotoServer::kAccessKey, MotoServer::kSecretKey,
                       MotoServer::kRegion, false, true);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  void put(S3& s, std::string_view key, std::string_view data) {
    base::StringReader r(data);
    base::Error e = s.Put(ctx_, key, &r, static_cast<int64_t>(data.size()));
    ASSERT_FALSE(e) << e.Message();
  }

  std::string readAll(base::Result<std::unique_ptr<base::ReadCloser>> s) {
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (!s) return {};
    auto data = base::ReadAll(**s);
    EXPECT_TRUE(data.has_value()) << data.error().Message();
    EXPECT_FALSE((*s)->Close());
    return data.value_or("");
  }

  // Multipart uploads begun and neither completed nor aborted.
  int pendingUploads() {
    auto resp = store_->client().Send(ctx_, "GET", bucket_, "", {{"uploads", ""}}, {}, "");
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    if (!resp) return -1;
    EXPECT_EQ((*resp)->status(), 200);
    auto body = s3client::ReadBody(**resp, 1 << 20);
    EXPECT_TRUE(body.has_value());
    int n = 0;
    for (size_t at = 0; body && (at = body->find("<UploadId>", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  base::Context ctx_;
  MotoServer* moto_ = nullptr;
  std::string bucket_;
  std::unique_ptr<S3> store_;
};

TEST_F(S3Test, PrefixIsPartOfTheObjectNameAndStrippedByList) {
  auto idx = open("idx");
  ASSERT_NE(idx, nullptr);
  put(*idx, "a/b", "under idx");
  put(*store_, "a/c", "no prefix");
  EXPECT_EQ(idx->objectName("a/b"), "idx/a/b");
  EXPECT_EQ(store_->objectName("a/b"), "a/b");

  EXPECT_EQ(idx->List(ctx_, "a").value(), (std::vector<std::string>{"a/b"}));
  EXPECT_EQ(idx->List(ctx_, "").value(), (std::vector<std::string>{"a/b"}));
  // The bucket as a whole holds both, under their object names.
  EXPECT_EQ(store_->List(ctx_, "").value(), (std::vector<std::string>{"a/c", "idx/a/b"}));
  EXPECT_EQ(readAll(store_->Get(ctx_, "idx/a/b")), "under idx");
  EXPECT_FALSE(idx->Exists(ctx_, "a/c").value());
}

TEST_F(S3Test, StatReportsEntityTagSizeTimeAndChecksum) {
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);
  base::StringReader r("hello");
  auto created = store_->Create(ctx_, "k", &r, 5);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  auto st = store_->Stat(ctx_, "k");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(st->Version, "5d41402abc4b2a76b9719d911017c592");  // MD5 of "hello", unquoted
  EXPECT_EQ(st->Version, created->Version);
  EXPECT_EQ(st->Size, 5);
  EXPECT_GT(st->ModTime, before);
  EXPECT_LT(st->ModTime, std::chrono::system_clock::now() + std::chrono::seconds(5));
  // The SHA-256 the upload sent is what the service keeps and reports.
  EXPECT_EQ(st->Checksum, "LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=");
  EXPECT_EQ(created->Checksum, st->Checksum);
  EXPECT_EQ(store_->ModTime(ctx_, "k").value(), st->ModTime);
}

TEST_F(S3Test, LostConditionsCarryTheServiceCode) {
  base::StringReader r1("one");
  ASSERT_TRUE(store_->Create(ctx_, "k", &r1, 3).has_value());
  base::StringReader r2("two");
  auto again = store_->Create(ctx_, "k", &r2, 3);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrPreconditionFailed));
  EXPECT_EQ(again.error().Message(), "orbelkv: object precondition failed: PreconditionFailed");
  const S3Error* e = base::As<S3Error>(again.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status(), 412);
  EXPECT_EQ(e->op(), "PutObject");

  auto st = store_->Stat(ctx_, "k").value();
  base::StringReader r3("three");
  auto swapped = store_->CompareAndSwap(ctx_, "k", st.Version, &r3, 5);
  ASSERT_TRUE(swapped.has_value()) << swapped.error().Message();
  EXPECT_EQ(swapped->Version, store_->Stat(ctx_, "k").value().Version);
  EXPECT_EQ(swapped->Size, 5);
  base::StringReader r4("four");
  auto stale = store_->CompareAndSwap(ctx_, "k", st.Version, &r4, 4);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), ErrPreconditionFailed)) << stale.error().Message();
  EXPECT_EQ(readAll(store_->Get(ctx_, "k")), "three");

  // A swap of a missing object: the service says NoSuchKey; the condition
  // is lost all the same.
  base::StringReader r6("six");
  auto missing = store_->CompareAndSwap(ctx_, "absent", st.Version, &r6, 3);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrPreconditionFailed)) << missing.error().Message();
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

TEST_F(S3Test, ArgumentsRefusedBeforeAnyRequest) {
  // A reader that must never be touched.
  PatternReader untouched(0, [](int64_t) { ADD_FAILURE() << "reader read"; });
  struct Case {
    std::function<base::Error()> call;
    std::string want;
  };
  const int64_t tooBig = S3::kMaxUpload + 1;
  const Case kCases[] = {
      {[&] { return store_->Create(ctx_, "k", &untouched, tooBig).error(); },
       base::Sprintf("write %q: size %d exceeds multipart limit", "k", tooBig)},
      {[&] { return store_->Create(ctx_, "k", nullptr, 1).error(); }, "write \"k\": invalid reader or size 1"},
      {[&] { return store_->Create(ctx_, "k", &untouched, -1).error(); }, "write \"k\": invalid reader or size -1"},
      {[&] { return store_->CompareAndSwap(ctx_, "k", "", &untouched, 1).error(); },
       "compare-and-swap \"k\": empty expected version"},
      {[&] { return store_->Put(ctx_, "k", nullptr, 1); }, "put \"k\": nil reader"},
      {[&] { return store_->Put(ctx_, "k", &untouched, tooBig); },
       base::Sprintf("put %q: size %d exceeds multipart limit", "k", tooBig)},
      {[&] { return store_->RangeGet(ctx_, "k", -1, 1).error(); }, "range get \"k\": invalid range offset -1 length 1"},
      {[&] { return store_->RangeGet(ctx_, "k", 0, 0).error(); }, "range get \"k\": invalid range offset 0 length 0"},
      {[&] { return store_->Stat(ctx_, "a//b").error(); }, "invalid object key \"a//b\""},
      {[&] { return store_->Size(ctx_, ".orbelkv-internal/x").error(); }, "invalid object key \".orbelkv-internal/x\""},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.call().Message(), c.want);
  EXPECT_FALSE(store_->Exists(ctx_, "k").value());
}

TEST_F(S3Test, ReaderThatDisagreesWithSizeStoresNothing) {
  base::StringReader shortR("abc");
  base::Error e = store_->Put(ctx_, "short", &shortR, 4);
  EXPECT_EQ(e.Message(), "write \"short\": reader ended after 3 of 4 bytes");
  base::StringReader longR("abcde");
  auto c = store_->Create(ctx_, "long", &longR, 4);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "write \"long\": reader yields more than 4 bytes");
  EXPECT_FALSE(store_->Exists(ctx_, "short").value());
  EXPECT_FALSE(store_->Exists(ctx_, "long").value());
}

TEST_F(S3Test, MissingObjects) {
  auto g = store_->Get(ctx_, "no/such");
  ASSERT_FALSE(g);
  EXPECT_TRUE(base::Is(g.error(), base::ErrNotExist));
  EXPECT_EQ(g.error().Message(), "file does not exist: NoSuchKey");
  const S3Error* e = base::As<S3Error>(g.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status(), 404);
  EXPECT_EQ(e->code(), "NoSuchKey");
  EXPECT_EQ(e->object(), "no/such");

  // RangeGet does not ask before the first read, which then fails.
  auto rg = store_->RangeGet(ctx_, "no/such", 0, 10);
  ASSERT_TRUE(rg.has_value()) << rg.error().Message();
  char buf[4];
  auto n = (*rg)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::ErrNotExist)) << n.error().Message();
  ASSERT_NE(base::As<S3Error>(n.error()), nullptr);
  EXPECT_FALSE((*rg)->Close());

  EXPECT_FALSE(store_->Exists(ctx_, "no/such").value());
  EXPECT_TRUE(base::Is(store_->Stat(ctx_, "no/such").error(), base::ErrNotExist));
  EXPECT_TRUE(base::Is(store_->Size(ctx_, "no/such").error(), base::ErrNotExist));
  EXPECT_TRUE(base::Is(store_->ModTime(ctx_, "no/such").error(), base::ErrNotExist));
  EXPECT_FALSE(store_->Delete(ctx_, "no/such"));
}

TEST_F(S3Test, ConditionalUploadSwitchesToMultipartAboveSixteenMiB) {
  // Exactly 16 MiB is one request: a plain MD5 entity tag.
  PatternReader exact(S3::kPartSize);
  auto one = store_->Create(ctx_, "exact", &exact, S3::kPartSize);
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  EXPECT_EQ(one->Version.find('-'), std::string::npos) << one->Version;

  // One byte more is two parts (16 MiB and 1 byte), conditional on completion.
  const int64_t size = S3::kPartSize + 1;
  PatternReader big(size);
  auto two = store_->Create(ctx_, "big", &big, size);
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  EXPECT_TRUE(two->Version.ends_with("-2")) << two->Version;
  EXPECT_EQ(two->Size, size);
  EXPECT_EQ(store_->Size(ctx_, "big").value(), size);
  EXPECT_EQ(readAll(store_->RangeGet(ctx_, "big", S3::kPartSize - 3, 10)), pattern(S3::kPartSize - 3, 4));

  // The condition holds for the multipart path too; the failed upload is aborted.
  PatternReader again(size);
  auto lost = store_->Create(ctx_, "big", &again, size);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(base::Is(lost.error(), ErrPreconditionFailed)) << lost.error().Message();
  EXPECT_EQ(base::As<S3Error>(lost.error())->op(), "CompleteMultipartUpload");
  EXPECT_EQ(store_->Stat(ctx_, "big").value().Version, two->Version);
  EXPECT_EQ(pendingUploads(), 0);
}

TEST_F(S3Test, CancelBetweenPartsAbortsTheUpload) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  const int64_t size = S3::kPartSize + 1;
  // The first read past the first part, after that part went out, cancels.
  PatternReader r(size, [&, cancel = cancel](int64_t off) {
    if (off >= S3::kPartSize) cancel();
  });
  auto res = store_->Create(ctx, "cancelled", &r, size);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), base::ErrCanceled)) << res.error().Message();
  EXPECT_FALSE(store_->Exists(ctx_, "cancelled").value());
  EXPECT_EQ(pendingUploads(), 0);
}

TEST_F(S3Test, PutAboveSixteenMiBIsMultipart) {
  const int64_t size = 2 * S3::kPartSize + 100;
  PatternReader r(size);
  base::Error e = store_->Put(ctx_, "big", &r, size);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_TRUE(store_->Stat(ctx_, "big").value().Version.ends_with("-3"));
  EXPECT_EQ(readAll(store_->RangeGet(ctx_, "big", size - 50, 100)), pattern(size - 50, 50));
  EXPECT_EQ(pendingUploads(), 0);
}

TEST_F(S3Test, StreamsFollowTheirContext) {
  const int64_t size = 3 << 20;  // more than the client buffers ahead
  PatternReader r(size);
  ASSERT_FALSE(store_->Put(ctx_, "s", &r, size));
  EXPECT_EQ(readAll(store_->Get(ctx_, "s")), pattern(0, size));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto g = store_->Get(ctx, "s");
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  char buf[1000];
  ASSERT_TRUE((*g)->Read(buf).has_value());
  cancel();
  auto n = (*g)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::ErrCanceled));
  EXPECT_FALSE((*g)->Close());

  // Ranged reads at the edges.
  EXPECT_EQ(readAll(store_->RangeGet(ctx_, "s", 0, size)), pattern(0, size));
  EXPECT_EQ(readAll(store_->RangeGet(ctx_, "s", size - 1, 1)), pattern(size - 1, 1));
  EXPECT_EQ(readAll(store_->RangeGet(ctx_, "s", size, 1)), "");
  EXPECT_EQ(readAll(store_->RangeGet(ctx_, "s", size + 100, 5)), "");
}

TEST_F(S3Test, StreamsOutliveTheStore) {
  put(*store_, "k", "0123456789");
  auto other = open("");
  ASSERT_NE(other, nullptr);
  auto whole = other->Get(ctx_, "k");
  auto range = other->RangeGet(ctx_, "k", 2, 3);
  other.reset();
  EXPECT_EQ(readAll(std::move(whole)), "0123456789");
  EXPECT_EQ(readAll(std::move(range)), "234");
}

TEST_F(S3Test, ListPagesThroughContinuationTokens) {
  for (int i = 0; i < 5; ++i) put(*store_, base::Sprintf("p/%d", i), "x");
  put(*store_, "q", "x");
  auto names = store_->client().ListObjects(ctx_, bucket_, "p/", 2);
  ASSERT_TRUE(names.has_value()) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{"p/0", "p/1", "p/2", "p/3", "p/4"}));
}

TEST_F(S3Test, KeysWithCharactersThatNeedEscaping) {
  const std::string keys[] = {"a b/c+d", "x/\xc3\xa9t\xc3\xa9 %20", "q?x=1&y#z", "t~l.d_e-f", "sp/ lead"};
  for (const std::string& k : keys) put(*store_, k, k);
  auto listed = store_->List(ctx_, "").value();
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> want(std::begin(keys), std::end(keys));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
  for (const std::string& k : keys) EXPECT_EQ(readAll(store_->Get(ctx_, k)), k);
}

TEST_F(S3Test, ManyThreadsShareOneStore) {
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string key = base::Sprintf("t%d/%d", t, i);
        std::string data = key + std::string(static_cast<size_t>(1000 * i), 'z');
        base::StringReader r(data);
        if (base::Error e = store_->Put(ctx_, key, &r, static_cast<int64_t>(data.size()))) {
          failures[t] = e.Message();
          return;
        }
        auto g = store_->Get(ctx_, key);
        auto got = g ? base::ReadAll(**g) : base::Result<std::string>(base::Err(g.error()));
        if (g) (void)(*g)->Close();
        if (!got || *got != data) {
          failures[t] = "read back differs for " + key;
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(store_->List(ctx_, "t").value().size(), static_cast<size_t>(kThreads * 5));
}

TEST_F(S3Test, NewS3CreatesAMissingBucketInItsRegion) {
  const std::string bucket = moto_->UniqueBucket();
  auto s = S3::NewS3(moto_->endpoint(), bucket, "", MotoServer::kAccessKey, MotoServer::kSecretKey, "eu-central-1",
                     false, true);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  put(**s, "k", "v");
  // Opening again finds the bucket and keeps its objects.
  auto again = S3::NewS3(moto_->endpoint(), bucket, "", MotoServer::kAccessKey, MotoServer::kSecretKey, "eu-central-1",
                         false, true);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(readAll((*again)->Get(ctx_, "k")), "v");
}

TEST_F(S3Test, NewS3ForAReaderNamesAMissingBucketAndLeavesItMissing) {
  const std::string bucket = moto_->UniqueBucket();
  auto open = [&](S3::MissingBucket missing) {
    return S3::NewS3(moto_->endpoint(), bucket, "", MotoServer::kAccessKey, MotoServer::kSecretKey,
                     MotoServer::kRegion, false, true, missing);
  };
  for (int attempt = 0; attempt < 2; attempt++) {  // the first refusal created nothing
    auto s = open(S3::MissingBucket::kFail);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "s3 bucket \"" + bucket + "\" does not exist");
    EXPECT_TRUE(base::Is(s.error(), base::ErrNotExist));
  }
  auto created = open(S3::MissingBucket::kCreate);
  ASSERT_TRUE(created) << created.error().Message();
  put(**created, "k", "v");
  auto existing = open(S3::MissingBucket::kFail);
  ASSERT_TRUE(existing) << existing.error().Message();
  EXPECT_EQ(readAll((*existing)->Get(ctx_, "k")), "v");
}

TEST_F(S3Test, OpenFailures) {
  struct Case {
    std::string endpoint;
    std::string bucket;
    std::string want;  // a prefix of the message
  };
  const Case kCases[] = {
      {"http://127.0.0.1:1", "b", "invalid S3 endpoint \"http://127.0.0.1:1\""},
      {"127.0.0.1:1/path", "b", "invalid S3 endpoint"},
      {"", "b", "invalid S3 endpoint \"\""},
      {moto_->endpoint(), "", "invalid S3 bucket name \"\""},
      {moto_->endpoint(), "ab", "s3 CreateBucket \"ab\": InvalidBucketName"},
      // Nothing listens on port 1.
      {"127.0.0.1:1", "b", "HEAD http://127.0.0.1:1/b: "},
  };
  for (const Case& c : kCases) {
    auto s = S3::NewS3(c.endpoint, c.bucket, "", MotoServer::kAccessKey, MotoServer::kSecretKey, MotoServer::kRegion,
                       false, true);
    ASSERT_FALSE(s) << c.endpoint << " " << c.bucket;
    EXPECT_TRUE(s.error().Message().starts_with(c.want)) << s.error().Message();
  }
}

TEST_F(S3Test, NoSecretOrSignatureInErrors) {
  base::StringReader r1("x");
  ASSERT_TRUE(store_->Create(ctx_, "k", &r1, 1).has_value());
  std::vector<base::Error> errs;
  base::StringReader r2("y");
  errs.push_back(store_->Create(ctx_, "k", &r2, 1).error());
  errs.push_back(store_->Get(ctx_, "missing").error());
  errs.push_back(store_->Stat(ctx_, "missing").error());
  auto bad = S3::NewS3(moto_->endpoint(), "ab", "", MotoServer::kAccessKey, MotoServer::kSecretKey, MotoServer::kRegion,
                       false, true);
  ASSERT_FALSE(bad);
  errs.push_back(bad.error());
  auto down = S3::NewS3("127.0.0.1:1", "b", "", MotoServer::kAccessKey, MotoServer::kSecretKey, MotoServer::kRegion,
                        false, true);
  ASSERT_FALSE(down);
  errs.push_back(down.error());
  for (const base::Error& e : errs) {
    ASSERT_TRUE(e);
    std::string m = e.Message();
    for (std::string_view secret : {std::string_view(MotoServer::kSecretKey), std::string_view("Signature"),
                                    std::string_view("Credential"), std::string_view("uthorization")}) {
      EXPECT_EQ(m.find(secret), std::string::npos) << m;
    }
  }
}

}  // namespace
}  // namespace orbelkv::objstore
