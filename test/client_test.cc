// The search client, quorvantis-query, over an index of a schema of its
// own (no title, no body) built and served by the quorvantis executable:
// the client searches the schema's indexed fields or those of --fields,
// cuts words as the segments' analyzer does, so that accented words in any
// case find their documents, and names the status and the field that the
// service refuses; the server's log line names that field too.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "test/executable_testing.h"
#include "test/testing.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kSchema = R"({"version": 1, "fields": [
  {"id": 1, "name": "name", "indexed": true, "weight": 2, "b": 0.75},
  {"id": 2, "name": "ingredients", "indexed": true, "weight": 1, "b": 0.75},
  {"id": 3, "name": "steps", "indexed": true, "weight": 1, "b": 0.75},
  {"id": 4, "name": "source", "indexed": false, "weight": 1, "b": 0}]}
)";

constexpr const char* kDocuments =
    R"({"id":{"high":0,"low":1},"fields":{"name":"Crème brûlée","ingredients":"cream, egg yolks, sugar, vanilla","steps":"Bake in a bain-marie, chill, burn the sugar on top.","source":"grandmother"}})"
    "\n"
    R"({"id":{"high":0,"low":2},"fields":{"name":"Lentil soup","ingredients":"lentils, garlic, onion, cumin","steps":"Simmer the lentils with the garlic until soft."}})"
    "\n"
    R"({"id":{"high":0,"low":3},"fields":{"name":"Crêpes","ingredients":"flour, eggs, milk, butter","steps":"Rest the batter, then cook thin crêpes in butter."}})"
    "\n"
    R"({"id":{"high":0,"low":4},"fields":{"name":"Burnt cream","ingredients":"cream, sugar","steps":"The English name of a CRÈME BRÛLÉE."}})"
    "\n";

std::string receiptValue(const std::string& json, const char* key) {
  auto v = base::json::Parse(json);
  EXPECT_TRUE(v.has_value()) << json;
  if (!v.has_value() || v->Find(key) == nullptr) return "";
  return v->Find(key)->text();
}

// The documents of an answer, in rank order, by the ID the client prints.
std::vector<std::string> answered(const std::string& out) {
  std::vector<std::string> docs;
  for (size_t at = out.find(". doc "); at != std::string::npos; at = out.find(". doc ", at + 1)) {
    const size_t start = at + 6;
    docs.push_back(out.substr(start, out.find(' ', start) - start));
  }
  return docs;
}

