/*
 * Tests how a Service is constructed, which defaults reach its frames, how errors become statuses,
 * and what the methods that are not offered answer. The tests start from baseConfig, except for
 * the error mapping, which calls static methods and needs no Service. Two of them run tables of
 * cases, with SCOPED_TRACE naming the case that failed. Only the last test goes through a gRPC
 * client; the others call the code directly.
 */
#include "internal/admin/service.h"

#include "base/format.h"
#include "base/status.h"
#include "internal/admin/admin_testing.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/catalog/errors.h"
#include "internal/metrics/metrics.h"
#include "internal/publication/errors.h"
#include "orbelkv/errors.h"
#include "orbelkv/objstore/fs.h"

namespace quorvantis::admin {
namespace {

using namespace testing;
using base::StatusCode;

// One registry serves the whole test process. It is created on first use and never deleted, so the
// raw pointer that each Config holds stays valid until the process ends.
metrics::Registry& processRegistry() {
  static metrics::Registry* r = new metrics::Registry(metrics::New("admin-test").value());
  return *r;
}

// Sets just the fields that NewService insists on, so clearing any one of them must cause a
// refusal. Each call returns a new copy that a test may change freely.
Config baseConfig() {
  Config c;
  c.NodeID = "node-a";
  c.BootIncarnation = "boot-0123456789abcdef";
  c.Role = "worker";
  c.Metrics = &processRegistry();
  return c;
}

TEST(AdminService, ConstructionRefusesIncompleteConfigurations) {
  // Declared before the store so that it is destroyed after it, which keeps the directory in place
  // for as long as the store exists.
  qvtest::TempDir dir;
  auto fs = orbelkv::objstore::FS::NewFS(dir.path());
  ASSERT_TRUE(fs.has_value());
  std::shared_ptr<orbelkv::ObjectStore> store = std::move(*fs);
  const publication::Namespace docs = publication::NewNamespace("indexes", "docs").value();
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    const char* want;  // empty: accepted
  };
  const Case kCases[] = {
      {"complete", [](Config&) {}, ""},
      {"no node ID", [](Config& c) { c.NodeID.clear(); }, "admin: node ID, boot incarnation, and role are required"},
      {"no boot incarnation", [](Config& c) { c.BootIncarnation.clear(); },
       "admin: node ID, boot incarnation, and role are required"},
      {"no role", [](Config& c) { c.Role.clear(); }, "admin: node ID, boot incarnation, and role are required"},
      {"no registry", [](Config& c) { c.Metrics = nullptr; }, "admin: a metrics registry is required"},
      {"store without namespaces", [&](Config& c) { c.Store = store; },
       "admin: catalog store and namespaces come together or not at all"},
      {"namespaces without store", [&](Config& c) { c.Namespaces["docs"] = docs; },
       "admin: catalog store and namespaces come together or not at all"},
      {"store and namespaces", [&](Config& c) { c.Store = store, c.Namespaces["docs"] = docs; }, ""},
      {"empty index name",
       [&](Config& c) {
         // The store is set too, so that the case gets past the check that pairs store and
         // namespaces and fails on the empty index name.
         c.Store = store;
         c.Namespaces[""] = docs;
       },
       "admin: namespace for \"\" is incomplete"},
      {"unusable namespace",
       [&](Config& c) {
         c.Store = store;
         // A default Namespace has an empty Base(), which NewService refuses although the index
         // name is good.
         c.Namespaces["docs"] = publication::Namespace{};
       },
       "admin: namespace for \"docs\" is incomplete"},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    // A fresh Config for each case keeps one case's change from leaking into the next.
    Config c = baseConfig();
    tc.change(c);
    auto s = NewService(std::move(c));
    if (std::string_view(tc.want).empty()) {
      EXPECT_OK(s);
    } else {
      // ASSERT rather than EXPECT, because error() may be read only when there is no value. A
      // failure here ends the whole test, not just this case.
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message(), tc.want);
    }
  }
}

// Defaults show in the frames: interval 1 s for zero or negative, the build's
// version for an empty one.
TEST(AdminService, DefaultsShowInFrames) {
  // Both values take the same "<= zero" branch in NewService, and a check for zero alone would let
  // -5 s through.
  for (base::Duration interval : {base::Duration(-5s), base::Duration(0s)}) {
    Config c = baseConfig();
    c.Interval = interval;
    auto s = NewService(std::move(c));
    ASSERT_OK(s);
    auto f = (*s)->mintNodeFrame();
    ASSERT_OK(f);
    // The frame carries milliseconds, so the default of 1 s reads as 1000.
    EXPECT_EQ(f->observation_interval_milliseconds(), 1000u);
    EXPECT_EQ(f->version(), buildinfo::Current().Version);
  }
  Config c = baseConfig();
  c.Version = "v9";
  // A positive interval is kept as it is, even below the default, and shows as 250 in the frame.
  c.Interval = 250ms;
  auto s = NewService(std::move(c));
  ASSERT_OK(s);
  auto f = (*s)->mintNodeFrame();
  ASSERT_OK(f);
  EXPECT_EQ(f->version(), "v9");
  EXPECT_EQ(f->observation_interval_milliseconds(), 250u);
}

