// Documents as the build receives them, and the sources that deliver them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "internal/codec/document_id.h"

namespace quorvantis::segment {

struct DocumentField {
  std::string Name;
  std::string Text;
  friend bool operator==(const DocumentField&, const DocumentField&) = default;
};

struct Document {
  codec::DocumentID ID;  // the public 128-bit ID
  // The document's fields by name, each name once, in first-seen order.
  std::vector<DocumentField> Fields;
  uint64_t Line = 0;  // 1-based line in the source

  // The text of the named field, or null.
  const std::string* Find(std::string_view name) const {
    for (const DocumentField& f : Fields) {
      if (f.Name == name) return &f.Text;
    }
    return nullptr;
  }
};

// Delivers documents in input order. The end of the input is base::ErrEOF,
// returned bare; any other error ends the build.
class DocumentSource {
 public:
  virtual ~DocumentSource();
  virtual base::Result<Document> Next(const base::Context& ctx) = 0;
};

struct BorrowedField {
  std::string_view Name;
  std::string_view Value;
};

// A document whose bytes stay valid only during the visitor's call.
struct BorrowedDocument {
  codec::DocumentID ID;
  std::span<const BorrowedField> Fields;
  uint64_t Line = 0;
};

// An optional second form of a source: calls the visitor once with the next
// document, or returns base::ErrEOF at the end.
class BorrowedDocumentSource {
 public:
  virtual ~BorrowedDocumentSource();
  virtual base::Error VisitNext(const base::Context& ctx,
                                const std::function<base::Error(const BorrowedDocument&)>& visit) = 0;
};

}  // namespace quorvantis::segment
