// Test support of the serving commands: a standard output that tells when
// the start-up line arrived, and the Cranfield sample built and published.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/event.h"
#include "base/file.h"
#include "base/io.h"
#include "base/json.h"
#include "internal/command/commands.h"
#include "test/testing.h"

namespace quorvantis::command {

// Standard output that tells when the start-up line arrived.
class lineWriter final : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard<std::mutex> l(mu_);
    text_ += data;
    // Searches all the text so far, not just data, so a line split over writes counts: after "ab"
    // and then "c\n", the second write sets the event.
    if (text_.find('\n') != std::string::npos) written_.Set();
    return data.size();
  }
  // A copy made under the lock, so a test may read it while another thread still writes.
  std::string text() {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }
  base::Event written_;

 private:
  std::mutex mu_;
  std::string text_;
};

// Builds one segment from the sample, then publishes it into "objects", apart from the build's own
// "build-objects", and returns its ID. The input paths are relative, so the working directory must
// hold examples/.
inline std::vector<std::string> build(const qvtest::TempDir& dir) {
  std::string out, err;
  base::StringWriter o(&out), e(&err);
  EXPECT_OK(RunBuild(base::Background(),
                     std::vector<std::string>{"--schema", "examples/cranfield/schema.json", "--input",
                                              "examples/cranfield/documents.jsonl", "--work-dir", dir.Join("work"),
                                              "--object-dir", dir.Join("build-objects"), "--checkpoint", "b"},
                     o, e));
  auto v = base::json::Parse(out);
  EXPECT_TRUE(v.has_value()) << out;
  // EXPECT_TRUE does not stop the function: output that fails to parse leaves id empty, and the
  // publish below still runs with it.
  std::string id = v ? v->Find("segment_id")->text() : "";
  EXPECT_OK(base::MakeDir(dir.Join("objects")));
  out.clear();
  EXPECT_OK(RunSegmentPublish(base::Background(),
                              std::vector<std::string>{"--index", "cranfield", "--segment-id", id, "--segment-dir",
                                                       dir.Join("work/segment"), "--object-dir", dir.Join("objects")},
                              o, e));
  return {id};
}

}  // namespace quorvantis::command
