/*
 * Connects an IngestServiceServer to gRPC's callback API as one bidirectional stream. The binding
 * wraps each incoming call in a bidiCall, which presents it to the implementation as a
 * ServerStream; registration gives the binding to the registrar.
 */
#include "internal/rpc/ingest_service.h"

#include "internal/rpc/callback_calls.h"
#include "internal/rpc/registrar.h"
#include "quorvantis/v1/ingest.grpc.pb.h"

namespace quorvantis::rpc {
namespace {

class ingestServiceBinding final : public v1::IngestService::CallbackService {
 public:
  ingestServiceBinding(internal::Frame* frame, std::shared_ptr<IngestServiceServer> impl)
      : frame_(frame), impl_(std::move(impl)) {}

  grpc::ServerBidiReactor<v1::IngestRequest, v1::IngestAck>* Ingest(grpc::CallbackServerContext* c) override {
    // No request is passed in, unlike a unary call: the handler reads its messages from s and its
    // returned error is the call's outcome.
    return internal::bidiCall<v1::IngestRequest, v1::IngestAck>::start(
        frame_, c, "/quorvantis.v1.IngestService/Ingest", [impl = impl_](ServerStream<v1::IngestRequest, v1::IngestAck>& s) { return impl->Ingest(s); });
  }

 private:
  internal::Frame* frame_;
  std::shared_ptr<IngestServiceServer> impl_;
};

}  // namespace

base::Error UnimplementedIngestServiceServer::Ingest(ServerStream<v1::IngestRequest, v1::IngestAck>&) {
  return internal::unimplemented("Ingest");
}

void RegisterIngestServiceServer(ServiceRegistrar& registrar, std::shared_ptr<IngestServiceServer> impl) {
  // A null implementation panics at registration, before the next line dereferences it, rather
  // than on the first call.
  if (!impl) base::Panic("rpc: RegisterIngestServiceServer without an implementation");
  impl->mustEmbedUnimplementedIngestServiceServer();
  registrar.add(std::make_unique<ingestServiceBinding>(registrar.frame(), std::move(impl)));
}

}  // namespace quorvantis::rpc
