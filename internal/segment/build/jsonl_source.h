// JSONLSource reads one JSON object per line and checks each against the
// schema:
//   {"id":{"high":H,"low":L},"fields":{"name":"text",...}}
// It decodes with its own single-pass decoder (the build's serial thread
// runs it, so it bounds the build's speed), with the rules of the schema's
// decoder: unknown keys refused at both levels, keys matched exactly or up to
// letter case, integers only as plain in-range literals, a repeated key's
// last value wins, null keeps the zero value (a null field text is empty).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "internal/segment/document.h"
#include "internal/segment/schema.h"

namespace quorvantis::segment {

inline constexpr int64_t kDefaultMaxLineBytes = 4194304;

class JSONLSource final : public DocumentSource, public BorrowedDocumentSource {
 public:
  // r must outlive the source. maxLineBytes below 1 becomes 4 MiB.
  JSONLSource(base::Reader* r, Schema schema, int64_t maxLineBytes);
  ~JSONLSource() override;

  // The next document; base::ErrEOF (bare) at the end of the input, again on
  // every later call. Other errors wrap ErrInvalidDocument as
  // "segment: invalid document at line N: cause", or are the context's or
  // the reader's. The source is not meant to be read after a failure.
  base::Result<Document> Next(const base::Context& ctx) override;
  // The same document and errors, without copying: names and texts are views
  // into the line (or the source's buffers) for the visitor's call only.
  base::Error VisitNext(const base::Context& ctx,
                        const std::function<base::Error(const BorrowedDocument&)>& visit) override;

  struct lineField;
  struct lineDocument;

 private:
  static constexpr size_t kBufferBytes = 4096;

  // Reads and checks the next line into *doc_.
  base::Error decodeNext(const base::Context& ctx);

  // Reads the next line (without its line ending) into a view that stays
  // valid until the next call. Returns base::ErrEOF at the end of input.
  base::Result<std::string_view> readLine();
  base::Error fill();

  base::Reader* r_;
  Schema schema_;
  size_t maxLineBytes_;
  uint64_t line_ = 0;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  base::Error readErr_;
  std::string pending_;  // a line gathered across buffer refills
  std::unique_ptr<lineDocument> doc_;
  std::vector<BorrowedField> borrowed_;
};

}  // namespace quorvantis::segment
