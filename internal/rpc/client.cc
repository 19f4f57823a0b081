#include "internal/rpc/client.h"

#include "base/status.h"

namespace quorvantis::rpc {

ClientCall::ClientCall(const base::Context& ctx) {
  if (auto d = ctx.Deadline()) {
    const auto left = *d - std::chrono::steady_clock::now();
    context_.set_deadline(std::chrono::system_clock::now() +
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  cancel_ = ctx.OnDone([this] { context_.TryCancel(); });
}

ClientCall::~ClientCall() { cancel_.Reset(); }

grpc::ChannelArguments PeerChannelArguments() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
  return args;
}

base::Error ErrorFromStatus(const grpc::Status& status) {
  if (status.ok()) return {};
  return base::StatusErr(static_cast<base::StatusCode>(status.error_code()), status.error_message(),
                         status.error_details());
}

}  // namespace quorvantis::rpc
