#include "orbelkv/internal/rangelock.h"

#include <algorithm>
#include <utility>

#include "base/error.h"

namespace orbelkv {

spanGrant& spanGrant::operator=(spanGrant&& o) noexcept {
  if (this != &o) {
    release();
    lock_ = o.lock_;
    id_ = o.id_;
    o.lock_ = nullptr;
  }
  return *this;
}

void spanGrant::release() {
  rangeLock* l = lock_;
  if (l == nullptr) return;
  lock_ = nullptr;
  l->releaseID(id_);
}

void rangeLock::init(Compare cmp) {
  std::lock_guard<std::mutex> l(mu_);
  cmp_ = std::move(cmp);
}

void rangeLock::checkInit() const {
  if (!cmp_) base::Panic("orbelkv: rangeLock used before init (no comparator)");
}

bool rangeLock::startsAfterLocked(keyBound a, keyBound b) const {
  return a.has_value() && b.has_value() && cmp_(*a, *b) > 0;
}

bool rangeLock::overlapsLocked(keyBound start, keyBound end, keyBound heldStart, keyBound heldEnd) const {
  return !(startsAfterLocked(start, heldEnd) || startsAfterLocked(heldStart, end));
}

bool rangeLock::conflictLocked(keyBound start, keyBound end) const {
  // A zero-length bound is held as absent (unbounded), so it is checked as
  // absent too: what is checked is what will be held.
  if (start && start->empty()) start.reset();
  if (end && end->empty()) end.reset();
  for (const span& s : held_) {
    keyBound hs = s.start ? keyBound(*s.start) : std::nullopt;
    keyBound he = s.end ? keyBound(*s.end) : std::nullopt;
    if (overlapsLocked(start, end, hs, he)) return true;
  }
  return false;
}

namespace {
// A held bound keeps its own bytes; an empty one is held as absent.
std::optional<std::string> ownBound(keyBound b) {
  if (!b.has_value() || b->empty()) return std::nullopt;
  return std::string(*b);
}
}  // namespace

spanGrant rangeLock::grantLocked(std::string_view owner, keyBound start, keyBound end) {
  ++nextID_;
  held_.push_back(span{nextID_, ownBound(start), ownBound(end), std::string(owner)});
  return spanGrant(this, nextID_);
}

void rangeLock::releaseID(uint64_t id) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = std::find_if(held_.begin(), held_.end(), [id](const span& s) { return s.id == id; });
    if (it != held_.end()) held_.erase(it);
  }
  cond_.notify_all();
}

std::optional<spanGrant> rangeLock::tryAcquireFor(std::string_view owner, keyBound start, keyBound end) {
  std::lock_guard<std::mutex> l(mu_);
  checkInit();
  if (conflictLocked(start, end)) return std::nullopt;
  return grantLocked(owner, start, end);
}

base::Result<spanGrant> rangeLock::acquireBlockingFor(const base::Context& ctx, std::string_view owner,
                                                      keyBound start, keyBound end) {
  {
    std::lock_guard<std::mutex> l(mu_);
    checkInit();
    if (!conflictLocked(start, end)) return grantLocked(owner, start, end);
  }
  // Wake this waiter when ctx ends. Registered without mu_ held (the
  // callback runs at once when ctx has ended already, and takes mu_ so that
  // its wake-up cannot fall between the waiter's test and its wait); the
  // registration is destroyed after mu_ is released, as its destructor waits
  // for a callback that may be waiting for mu_.
  base::Registration reg = ctx.OnDone([this] {
    { std::lock_guard<std::mutex> g(mu_); }
    cond_.notify_all();
  });
  std::unique_lock<std::mutex> l(mu_);
  while (conflictLocked(start, end)) {
    if (base::Error err = ctx.Err()) return base::Err(err);
    cond_.wait(l);
  }
  return grantLocked(owner, start, end);
}

std::vector<rangeLock::heldSpan> rangeLock::heldSpans() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<heldSpan> out;
  out.reserve(held_.size());
  for (const span& s : held_) out.push_back(heldSpan{s.id, s.start, s.end, s.owner});
  return out;
}

}  // namespace orbelkv
