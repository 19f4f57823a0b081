// The fixture of the serving tests and of the search service's tests over
// a catalog engine: three published segments of index "docs" announced into
// one generation, with the options that open them and a request.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "internal/catalog/publisher.h"
#include "internal/publication/namespace.h"
#include "internal/serving/open.h"
#include "orbelkv/objstore/fs.h"
#include "quorvantis/v1/search.pb.h"
#include "test/published_segment.h"
#include "test/testing.h"

namespace quorvantis::serving::testing {

// Three published segments of index "docs" announced into one generation.
class ServingTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto fs = orbelkv::objstore::FS::NewFS(dir_.Join("objects"));
    ASSERT_OK(fs);
    store_ = std::shared_ptr<orbelkv::ObjectStore>(std::move(*fs));
    ns_ = publication::NewNamespace("indexes", "docs").value();
    catalog::Publisher publisher{.Store = store_.get(), .Namespace = ns_};
    // Announced in reverse ID order: the engine orders by segment ID.
    for (uint8_t id : {3, 1, 2}) {
      auto commit = qvtest::PublishTestSegment(store_.get(), ns_, dir_.Join("work"), id);
      ASSERT_OK(commit);
      auto announced = publisher.Announce(base::Background(), &*commit, "");
      ASSERT_OK(announced);
      generation_ = announced->State.Generation.generation_id();
    }
  }

  OpenOptions options(v1::StorageMode mode) {
    OpenOptions o;
    o.Index = "docs";
    o.Root = "indexes";
    o.Mode = mode;
    o.Store = store_;
    o.CacheDir = dir_.Join("cache");
    o.FullBytes = 1 << 30;
    o.FullEntries = 32;
    o.BlockBytes = 1 << 30;
    o.BlockEntries = 1 << 20;
    o.ScanThresholdPermille = 200;
    o.HysteresisNumerator = 5;
    o.HysteresisDenominator = 4;
    o.RemoteLatencyFloor = 2000000;
    o.RemoteThroughputFloor = 64 << 20;
    o.HydrateThroughputFloor = 128 << 20;
    return o;
  }

  static v1::SearchRequest request() {
    v1::SearchRequest r;
    r.set_index("docs");
    r.set_top_k(10);
    r.mutable_scoring()->set_lexical_weight(1);
    auto* any = r.mutable_query()->mutable_boolean();
    any->set_operator_(v1::BOOLEAN_OPERATOR_OR);
    for (const char* t : {"document", "2"}) {
      auto* q = any->add_clauses()->mutable_term();
      q->set_field("body");
      q->set_term(t);
    }
    return r;
  }

  std::vector<std::string> remoteDirs() {
    std::vector<std::string> out;
    for (const auto& n : base::ListDir(dir_.Join("cache")).value_or(std::vector<std::string>{})) {
      if (n.starts_with("remote-")) out.push_back(n);
    }
    return out;
  }

  qvtest::TempDir dir_;
  std::shared_ptr<orbelkv::ObjectStore> store_;
  publication::Namespace ns_;
  std::string generation_;
};

}  // namespace quorvantis::serving::testing
