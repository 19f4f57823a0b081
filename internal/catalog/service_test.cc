/*
 * Tests the catalog service at three levels: over a real gRPC connection, by direct calls in
 * process, and through its error mapping alone. The fixture puts a file-backed store, a metrics
 * registry and a running server behind one client stub. Tests write objects straight into the
 * store, call the service, and then check the status code, the fixed message and the operation
 * counters. Counters add up over a test, so each expected value depends on the calls made before
 * it.
 */
#include "internal/catalog/service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>

#include "base/format.h"
#include "base/status.h"
#include "internal/catalog/commit.h"
#include "internal/catalog/errors.h"
#include "internal/publication/errors.h"
#include "internal/catalog/catalog_testing.h"
#include "internal/catalog/publisher.h"
#include "internal/metrics/metrics.h"
#include "internal/rpc/server.h"
#include "quorvantis/v1/catalog.grpc.pb.h"
#include "test/testing.h"

namespace quorvantis::catalog {
namespace {

using namespace std::chrono_literals;
using testing::getObject;
using testing::putObject;
using testing::segmentID;
using testing::writeSegment;

// The service serves one index, docs. Tests reach the same store_ and registry_ that the service
// holds, so they can alter stored bytes behind its back and read its counters directly.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fs = testing::newStore(testing::StoreKind::kFS, dir_);
    ASSERT_NE(fs, nullptr);
    store_ = std::shared_ptr<orbelkv::ObjectStore>(std::move(fs));
    ns_ = publication::NewNamespace("indexes", "docs").value();
    auto reg = metrics::New("query-worker");
    ASSERT_TRUE(reg.has_value()) << reg.error().Message();
    registry_ = std::move(*reg);
    auto svc = Service::NewService(store_, &registry_, {{"docs", ns_}});
    ASSERT_TRUE(svc.has_value()) << svc.error().Message();
    service_ = *svc;

    // Port 0 lets the system pick a free port, so parallel runs do not collide; listener_->Addr()
    // below gives the client the one chosen.
    auto lis = rpc::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(lis.has_value()) << lis.error().Message();
    listener_ = std::make_unique<rpc::Listener>(std::move(*lis));
    rpc::Services services;
    services.Catalog = service_;
    std::tie(server_, health_) = rpc::NewServer(0, 0, 0s, services);
    // Serve occupies its thread until the server stops, so it runs on one of its own. The future
    // must be kept: one from std::async blocks in its destructor, so dropping it here would hang
    // SetUp.
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(*listener_); });
    stub_ = v1::CatalogService::NewStub(grpc::CreateChannel(listener_->Addr(), grpc::InsecureChannelCredentials()));
  }
  // GoogleTest runs TearDown even when SetUp failed an assertion, so server_ may still be null.
  // The wait after the stop makes sure the serving thread is done with server_ and listener_
  // before the members are destroyed.
  void TearDown() override {
    if (server_) {
      rpc::GracefulStop(*server_, *health_, 1s);
      serving_.wait();
    }
  }

  // An empty id asks for the latest generation. Without out, the response goes to a scratch
  // message and only the status matters.
  grpc::Status resolve(const std::string& index, const std::string& id = "", v1::CatalogGeneration* out = nullptr) {
    grpc::ClientContext cc;
    // The deadline turns a hung server into a failed test instead of a stuck one.
    cc.set_deadline(std::chrono::system_clock::now() + 60s);
    v1::ResolveCatalogRequest req;
    req.set_index(index);
    req.set_generation_id(id);
    v1::CatalogGeneration scratch;
    return stub_->Resolve(&cc, req, out ? out : &scratch);
  }
  grpc::Status announce(const v1::SegmentCommit& commit, const std::string& parent,
                        v1::AnnounceSegmentResponse* out) {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 60s);
    v1::AnnounceSegmentRequest req;
    *req.mutable_commit() = commit;
    req.set_expected_parent_generation(parent);
    return stub_->AnnounceSegment(&cc, req, out);
  }
  double operations(std::string_view op, std::string_view outcome) {
    return registry_.Catalog.Operations.WithLabelValues({op, outcome}).Value();
  }

  qvtest::TempDir dir_;
  std::shared_ptr<orbelkv::ObjectStore> store_;
  publication::Namespace ns_;
  metrics::Registry registry_;
  std::shared_ptr<Service> service_;
  std::unique_ptr<rpc::Listener> listener_;
  std::unique_ptr<rpc::Server> server_;
  std::shared_ptr<rpc::HealthServer> health_;
  std::future<base::Error> serving_;
  std::unique_ptr<v1::CatalogService::Stub> stub_;
};

