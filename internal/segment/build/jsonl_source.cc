/*
 * Turns a stream of JSON lines into documents, each an ID and text fields checked against a
 * schema. Next and VisitNext both go through decodeNext, which takes a line from readLine, has
 * lineDecoder parse it into a reused lineDocument and then applies the schema. Names and texts
 * stay views into the read buffer, the gathered line or the slots' buffers, so they hold only
 * until the next line is read: Next copies them, VisitNext lends them to its callback. A bad line
 * is reported with its number, the end of input as plain ErrEOF.
 */
#include "internal/segment/build/jsonl_source.h"

#include <cstring>

#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "internal/segment/errors.h"

namespace quorvantis::segment {

DocumentSource::~DocumentSource() = default;
BorrowedDocumentSource::~BorrowedDocumentSource() = default;

namespace {

}  // namespace

// One field of a line: name and text as views into the line, or into the
// field's own buffers when the JSON string held escapes.
struct JSONLSource::lineField {
  std::string_view name;
  std::string_view text;
  bool isString = true;  // a string or null
  bool ownName = false, ownText = false;
  std::string nameBuf, textBuf;
};

// What one line decodes to before it is checked against the schema. Kept by
// the source and reused from line to line, buffers included.
struct JSONLSource::lineDocument {
  bool hasID = false;
  codec::DocumentID id;
  std::vector<lineField> slots;
  size_t count = 0;  // slots in use, in first-seen order

  // Only the count drops; the slots stay, so their string buffers keep their capacity for the next
  // line.
  void clearFields() { count = 0; }
  // The slot of a new field, its buffers kept from earlier lines.
  lineField& addField() {
    // Growing the vector moves the slots, and a short string moves its characters along with it. A
    // view into nameBuf or textBuf taken before that would dangle, which is why settle() sets
    // those views at the end.
    if (count == slots.size()) slots.emplace_back();
    lineField& f = slots[count++];
    f.isString = true;
    f.ownName = f.ownText = false;
    return f;
  }
  // Views into a field's own buffers are set once the slots stop moving.
  void settle() {
    for (size_t i = 0; i < count; ++i) {
      lineField& f = slots[i];
      if (f.ownName) f.name = f.nameBuf;
      if (f.ownText) f.text = f.textBuf;
    }
  }
};

namespace {

using lineField = JSONLSource::lineField;
using lineDocument = JSONLSource::lineDocument;

// A strict single-line JSON decoder for the document shape. Syntax errors
// stop it at once; decoding errors (unknown keys, wrong types) are saved and
// the first one is reported after the value parsed, as a streaming JSON
// decoder does.
class lineDecoder {
 public:
  explicit lineDecoder(std::string_view s) : s_(s) {}

  // A syntax error inside the object wins over a saved decoding error, and a saved error wins over
  // anything after the object: {"x":1} {} reports the unknown field x, not multiple values.
  base::Error Decode(lineDocument* doc) {
    skipSpace();
    // decodeNext formats this into an ErrInvalidDocument error, so a blank line is a rejected line
    // and does not look like the end of the input.
    if (pos_ == s_.size()) return base::ErrEOF;  // a blank line
    if (s_[pos_] != '{') {
      // The first character is kept because skipValue moves pos_. The value is parsed before its
      // type is refused, so [1 gives a syntax error and [1] the type error.
      const char kind = s_[pos_];
      RETURN_IF_ERROR(skipValue(0));
      return base::Errorf("json: cannot unmarshal %s into a document", kindName(kind));
    }
    RETURN_IF_ERROR(object(0, [&](std::string_view key) -> base::Error {
      if (base::json::FieldMatches(key, "id")) return id(doc);
      if (base::json::FieldMatches(key, "fields")) return fields(doc);
      save(base::Errorf("json: unknown field %q", key));
      return skipValue(1);
    }));
    if (saved_) return saved_;
    skipSpace();
    if (pos_ < s_.size()) {
      // {} {} parses here and is reported as multiple values, while {} x fails with a syntax error
      // at the x.
      RETURN_IF_ERROR(skipValue(0));
      return base::NewError("multiple JSON values");
    }
    return {};
  }

 private:
  // Bounds the recursion between object and skipValue, so a deeply nested line cannot exhaust the
  // stack. The outermost value has depth 0: 1000 levels pass and the next one is refused.
  static constexpr int kMaxDepth = 1000;

