#include "internal/rpc/search_service.h"

#include "base/status.h"
#include "internal/rpc/queued_calls.h"
#include "internal/rpc/registrar.h"
#include "quorvantis/v1/search.grpc.pb.h"

namespace quorvantis::rpc {
namespace {

// Search goes through the completion queues: a short search then runs,
// writes and completes on one thread. Its requests come raw and the frame
// parses them, so that a request too deeply nested or not a SearchRequest at
// all is the service's to answer, as any other invalid request.
class searchServiceBinding final : public v1::SearchService::WithRawMethod_Search<v1::SearchService::Service> {
 public:
  searchServiceBinding(internal::Frame* frame, std::shared_ptr<SearchServiceServer> impl)
      : frame_(frame), impl_(std::move(impl)) {
    search_.name = "/quorvantis.v1.SearchService/Search";
    search_.request = [this](grpc::ServerContext* c, grpc::ByteBuffer* req, grpc::ServerAsyncWriter<grpc::ByteBuffer>* w,
                             grpc::ServerCompletionQueue* cq, void* tag) { RequestSearch(c, req, w, cq, cq, tag); };
    search_.handle = [impl = impl_](v1::SearchRequest& req, ServerWriter<v1::SearchResponse>& s) {
      return impl->SearchOwned(req, s);
    };
    search_.runInline = [impl = impl_](const v1::SearchRequest& req) { return impl->AnswersInline(req); };
    search_.runOnLoop = [impl = impl_](const v1::SearchRequest& req) { return impl->AnswersOnLoop(req); };
    search_.parseNesting = kRequestNesting;
    search_.unparsable = [impl = impl_](const base::Error& why) { return impl->Unparsable(why); };
  }

  // One call asked for at a time on each queue: a call arriving while its
  // connection's queue thread runs a search inline goes to a queue whose
  // thread has asked again (gRPC tries the others), else it waits for the
  // first thread to ask, so that searches spread over the threads free to
  // take them whichever queues their connections came to.
  void requestOn(grpc::ServerCompletionQueue* cq) {
    using call = internal::queuedWriteCall<v1::SearchRequest, v1::SearchResponse, true>;
    call::request(frame_, &search_, cq);
  }

 private:
  internal::Frame* frame_;
  std::shared_ptr<SearchServiceServer> impl_;
  internal::queuedMethod<v1::SearchRequest, v1::SearchResponse, true> search_;
};

}  // namespace

base::Error SearchServiceServer::Unparsable(const base::Error& why) {
  return base::StatusErr(base::StatusCode::kInvalidArgument, why.Message());
}

base::Error UnimplementedSearchServiceServer::Search(const v1::SearchRequest&, ServerWriter<v1::SearchResponse>&) {
  return internal::unimplemented("Search");
}

void RegisterSearchServiceServer(ServiceRegistrar& registrar, std::shared_ptr<SearchServiceServer> impl) {
  if (!impl) base::Panic("rpc: RegisterSearchServiceServer without an implementation");
  impl->mustEmbedUnimplementedSearchServiceServer();
  auto binding = std::make_unique<searchServiceBinding>(registrar.frame(), std::move(impl));
  auto* b = binding.get();
  registrar.add(std::move(binding), [b](grpc::ServerCompletionQueue* cq) { b->requestOn(cq); });
}

}  // namespace quorvantis::rpc
