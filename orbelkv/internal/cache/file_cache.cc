#include "orbelkv/internal/cache/file_cache.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "orbelkv/internal/cache/file_map.h"

namespace orbelkv::cache {

struct FileCache::fhandle {
  std::string path;
  base::File f;
  int refs = 0;  // holders
  // Its element in lru while idle.
  std::list<std::shared_ptr<fhandle>>::iterator elem;
  bool idle = false;
  bool orphan = false;  // evicted while in use: closed by the last release
  // The file's mapping, made by the first Map and read by holders without
  // a lock; mapMu serialises making it.
  std::mutex mapMu;
  std::atomic<bool> mapTried{false};
  std::unique_ptr<FileMap> map;  // set before mapTried becomes true
};

namespace {
// An open file and its mapping, closed together outside the cache's lock.
struct closedFile {
  base::File f;
  std::unique_ptr<FileMap> map;
};
}  // namespace

struct FileCache::state {
  std::mutex mu;  // leaf lock; guards everything below
  int max = 1;
  std::unordered_map<std::string, std::shared_ptr<fhandle>> m;  // in use or idle
  std::list<std::shared_ptr<fhandle>> lru;  // idle; most recently released first

  // mu held. Takes h out of lru if it is idle.
  void unlinkIdle(fhandle& h) {
    if (!h.idle) return;
    lru.erase(h.elem);
    h.idle = false;
  }

  // mu held. Removes h from m, unless the path now maps to a newer handle
  // (after Close emptied m and the path was opened again).
  void forget(const fhandle& h) {
    auto it = m.find(h.path);
    if (it != m.end() && it->second.get() == &h) m.erase(it);
  }

  // Takes a handle's file and mapping to close: no holder uses them.
  static closedFile take(fhandle& h) { return {std::move(h.f), std::move(h.map)}; }

  // Files to close once mu is released come back in *closing.
  void release(const std::shared_ptr<fhandle>& h, std::vector<closedFile>* closing) {
    if (--h->refs > 0) return;
    if (h->orphan) {
      closing->push_back(take(*h));
      return;
    }
    lru.push_front(h);
    h->elem = lru.begin();
    h->idle = true;
    while (static_cast<int>(lru.size()) > max) {
      std::shared_ptr<fhandle> victim = std::move(lru.back());
      lru.pop_back();
      victim->idle = false;
      forget(*victim);
      closing->push_back(take(*victim));
    }
  }
};

namespace {
void closeAll(std::vector<closedFile>& files) {
  // Read-only files: a close error loses nothing.
  for (auto& c : files) {
    c.map.reset();
    (void)c.f.Close();
  }
}
}  // namespace

FileCache::Lease::Lease(Lease&& o) noexcept : st_(std::move(o.st_)), h_(std::move(o.h_)) {}

FileCache::Lease& FileCache::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    st_ = std::move(o.st_);
    h_ = std::move(o.h_);
  }
  return *this;
}

const base::File& FileCache::Lease::file() const { return h_->f; }

std::span<const char> FileCache::Lease::Map() const {
  fhandle& h = *h_;
  if (!h.mapTried.load(std::memory_order_acquire)) {
    std::lock_guard lock(h.mapMu);
    if (!h.mapTried.load(std::memory_order_relaxed)) {
      // A file that cannot be mapped is read as before.
      if (auto m = FileMap::Map(h.f); m.has_value()) h.map = std::move(*m);
      h.mapTried.store(true, std::memory_order_release);
    }
  }
  return h.map != nullptr ? h.map->bytes() : std::span<const char>();
}

void FileCache::Lease::Release() {
  if (h_ == nullptr) return;
  std::vector<closedFile> closing;
  {
    std::lock_guard lock(st_->mu);
    st_->release(h_, &closing);
  }
  h_.reset();
  st_.reset();
  closeAll(closing);
}

FileCache::FileCache(int max) : st_(std::make_shared<state>()) { st_->max = std::max(max, 1); }

FileCache::~FileCache() { Close(); }

std::unique_ptr<FileCache> NewFileCache(int max) { return std::make_unique<FileCache>(max); }

base::Result<FileCache::Lease> FileCache::Acquire(const std::string& path) {
  {
    std::lock_guard lock(st_->mu);
    if (auto it = st_->m.find(path); it != st_->m.end()) {
      std::shared_ptr<fhandle> h = it->second;
      ++h->refs;
      st_->unlinkIdle(*h);
      return Lease(st_, std::move(h));
    }
  }
  // Open outside the lock: other paths stay served meanwhile.
  auto opened = base::File::Open(path, O_RDONLY | O_CLOEXEC);
  if (!opened.has_value()) return base::Err(opened.error());
  base::File f = std::move(opened).value();

  std::lock_guard lock(st_->mu);
  if (auto it = st_->m.find(path); it != st_->m.end()) {
    // Another caller opened it meanwhile: share theirs.
    std::shared_ptr<fhandle> h = it->second;
    ++h->refs;
    st_->unlinkIdle(*h);
    (void)f.Close();
    return Lease(st_, std::move(h));
  }
  auto h = std::make_shared<fhandle>();
  h->path = path;
  h->f = std::move(f);
  h->refs = 1;
  st_->m.emplace(path, h);
  return Lease(st_, std::move(h));
}

void FileCache::Evict(const std::string& path) {
  std::vector<closedFile> closing;
  {
    std::lock_guard lock(st_->mu);
    auto it = st_->m.find(path);
    if (it == st_->m.end()) return;
    std::shared_ptr<fhandle> h = std::move(it->second);
    st_->m.erase(it);
    st_->unlinkIdle(*h);
    if (h->refs > 0) {
      h->orphan = true;
    } else {
      closing.push_back(state::take(*h));
    }
  }
  closeAll(closing);
}

void FileCache::Close() {
  std::vector<closedFile> closing;
  {
    std::lock_guard lock(st_->mu);
    for (auto& [path, h] : st_->m) {
      if (h->refs == 0) closing.push_back(state::take(*h));
      h->idle = false;
    }
    st_->m.clear();
    st_->lru.clear();
  }
  closeAll(closing);
}

int FileCache::NumOpen() const {
  std::lock_guard lock(st_->mu);
  return static_cast<int>(st_->m.size());
}

}  // namespace orbelkv::cache