TEST_F(ServiceTest, StatusesAndCounters) {
  struct Case {
    std::string index, id;
    grpc::StatusCode code;
    const char* message;
  };
  // The first two cases fail on the index alone. The last shows that a malformed id is an invalid
  // request even while the index has no generation at all.
  const Case kCases[] = {
      {"", "", grpc::StatusCode::INVALID_ARGUMENT, "invalid catalog request"},
      {"other", "", grpc::StatusCode::NOT_FOUND, "catalog generation not found"},
      {"docs", "", grpc::StatusCode::NOT_FOUND, "catalog generation not found"},  // no pointer yet
      {"docs", "XYZ", grpc::StatusCode::INVALID_ARGUMENT, "invalid catalog request"},
  };
  for (const Case& c : kCases) {
    grpc::Status st = resolve(c.index, c.id);
    EXPECT_EQ(st.error_code(), c.code) << c.index << "/" << c.id;
    EXPECT_EQ(st.error_message(), c.message);
  }
  // One error for each of the four cases: requests refused before the store is read are counted as
  // well.
  EXPECT_EQ(operations("resolve", "error"), 4);

  // writeSegment only stores the segment's objects; it takes the announcement to put the segment
  // into a generation that resolve can find.
  v1::SegmentCommit x = writeSegment(store_.get(), ns_, {segmentID('a')});
  v1::AnnounceSegmentResponse resp;
  grpc::Status st = announce(x, "", &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_FALSE(resp.already_announced());
  EXPECT_EQ(resp.generation().segments_size(), 1);
  EXPECT_EQ(operations("announce", "success"), 1);

  // The expected parent is not the latest: a lineage conflict is INTERNAL.
  st = announce(x, std::string(64, '0'), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "internal catalog error");
  EXPECT_EQ(operations("announce", "error"), 1);

  v1::CatalogGeneration g;
  st = resolve("docs", "", &g);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(g.generation_id(), resp.generation().generation_id());
  EXPECT_EQ(operations("resolve", "success"), 1);

  // One flipped byte inside an entry's commit digest.
  const std::string key = ns_.GenerationKey(g.generation_id());
  std::string bytes = getObject(store_.get(), key);
  size_t at = bytes.find(g.segments(0).commit_sha256());
  ASSERT_NE(at, std::string::npos);
  // Flipping one bit in place keeps the length, so the protobuf framing stays intact and the
  // damage lies in the digest's value alone.
  bytes[at] ^= 0x40;
  putObject(store_.get(), key, bytes);
  st = resolve("docs");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DATA_LOSS);
  EXPECT_EQ(st.error_message(), "catalog object is corrupt");
  // The four failed cases above plus this one.
  EXPECT_EQ(operations("resolve", "error"), 5);
}

