/*
 * Shares one open reader among concurrent queries: a query takes the kept reader under mu_, and if
 * there is none it takes the single token in opening_, looks again, and runs open without holding
 * mu_. The token serializes opens, while mu_ covers only the pointer and the closed flag, so a
 * slow open does not block Peek, Kept, Drop or Close.
 */
#include "internal/serving/reader_slot.h"

#include "base/file.h"
#include "internal/cache/manager.h"
#include "internal/segment/read/reader.h"

namespace quorvantis::serving {

keptReader::keptReader() = default;

keptReader::~keptReader() {
  if (reader) (void)reader->Close();
  reader.reset();
  if (handle) (void)handle->Close();
  handle.reset();
  if (!dir.empty()) (void)base::RemoveAll(dir);
}

readerSlot::readerSlot() : opening_(1) { (void)opening_.TryPush(0); }

base::Result<std::shared_ptr<keptReader>> readerSlot::Get(const base::Context& ctx, const Opener& open,
                                                           bool* opened) {
  *opened = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (kept_) return kept_;
  }
  auto token = opening_.Pop(ctx);
  if (!token) return base::Err(token.error());
  // Puts the token back on every way out, a failed open included. It is declared before the last
  // lock, so kept_ is set and mu_ released when the next waiter gets the token.
  struct release {
    base::Queue<char>& q;
    ~release() { (void)q.TryPush(0); }
  } unlock{opening_};
  {
    std::lock_guard<std::mutex> l(mu_);
    if (kept_) return kept_;  // opened by the query this one waited for
  }
  *opened = true;
  ASSIGN_OR_RETURN(std::shared_ptr<keptReader> r, open(ctx));
  std::lock_guard<std::mutex> l(mu_);
  if (!closed_) kept_ = r;
  return r;
}

void readerSlot::Drop(const std::shared_ptr<keptReader>& r) {
  std::shared_ptr<keptReader> dropped;  // released outside the lock
  std::lock_guard<std::mutex> l(mu_);
  if (kept_ == r) dropped = std::move(kept_);
}

bool readerSlot::Kept() {
  std::lock_guard<std::mutex> l(mu_);
  return kept_ != nullptr;
}

std::shared_ptr<keptReader> readerSlot::Peek() {
  std::lock_guard<std::mutex> l(mu_);
  return kept_;
}

void readerSlot::Close() {
  std::shared_ptr<keptReader> dropped;
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  dropped = std::move(kept_);
}

}  // namespace quorvantis::serving
