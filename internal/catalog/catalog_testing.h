// Test support of the catalog: object stores (FS on a temporary directory,
// S3 on moto_server), committed segments written with the record library,
// and a forwarding store whose answers a test can bend.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/metrics/metrics.h"
#include "internal/publication/namespace.h"
#include "orbelkv/objstore/object_store.h"
#include "quorvantis/v1/catalog.pb.h"
#include "quorvantis/v1/segment.pb.h"
#include "test/forwarding_store.h"
#include "test/testing.h"

namespace quorvantis::catalog::testing {

enum class StoreKind { kFS, kS3 };
std::string storeKindName(const ::testing::TestParamInfo<StoreKind>& info);

// A fresh store of the given kind; the FS store lives in dir.
std::unique_ptr<orbelkv::ObjectStore> newStore(StoreKind kind, const qvtest::TempDir& dir);

// A fresh store in a temporary directory and the namespace of index "docs"
// under root "indexes". With ::testing::TestWithParam<StoreKind> as Base the
// store is of the parameter's kind, else FS. A derived SetUp calls this one
// first and stops on its fatal failure.
template <typename Base = ::testing::Test>
class storeTest : public Base {
 protected:
  void SetUp() override {
    StoreKind kind = StoreKind::kFS;
    if constexpr (std::is_base_of_v<::testing::WithParamInterface<StoreKind>, Base>) kind = this->GetParam();
    owned_ = newStore(kind, dir_);
    ASSERT_NE(owned_, nullptr);
    store_ = owned_.get();
    ns_ = publication::NewNamespace("indexes", "docs").value();
  }
  const base::Context& ctx() { return base::Background(); }

  qvtest::TempDir dir_;
  std::unique_ptr<orbelkv::ObjectStore> owned_;
  orbelkv::ObjectStore* store_ = nullptr;
  publication::Namespace ns_;
};

// storeTest<> with the metric registry of a catalog publisher.
class publisherTest : public storeTest<> {
 protected:
  void SetUp() override {
    storeTest::SetUp();
    if (HasFatalFailure()) return;
    auto reg = metrics::New("catalog-publisher");
    ASSERT_TRUE(reg.has_value()) << reg.error().Message();
    registry_ = std::move(*reg);
  }

  metrics::Registry registry_;
};

// The segment ID made of hex digit c.
std::string segmentID(char c);

struct SegmentSpec {
  std::string id;
  uint64_t documents = 10;
  std::vector<std::string> fields;  // pruning summary field names
};

// Writes checkpoint objects, segment.pb and segment.commit of one segment of
// ns and returns the commit.
v1::SegmentCommit writeSegment(orbelkv::ObjectStore* store, const publication::Namespace& ns,
                               const SegmentSpec& spec);

void putObject(orbelkv::ObjectStore* store, const std::string& key, const std::string& bytes);
std::string getObject(orbelkv::ObjectStore* store, const std::string& key);

// Forwards every call to an inner store; hooks may replace a Stat answer or
// run something before it.
class wrapStore : public qvtest::ForwardingConditionalStore {
 public:
  explicit wrapStore(orbelkv::ObjectStore* inner) : ForwardingConditionalStore(inner) {}

  base::Result<std::unique_ptr<base::ReadCloser>> Get(const base::Context& ctx, std::string_view key) override;
  base::Result<orbelkv::ObjectMetadata> Stat(const base::Context& ctx, std::string_view key) override;

  // Called with every Stat answer; may change it.
  std::function<void(std::string_view key, base::Result<orbelkv::ObjectMetadata>*)> onStat;
  // Called before every Get; a non-empty error is returned instead.
  std::function<base::Error(std::string_view key)> onGet;
};

// A store with only the plain operations.
class plainStore final : public qvtest::ForwardingStore {
 public:
  explicit plainStore(orbelkv::ObjectStore* inner) : ForwardingStore(inner) {}
};

}  // namespace quorvantis::catalog::testing
