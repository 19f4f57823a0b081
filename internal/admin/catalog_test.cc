/*
 * Exercises catalog browsing against a store filled by real announcements, and once through a gRPC
 * server on a node that has no store. The fixture announces five segments and keeps the generation
 * IDs in order, so tests can name the root, the latest or any generation between. Most checks call
 * the service directly and compare IDs, page tokens and the complete flag. Some tests change the
 * catalog halfway, by announcing another segment or deleting a generation, so the order of their
 * steps matters.
 */
#include "base/status.h"
#include "internal/admin/service.h"
#include "internal/admin/admin_testing.h"
#include "internal/catalog/catalog_testing.h"
#include "internal/catalog/publisher.h"

namespace quorvantis::admin {
namespace {

using catalog::testing::segmentID;

// Five segments announced one by one: five generations, each the parent of
// the next.
class CatalogBrowsing : public catalog::testing::publisherTest {
 protected:
  // A fatal assertion in the base SetUp returns only from that function, so the failure is looked
  // for here before its store is used.
  void SetUp() override {
    publisherTest::SetUp();
    if (HasFatalFailure()) return;
    for (char c : std::string("53142")) announce(c);  // announced out of order: listings sort by ID
    Config cfg;
    cfg.NodeID = "node-a";
    cfg.BootIncarnation = "boot-00000000000000dd";
    cfg.Role = "coordinator";
    cfg.Metrics = &registry_;
    // The deleter does nothing: the service shares the fixture's store without owning it, and
    // releasing the service leaves the store alone.
    cfg.Store = std::shared_ptr<orbelkv::ObjectStore>(store_, [](orbelkv::ObjectStore*) {});
    cfg.Namespaces["docs"] = ns_;
    auto s = NewService(std::move(cfg));
    ASSERT_OK(s);
    svc_ = *s;
  }
  // Publishes one segment and records the resulting generation, which keeps generations_[0] the
  // root and generations_.back() the latest.
  void announce(char c) {
    v1::SegmentCommit commit = catalog::testing::writeSegment(store_, ns_, {segmentID(c)});
    auto a = catalog::Publisher{store_, ns_}.Announce(ctx(), &commit, "");
    ASSERT_OK(a);
    generations_.push_back(a->State.Generation.generation_id());
  }
  // Arguments go into the request unchanged, so a page size of 0 and empty strings reach the
  // service's own defaults.
  base::Result<v1::ListSegmentsResponse> list(uint32_t pageSize, std::string token, std::string generation = "") {
    v1::ListSegmentsRequest req;
    req.set_index("docs");
    req.set_page_size(pageSize);
    req.set_page_token(std::move(token));
    req.set_catalog_generation(std::move(generation));
    return svc_->ListSegments(ctx(), req);
  }
  static std::vector<std::string> ids(const v1::ListSegmentsResponse& r) {
    std::vector<std::string> out;
    for (const v1::SegmentMetadata& m : r.segments()) out.push_back(m.segment_id());
    return out;
  }
  // Compares the whole message, not a part of it. As a fatal assertion here leaves only this
  // helper, the caller runs on.
  static void expectStatus(const base::Error& err, base::StatusCode code, std::string_view message) {
    const base::StatusError* st = base::As<base::StatusError>(err);
    ASSERT_NE(st, nullptr) << (err ? err.Message() : "no error");
    EXPECT_EQ(st->code(), code);
    EXPECT_EQ(st->message(), message);
  }