  void save(base::Error e) {
    if (!saved_) saved_ = std::move(e);
  }

  // Called after skipValue has accepted the value, so whatever is left for the default case begins
  // a number.
  static std::string_view kindName(char c) {
    switch (c) {
      case '{':
        return "object";
      case '[':
        return "array";
      case '"':
        return "string";
      case 't':
      case 'f':
        return "bool";
      case 'n':
        return "null";
      default:
        return "number";
    }
  }

  base::Error syntax(std::string_view context) const {
    // Running out of input overrides the context, so callers can report a missing character
    // without first testing for the end.
    if (pos_ >= s_.size()) return base::NewError("json: unexpected end of JSON input");
    const unsigned char c = static_cast<unsigned char>(s_[pos_]);
    // Printable ASCII is shown in single quotes, any other byte in escaped form, which keeps
    // control characters out of the message.
    const std::string shown = c >= 0x20 && c < 0x7F ? base::Sprintf("'%s'", std::string(1, static_cast<char>(c)))
                                                    : base::Sprintf("%q", std::string(1, static_cast<char>(c)));
    return base::Errorf("json: invalid character %s %s at offset %d", shown, context, pos_);
  }

  void skipSpace() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool consume(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // An object at pos_ ('{'); member(key) parses the value after the colon.
  template <typename F>
  base::Error object(int depth, F&& member) {
    if (depth >= kMaxDepth) return base::Errorf("json: exceeded max depth at offset %d", pos_);
    ++pos_;  // '{'
    skipSpace();
    if (consume('}')) return {};
    // Each object has its own scratch, so a key decoded from escapes survives while member parses
    // nested objects. The next key of the same object overwrites it.
    std::string scratch;
    for (;;) {
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return syntax("looking for beginning of object key string");
      std::string_view key;
      RETURN_IF_ERROR(stringView(&key, &scratch));
      skipSpace();
      if (!consume(':')) return syntax("after object key");
      skipSpace();
      RETURN_IF_ERROR(member(key));
      skipSpace();
      // After a comma the loop insists on another key, so {"a":1,} is a syntax error.
      if (consume(',')) continue;
      if (consume('}')) return {};
      return syntax("after object key:value pair");
    }
  }

  base::Error id(lineDocument* doc) {
    if (pos_ >= s_.size()) return syntax("looking for beginning of value");
    if (s_[pos_] == 'n') {
      RETURN_IF_ERROR(literal("null"));
      // A null ID counts as none and also cancels an earlier one on the line; decodeNext then
      // reports it as missing.
      doc->hasID = false;
      doc->id = {};
      return {};
    }
    if (s_[pos_] != '{') {
      const char kind = s_[pos_];
      RETURN_IF_ERROR(skipValue(1));
      save(base::Errorf("json: cannot unmarshal %s into field %q of type segment.DocumentID", kindName(kind), "id"));
      return {};
    }
    doc->hasID = true;
    // A repeated ID starts again from zero instead of merging with the earlier one. A part that is
    // not given stays 0, so {"low":7} decodes to high 0, low 7.
    doc->id = {};
    return object(1, [&](std::string_view key) -> base::Error {
      if (base::json::FieldMatches(key, "high")) return uint64(&doc->id.High, "high");
      if (base::json::FieldMatches(key, "low")) return uint64(&doc->id.Low, "low");
      save(base::Errorf("json: unknown field %q", key));
      return skipValue(2);
    });
  }

  base::Error fields(lineDocument* doc) {
    if (pos_ >= s_.size()) return syntax("looking for beginning of value");
    // A repeated "fields" key replaces the earlier object, and null leaves no fields at all.
    doc->clearFields();
    if (s_[pos_] == 'n') return literal("null");
    if (s_[pos_] != '{') {
      const char kind = s_[pos_];
      RETURN_IF_ERROR(skipValue(1));
      save(base::Errorf("json: cannot unmarshal %s into field %q of type map[string]json.RawMessage", kindName(kind),
                        "fields"));
      return {};
    }
    return object(1, [&](std::string_view name) -> base::Error {
      // A repeated name keeps its last value.
      lineField* f = nullptr;
      for (size_t i = 0; i < doc->count; ++i) {
        lineField& g = doc->slots[i];
        // The name of an escaped field is not set until settle(), so the comparison has to go to
        // its buffer.
        if ((g.ownName ? std::string_view(g.nameBuf) : g.name) == name) f = &g;
      }
      // A repeated name reuses its slot and thus its place: a=1, b=2, a=3 yields a=3, b=2.
      if (f == nullptr) {
        f = &doc->addField();
        // A name decoded from escapes lies in the object's scratch: keep a copy.
        const std::less<const char*> before;
        // A name outside the bytes of the line can only lie in the scratch. std::less orders
        // pointers into different objects, for which a plain < gives no dependable answer.
        f->ownName = before(name.data(), s_.data()) || before(s_.data() + s_.size(), name.data());
        if (f->ownName) {
          f->nameBuf.assign(name);
        } else {
          f->name = name;
        }
      }
      f->ownText = false;
      f->text = {};
      if (pos_ < s_.size() && s_[pos_] == '"') {
        f->isString = true;
        return stringView(&f->text, &f->textBuf, &f->ownText);
      }
      if (pos_ < s_.size() && s_[pos_] == 'n') {
        // Null passes as a string with the empty text set above.
        f->isString = true;
        return literal("null");
      }
      // The wrong type is only noted here. decodeNext refuses it after looking up the name, so an
      // unknown field is reported as unknown whatever its value.
      f->isString = false;
      return skipValue(2);
    });
  }

  // An unsigned 64-bit integer: a plain literal in range; null leaves *out.
  base::Error uint64(uint64_t* out, std::string_view field) {
    if (pos_ >= s_.size()) return syntax("looking for beginning of value");
    const char c = s_[pos_];
    if (c == 'n') return literal("null");
    if (c != '-' && (c < '0' || c > '9')) {
      RETURN_IF_ERROR(skipValue(2));
      save(base::Errorf("json: cannot unmarshal %s into field %q of type uint64", kindName(c), field));
      return {};
    }
    const size_t start = pos_;
    // Scans the full JSON number syntax, so 1.5 and 1e3 are valid numbers here and fail below at
    // the '.' or the 'e' as a decoding error, not a syntax error.
    RETURN_IF_ERROR(number());
    const std::string_view lit = s_.substr(start, pos_ - start);
    uint64_t v = 0;
    // Any minus sign is refused, -0 included.
    bool ok = lit[0] != '-';
    for (size_t i = 0; ok && i < lit.size(); ++i) {
      const char d = lit[i];
      // Tests v * 10 + d against the maximum without overflowing. For 18446744073709551615 the
      // last step has v = 1844674407370955161 and d = 5, and (max - 5) / 10 equals v, so it
      // passes; with d = 6 the quotient is one less and the number is refused.
      if (d < '0' || d > '9' || v > (UINT64_MAX - static_cast<uint64_t>(d - '0')) / 10) {
        ok = false;
      } else {
        v = v * 10 + static_cast<uint64_t>(d - '0');
      }
    }
    if (!ok) {
      save(base::Errorf("json: cannot unmarshal number %s into field %q of type uint64", lit, field));
    } else {
      *out = v;
    }
    return {};
  }

  // What follows the word is left to the caller: a member value nullx fails at the x, where a
  // comma or brace is due.
  base::Error literal(std::string_view word) {
    for (char w : word) {
      if (pos_ >= s_.size()) return syntax("in literal");
      if (s_[pos_] != w) return syntax(base::Sprintf("in literal %s (expecting '%s')", word, std::string(1, w)));
      ++pos_;
    }
    return {};
  }

  base::Error number() {
    if (std::string_view what = base::json::ScanNumber(s_, &pos_); !what.empty()) return syntax(what);
    return {};
  }

  // A string at pos_ ('"') as a view into the line when it holds no escape,
  // else decoded into *scratch.
  // *decoded tells which (may be null).
  base::Error stringView(std::string_view* out, std::string* scratch, bool* decoded = nullptr) {
    // Scans with a local position, so that pos_ still stands on the opening quote if the string
    // has to be decoded from the start.
    size_t p = pos_ + 1;
    while (p < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[p]);
      if (c == '"') {
        *out = s_.substr(pos_ + 1, p - pos_ - 1);
        pos_ = p + 1;
        if (decoded != nullptr) *decoded = false;
        return {};
      }
      if (c == '\\' || c < 0x20) break;
      ++p;
    }
    // Reached for an escape, a raw control character or a missing closing quote; string() either
    // decodes the text or reports the fault at its offset.
    RETURN_IF_ERROR(string(scratch));
    *out = *scratch;
    if (decoded != nullptr) *decoded = true;
    return {};
  }

