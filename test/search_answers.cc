/*
 * Drains one search stream into a line of text per result, then lets the call's final status
 * decide whether that text or a failure message is returned.
 */
#include "test/search_answers.h"

#include <grpcpp/grpcpp.h>

#include <bit>
#include <chrono>

#include "base/format.h"
#include "internal/codec/lists.h"
#include "quorvantis/v1/search.grpc.pb.h"

namespace qvtest {

std::string RankedAnswer(const std::shared_ptr<grpc::Channel>& channel, const quorvantis::v1::SearchRequest& req,
                         std::chrono::milliseconds deadline) {
  auto stub = quorvantis::v1::SearchService::NewStub(channel);
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + deadline);
  auto stream = stub->Search(&cc, req);
  std::string out;
  quorvantis::v1::SearchResponse resp;
  while (stream->Read(&resp)) {
    if (!resp.has_result_frame()) continue;
    auto ids = quorvantis::codec::DecodeDocumentIDs(resp.result_frame().packed_ids());
    auto scores = quorvantis::codec::DecodeScores(resp.result_frame().packed_scores());
    // IDs and scores are paired by index, so lists of unequal length count as undecodable.
    if (!ids || !scores || ids->size() != scores->size()) return "undecodable frame";
    for (size_t i = 0; i < ids->size(); i++) {
      // ID {0, 7} with score 1.0 gives "0:7 3f800000"; the bits also keep 0.0 and -0.0 apart.
      out += base::Sprintf("%d:%d %08x\n", (*ids)[i].High, (*ids)[i].Low, std::bit_cast<uint32_t>((*scores)[i]));
    }
  }
  // The status is known only once reading has ended; a call that fails midway loses the lines
  // gathered so far.
  grpc::Status st = stream->Finish();
  if (!st.ok()) return base::Sprintf("failed: %d %s", static_cast<int>(st.error_code()), st.error_message());
  return out;
}

}  // namespace qvtest
