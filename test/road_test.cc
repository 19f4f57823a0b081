// The main road through the quorvantis executable on S3 (moto_server on
// loopback): segment build, segment publish, catalog publish, serve, search
// over gRPC, then SIGTERM: a new call during the drain is refused with
// UNAVAILABLE "server is draining" and the process exits 0.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "quorvantis/v1/search.grpc.pb.h"
#include "test/executable_testing.h"
#include "test/moto_server.h"
#include "test/testing.h"

namespace {

namespace v1 = quorvantis::v1;
namespace hv1 = grpc::health::v1;
using namespace std::chrono_literals;

using qvtest::Child;
using qvtest::ReadOutput;
using qvtest::RunCommand;
using qvtest::WaitExit;

std::string field(const std::string& json, const char* key) {
  auto v = base::json::Parse(json);
  EXPECT_TRUE(v.has_value()) << json;
  if (!v.has_value() || v->Find(key) == nullptr) return "";
  return v->Find(key)->text();
}

v1::SearchRequest matchAll(uint32_t topK) {
  v1::SearchRequest r;
  r.set_index("road");
  r.set_top_k(topK);
  r.mutable_scoring()->set_lexical_weight(1);
  r.mutable_result_shape()->set_include_scores(true);
  r.mutable_query()->mutable_match_all()->set_enabled(true);
  return r;
}

TEST(Road, BuildPublishServeSearchAndDrainOnS3) {
  auto moto = qvtest::MotoServer::Shared();
  ASSERT_TRUE(moto.has_value()) << moto.error().Message();
  qvtest::TempDir dir;
  // Enough documents that a match-all answer outgrows the transport's
  // window, so a stream the client stops reading keeps the server draining.
  std::string docs;
  for (int i = 1; i <= 8000; i++) {
    docs += R"({"id":{"high":0,"low":)" + std::to_string(i) + R"(},"fields":{"title":"road document )" +
            std::to_string(i) + R"(","body":"a body of words for document number )" + std::to_string(i) + "\"}}\n";
  }
  ASSERT_OK(base::WriteFile(dir.Join("docs.jsonl"), docs));
  const std::string err = dir.Join("stderr");
  const std::vector<std::string> s3 = {"--object-backend", "s3", "--s3-endpoint", (*moto)->endpoint(),
                                       "--s3-bucket", (*moto)->UniqueBucket(), "--s3-region",
                                       qvtest::MotoServer::kRegion, "--s3-use-ssl=false", "--s3-path-style"};
  auto with = [&](std::vector<std::string> a) {
    a.insert(a.end(), s3.begin(), s3.end());
    return a;
  };

  std::string built = RunCommand({"segment", "build", "--schema", "examples/cranfield/schema.json", "--input",
                                  dir.Join("docs.jsonl"), "--work-dir", dir.Join("work"), "--object-dir",
                                  dir.Join("build-objects"), "--checkpoint", "road"},
                                 err);
  const std::string id = field(built, "segment_id");
  ASSERT_EQ(id.size(), 32u) << built;
  std::string published = RunCommand(
      with({"segment", "publish", "--index", "road", "--segment-id", id, "--segment-dir", dir.Join("work/segment")}),
      err);
  const std::string generation = field(published, "generation_id");
  ASSERT_EQ(generation.size(), 64u) << published;
  std::string resolved = RunCommand(with({"catalog", "resolve", "--index", "road"}), err);
  EXPECT_EQ(field(resolved, "generation_id"), generation);

  Child server = qvtest::StartExecutable(with({"serve", "--index", "road", "--listen", "127.0.0.1:0", "--cache-dir",
                             dir.Join("cache"), "--grace-period", "60s"}),
                       dir.Join("serve.err"));
  std::string line = ReadOutput(server.out, true, 120s);
  ASSERT_TRUE(line.starts_with("listening=127.0.0.1:")) << line << base::ReadFile(dir.Join("serve.err")).value_or("");
  EXPECT_NE(line.find(" generation=" + generation + " mode=AUTO\n"), std::string::npos) << line;
  const std::string address = line.substr(10, line.find(' ') - 10);
  // Without bandwidth probing the client's stream window stays at its
  // initial 64 KiB, so an answer larger than that stays held in the server
  // until the client reads it.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  auto stub = v1::SearchService::NewStub(channel);

  {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 60s);
    auto stream = stub->Search(&cc, matchAll(5));
    v1::SearchResponse resp;
    int frames = 0;
    while (stream->Read(&resp)) frames += resp.has_result_frame() ? 1 : 0;
    grpc::Status st = stream->Finish();
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(frames, 1);
  }

  // A long answer read only up to its header keeps a call running, and so
  // the drain going.
  grpc::ClientContext running;
  running.set_deadline(std::chrono::system_clock::now() + 120s);
  auto held = stub->Search(&running, matchAll(8000));
  v1::SearchResponse resp;
  ASSERT_TRUE(held->Read(&resp));
  ASSERT_TRUE(resp.has_header());

  // The drain has begun once the server's health turns NOT_SERVING.
  auto health = hv1::Health::NewStub(channel);
  grpc::ClientContext watching;
  watching.set_deadline(std::chrono::system_clock::now() + 60s);
  auto watch = health->Watch(&watching, hv1::HealthCheckRequest());
  hv1::HealthCheckResponse status;
  ASSERT_TRUE(watch->Read(&status));
  ASSERT_EQ(status.status(), hv1::HealthCheckResponse::SERVING);
  ASSERT_EQ(kill(server.pid, SIGTERM), 0);
  ASSERT_TRUE(watch->Read(&status));
  ASSERT_EQ(status.status(), hv1::HealthCheckResponse::NOT_SERVING);

  grpc::ClientContext late;
  late.set_deadline(std::chrono::system_clock::now() + 60s);
  auto refusedStream = stub->Search(&late, matchAll(1));
  EXPECT_FALSE(refusedStream->Read(&resp));
  grpc::Status refused = refusedStream->Finish();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE) << refused.error_message();
  EXPECT_EQ(refused.error_message(), "server is draining");

  uint64_t results = 0;
  size_t bytes = 0;
  while (held->Read(&resp)) {
    if (resp.has_result_frame()) results += resp.result_frame().result_count();
    bytes += resp.ByteSizeLong();
  }
  EXPECT_TRUE(held->Finish().ok());
  EXPECT_EQ(results, 8000u);
  // Well beyond the window, or the drain was over before the late call.
  EXPECT_GT(bytes, size_t{2} << 16);
  watching.TryCancel();  // ended by the server's stop, or now
  (void)watch->Finish();
  close(server.out);
  EXPECT_EQ(WaitExit(server.pid, 120s), 0) << base::ReadFile(dir.Join("serve.err")).value_or("");
}

}  // namespace