  // A string at pos_ ('"') into *out; unpaired surrogate escapes become
  // U+FFFD. The line is valid UTF-8, so raw bytes are copied as they are.
  base::Error string(std::string* out) {
    ++pos_;
    out->clear();
    size_t start = pos_;
    for (;;) {
      while (pos_ < s_.size()) {
        const unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      if (pos_ >= s_.size()) return syntax("in string literal");
      const char c = s_[pos_];
      // Copies the raw run since start in one piece. For a\tb this appends a, AppendEscape adds
      // the tab, start moves to the b, and the closing quote flushes the b.
      out->append(s_.data() + start, pos_ - start);
      if (c == '"') {
        ++pos_;
        return {};
      }
      // Past the quote and the backslash, only a raw control character can have stopped the scan,
      // and JSON forbids those in strings.
      if (c != '\\') return syntax("in string literal");
      ++pos_;
      if (pos_ >= s_.size()) return syntax("in string literal");
      switch (base::json::AppendEscape(s_, &pos_, out)) {
        case base::json::EscapeFault::kNone:
          break;
        case base::json::EscapeFault::kCode:
          return syntax("in string escape code");
        case base::json::EscapeFault::kHex:
          return syntax("in \\u hexadecimal character escape");
      }
      start = pos_;
    }
  }

  // Checks the syntax of one value at pos_ and moves past it.
  base::Error skipValue(int depth) {
    if (pos_ >= s_.size()) return syntax("looking for beginning of value");
    switch (s_[pos_]) {
      case '{':
        return object(depth, [&](std::string_view) { return skipValue(depth + 1); });
      case '[': {
        if (depth >= kMaxDepth) return base::Errorf("json: exceeded max depth at offset %d", pos_);
        ++pos_;
        skipSpace();
        if (consume(']')) return {};
        for (;;) {
          skipSpace();
          RETURN_IF_ERROR(skipValue(depth + 1));
          skipSpace();
          if (consume(',')) continue;
          if (consume(']')) return {};
          return syntax("after array element");
        }
      }
      case '"': {
        std::string_view ignored;
        // The text is thrown away, but its escapes are still checked.
        return stringView(&ignored, &scratch_);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return number();
        return syntax("looking for beginning of value");
    }
  }

  // Borrowed: the line must outlive the decoder and the views it leaves in the document.
  std::string_view s_;
  size_t pos_ = 0;
  base::Error saved_;
  std::string scratch_;
};

}  // namespace

// A maxLineBytes below 1 selects the default limit.
JSONLSource::JSONLSource(base::Reader* r, Schema schema, int64_t maxLineBytes)
    : r_(r),
      schema_(std::move(schema)),
      maxLineBytes_(static_cast<size_t>(maxLineBytes < 1 ? kDefaultMaxLineBytes : maxLineBytes)),
      buf_(new char[kBufferBytes]),
      doc_(std::make_unique<lineDocument>()) {}

// Defined here because destroying doc_ needs the complete lineDocument.
JSONLSource::~JSONLSource() = default;

// Overwrites the buffer from its start, so it may be called only once the buffered bytes are used
// up. The end of input and a read failure both return success and set eof_; readLine tells them
// apart by readErr_.
base::Error JSONLSource::fill() {
  // A reader that keeps returning nothing is an error, not a hang.
  for (int tries = 0; tries < 100; ++tries) {
    auto n = r_->Read(std::span<char>(buf_.get(), kBufferBytes));
    if (!n) {
      eof_ = true;
      if (n.error() != base::ErrEOF) readErr_ = n.error();
      return {};
    }
    if (*n > 0) {
      pos_ = 0;
      end_ = *n;
      return {};
    }
  }
  return base::NewError("multiple Read calls return no data or error");
}

// Returns a view into the buffer when the whole line lies there, else into pending_; either is
// overwritten by later calls.
base::Result<std::string_view> JSONLSource::readLine() {
  pending_.clear();
  bool gathered = false;
  for (;;) {
    if (pos_ == end_) {
      if (eof_) {
        // A failed read wins over a line gathered so far: the cut-off piece is not passed on as a
        // last line.
        if (readErr_) return base::Err(readErr_);
        if (!gathered) return base::Err(base::ErrEOF);
        return std::string_view(pending_);  // the last line has no line feed
      }
      RETURN_IF_ERROR(fill());
      continue;
    }
    const char* start = buf_.get() + pos_;
    const auto* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
    std::string_view line;
    if (nl != nullptr) {
      const size_t n = static_cast<size_t>(nl - start);
      pos_ += n + 1;
      if (!gathered) {
        line = std::string_view(start, n);
      } else {
        pending_.append(start, n);
        line = pending_;
      }
      // The carriage return goes before the length check, so the limit does not count the line
      // ending.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > maxLineBytes_) return base::Err(base::Errorf("line exceeds %d bytes", maxLineBytes_));
      return line;
    }
    // The line runs past the buffer, so its piece is saved before fill() overwrites it. Checking
    // the length after each piece keeps pending_ from growing without bound: with a limit of 10,
    // 11 bytes pass only if the last is a carriage return, and 12 never do.
    pending_.append(start, end_ - pos_);
    pos_ = end_;
    gathered = true;
    // One byte of slack for a carriage return before the line feed.
    if (pending_.size() > maxLineBytes_ + 1 || (pending_.size() == maxLineBytes_ + 1 && pending_.back() != '\r')) {
      return base::Err(base::Errorf("line exceeds %d bytes", maxLineBytes_));
    }
  }
}

base::Error JSONLSource::decodeNext(const base::Context& ctx) {
  RETURN_IF_ERROR(ctx.Err());
  // Only ErrInvalidDocument is wrapped; the cause goes in as text, so callers can match the former
  // but not the latter.
  auto invalid = [this](const base::Error& cause) {
    return base::Errorf("%w at line %d: %v", ErrInvalidDocument, line_, cause);
  };
  auto line = readLine();
  if (!line) {
    if (line.error() == base::ErrEOF) return base::ErrEOF;
    // The line that could not be read is counted too, so that the message names it and not the one
    // before.
    ++line_;
    return invalid(line.error());
  }
  ++line_;
  // Checked once for the whole line, because the decoder copies raw string bytes without looking
  // at them again.
  if (!base::utf8::Valid(*line)) return invalid(base::NewError("invalid UTF-8"));

  lineDocument& doc = *doc_;
  doc.hasID = false;
  doc.id = {};
  doc.clearFields();
  if (base::Error err = lineDecoder(*line).Decode(&doc); err) return invalid(err);
  // Must come before the names are read below: until then an escaped name is not set.
  doc.settle();
  if (!doc.hasID) return invalid(base::NewError("missing id"));
  bool anyIndexed = false;
  for (size_t i = 0; i < doc.count; ++i) {
    const lineField& lf = doc.slots[i];
    const Field* f = schema_.FieldByName(lf.name);
    if (f == nullptr) return invalid(base::Errorf("unknown field %q", lf.name));
    if (!lf.isString) return invalid(base::Errorf("field %q must be a string", lf.name));
    // Presence is enough: an indexed field with empty or null text counts.
    anyIndexed = anyIndexed || f->Indexed;
  }
  if (!anyIndexed) return invalid(base::NewError("no indexed fields"));
  return {};
}

base::Result<Document> JSONLSource::Next(const base::Context& ctx) {
  RETURN_IF_ERROR(decodeNext(ctx));
  // Copies the ID, names and texts, so the document stays valid after the next line is read.
  Document d{doc_->id, {}, line_};
  d.Fields.reserve(doc_->count);
  for (size_t i = 0; i < doc_->count; ++i) {
    d.Fields.push_back(DocumentField{std::string(doc_->slots[i].name), std::string(doc_->slots[i].text)});
  }
  return d;
}

base::Error JSONLSource::VisitNext(const base::Context& ctx,
                                   const std::function<base::Error(const BorrowedDocument&)>& visit) {
  RETURN_IF_ERROR(decodeNext(ctx));
  // Reused from call to call to keep its capacity. The entries are views that hold during visit; a
  // visitor that wants to keep them must copy.
  borrowed_.clear();
  for (size_t i = 0; i < doc_->count; ++i) borrowed_.push_back({doc_->slots[i].name, doc_->slots[i].text});
  // An error from visit is returned as it is, without a line number, and the line stays consumed.
  return visit(BorrowedDocument{doc_->id, borrowed_, line_});
}

}  // namespace quorvantis::segment
