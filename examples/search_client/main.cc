// quorvantis-query: sends each query to a SearchService and prints the
// ranked results readably, with each document's label taken from the
// JSON-lines file the index was built from.
//
//   quorvantis-query --address 127.0.0.1:7000 --index docs
//       --documents examples/cranfield/documents.jsonl "boundary layer" "heat transfer"
//   quorvantis-query --address 127.0.0.1:7000 --index recipes --schema schema.json
//       --documents recipes.jsonl "crème brûlée"
//
// A query is cut into words as the index's analyzer cuts text (Unicode
// letters and digits, lower-cased), and every word is OR-ed over the fields
// of --fields; without it, over the indexed fields of the schema of --schema,
// or over title and body when neither is given. A document's label is its
// text in the first of those fields, read through an offsets index that the
// first call writes beside the documents file (FILE.offsets). A query that
// fails (one with no words, one the service refuses) is reported on standard
// error and the others still run. Exit status 0 when every query was
// answered, 2 otherwise or on any failure of the flags or files.
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "examples/search_client/labels.h"
#include "internal/analysis/analyzer.h"
#include "internal/codec/lists.h"
#include "internal/command/flags.h"
#include "internal/segment/schema.h"
#include "quorvantis/v1/search.grpc.pb.h"

namespace {

namespace v1 = quorvantis::v1;
using qvclient::DocKey;

class stdoutWriter final : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    std::fwrite(data.data(), 1, data.size(), stdout);
    return data.size();
  }
};

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The fields to search: --fields, else the schema's indexed fields, else
// title and body. Fields named in --fields (blanks around the commas are
// dropped) must be indexed fields of a schema given beside it.
base::Result<std::vector<std::string>> searchedFields(const std::string& fieldsFlag, const std::string& schemaPath) {
  std::optional<quorvantis::segment::Schema> schema;
  if (!schemaPath.empty()) {
    ASSIGN_OR_RETURN(std::string text, base::ReadFile(schemaPath));
    base::StringReader r(text);
    auto decoded = quorvantis::segment::DecodeSchema(&r);
    if (!decoded) return base::Err(base::Errorf("%s: %w", schemaPath, decoded.error()));
    schema = std::move(*decoded);
  }
  std::vector<std::string> fields;
  if (!fieldsFlag.empty()) {
    size_t start = 0;
    while (start <= fieldsFlag.size()) {
      size_t comma = fieldsFlag.find(',', start);
      if (comma == std::string::npos) comma = fieldsFlag.size();
      std::string name(trimBlanks(std::string_view(fieldsFlag).substr(start, comma - start)));
      if (name.empty()) return base::Err(base::Errorf("--fields %q names an empty field", fieldsFlag));
      if (schema) {
        const quorvantis::segment::Field* f = schema->FieldByName(name);
        if (f == nullptr) return base::Err(base::Errorf("--fields: the schema %s has no field %q", schemaPath, name));
        if (!f->Indexed) return base::Err(base::Errorf("--fields: field %q of the schema %s is not indexed", name, schemaPath));
      }
      fields.push_back(std::move(name));
      start = comma + 1;
    }
  } else if (schema) {
    for (const quorvantis::segment::Field& f : schema->Fields) {
      if (f.Indexed) fields.push_back(f.Name);
    }
  } else {
    fields = {"title", "body"};
  }
  return fields;
}

// The query's words as the segments' analyzer cuts text.
base::Result<std::vector<std::string>> words(const quorvantis::analysis::Analyzer& analyzer, std::string_view query) {
  ASSIGN_OR_RETURN(quorvantis::analysis::Result analysed, analyzer.Analyze(query));
  std::vector<std::string> out;
  for (quorvantis::analysis::Token& t : analysed.Tokens) out.push_back(std::move(t.Term));
  return out;
}

