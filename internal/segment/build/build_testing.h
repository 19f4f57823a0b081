// Test support for builds: an in-memory document source and schemas.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/io.h"
#include "internal/segment/document.h"
#include "internal/segment/schema.h"

namespace quorvantis::segment::buildtesting {

// Hands out its documents once, in the order given, and then answers ErrEOF to every further call.
// A cancelled context is reported before a document is used up.
class vectorSource final : public DocumentSource {
 public:
  explicit vectorSource(std::vector<Document> docs) : docs_(std::move(docs)) {}
  base::Result<Document> Next(const base::Context& ctx) override {
    if (base::Error err = ctx.Err(); err) return base::Err(err);
    if (next_ == docs_.size()) return base::Err(base::ErrEOF);
    if (onRead) onRead(next_);
    return docs_[next_++];
  }
  // Optional; called with the document's index just before that document is returned, so it can
  // hold a build in the middle of its input.
  std::function<void(size_t index)> onRead;

 private:
  std::vector<Document> docs_;
  size_t next_ = 0;
};

inline Schema decodeSchema(std::string_view json) {
  base::StringReader r(json);
  return DecodeSchema(&r).value();
}

// title (2) and body (1) indexed; tag (3) and note (4) not.
inline Schema fourFieldSchema() {
  // The IDs are title 1, body 2, tag 3 and note 4, and the list starts with body, so list order
  // differs from ID order.
  return decodeSchema(R"({"version":1,"fields":[{"id":2,"name":"body","indexed":true,"weight":1,"b":0.75},)"
                      R"({"id":1,"name":"title","indexed":true,"weight":2,"b":0.75},)"
                      R"({"id":3,"name":"tag","weight":1,"b":0},{"id":4,"name":"note","weight":1,"b":0}]})");
}

}  // namespace quorvantis::segment::buildtesting
