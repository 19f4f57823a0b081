// Errors as values.
//
// An Error is a cheap, immutable, nullable handle: empty means success. A
// non-empty error has a message and zero or more wrapped causes. Sentinels are
// errors created once (NewError) and compared by identity; Is walks the whole
// tree of causes, As finds a typed detail anywhere in it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class Error;

// The class of failure a sentinel names, given once where the sentinel is
// declared (NewError(text, class)), so that whoever answers a caller asks
// the error instead of listing other packages' sentinels. The classes
// follow the statuses a caller is answered with; most errors have none.
enum class ErrorClass : uint8_t {
  kNone,
  kInvalidArgument,     // the request (or a part of it) cannot be served as it is
  kNotFound,            // what the request names is not there
  kFailedPrecondition,  // configuration or stored data this build cannot use
  kDataLoss,            // stored data failed its checks
  kResourceExhausted,   // a limit was reached
  kUnavailable,         // the storage cannot answer now
};

// The node behind an Error. Subclass it to carry typed details (errno, HTTP
// status, ...); callers find them with As<T>.
class ErrorNode {
 public:
  virtual ~ErrorNode();
  virtual std::string Message() const = 0;
  // The wrapped causes, in order.
  virtual std::span<const Error> Causes() const;
  // Lets a node claim to match a target other than itself (an OS error
  // matches ErrNotExist by errno).
  virtual bool Matches(const Error& target) const;
  // The node's own class; kNone unless it is a classed sentinel.
  virtual ErrorClass Class() const;
};

// Discarding an Error drops a failure on the floor: handle it, return it,
// or say why it does not matter with an explicit (void) cast.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}
  // So that `return base::Err(e);` works in functions returning Error too.
  Error(std::unexpected<Error> u) : Error(std::move(u.error())) {}  // NOLINT

  // True when this is an error (not success), as Go's err != nil.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text; empty for success.
  std::string Message() const { return node_ ? node_->Message() : std::string(); }
  std::span<const Error> Causes() const;
  const ErrorNode* node() const { return node_.get(); }

  // Identity comparison (two handles to one node).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A new error with a fixed text and no cause; use for sentinels.
Error NewError(std::string text);
// The same, of class cls.
Error NewError(std::string text, ErrorClass cls);

// An error with the given text that wraps causes (the %w arguments).
Error Wrapped(std::string text, std::vector<Error> causes);

// Reports whether err or any error in its tree is target (by identity, or
// by a node's own Matches).
bool Is(const Error& err, const Error& target);

// Reports whether err or any error in its tree is of class cls.
bool IsClass(const Error& err, ErrorClass cls);

// Finds the first node of type T in err's tree, depth first, or nullptr.
template <typename T>
const T* As(const Error& err);

// Joins the non-empty errors; the text is their messages separated by "\n".
// Empty when all are empty.
Error Join(std::span<const Error> errs);
template <typename... E>
Error Join(const E&... errs) {
  const Error list[] = {errs...};
  return Join(std::span<const Error>(list));
}

// Walks err's tree depth first, pre-order; stops when fn returns true.
// Returns whether it stopped.
bool WalkErrors(const Error& err, bool (*fn)(const ErrorNode*, void*), void* arg);

template <typename T>
const T* As(const Error& err) {
  const T* found = nullptr;
  WalkErrors(
      err,
      [](const ErrorNode* n, void* out) {
        if (auto* t = dynamic_cast<const T*>(n)) {
          *static_cast<const T**>(out) = t;
          return true;
        }
        return false;
      },
      &found);
  return found;
}

// Sentinels of the runtime.
extern const Error ErrEOF;               // "EOF"
extern const Error ErrUnexpectedEOF;     // "unexpected EOF"
extern const Error ErrShortWrite;        // "short write"
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error ErrClosedQueue;       // "queue closed"
// Classes of OS errors, matched by errno (see SysError).
extern const Error ErrNotExist;    // "file does not exist"
extern const Error ErrExist;       // "file already exists"
extern const Error ErrPermission;  // "permission denied"

// An operating-system error: the operation, the path and errno. Renders as
// "open /x/y: no such file or directory"; without a path, "op: text".
class SysError final : public ErrorNode {
 public:
  SysError(std::string op, std::string path, int err);
  std::string Message() const override;
  bool Matches(const Error& target) const override;
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int errnum() const { return errno_; }

 private:
  std::string op_;
  std::string path_;
  int errno_;
};

// Errors from errno; NewSysError2 names two paths ("link a b: ...").
Error NewSysError(std::string op, std::string path, int err);
Error NewSysError2(std::string op, std::string from, std::string to, int err);
// The lower-case text of an errno ("no such file or directory").
std::string ErrnoText(int err);

// A broken internal invariant: prints msg to standard error and aborts.
[[noreturn]] void Panic(std::string_view msg);

}  // namespace base