v1::SearchRequest request(const std::string& index, const std::vector<std::string>& terms,
                          const std::vector<std::string>& fields, uint32_t topK) {
  v1::SearchRequest req;
  req.set_index(index);
  req.set_top_k(topK);
  req.mutable_result_shape()->set_include_scores(true);
  req.mutable_scoring()->set_lexical_weight(1);
  v1::BooleanQuery* any = req.mutable_query()->mutable_boolean();
  any->set_operator_(v1::BOOLEAN_OPERATOR_OR);
  for (const std::string& t : terms) {
    for (const std::string& field : fields) {
      v1::TermQuery* q = any->add_clauses()->mutable_term();
      q->set_field(field);
      q->set_term(t);
    }
  }
  return req;
}

// The status names of the README's table of errors.
std::string statusName(grpc::StatusCode code) {
  static constexpr std::string_view kNames[] = {
      "OK",        "CANCELLED",      "UNKNOWN",   "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
      "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",
      "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL", "UNAVAILABLE", "DATA_LOSS", "UNAUTHENTICATED",
  };
  const int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(std::size(kNames))) return std::string(kNames[n]);
  return "status " + std::to_string(n);
}

std::string shorten(std::string s, size_t max) {
  if (s.size() > max) s = s.substr(0, max - 3) + "...";
  return s;
}

// The fields of a request the service refused as invalid that it refuses
// alone, each asked for one word: the service names no field in its answer
// (its log does).
std::vector<std::string> refusedFields(v1::SearchService::Stub& stub, const std::string& index,
                                       const std::string& term, const std::vector<std::string>& fields) {
  std::vector<std::string> refused;
  for (const std::string& field : fields) {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    auto stream = stub.Search(&cc, request(index, {term}, {field}, 1));
    v1::SearchResponse resp;
    while (stream->Read(&resp)) {
    }
    if (stream->Finish().error_code() == grpc::StatusCode::INVALID_ARGUMENT) refused.push_back(field);
  }
  return refused;
}

struct query {
  std::string index;
  std::vector<std::string> fields;
  uint32_t topK;
};

struct ranked {
  DocKey id;
  float score;
};

// What labelling found across the batch: results whose ID the documents
// file lacks are counted, to warn once at the end.
struct labelTally {
  uint64_t results = 0;
  uint64_t missing = 0;
};

base::Error search(v1::SearchService::Stub& stub, const quorvantis::analysis::Analyzer& analyzer, const query& q,
                   const std::string& text, qvclient::Labeller& labeller, labelTally& tally) {
  auto terms = words(analyzer, text);
  if (!terms) return base::Errorf("query %q: %w", text, terms.error());
  if (terms->empty()) return base::Errorf("query %q has no words (letters or digits) to search for", text);
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto stream = stub.Search(&cc, request(q.index, *terms, q.fields, q.topK));
  v1::SearchResponse resp;
  std::vector<ranked> results;
  base::Error decodeErr;
  while (stream->Read(&resp)) {
    if (!resp.has_result_frame() || decodeErr) continue;
    const v1::ResultFrame& f = resp.result_frame();
    auto ids = quorvantis::codec::DecodeDocumentIDs(f.packed_ids());
    if (!ids) {
      decodeErr = ids.error();
      continue;
    }
    std::vector<float> scores;
    if (!f.packed_scores().empty()) {
      auto decoded = quorvantis::codec::DecodeScores(f.packed_scores());
      if (!decoded) {
        decodeErr = decoded.error();
        continue;
      }
      scores = std::move(*decoded);
    }
    for (size_t i = 0; i < ids->size(); i++) {
      results.push_back({{(*ids)[i].High, (*ids)[i].Low}, i < scores.size() ? scores[i] : 0.0f});
    }
  }
  grpc::Status status = stream->Finish();
  if (!status.ok()) {
    std::string why = base::Sprintf("search %q: %s: %s", text, statusName(status.error_code()), status.error_message());
    if (status.error_code() == grpc::StatusCode::INVALID_ARGUMENT) {
      std::vector<std::string> refused = refusedFields(stub, q.index, terms->front(), q.fields);
      for (size_t i = 0; i < refused.size(); i++) {
        why += i == 0 ? "; not an indexed field of the index: " : ", ";
        why += base::Sprintf("%q", refused[i]);
      }
      if (!refused.empty()) why += " (choose the fields with --fields, or give the index's schema with --schema)";
    }
    return base::NewError(why);
  }
  if (decodeErr) return base::Errorf("search %q: %w", text, decodeErr);

  // Only the results' own lines are read.
  std::vector<DocKey> ids;
  for (const ranked& r : results) ids.push_back(r.id);
  ASSIGN_OR_RETURN(auto labels, labeller.Labels(ids, q.fields.front()));
  std::printf("query %s\n", base::Sprintf("%q", text).c_str());
  uint64_t rank = 0;
  for (const ranked& r : results) {
    auto it = labels.find(r.id);
    tally.results++;
    tally.missing += it == labels.end() ? 1 : 0;
    std::string id = r.id.first == 0 ? std::to_string(r.id.second)
                                     : std::to_string(r.id.first) + ":" + std::to_string(r.id.second);
    std::printf("  %3llu. doc %-6s score %8.4f  %s\n", static_cast<unsigned long long>(++rank), id.c_str(), r.score,
                it != labels.end() ? shorten(it->second, 90).c_str() : "(not in the documents file)");
  }
  if (rank == 0) std::printf("  (no results)\n");
  return {};
}