// Calls the service without a server, because the stores here are wrappers and the returned
// base::Error can be inspected directly.
TEST_F(ServiceTest, InProcessCancellationAndPreconditions) {
  // A store that honours the call's context, as S3 does.
  testing::wrapStore honouring(store_.get());
  base::Context cancelled;
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    cancelled = ctx;
  }
  // Reads through this wrapper fail with the context's own cancellation error, which the service
  // must recognise through whatever wraps it.
  honouring.onGet = [&](std::string_view) { return cancelled.Err(); };
  writeSegment(store_.get(), ns_, {segmentID('a')});
  // The aliasing constructor shares ownership of store_ but points at honouring, which stays on
  // the stack. The service does not keep the wrapper alive; it works because honouring is declared
  // first and so destroyed last.
  auto shared = std::shared_ptr<orbelkv::ObjectStore>(store_, &honouring);
  auto svc = Service::NewService(shared, &registry_, {{"docs", ns_}}).value();
  v1::AnnounceSegmentRequest req;
  *req.mutable_commit() = LoadCommit(base::Background(), store_.get(), ns_.SegmentCommitKey(segmentID('a'))).value();
  auto r = svc->AnnounceSegment(cancelled, req);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(base::As<base::StatusError>(r.error()), nullptr);
  EXPECT_EQ(base::CodeOf(r.error()), base::StatusCode::kCanceled);
  EXPECT_EQ(base::As<base::StatusError>(r.error())->message(), "catalog request canceled");
  EXPECT_EQ(operations("announce", "canceled"), 1);

  // With this wrapper the announcement fails for want of conditional publication. The null
  // registry also exercises observe's early return.
  testing::plainStore plain(store_.get());
  auto unconditional =
      Service::NewService(std::shared_ptr<orbelkv::ObjectStore>(store_, &plain), nullptr, {{"docs", ns_}}).value();
  r = unconditional->AnnounceSegment(base::Background(), req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(base::CodeOf(r.error()), base::StatusCode::kFailedPrecondition);
  EXPECT_EQ(base::As<base::StatusError>(r.error())->message(), "object store lacks conditional publication");

  // This service still reads through the cancelled wrapper, yet the answer is kInvalidArgument: a
  // request without a commit is refused before the store is touched.
  auto noCommit = svc->AnnounceSegment(base::Background(), v1::AnnounceSegmentRequest());
  ASSERT_FALSE(noCommit.has_value());
  EXPECT_EQ(base::CodeOf(noCommit.error()), base::StatusCode::kInvalidArgument);

  // One refusal for each precondition: no store, no namespaces, and a namespace without a base.
  EXPECT_FALSE(Service::NewService(nullptr, nullptr, {{"docs", ns_}}).has_value());
  EXPECT_FALSE(Service::NewService(store_, nullptr, {}).has_value());
  EXPECT_FALSE(Service::NewService(store_, nullptr, {{"docs", publication::Namespace()}}).has_value());
}

TEST(ServiceErrorTest, FirstMatchingRowWins) {
  const base::Error canceledCorrupt =
      base::Join(base::Errorf("x: %w", publication::ErrCorruptAuthoritativeObject), base::ErrCanceled);
  // The corrupt error is joined first, yet cancellation wins, because it is matched before the
  // rows.
  EXPECT_EQ(base::CodeOf(Service::serviceError(canceledCorrupt)), base::StatusCode::kCanceled);
  const base::Error corruptInvalid = base::Errorf("%w %w", publication::ErrInvalidEnvelope,
                                                  publication::ErrCorruptAuthoritativeObject);
  // The order of wrapping does not count either: the invalid error is named first, but the corrupt
  // row stands higher in the table.
  EXPECT_EQ(base::CodeOf(Service::serviceError(corruptInvalid)), base::StatusCode::kDataLoss);
  // An unrelated error joined to a known one does not hide it.
  EXPECT_EQ(base::CodeOf(Service::serviceError(base::Join(ErrLatestPointerNotFound, base::NewError("io")))),
            base::StatusCode::kNotFound);
  // No row lists this error, so it falls through to the internal status.
  EXPECT_EQ(base::CodeOf(Service::serviceError(publication::ErrCapacityRejected)), base::StatusCode::kInternal);
  // No error stays no error, not a status with an OK code.
  EXPECT_OK(Service::serviceError(base::Error()));
  // The cause's text never reaches the client.
  EXPECT_EQ(base::As<base::StatusError>(Service::serviceError(base::Errorf("secret %s", "path")))->message(),
            "internal catalog error");
}

}  // namespace
}  // namespace quorvantis::catalog
