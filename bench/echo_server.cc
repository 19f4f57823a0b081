// A bare gRPC server beside `serve`, for serve_bench: Debian's gRPC with
// nothing of this system's around it, the floor a search service's call
// could reach on this machine. It serves SearchService/Search as the
// leanest gRPC server does: one completion queue polled by one thread,
// each call's answer (one message naming the index asked for, and OK)
// written with its status in one operation on the thread that read the
// request, with no handler pool, no draining guard and no search. The
// client measures it with the same client and the same one call in flight
// as its searches, so that serve less the engine less this is what the
// search service's own code adds to a call.
//
// Prints "listening=<address>" once serving on 127.0.0.1 port 0 (any
// arguments are ignored); runs until SIGTERM or SIGINT.
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "quorvantis/v1/search.grpc.pb.h"

namespace {

namespace v1 = quorvantis::v1;

class echoCall {
 public:
  echoCall(v1::SearchService::AsyncService* service, grpc::ServerCompletionQueue* queue)
      : service_(service), queue_(queue), writer_(&context_) {
    service_->RequestSearch(&context_, &request_, &writer_, queue_, queue_, this);
  }
  // The call arrived: answered at once, and the next one asked for. Its
  // answer's completion deletes it.
  void step(bool ok) {
    if (answered_ || !ok) {
      delete this;
      return;
    }
    new echoCall(service_, queue_);
    answered_ = true;
    response_.mutable_header()->set_query_id(request_.index());
    writer_.WriteAndFinish(response_, grpc::WriteOptions(), grpc::Status::OK, this);
  }

 private:
  v1::SearchService::AsyncService* service_;
  grpc::ServerCompletionQueue* queue_;
  grpc::ServerContext context_;
  v1::SearchRequest request_;
  v1::SearchResponse response_;
  grpc::ServerAsyncWriter<v1::SearchResponse> writer_;
  bool answered_ = false;
};

}  // namespace

int main() {
  // gRPC run as `quorvantis` runs it: without Abseil's lock-order cycle
  // checks, which cost every lock and would count against the floor.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  v1::SearchService::AsyncService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::ServerCompletionQueue> queue = builder.AddCompletionQueue();
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "echo server: did not start\n");
    return 1;
  }
  new echoCall(&service, queue.get());
  std::thread poller([&] {
    void* tag = nullptr;
    bool ok = false;
    while (queue->Next(&tag, &ok)) static_cast<echoCall*>(tag)->step(ok);
  });
  std::printf("listening=127.0.0.1:%d\n", port);
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  server->Shutdown(std::chrono::system_clock::now());
  queue->Shutdown();
  poller.join();
  return 0;
}
