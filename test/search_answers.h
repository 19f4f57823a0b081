// The answer of one search through a real channel, as text that two answers
// can be compared by.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace grpc {
class Channel;
}
namespace quorvantis::v1 {
class SearchRequest;
}

namespace qvtest {

// "high:low scorebits" per result, in the order the frames carried them (the
// score's bits in hex, so that equal text means equal bits), or
// "failed: <code> <message>" when the call fails (within deadline of the
// call's start).
std::string RankedAnswer(const std::shared_ptr<grpc::Channel>& channel, const quorvantis::v1::SearchRequest& req,
                         std::chrono::milliseconds deadline = std::chrono::seconds(60));

}  // namespace qvtest
