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

CallQueue::CallQueue(QueueLoop* loop) : loop_(loop) {
  if (loop_ != nullptr) lent_ = loop_->Hold();
  if (lent_ == nullptr) {
    loop_ = nullptr;
    own_.emplace();
  }
}

CallQueue::~CallQueue() {
  if (loop_ != nullptr) {
    loop_->Release();
    return;
  }
  own_->Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (own_->Next(&tag, &ok)) {
  }
}

void CallQueue::onLoopThread() const {
  if (QueueLoop::Current() != loop_) base::Panic("rpc: a call on a lent loop waited for off its thread");
}

bool CallQueue::next() {
  void* tag = nullptr;
  bool ok = false;
  if (!own_->Next(&tag, &ok)) return false;
  static_cast<QueueTag*>(tag)->complete(ok);
  return true;
}

void CallQueue::RunReady() {
  if (loop_ != nullptr) {
    onLoopThread();
    loop_->RunReady();
    return;
  }
  void* tag = nullptr;
  bool ok = false;
  while (own_->AsyncNext(&tag, &ok, gpr_time_0(GPR_CLOCK_MONOTONIC)) == grpc::CompletionQueue::GOT_EVENT) {
    static_cast<QueueTag*>(tag)->complete(ok);
  }
}

grpc::ChannelArguments PeerChannelArguments() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
  // A peer that went away is dialled again within half a second, not after
  // gRPC's default back-off of up to two minutes: a restarted merger or
  // worker is used as soon as it is back. A connection that hangs is given
  // up after a second.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 500);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 1000);
  return args;
}

base::Error ErrorFromStatus(const grpc::Status& status) {
  if (status.ok()) return {};
  return base::StatusErr(static_cast<base::StatusCode>(status.error_code()), status.error_message(),
                         status.error_details());
}

}  // namespace quorvantis::rpc
