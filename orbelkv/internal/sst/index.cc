#include "orbelkv/internal/sst/index.h"

#include <algorithm>
#include <limits>

namespace orbelkv::sst {

std::string shortestSeparator(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return std::string(a);
  const auto ai = static_cast<uint8_t>(a[i]);
  const auto bi = static_cast<uint8_t>(b[i]);
  if (bi < ai || ai == 255) return std::string(a);
  const auto c = static_cast<uint8_t>(ai + 1);
  if (c < bi || (c == bi && b.size() > i + 1)) {
    std::string s(a.substr(0, i));
    s.push_back(static_cast<char>(c));
    return s;
  }
  return std::string(a);
}

void appendIndexEntry(std::string* dst, const indexEntry& e) {
  encoding::AppendUvarint(dst, e.userKey.size());
  dst->append(e.userKey);
  encoding::AppendUvarint(dst, e.seq);
  encoding::AppendUvarint(dst, e.handle.offset);
  encoding::AppendUvarint(dst, e.handle.length);
}

void encodeFlatIndex(pageVector<char>* dst, std::string_view smallest, std::span<const indexEntry> entries) {
  std::string item;
  encoding::AppendUvarint(&item, smallest.size());
  item.append(smallest);
  encoding::AppendUvarint(&item, entries.size());
  dst->append(item.data(), item.size());
  for (const indexEntry& e : entries) {
    item.clear();
    appendIndexEntry(&item, e);
    dst->append(item.data(), item.size());
  }
}

namespace {

// A cursor over a payload; every read fails (returns false) rather than
// running past the end.
class payloadReader {
 public:
  explicit payloadReader(std::string_view b) : b_(b) {}

  bool uvarint(uint64_t* v) {
    auto [value, n] = encoding::Uvarint(b_);
    if (n <= 0) return false;
    *v = value;
    b_.remove_prefix(n);
    return true;
  }
  bool bytes(std::string_view* out) {
    uint64_t n;
    if (!uvarint(&n) || n > b_.size()) return false;
    *out = b_.substr(0, n);
    b_.remove_prefix(n);
    return true;
  }
  bool byte(uint8_t* v) {
    if (b_.empty()) return false;
    *v = static_cast<uint8_t>(b_[0]);
    b_.remove_prefix(1);
    return true;
  }
  bool indexItem(indexRef* e) {
    return bytes(&e->userKey) && uvarint(&e->seq) && uvarint(&e->handle.offset) && uvarint(&e->handle.length);
  }
  size_t remaining() const { return b_.size(); }

 private:
  std::string_view b_;
};

// Reads count index entries; a count beyond what the payload could hold
// reserves no more than the payload allows.
bool readIndexItems(payloadReader& r, uint64_t count, indexRefList* entries) {
  // Every item takes at least four bytes.
  if (count > r.remaining() / 4) return false;
  // Leaves append to one list: grow it geometrically, not leaf by leaf.
  const size_t need = entries->size() + count;
  if (need > entries->capacity()) entries->reserve(std::max(need, 2 * entries->capacity()));
  for (uint64_t i = 0; i < count; ++i) {
    indexRef e;
    if (!r.indexItem(&e)) return false;
    entries->push_back(e);
  }
  return true;
}

}  // namespace

base::Error decodeFlatIndex(std::string_view payload, std::string* smallest, indexRefList* entries) {
  payloadReader r(payload);
  std::string_view min;
  uint64_t count;
  if (!r.bytes(&min) || !r.uvarint(&count)) return ErrSSTCorruption;
  smallest->assign(min);
  if (!readIndexItems(r, count, entries)) return ErrSSTCorruption;
  return {};
}

base::Result<blockHandle> writeBTree(
    std::string_view smallest, std::span<const indexEntry> entries,
    const std::function<base::Result<blockHandle>(std::string_view payload)>& emit) {
  std::string buf;
  // The level below, as children of the next level up.
  std::vector<btreeChild> level;
  // Leaves; a table without blocks still gets one (empty) leaf.
  size_t i = 0;
  do {
    const size_t n = std::min(kBTreeFanout, entries.size() - i);
    buf.clear();
    buf.push_back(static_cast<char>(kBTreeLeaf));
    encoding::AppendUvarint(&buf, n);
    for (size_t j = i; j < i + n; ++j) appendIndexEntry(&buf, entries[j]);
    ASSIGN_OR_RETURN(blockHandle h, emit(buf));
    level.push_back({n > 0 ? entries[i + n - 1].userKey : std::string(), h});
    i += n;
  } while (i < entries.size());

  // Internal levels until one node remains; the root is internal even over
  // a single leaf.
  bool first = true;
  while (first || level.size() > 1) {
    std::vector<btreeChild> up;
    const bool root = level.size() <= kBTreeFanout;
    for (size_t k = 0; k < level.size(); k += kBTreeFanout) {
      const size_t n = std::min(kBTreeFanout, level.size() - k);
      buf.clear();
      buf.push_back(static_cast<char>(kBTreeInternal));
      if (root) {
        encoding::AppendUvarint(&buf, smallest.size());
        buf.append(smallest);
      }
      encoding::AppendUvarint(&buf, n);
      for (size_t j = k; j < k + n; ++j) {
        encoding::AppendUvarint(&buf, level[j].sep.size());
        buf.append(level[j].sep);
        encoding::AppendUvarint(&buf, level[j].handle.offset);
        encoding::AppendUvarint(&buf, level[j].handle.length);
      }
      ASSIGN_OR_RETURN(blockHandle h, emit(buf));
      up.push_back({level[k + n - 1].sep, h});
    }
    level = std::move(up);
    first = false;
  }
  return level[0].handle;
}

base::Result<btreeNodeInfo> decodeBTreeNode(std::string_view payload, bool root, std::string* smallest,
                                            indexRefList* entries) {
  payloadReader r(payload);
  uint8_t kind;
  if (!r.byte(&kind)) return base::Err(ErrSSTCorruption);
  if (root) {
    std::string_view min;
    if (!r.bytes(&min)) return base::Err(ErrSSTCorruption);
    smallest->assign(min);
  }
  uint64_t count;
  if (!r.uvarint(&count)) return base::Err(ErrSSTCorruption);
  btreeNodeInfo info;
  info.leaf = kind == kBTreeLeaf;
  if (info.leaf) {
    if (!readIndexItems(r, count, entries)) return base::Err(ErrSSTCorruption);
    return info;
  }
  // Every child takes at least three bytes.
  if (count > r.remaining() / 3) return base::Err(ErrSSTCorruption);
  info.children.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    std::string_view sep;
    blockHandle h;
    if (!r.bytes(&sep) || !r.uvarint(&h.offset) || !r.uvarint(&h.length)) {
      return base::Err(ErrSSTCorruption);
    }
    info.children.push_back(h);
  }
  return info;
}