// The cases cover the ways through rpcError: a carried status that passes unchanged, a context
// error, a cause listed in the table, and the internal fallback. A new rule in statuses() needs a
// case here, with the exact text that clients will see.
TEST(AdminService, ErrorMapping) {
  struct Case {
    const char* name;
    base::Error err;
    StatusCode code;
    const char* message;
  };
  // UNKNOWN does not count as an answer of its own. Wrapped together with ErrIndexNotServed it
  // gives way to that cause and becomes kNotFound; alone it matches no rule and becomes kInternal,
  // and the text "opaque" is lost.
  const base::Error carriedUnknown = base::StatusErr(StatusCode::kUnknown, "opaque");
  const Case kCases[] = {
      {"carried status", base::Errorf("wrapped: %w", base::StatusErr(StatusCode::kAborted, "raced")),
       StatusCode::kAborted, "raced"},
      {"carried UNKNOWN mapped by its causes", base::Errorf("%w: %w", carriedUnknown, ErrIndexNotServed),
       StatusCode::kNotFound, "catalog object not found"},
      {"carried UNKNOWN alone", carriedUnknown, StatusCode::kInternal, "internal admin error"},
      {"canceled", base::Errorf("x: %w", base::ErrCanceled), StatusCode::kCanceled, "admin request canceled"},
      {"deadline", base::ErrDeadlineExceeded, StatusCode::kDeadlineExceeded, "admin request deadline exceeded"},
      {"no catalog", ErrNoCatalogServed, StatusCode::kFailedPrecondition, "this node serves no catalog"},
      {"page token", base::Errorf("%w: %q", ErrInvalidPageToken, "x"), StatusCode::kInvalidArgument,
       "invalid admin request"},
      {"envelope", publication::ErrInvalidEnvelope, StatusCode::kInvalidArgument, "invalid admin request"},
      {"corrupt", publication::ErrCorruptAuthoritativeObject, StatusCode::kDataLoss, "catalog object is corrupt"},
      {"capacity", publication::ErrCapacityRejected, StatusCode::kResourceExhausted,
       "catalog object exceeds admin limits"},
      {"index not served", ErrIndexNotServed, StatusCode::kNotFound, "catalog object not found"},
      {"generation", catalog::ErrCatalogGenerationNotFound, StatusCode::kNotFound, "catalog object not found"},
      {"latest", catalog::ErrLatestPointerNotFound, StatusCode::kNotFound, "catalog object not found"},
      {"no segments", catalog::ErrNoCommittedSegments, StatusCode::kNotFound, "catalog object not found"},
      {"store not found", orbelkv::ErrNotFound, StatusCode::kNotFound, "catalog object not found"},
      {"file not found", base::ErrNotExist, StatusCode::kNotFound, "catalog object not found"},
      {"conditional", catalog::ErrConditionalPublicationUnsupported, StatusCode::kFailedPrecondition,
       "object store lacks conditional publication"},
      {"other", base::NewError("disk on fire"), StatusCode::kInternal, "internal admin error"},
  };
  // No error must stay no error, or a call that succeeded would be reported as failed.
  EXPECT_FALSE(Service::rpcError({}));
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    base::Error got = Service::rpcError(tc.err);
    const base::StatusError* st = base::As<base::StatusError>(got);
    // The pointer is null when the result carries no status, so the test has to stop before the
    // reads below.
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->code(), tc.code);
    EXPECT_EQ(st->message(), tc.message);
  }

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the loop reads it, so that Err() already holds the cause.
  cancel();
  // The zero timeout lets the deadline pass at once. The loop does not wait, so it relies on this
  // context having ended already.
  auto [timed, stop] = base::WithTimeout(base::Background(), 0s);
  struct CtxCase {
    const base::Context* ctx;
    StatusCode code;
    const char* message;
  };
  for (const CtxCase& tc : {CtxCase{&ctx, StatusCode::kCanceled, "admin stream canceled"},
                            CtxCase{&timed, StatusCode::kDeadlineExceeded, "admin stream deadline exceeded"}}) {
    const base::Error got = Service::statusFromContext(*tc.ctx);
    const base::StatusError* st = base::As<base::StatusError>(got);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->code(), tc.code);
    EXPECT_EQ(st->message(), tc.message);
  }
}

// The console methods answer UNIMPLEMENTED with their fixed texts, over a
// real server.
TEST(AdminService, MethodsNotOffered) {
  auto s = NewService(baseConfig());
  ASSERT_OK(s);
  servedNode node(*s);
  auto stub = node.stub();
  {
    // A grpc::ClientContext is good for one call only, so each block makes its own.
    grpc::ClientContext ctx;
    v1::IndexDetail out;
    grpc::Status st = stub->GetIndexDetail(&ctx, v1::GetIndexDetailRequest(), &out);
    // The service returns a base::StatusCode and the client reads a grpc::StatusCode, so this also
    // checks that code and text survive the trip through the server.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "GetIndexDetail arrives with the M7 admin console");
  }
  {
    grpc::ClientContext ctx;
    v1::EffectiveConfig out;
    grpc::Status st = stub->GetEffectiveConfig(&ctx, v1::GetEffectiveConfigRequest(), &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "GetEffectiveConfig arrives with the M7 admin console");
  }
}

}  // namespace
}  // namespace quorvantis::admin
