#include "internal/rpc/search_service.h"

#include "internal/rpc/bridge.h"
#include "quorvantis/v1/search.grpc.pb.h"

namespace quorvantis::rpc {
namespace {

class searchServiceBinding final : public v1::SearchService::CallbackService {
 public:
  searchServiceBinding(internal::Frame* frame, std::shared_ptr<SearchServiceServer> impl)
      : frame_(frame), impl_(std::move(impl)) {}

  grpc::ServerWriteReactor<v1::SearchResponse>* Search(grpc::CallbackServerContext* c,
                                             const v1::SearchRequest* req) override {
    return internal::writeCall<v1::SearchResponse>::start(
        frame_, c, "/quorvantis.v1.SearchService/Search", [impl = impl_, req](ServerWriter<v1::SearchResponse>& s) { return impl->Search(*req, s); },
        impl_->AnswersInline(*req));
  }

 private:
  internal::Frame* frame_;
  std::shared_ptr<SearchServiceServer> impl_;
};

}  // namespace

base::Error UnimplementedSearchServiceServer::Search(const v1::SearchRequest&, ServerWriter<v1::SearchResponse>&) {
  return internal::unimplemented("Search");
}

void RegisterSearchServiceServer(ServiceRegistrar& registrar, std::shared_ptr<SearchServiceServer> impl) {
  if (!impl) base::Panic("rpc: RegisterSearchServiceServer without an implementation");
  impl->mustEmbedUnimplementedSearchServiceServer();
  registrar.add(std::make_unique<searchServiceBinding>(registrar.frame(), std::move(impl)));
}

}  // namespace quorvantis::rpc