// ---- The reader's index ----

void blockIndex::widen() {
  wideExt_.reserve(ext_.size() + 1);
  for (const ext& x : ext_) wideExt_.push_back({x.at, x.length});
  ext_.release();
  wide_ = true;
}

void blockIndex::append(const indexRef& e) {
  char seqBytes[encoding::kMaxVarintLen64];
  const int seqLen = encoding::PutUvarint(seqBytes, e.seq);
  const uint64_t at = keys_.size();
  constexpr uint64_t kNarrow = std::numeric_limits<uint32_t>::max();
  if (!wide_ && (at > kNarrow || e.handle.length > kNarrow)) widen();
  probes_.push_back({keyPrefix(e.userKey), e.handle.offset});
  if (wide_) {
    wideExt_.push_back({at, e.handle.length});
  } else {
    ext_.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(e.handle.length)});
  }
  keys_.append(seqBytes, seqLen);
  keys_.append(e.userKey.data(), e.userKey.size());
}

void blockIndex::finish() {
  probes_.shrinkToFit();
  ext_.shrinkToFit();
  wideExt_.shrinkToFit();
  keys_.shrinkToFit();
  topPrefix_.clear();
  topPrefix_.reserve(size() / kProbeGroup + 1);
  for (size_t i = 0; i < size(); i += kProbeGroup) topPrefix_.push_back(probes_[i].prefix);
  topPrefix_.shrinkToFit();
}

blockIndex::keyed blockIndex::keyAt(size_t i) const {
  const uint64_t from = at(i);
  const uint64_t to = i + 1 < size() ? at(i + 1) : keys_.size();
  const std::string_view stored(keys_.data() + from, static_cast<size_t>(to - from));
  // append wrote the sequence's varint whole, so it decodes.
  const auto [seq, n] = encoding::Uvarint(stored);
  return {stored.substr(static_cast<size_t>(n)), seq};
}

size_t blockIndex::find(const Comparator& cmp, bool bytewise, std::string_view key, uint64_t seq) const {
  const size_t n = size();
  size_t lo = 0, hi = n;
  if (!bytewise) {
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      const keyed e = keyAt(mid);
      if (cmpInternal(cmp, e.key, e.seq, key, seq) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  // Index keys of a smaller prefix sort before key, of a larger one after
  // it: only those of an equal prefix need their whole key compared.
  const uint64_t p = keyPrefix(key);
  // The sampled prefixes name the group the first entry not below p lies
  // in; only that group's lines of probes_ are then searched.
  const size_t t =
      static_cast<size_t>(std::lower_bound(topPrefix_.begin(), topPrefix_.end(), p) - topPrefix_.begin());
  const size_t from = t == 0 ? 0 : (t - 1) * kProbeGroup + 1;
  const size_t to = std::min(n, t * kProbeGroup);
  const probe* const first = probes_.data();
  for (size_t at = from; at < to; at += 4) __builtin_prefetch(first + at);
  lo = static_cast<size_t>(
      std::lower_bound(first + from, first + to, p, [](const probe& e, uint64_t v) { return e.prefix < v; }) -
      first);
  // The entries of prefix p start at lo; their run is short unless many
  // keys share their first 8 bytes: gallop over it, then bisect.
  size_t step = 1, inRun = lo;
  while (inRun + step - 1 < n && first[inRun + step - 1].prefix == p) {
    inRun += step;
    step *= 2;
  }
  // Entries [lo, inRun) have prefix p; the run ends before inRun + step.
  hi = static_cast<size_t>(std::upper_bound(first + inRun, first + std::min(n, inRun + step), p,
                                            [](uint64_t v, const probe& e) { return v < e.prefix; }) -
                           first);
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const keyed e = keyAt(mid);
    int c = compareBytes(e.key, key);
    if (c == 0) c = e.seq > seq ? -1 : (e.seq < seq ? 1 : 0);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

size_t blockIndex::residentBytes() const {
  return sizeof(probe) * probes_.size() + sizeof(ext) * ext_.size() + sizeof(wideExtEntry) * wideExt_.size() +
         keys_.size() + sizeof(uint64_t) * topPrefix_.size();
}

}  // namespace orbelkv::sst