constexpr std::string_view kUsage =
    "usage: quorvantis-query --address host:port --index NAME --documents FILE [--schema FILE] "
    "[--fields a,b] [--top-k N] QUERY...";

// Runs every query of the batch; the result is the first failure of the
// flags or files, and *failed counts the queries that failed (each reported
// on standard error as it happens).
base::Error runClient(int argc, char** argv, int* failed) {
  stdoutWriter out;
  quorvantis::command::FlagSet fs("quorvantis-query", &out);
  std::string* address = fs.String("address", "", "SearchService host:port");
  std::string* index = fs.String("index", "", "index name");
  std::string* documents = fs.String("documents", "", "JSON-lines file the index was built from (for the labels)");
  std::string* schema = fs.String("schema", "", "the index's schema (JSON): its indexed fields are searched");
  std::string* fields = fs.String("fields", "", "comma-separated fields to search (default: the schema's indexed fields, or title,body)");
  uint32_t* topK = fs.Uint32("top-k", 5, "results per query, from 1 to the server's result maximum (100000 unless "
                             "the server is configured lower)");
  fs.SetHelp(fs.Usage(std::string(kUsage)));
  std::vector<std::string> args(argv + 1, argv + argc);
  if (base::Error e = fs.Parse(args)) {
    if (e == quorvantis::command::ErrHelp) return {};
    return e;
  }
  if (address->empty() || index->empty() || documents->empty() || fs.Args().empty()) {
    return base::NewError(std::string(kUsage));
  }
  ASSIGN_OR_RETURN(std::vector<std::string> searched, searchedFields(*fields, *schema));
  if (*topK == 0) return base::NewError("--top-k must be at least 1");
  auto labeller = qvclient::Labeller::Open(*documents);
  if (!labeller) return base::Errorf("--documents %s: %v", *documents, labeller.error());
  std::shared_ptr<quorvantis::analysis::Analyzer> analyzer = quorvantis::analysis::NewUnicodeSimpleV1(
      quorvantis::analysis::kDefaultMaxTokenBytes, quorvantis::analysis::kDefaultMaxTokens);
  auto stub = v1::SearchService::NewStub(grpc::CreateChannel(*address, grpc::InsecureChannelCredentials()));
  const query q{*index, std::move(searched), *topK};
  labelTally tally;
  for (const std::string& text : fs.Args()) {
    if (base::Error e = search(*stub, *analyzer, q, text, *labeller, tally)) {
      std::fflush(stdout);
      std::fprintf(stderr, "quorvantis-query: %s\n", e.Message().c_str());
      ++*failed;
    }
  }
  if (tally.missing > 0) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "quorvantis-query: warning: %llu of %llu results are not in --documents %s; is it the file the index "
                 "was built from?\n",
                 static_cast<unsigned long long>(tally.missing), static_cast<unsigned long long>(tally.results),
                 documents->c_str());
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  int failed = 0;
  if (base::Error e = runClient(argc, argv, &failed)) {
    std::fflush(stdout);
    std::fprintf(stderr, "quorvantis-query: %s\n", e.Message().c_str());
    return 2;
  }
  return failed == 0 ? 0 : 2;
}
