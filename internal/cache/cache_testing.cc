/*
 * Wires a test fixture in which segments are published straight to the filesystem store, while
 * reads made through the wrapper around that store can be counted, delayed, failed or padded with
 * extra bytes. SetUp must run first, since the other fixture methods use the paths and stores it
 * creates. Publishing bypasses the wrapper, so it neither triggers the hook nor changes the
 * counters.
 */
#include "internal/cache/cache_testing.h"
#include "internal/cache/manager_seams.h"

#include "base/file.h"
#include "base/hash.h"
#include "base/io.h"
#include "base/path.h"
#include "orbelkv/objstore/fs.h"
#include "test/published_segment.h"

namespace quorvantis::cache::testing {

publication::Namespace testNamespace() { return *publication::NewNamespace("qv", "idx"); }

v1::SegmentCommit publishSegment(orbelkv::ObjectStore* store, const std::string& workDir, uint8_t idByte) {
  auto c = qvtest::PublishTestSegment(store, testNamespace(), workDir, idByte);
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return c.value_or(v1::SegmentCommit{});
}

namespace {

// Appends extra bytes at the end of a stream.
class appendReader final : public base::ReadCloser {
 public:
  appendReader(std::unique_ptr<base::ReadCloser> inner, std::string extra)
      : inner_(std::move(inner)), extra_(std::move(extra)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (!innerDone_) {
      auto n = inner_->Read(buf);
      // Data and real failures pass through unchanged. Only the inner end of stream falls through,
      // so this same call already serves the extra bytes.
      if (n.has_value() || !base::Is(n.error(), base::ErrEOF)) return n;
      innerDone_ = true;
    }
    if (pos_ >= extra_.size()) return base::Err(base::ErrEOF);
    // With 5 extra bytes and a 3-byte buffer, successive reads return 3, then 2, then end of
    // stream.
    size_t n = std::min(buf.size(), extra_.size() - pos_);
    std::memcpy(buf.data(), extra_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Error Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<base::ReadCloser> inner_;
  std::string extra_;
  bool innerDone_ = false;
  size_t pos_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<base::ReadCloser>> bendStore::Get(const base::Context& ctx, std::string_view key) {
  // Counted before the hook runs, so a Get that the hook fails or blocks still shows up in the
  // counters.
  gets++;
  const bool object = key.find("/orbelkv/") != std::string_view::npos;
  if (object) objectGets++;
  if (beforeGet) {
    if (base::Error err = beforeGet(ctx, key)) return base::Err(err);
  }
  ASSIGN_OR_RETURN(std::unique_ptr<base::ReadCloser> r, ForwardingStore::Get(ctx, key));
  if (object && !appendToObjects.empty()) return std::make_unique<appendReader>(std::move(r), appendToObjects);
  return r;
}

base::Result<std::vector<std::string>> bendStore::List(const base::Context& ctx, std::string_view prefix) {
  ASSIGN_OR_RETURN(std::vector<std::string> keys, ForwardingStore::List(ctx, prefix));
  // The extra keys are not filtered by prefix, so they appear in every successful listing.
  for (const std::string& k : extraListed) keys.push_back(k);
  return keys;
}

void cacheTest::SetUp() {
  root_ = dir_.Join("cache");
  auto fs = orbelkv::objstore::FS::NewFS(dir_.Join("objects"));
  ASSERT_TRUE(fs.has_value()) << fs.error().Message();
  fs_ = std::move(*fs);
  store_ = std::make_shared<bendStore>(fs_);
}

std::shared_ptr<Manager> cacheTest::open(ManagerOptions o) {
  if (o.Root.empty()) o.Root = root_;
  auto m = OpenManager(o);
  EXPECT_TRUE(m.has_value()) << m.error().Message();
  return m.value_or(nullptr);
}

const v1::SegmentCommit& cacheTest::commit(uint8_t idByte) {
  auto it = commits_.find(idByte);
  if (it == commits_.end()) {
    // A failed publish is stored too, as an empty commit, and is not retried. Map nodes stay put,
    // so references returned earlier survive later insertions.
    it = commits_.emplace(idByte, publishSegment(fs_.get(), dir_.Join("work"), idByte)).first;
  }
  return it->second;
}

void writerHold::install(Manager& m) {
  // The hook captures this, so the hold must outlive any call the manager makes to it.
  managerSeams::testPoint(m) = [this](std::string_view at) {
    if (at != "block-batch") return;
    reached.Set();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(1));
    (void)released.Wait(ctx);
    cancel();
  };
}

base::Error waitMinute(const base::Event& e) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(1));
  base::Error err = e.Wait(ctx);
  cancel();
  return err;
}

std::vector<std::string> names(const std::string& dir) {
  auto n = base::ListDir(dir);
  // A listing error gives an empty result, just like an empty directory.
  return n.value_or(std::vector<std::string>{});
}

}  // namespace quorvantis::cache::testing
