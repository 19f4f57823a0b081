// quorvantis-query: sends each query to a SearchService and prints the
// ranked results readably, with each document's title taken from the
// JSON-lines file the index was built from.
//
//   quorvantis-query --address 127.0.0.1:7000 --index docs
//       --documents examples/cranfield/documents.jsonl "boundary layer" "heat transfer"
//
// A query's words (letters and digits, lower-cased) are OR-ed over the title
// and body fields. Exit status 0 on success, 2 on any failure.
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "internal/codec/lists.h"
#include "internal/command/flags.h"
#include "quorvantis/v1/search.grpc.pb.h"

namespace {

namespace v1 = quorvantis::v1;
using DocKey = std::pair<uint64_t, uint64_t>;

class stderrWriter final : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    std::fwrite(data.data(), 1, data.size(), stderr);
    return data.size();
  }
};

base::Result<uint64_t> parseUint(const base::json::Value* v) {
  if (v == nullptr) return 0;
  return quorvantis::command::ParseUint(v->text(), 64);
}

// Document ID -> title, from the build's JSON-lines input.
base::Result<std::map<DocKey, std::string>> loadTitles(const std::string& path) {
  ASSIGN_OR_RETURN(std::string text, base::ReadFile(path));
  std::map<DocKey, std::string> titles;
  size_t start = 0, lineNo = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    lineNo++;
    if (line.empty()) continue;
    auto doc = base::json::Parse(line);
    if (!doc) return base::Err(base::Errorf("%s line %d: %w", path, lineNo, doc.error()));
    const base::json::Value* id = doc->Find("id");
    const base::json::Value* fields = doc->Find("fields");
    if (id == nullptr || fields == nullptr) return base::Err(base::Errorf("%s line %d: no id or fields", path, lineNo));
    ASSIGN_OR_RETURN(uint64_t high, parseUint(id->Find("high")));
    ASSIGN_OR_RETURN(uint64_t low, parseUint(id->Find("low")));
    const base::json::Value* title = fields->Find("title");
    titles[{high, low}] = title != nullptr ? title->text() : "";
  }
  return titles;
}

std::vector<std::string> words(std::string_view query) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : query) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      cur += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

v1::SearchRequest request(const std::string& index, const std::vector<std::string>& terms, uint32_t topK) {
  v1::SearchRequest req;
  req.set_index(index);
  req.set_top_k(topK);
  req.mutable_result_shape()->set_include_scores(true);
  req.mutable_scoring()->set_lexical_weight(1);
  v1::BooleanQuery* any = req.mutable_query()->mutable_boolean();
  any->set_operator_(v1::BOOLEAN_OPERATOR_OR);
  for (const std::string& t : terms) {
    for (const char* field : {"title", "body"}) {
      v1::TermQuery* q = any->add_clauses()->mutable_term();
      q->set_field(field);
      q->set_term(t);
    }
  }
  return req;
}

std::string shorten(std::string s, size_t max) {
  if (s.size() > max) s = s.substr(0, max - 3) + "...";
  return s;
}

base::Error search(v1::SearchService::Stub& stub, const std::string& index, const std::string& query, uint32_t topK,
                   const std::map<DocKey, std::string>& titles) {
  std::vector<std::string> terms = words(query);
  if (terms.empty()) return base::Errorf("query %q has no words", query);
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto stream = stub.Search(&cc, request(index, terms, topK));
  std::printf("query %s\n", base::Sprintf("%q", query).c_str());
  v1::SearchResponse resp;
  uint64_t rank = 0;
  while (stream->Read(&resp)) {
    if (!resp.has_result_frame()) continue;
    const v1::ResultFrame& f = resp.result_frame();
    ASSIGN_OR_RETURN(std::vector<quorvantis::codec::DocumentID> ids,
                     quorvantis::codec::DecodeDocumentIDs(f.packed_ids()));
    std::vector<float> scores;
    if (!f.packed_scores().empty()) {
      ASSIGN_OR_RETURN(scores, quorvantis::codec::DecodeScores(f.packed_scores()));
    }
    for (size_t i = 0; i < ids.size(); i++) {
      auto it = titles.find({ids[i].High, ids[i].Low});
      std::string id = ids[i].High == 0 ? std::to_string(ids[i].Low)
                                        : std::to_string(ids[i].High) + ":" + std::to_string(ids[i].Low);
      std::printf("  %3llu. doc %-6s score %8.4f  %s\n", static_cast<unsigned long long>(++rank), id.c_str(),
                  i < scores.size() ? scores[i] : 0.0f,
                  it != titles.end() ? shorten(it->second, 90).c_str() : "(title not in the documents file)");
    }
  }
  grpc::Status status = stream->Finish();
  if (!status.ok()) {
    return base::Errorf("search %q: %s: %s", query, std::to_string(status.error_code()), status.error_message());
  }
  if (rank == 0) std::printf("  (no results)\n");
  return {};
}

base::Error runClient(int argc, char** argv) {
  stderrWriter err;
  quorvantis::command::FlagSet fs("quorvantis-query", &err);
  std::string* address = fs.String("address", "", "SearchService host:port");
  std::string* index = fs.String("index", "", "index name");
  std::string* documents = fs.String("documents", "", "JSON-lines file the index was built from (for titles)");
  uint32_t* topK = fs.Uint32("top-k", 5, "results per query");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (base::Error e = fs.Parse(args)) {
    if (e == quorvantis::command::ErrHelp) return {};
    return e;
  }
  if (address->empty() || index->empty() || documents->empty() || fs.Args().empty()) {
    return base::NewError("usage: quorvantis-query --address host:port --index NAME --documents FILE QUERY...");
  }
  ASSIGN_OR_RETURN(auto titles, loadTitles(*documents));
  auto stub = v1::SearchService::NewStub(grpc::CreateChannel(*address, grpc::InsecureChannelCredentials()));
  for (const std::string& q : fs.Args()) RETURN_IF_ERROR(search(*stub, *index, q, *topK, titles));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (base::Error e = runClient(argc, argv)) {
    std::fflush(stdout);
    std::fprintf(stderr, "quorvantis-query: %s\n", e.Message().c_str());
    return 2;
  }
  return 0;
}
