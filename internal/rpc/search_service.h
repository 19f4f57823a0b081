// Server bindings of schema file "quorvantis/v1/search.proto".
//
// Per service: the server interface (one operation per method), the
// unimplemented base that every implementation derives from (each method
// answers UNIMPLEMENTED "method <Name> not implemented" until overridden)
// and the registration. No gRPC and no generated headers: the messages are
// only declared here.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "internal/rpc/stream.h"

namespace quorvantis::v1 {
class SearchRequest;
class SearchResponse;
}  // namespace quorvantis::v1

namespace quorvantis::rpc {

namespace v1 = ::quorvantis::v1;
class ServiceRegistrar;

// The deepest nesting of messages a SearchRequest may have: a query tree
// nested 99 deep, far beyond any depth a search accepts, still parses and
// gets the search's own refusal.
inline constexpr int kRequestNesting = 200;

// "/quorvantis.v1.SearchService/<method>"
class SearchServiceServer {
 public:
  virtual ~SearchServiceServer() = default;
  virtual base::Error Search(const v1::SearchRequest& req, ServerWriter<v1::SearchResponse>& stream) = 0;
  // Search for a request that the caller has no further use for: an
  // implementation may change it or take parts of it rather than copy them.
  // The server calls this one. By default, Search.
  virtual base::Error SearchOwned(v1::SearchRequest& req, ServerWriter<v1::SearchResponse>& stream) {
    return Search(req, stream);
  }
  // Whether Search for req is short and never waits: it reads only what is
  // open on local storage and sends at most kSendQueueDepth + 1 messages.
  // Such a call, when no other call runs, runs on the transport thread that
  // received it, sparing the hand-off to a handler thread. False unless a
  // service says otherwise.
  virtual bool AnswersInline(const v1::SearchRequest& req) const {
    (void)req;
    return false;
  }
  // Whether Search for req sends at most kSendQueueDepth + 1 messages and
  // waits for nothing but the client calls it makes through the loop of
  // the queue that received it (QueueLoop, client_queue.h). Such a call,
  // while the server is within its backlog of calls, runs on that queue's
  // thread, which runs the queue while the search waits, or on a queue's
  // thread that is free. False unless a service says otherwise.
  virtual bool AnswersOnLoop(const v1::SearchRequest& req) const {
    (void)req;
    return false;
  }
  // The answer to a call whose request the frame could not parse: bytes that
  // are no SearchRequest, none at all, or messages nested deeper than
  // kRequestNesting; why says which. By default INVALID_ARGUMENT with that
  // reason.
  virtual base::Error Unparsable(const base::Error& why);
  // Provided only by the unimplemented base, so that every implementation
  // carries it.
  virtual void mustEmbedUnimplementedSearchServiceServer() const = 0;
};

class UnimplementedSearchServiceServer : public SearchServiceServer {
 public:
  base::Error Search(const v1::SearchRequest& req, ServerWriter<v1::SearchResponse>& stream) override;
  void mustEmbedUnimplementedSearchServiceServer() const final {}
};

void RegisterSearchServiceServer(ServiceRegistrar& registrar, std::shared_ptr<SearchServiceServer> impl);

}  // namespace quorvantis::rpc
