// Running totals and ordered indexes of the block tier, so that neither a
// budget check nor the choice of what to evict walks the whole tier.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace quorvantis::cache {

// Bytes by absolute, clean path (the manager's partials and quarantine),
// with the running sum of the values above 0 whose path lies within one
// directory: the block tier's share, which its budget counts. Reads are
// those of the map; writes go through operator[] and erase so that the sum
// follows every change.
class pathBytes {
 public:
  using map_type = std::map<std::string, int64_t, std::less<>>;

  // Sets the directory whose share is summed; only while empty.
  void setScope(std::string dir) { scope_ = std::move(dir); }
  // The sum of the values above 0 within the scope, and the number of paths
  // there.
  int64_t scopedBytes() const { return scoped_; }
  size_t scopedCount() const { return scopedCount_; }
  bool inScope(std::string_view path) const {
    return !scope_.empty() && path.size() >= scope_.size() && path.compare(0, scope_.size(), scope_) == 0 &&
           (path.size() == scope_.size() || path[scope_.size()] == '/');
  }

  class assigner {
   public:
    assigner(pathBytes* m, std::string key) : m_(m), key_(std::move(key)) {}
    void operator=(int64_t bytes) && { m_->set(key_, bytes); }

   private:
    pathBytes* m_;
    std::string key_;
  };
  assigner operator[](std::string path) { return assigner(this, std::move(path)); }

  void set(const std::string& path, int64_t bytes) {
    auto [it, added] = map_.try_emplace(path, bytes);
    if (!added) {
      unscore(it->first, it->second);
      it->second = bytes;
    }
    score(it->first, bytes);
  }
  size_t erase(std::string_view path) {
    auto it = map_.find(path);
    if (it == map_.end()) return 0;
    unscore(it->first, it->second);
    map_.erase(it);
    return 1;
  }
  map_type::const_iterator erase(map_type::const_iterator it) {
    unscore(it->first, it->second);
    return map_.erase(it);
  }

  bool contains(std::string_view path) const { return map_.find(path) != map_.end(); }
  map_type::const_iterator find(std::string_view path) const { return map_.find(path); }
  map_type::const_iterator lower_bound(std::string_view path) const { return map_.lower_bound(path); }
  map_type::const_iterator begin() const { return map_.begin(); }
  map_type::const_iterator end() const { return map_.end(); }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

 private:
  void score(std::string_view path, int64_t bytes) {
    if (!inScope(path)) return;
    if (bytes > 0) scoped_ += bytes;
    scopedCount_++;
  }
  void unscore(std::string_view path, int64_t bytes) {
    if (!inScope(path)) return;
    if (bytes > 0) scoped_ -= bytes;
    scopedCount_--;
  }

  map_type map_;
  std::string scope_;
  int64_t scoped_ = 0;
  size_t scopedCount_ = 0;
};

}  // namespace quorvantis::cache