  std::shared_ptr<Service> svc_;
  std::vector<std::string> generations_;  // in announcement order
};

// Pages of two over five segments carry a token that pins the generation,
// so paging goes on in it after the latest pointer has moved.
TEST_F(CatalogBrowsing, PagesPinTheirGeneration) {
  auto p1 = list(2, "");
  ASSERT_OK(p1);
  EXPECT_EQ(ids(*p1), (std::vector<std::string>{segmentID('1'), segmentID('2')}));
  // 64 digits of generation, a slash and 32 digits of segment make 97.
  ASSERT_EQ(p1->next_page_token().size(), 97u);
  EXPECT_EQ(p1->next_page_token(), generations_.back() + "/" + segmentID('2'));
  EXPECT_EQ(p1->segments(0).index(), "docs");

  announce('6');  // the latest pointer moves on

  // Only the token is passed, with no generation. Had the service resolved the latest instead,
  // segment 6 would turn up by the third page and that page would not be the last.
  auto p2 = list(2, p1->next_page_token());
  ASSERT_OK(p2);
  EXPECT_EQ(ids(*p2), (std::vector<std::string>{segmentID('3'), segmentID('4')}));
  ASSERT_EQ(p2->next_page_token().size(), 97u);
  // Index 4 is the fifth announcement, the one the first page pinned; generations_.back() is the
  // sixth by now.
  auto p3 = list(2, p2->next_page_token(), generations_[4]);  // naming the pinned generation too is fine
  ASSERT_OK(p3);
  EXPECT_EQ(ids(*p3), std::vector<std::string>{segmentID('5')});
  EXPECT_EQ(p3->next_page_token(), "");

  // The latest now lists six; a page of exactly what is left has no token.
  struct Case {
    uint32_t pageSize;
    size_t want;
    bool token;
  };
  // Size 0 becomes 100 and 5000 becomes 1000, and both hold all six segments. Size 5 leaves one
  // over, so it alone yields a token.
  for (const Case& tc : {Case{0, 6, false}, Case{6, 6, false}, Case{5, 5, true}, Case{5000, 6, false}}) {
    auto p = list(tc.pageSize, "");
    ASSERT_OK(p);
    EXPECT_EQ(p->segments_size(), static_cast<int>(tc.want)) << tc.pageSize;
    EXPECT_EQ(!p->next_page_token().empty(), tc.token) << tc.pageSize;
  }
  // A token naming a segment that is not listed continues after it.
  auto p = list(10, generations_.back() + "/" + segmentID('3').substr(0, 31) + "f");
  ASSERT_OK(p);
  EXPECT_EQ(ids(*p), (std::vector<std::string>{segmentID('4'), segmentID('5'), segmentID('6')}));
}

// The expected messages are fixed texts: the token or index name that the internal error quotes
// does not appear in the status a client gets.
TEST_F(CatalogBrowsing, BadRequests) {
  const std::string gen = generations_.back();
  const std::string seg = segmentID('2');
  std::string upper = gen;
  // 'A' is outside the accepted digits whatever stood there before, so this one character is the
  // token's only flaw.
  upper[0] = 'A';
  struct Case {
    const char* name;
    std::string index;
    std::string token;
    std::string generation;
    base::StatusCode code;
    const char* message;
  };
  // Each bad token breaks a single rule. The one for another generation is well formed and fails
  // only because the request names generations_[0]. The unknown generation comes without a token,
  // so it passes the token parser and fails when the catalog is resolved.
  const Case kCases[] = {
      {"upper-case generation", "docs", upper + "/" + seg, "", base::StatusCode::kInvalidArgument,
       "invalid admin request"},
      {"short segment", "docs", gen + "/" + seg.substr(1), "", base::StatusCode::kInvalidArgument,
       "invalid admin request"},
      {"no slash", "docs", gen + seg, "", base::StatusCode::kInvalidArgument, "invalid admin request"},
      {"token for another generation", "docs", gen + "/" + seg, generations_[0],
       base::StatusCode::kInvalidArgument, "invalid admin request"},
      {"no index", "", "", "", base::StatusCode::kInvalidArgument, "invalid admin request"},
      {"unknown index", "logs", "", "", base::StatusCode::kNotFound, "catalog object not found"},
      {"unknown generation", "docs", "", std::string(64, 'e'), base::StatusCode::kNotFound,
       "catalog object not found"},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    v1::ListSegmentsRequest req;
    req.set_index(tc.index);
    req.set_page_token(tc.token);
    req.set_catalog_generation(tc.generation);
    auto got = svc_->ListSegments(ctx(), req);
    ASSERT_FALSE(got.has_value());
    expectStatus(got.error(), tc.code, tc.message);
  }
}

TEST_F(CatalogBrowsing, Lineage) {
  auto lineage = [&](std::string generation, uint32_t maximum) {
    v1::GetCatalogLineageRequest req;
    req.set_index("docs");
    req.set_generation_id(std::move(generation));
    req.set_maximum_generations(maximum);
    return svc_->GetCatalogLineage(ctx(), req);
  };
  auto ids = [](const v1::CatalogLineage& l) {
    std::vector<std::string> out;
    for (const v1::CatalogGeneration& g : l.generations()) out.push_back(g.generation_id());
    return out;
  };
  // The walk goes from child to parent, which is the announcement order reversed.
  const std::vector<std::string> newestFirst(generations_.rbegin(), generations_.rend());
  struct Case {
    std::string start;
    uint32_t maximum;
    std::vector<std::string> want;
    bool complete;
  };
  // A maximum of 0 means 32, more than the five generations here, so the root is reached. With 3
  // the walk stops while a parent remains, hence not complete.
  const Case kCases[] = {
      {"", 0, newestFirst, true},
      {"", 1, {newestFirst[0]}, false},
      {"", 3, {newestFirst.begin(), newestFirst.begin() + 3}, false},
      {generations_[1], 5000, {generations_[1], generations_[0]}, true},
      {generations_[0], 1, {generations_[0]}, true},  // the root alone is the whole walk
  };
  for (const Case& tc : kCases) {
    auto got = lineage(tc.start, tc.maximum);
    ASSERT_OK(got);
    EXPECT_EQ(ids(*got), tc.want) << tc.maximum;
    EXPECT_EQ(got->complete(), tc.complete) << tc.maximum;
  }

  // The parent object of the third generation is gone: the walk stops there.
  ASSERT_OK(store_->Delete(ctx(), ns_.GenerationKey(generations_[1])));
  auto got = lineage("", 0);
  ASSERT_OK(got);
  // generations_[1] was the second of five, so the fifth, fourth and third are still returned, and
  // the missing parent is no error.
  EXPECT_EQ(ids(*got), (std::vector<std::string>{newestFirst.begin(), newestFirst.begin() + 3}));
  EXPECT_FALSE(got->complete());
}

// A node serving no catalog refuses both browsing methods over a real server.
TEST(CatalogBrowsingNoCatalog, FailedPrecondition) {
  // The configuration points at reg, which is declared before the service and so outlives it.
  auto reg = metrics::New("admin-test");
  ASSERT_OK(reg);
  // Store is left unset, and that is what makes both methods refuse.
  Config cfg;
  cfg.NodeID = "node-a";
  cfg.BootIncarnation = "boot-00000000000000dd";
  cfg.Role = "worker";
  cfg.Metrics = &*reg;
  auto s = NewService(std::move(cfg));
  ASSERT_OK(s);
  testing::servedNode node(*s);
  auto stub = node.stub();
  {
    grpc::ClientContext ctx;
    v1::ListSegmentsRequest req;
    req.set_index("docs");
    v1::ListSegmentsResponse out;
    grpc::Status st = stub->ListSegments(&ctx, req, &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(st.error_message(), "this node serves no catalog");
  }
  {
    grpc::ClientContext ctx;
    v1::CatalogLineage out;
    // The request is empty, yet the answer is not a complaint about the index, because the store
    // is checked first.
    grpc::Status st = stub->GetCatalogLineage(&ctx, v1::GetCatalogLineageRequest(), &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(st.error_message(), "this node serves no catalog");
  }
}

}  // namespace
}  // namespace quorvantis::admin
