/*
 * Builds errors as trees of shared nodes and searches them. An Error without a node means success;
 * text and system errors are leaves, while wrapped and joined ones hold causes. Is and IsClass
 * both go through walk, which tests a node before its causes, so a sentinel is found however
 * deeply it is wrapped. System errors keep their errno and answer for the matching sentinels
 * through Matches.
 */
#include "base/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace base {

ErrorNode::~ErrorNode() = default;
// Defaults for a plain leaf: no causes, no class, and equal to a target only by node identity,
// which Is tests itself.
std::span<const Error> ErrorNode::Causes() const { return {}; }
bool ErrorNode::Matches(const Error&) const { return false; }
ErrorClass ErrorNode::Class() const { return ErrorClass::kNone; }

// The span borrows from the node, so an Error must keep that node alive while the span is in use.
std::span<const Error> Error::Causes() const {
  return node_ ? node_->Causes() : std::span<const Error>();
}

namespace {

class TextNode final : public ErrorNode {
 public:
  TextNode(std::string text, ErrorClass cls) : text_(std::move(text)), class_(cls) {}
  std::string Message() const override { return text_; }
  ErrorClass Class() const override { return class_; }

 private:
  std::string text_;
  ErrorClass class_;
};

// The message is the text alone; causes are reachable only through Causes, so whatever a reader
// should see of them must be in the text.
class WrapNode final : public ErrorNode {
 public:
  WrapNode(std::string text, std::vector<Error> causes)
      : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Message() const override { return text_; }
  std::span<const Error> Causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

class JoinNode final : public ErrorNode {
 public:
  explicit JoinNode(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i > 0) out.push_back('\n');
      out += errs_[i].Message();
    }
    return out;
  }
  std::span<const Error> Causes() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

// Depth first, stopping at the first node for which fn returns true. fn is a plain function
// pointer, so callers pass their state through arg.
bool walk(const Error& err, bool (*fn)(const ErrorNode*, void*), void* arg) {
  const ErrorNode* n = err.node();
  if (n == nullptr) return false;
  if (fn(n, arg)) return true;
  for (const Error& c : n->Causes()) {
    if (walk(c, fn, arg)) return true;
  }
  return false;
}

}  // namespace

Error NewError(std::string text) { return NewError(std::move(text), ErrorClass::kNone); }

// Each call makes a new node, so two errors with the same text are still different to Is.
Error NewError(std::string text, ErrorClass cls) { return Error(std::make_shared<TextNode>(std::move(text), cls)); }

Error Wrapped(std::string text, std::vector<Error> causes) {
  // Null causes are dropped, but the result is an error even when none remain, unlike Join.
  std::erase_if(causes, [](const Error& e) { return !e; });
  return Error(std::make_shared<WrapNode>(std::move(text), std::move(causes)));
}

bool WalkErrors(const Error& err, bool (*fn)(const ErrorNode*, void*), void* arg) {
  return walk(err, fn, arg);
}

bool Is(const Error& err, const Error& target) {
  // Success matches only a null target; a null err against a real target fails in walk.
  if (!target) return !err;
  struct Ctx {
    const Error* target;
  } ctx{&target};
  return walk(
      err,
      [](const ErrorNode* n, void* a) {
        const Error& t = *static_cast<Ctx*>(a)->target;
        return n == t.node() || n->Matches(t);
      },
      &ctx);
}

bool IsClass(const Error& err, ErrorClass cls) {
  // Unclassified nodes report kNone, so searching for it would match nearly any error.
  if (cls == ErrorClass::kNone) return false;
  return walk(
      err, [](const ErrorNode* n, void* a) { return n->Class() == *static_cast<const ErrorClass*>(a); }, &cls);
}

Error Join(std::span<const Error> errs) {
  std::vector<Error> kept;
  for (const Error& e : errs) {
    if (e) kept.push_back(e);
  }
  // All inputs null means success. A single error is still put in a JoinNode, so compare the
  // result with Is, not by node.
  if (kept.empty()) return Error();
  return Error(std::make_shared<JoinNode>(std::move(kept)));
}

// These are matched by node, not text. They are built during dynamic initialisation, so static
// initialisers in other translation units may run before them.
const Error ErrEOF = NewError("EOF");
const Error ErrUnexpectedEOF = NewError("unexpected EOF");
const Error ErrShortWrite = NewError("short write");
const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");
const Error ErrClosedQueue = NewError("queue closed");
const Error ErrNotExist = NewError("file does not exist");
const Error ErrExist = NewError("file already exists");
const Error ErrPermission = NewError("permission denied");

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  // Copied before returning, since text may point into the local buf.
  std::string out(text);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

SysError::SysError(std::string op, std::string path, int err)
    : op_(std::move(op)), path_(std::move(path)), errno_(err) {}

std::string SysError::Message() const {
  std::string out = op_;
  if (!path_.empty()) {
    out += ' ';
    out += path_;
  }
  out += ": ";
  out += ErrnoText(errno_);
  return out;
}

bool SysError::Matches(const Error& target) const {
  if (target == ErrNotExist) return errno_ == ENOENT;
  // ENOTEMPTY counts as existing too: a directory that still has entries is in the way.
  if (target == ErrExist) return errno_ == EEXIST || errno_ == ENOTEMPTY;
  if (target == ErrPermission) return errno_ == EACCES || errno_ == EPERM;
  return false;
}

Error NewSysError(std::string op, std::string path, int err) {
  return Error(std::make_shared<SysError>(std::move(op), std::move(path), err));
}

Error NewSysError2(std::string op, std::string from, std::string to, int err) {
  // Both paths share one field, so renaming a to b reads "rename a b: " and then the errno text.
  return NewSysError(std::move(op), from + " " + to, err);
}

void Panic(std::string_view msg) {
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  std::fputc('\n', stderr);
  // abort need not flush stdio buffers, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace base
