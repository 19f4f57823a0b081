#include "internal/wire/failure_log.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/status.h"

namespace quorvantis::wire {

namespace {

// The innermost errors of err's tree (those wrapping nothing), in order,
// without repeats: the failure's origins, free of the context that outer
// errors add (which may quote the request).
std::string innermost(const base::Error& err) {
  struct acc {
    std::vector<const base::ErrorNode*> seen;
    std::string text;
  } a;
  base::WalkErrors(
      err,
      [](const base::ErrorNode* n, void* p) {
        auto& a = *static_cast<acc*>(p);
        if (!n->Causes().empty() || std::find(a.seen.begin(), a.seen.end(), n) != a.seen.end()) return false;
        a.seen.push_back(n);
        if (!a.text.empty()) a.text += "; ";
        a.text += n->Message();
        return false;
      },
      &a);
  return a.text;
}

// The call's ID as a client sent it, made safe for one line of a
// terminal: printable ASCII kept, anything else '?', at most 64 bytes.
std::string printableID(std::string_view id) {
  if (id.empty()) return "-";
  std::string out(id.substr(0, 64));
  for (char& c : out) {
    if (c <= ' ' || c > '~') c = '?';
  }
  return out;
}

}  // namespace

void FailureLog::Failed(std::string_view id, const base::Error& err, const base::Error& status) {
  const base::StatusCode code = base::CodeOf(status);
  if (code == base::StatusCode::kCanceled) return;  // the client's choice, not a failure
  std::string line = base::Sprintf("%s: %s=%s status=%s cause=%s", what_, idName_, printableID(id),
                                   base::StatusCodeName(code), innermost(err));
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';  // one line, whatever the causes say
  }
  // Under the lock: whole lines, one after another.
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (now - window_ >= std::chrono::seconds(1)) {
    window_ = now;
    written_ = 0;
  }
  if (written_ >= kLinesPerSecond) {
    ++skipped_;
    return;
  }
  ++written_;
  if (skipped_ != 0) line += base::Sprintf(" skipped=%d", std::exchange(skipped_, 0));
  line += '\n';
  (void)out_->Write(line);
}

}  // namespace quorvantis::wire