TEST(Client, SearchesAnIndexOfItsOwnSchemaWithAccentedWords) {
  qvtest::TempDir dir;
  const std::string schema = dir.Join("schema.json"), documents = dir.Join("documents.jsonl");
  ASSERT_OK(base::WriteFile(schema, kSchema));
  ASSERT_OK(base::WriteFile(documents, kDocuments));
  const std::string other = dir.Join("other.jsonl");
  ASSERT_OK(base::WriteFile(other, R"({"id":{"high":7,"low":1},"fields":{"name":"Elsewhere"}})" "\n"));
  const std::string built =
      qvtest::RunCommand({"segment", "build", "--schema", schema, "--input", documents, "--work-dir", dir.Join("work"),
                          "--object-dir", dir.Join("build-objects"), "--checkpoint", "recipes"},
                         dir.Join("build.err"));
  const std::string segmentID = receiptValue(built, "segment_id");
  ASSERT_EQ(segmentID.size(), 32u) << built;
  ASSERT_OK(base::MkdirAll(dir.Join("objects"), 0755));
  qvtest::RunCommand({"segment", "publish", "--index", "recipes", "--segment-id", segmentID, "--segment-dir",
                      dir.Join("work/segment"), "--object-dir", dir.Join("objects")},
                     dir.Join("publish.err"));

  qvtest::Child server = qvtest::StartExecutable({"serve", "--index", "recipes", "--listen", "127.0.0.1:0",
                                                  "--cache-dir", dir.Join("cache"), "--object-dir", dir.Join("objects")},
                                                 dir.Join("serve.err"));
  const std::string line = qvtest::ReadOutput(server.out, true, 60s);
  ASSERT_TRUE(line.starts_with("listening=127.0.0.1:")) << line << base::ReadFile(dir.Join("serve.err")).value_or("");
  const std::string address = line.substr(10, line.find(' ') - 10);
  const std::vector<std::string> common{"--address", address, "--index", "recipes", "--documents", documents};

  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the common flags
    int status;
    std::vector<std::string> docs;  // in any order; empty: none answered
    std::string err;                // exact standard error
  };
  const Case kCases[] = {
      // The schema's indexed fields; folded accents in any case.
      {"schema", {"--schema", schema, "crème brûlée"}, 0, {"1", "4"}, ""},
      {"schema, upper case", {"--schema", schema, "CRÈME"}, 0, {"1", "4"}, ""},
      {"one field of the schema", {"--schema", schema, "--fields", "name", "crêpes"}, 0, {"3"}, ""},
      {"fields alone", {"--fields", "ingredients,steps", "garlic"}, 0, {"2"}, ""},
      {"no such word", {"--schema", schema, "gâteau"}, 0, {}, ""},
      // Blanks around the commas of --fields are dropped.
      {"fields with blanks", {"--fields", "ingredients, steps ", "garlic"}, 0, {"2"}, ""},
      // A query without words is reported and the batch goes on; the status
      // says that one failed.
      {"a batch with queries without words",
       {"--schema", schema, "crêpes", "", "🍕", "garlic"},
       2,
       {"2", "3"},
       "quorvantis-query: query \"\" has no words (letters or digits) to search for\n"
       "quorvantis-query: query \"🍕\" has no words (letters or digits) to search for\n"},
      // A documents file that is not the index's: one warning, not one per
      // result.
      {"another documents file",
       {"--schema", schema, "--documents", other, "crème", "crêpes"},
       0,
       {"1", "3", "4"},
       "quorvantis-query: warning: 3 of 3 results are not in --documents " + other +
           "; is it the file the index was built from?\n"},
      {"top-k zero", {"--schema", schema, "--top-k=0", "garlic"}, 2, {}, "quorvantis-query: --top-k must be at least 1\n"},
      // Without either: title and body, which this index lacks.
      {"title and body",
       {"garlic"},
       2,
       {},
       "quorvantis-query: search \"garlic\": INVALID_ARGUMENT: invalid or unsupported search request; not an "
       "indexed field of the index: \"title\", \"body\" (choose the fields with --fields, or give the index's schema with "
       "--schema)\n"},
      {"a field the index does not index",
       {"--fields", "name,source", "garlic"},
       2,
       {},
       "quorvantis-query: search \"garlic\": INVALID_ARGUMENT: invalid or unsupported search request; not an "
       "indexed field of the index: \"source\" (choose the fields with --fields, or give the index's schema with "
       "--schema)\n"},
      // Checked against the schema before anything is sent.
      {"a field the schema lacks",
       {"--schema", schema, "--fields", "name,author", "garlic"},
       2,
       {},
       "quorvantis-query: --fields: the schema " + schema + " has no field \"author\"\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = common;
    args.insert(args.end(), c.args.begin(), c.args.end());
    qvtest::Finished r = qvtest::RunProgram(QV_CLIENT, args, dir.Join("client.err"));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    std::vector<std::string> docs = answered(r.out);
    std::sort(docs.begin(), docs.end());
    EXPECT_EQ(docs, c.docs) << r.out;
  }
  // A document's label is its text in the first field searched.
  qvtest::Finished labelled =
      qvtest::RunProgram(QV_CLIENT, [&] {
        std::vector<std::string> a = common;
        a.insert(a.end(), {"--schema", schema, "brûlée"});
        return a;
      }(), dir.Join("client.err"));
  EXPECT_NE(labelled.out.find("  Crème brûlée\n"), std::string::npos) << labelled.out;

  ASSERT_EQ(kill(server.pid, SIGTERM), 0);
  EXPECT_EQ(qvtest::WaitExit(server.pid, 60s), 0);
  close(server.out);
  // The server's log of the refused searches names the field.
  const std::string log = base::ReadFile(dir.Join("serve.err")).value_or("");
  EXPECT_NE(log.find("cause=lexical: invalid query; unknown or unindexed field \"title\""), std::string::npos) << log;
  EXPECT_NE(log.find("unknown or unindexed field \"source\""), std::string::npos) << log;
}

}  // namespace
