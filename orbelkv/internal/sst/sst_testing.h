// Helpers shared by the table tests.
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "orbelkv/blockcache/blockcache.h"
#include "orbelkv/internal/cache/block_cache.h"
#include "orbelkv/internal/cache/file_cache.h"
#include "orbelkv/internal/sst/blob.h"
#include "orbelkv/internal/sst/iterator.h"
#include "orbelkv/internal/sst/reader.h"
#include "orbelkv/internal/sst/writer.h"

namespace orbelkv::sst::testutil {

inline int BytewiseCompare(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The tables' own bytewise order: readers search it by key prefixes.
inline Comparator Bytewise() { return BytewiseOrder; }
// The same order as a function readers do not recognise: they compare whole
// keys at every step.
inline Comparator PlainBytewise() { return BytewiseCompare; }

// One entry as a test adds it.
struct Kv {
  std::string key;
  uint64_t seq = 0;
  std::string value;
  int64_t ttl = 0;
  bool tombstone = false;
  bool singleDelete = false;
};

// Sorts in internal order (key ascending, sequence descending).
inline void SortInternal(std::vector<Kv>* kvs) {
  std::sort(kvs->begin(), kvs->end(), [](const Kv& a, const Kv& b) {
    if (int c = BytewiseCompare(a.key, b.key); c != 0) return c < 0;
    return a.seq > b.seq;
  });
}

inline WriterOptions DefaultOptions() {
  WriterOptions o;
  o.Cmp = Bytewise();
  return o;
}

// Writes kvs (already in internal order) to path; fails the test on error.
inline FileMeta WriteTable(const std::string& path, const std::vector<Kv>& kvs, WriterOptions opts) {
  auto w = NewWriter(path, std::move(opts));
  EXPECT_TRUE(w.has_value()) << w.error().Message();
  if (!w.has_value()) return {};
  for (const Kv& kv : kvs) {
    base::Error err = (*w)->Add(kv.key, kv.value, kv.seq, kv.ttl, kv.tombstone, kv.singleDelete);
    EXPECT_FALSE(err) << err.Message();
  }
  auto m = (*w)->Finish();
  EXPECT_TRUE(m.has_value()) << m.error().Message();
  return m.has_value() ? *m : FileMeta{};
}

inline std::string ReadAll(const std::string& path) {
  auto s = base::ReadFile(path);
  EXPECT_TRUE(s.has_value());
  return s.has_value() ? *s : std::string();
}

inline void WriteAll(const std::string& path, std::string_view data) {
  ASSERT_FALSE(base::WriteFile(path, data));
}

// A file cache and a block cache for one test.
struct Caches {
  std::unique_ptr<cache::FileCache> fc = cache::NewFileCache(64);
  std::unique_ptr<cache::BlockCache> bc = cache::NewBlockCache(64 << 20);
};

inline std::unique_ptr<Reader> MustOpen(const std::string& path, Caches& c, uint64_t fileID = 1) {
  auto r = OpenReader(path, c.fc.get(), c.bc.get(), fileID, Bytewise());
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.has_value() ? std::move(*r) : nullptr;
}

// A table held in memory, recording every read. Serves no blob files.
class MemSource final : public Source {
 public:
  explicit MemSource(std::string data) : data_(std::move(data)) {}
  base::Error Close() override {
    std::lock_guard lock(mu_);
    ++closes;
    return {};
  }
  base::Result<size_t> ReadAt(const base::Context& ctx, std::span<char> buf, uint64_t off) override {
    if (base::Error err = ctx.Err(); err) return base::Err(err);
    std::lock_guard lock(mu_);
    reads.push_back({off, buf.size()});
    if (off >= data_.size()) return size_t{0};
    const size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(off));
    std::memcpy(buf.data(), data_.data() + off, n);
    return n;
  }
  base::Result<int64_t> Size(const base::Context&) override { return static_cast<int64_t>(data_.size()); }

  std::vector<std::pair<uint64_t, size_t>> Reads() {
    std::lock_guard lock(mu_);
    return reads;
  }
  void ClearReads() {
    std::lock_guard lock(mu_);
    reads.clear();
  }
  std::string& data() { return data_; }

  std::vector<std::pair<uint64_t, size_t>> reads;  // (offset, length)
  int closes = 0;

 private:
  std::mutex mu_;
  std::string data_;
};

// A persistent block cache in memory that counts its calls.
class MemBlockCache final : public blockcache::Cache {
 public:
  base::Error Admit(const base::Context&, const blockcache::Key& key, const blockcache::Value& v) override {
    std::lock_guard lock(mu_);
    ++admits;
    lastKey = key;
    if (admitErr) return admitErr;
    m_[name(key)] = v;
    return {};
  }
  base::Result<std::optional<blockcache::Value>> Lookup(const base::Context&, const blockcache::Key& key) override {
    std::lock_guard lock(mu_);
    ++lookups;
    if (lookupErr) return base::Err(lookupErr);
    auto it = m_.find(name(key));
    if (it == m_.end()) return std::optional<blockcache::Value>();
    return std::optional<blockcache::Value>(it->second);
  }
  base::Error Quarantine(const base::Context&, const blockcache::Key& key, const base::Error& cause) override {
    std::lock_guard lock(mu_);
    ++quarantines;
    lastCause = cause;
    m_.erase(name(key));
    return base::NewError("quarantine failures are ignored");
  }
  void Put(const blockcache::Key& key, blockcache::Value v) {
    std::lock_guard lock(mu_);
    m_[name(key)] = std::move(v);
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return m_.size();
  }

  int admits = 0, lookups = 0, quarantines = 0;
  blockcache::Key lastKey;
  base::Error lastCause, lookupErr, admitErr;

 private:
  static std::string name(const blockcache::Key& k) {
    return k.Namespace + "|" + k.ObjectKey + "|" + std::to_string(k.Offset) + "|" + std::to_string(k.FramedLength) +
           "|" + std::to_string(k.FrameVersion);
  }
  std::mutex mu_;
  std::map<std::string, blockcache::Value> m_;
};

// ---- A sorted-map model of a generated table ----

// One generated entry; keys and values are derived, not stored, so that a
// model of a million entries stays small.
struct ModelEntry {
  uint32_t key;  // key index; the user key is ModelKey(4 * key)
  uint64_t seq;
  uint32_t vlen;
  bool tombstone;
};

// Fixed-width keys: string order is numeric order, and the key space between
// two generated keys (4k+1 .. 4k+3) holds keys that are never written.
inline std::string ModelKey(uint64_t k) {
  char buf[24];
  snprintf(buf, sizeof buf, "key%010llu", static_cast<unsigned long long>(k));
  return buf;
}

// Calls fn(i, byte) for every byte of the value of e.
template <typename Fn>
inline void ForModelValue(const ModelEntry& e, Fn fn) {
  uint64_t x = e.key * 0x9E3779B97F4A7C15ull + e.seq;
  for (size_t i = 0; i < e.vlen; ++i) {
    // Runs of repeated bytes: compressible, but not trivially.
    if (i % 8 == 0) x = x * 6364136223846793005ull + 1442695040888963407ull;
    if (!fn(i, static_cast<char>('a' + (x >> 59)))) return;
  }
}

inline void FillModelValue(const ModelEntry& e, std::string* v) {
  v->resize(e.vlen);
  ForModelValue(e, [v](size_t i, char c) {
    (*v)[i] = c;
    return true;
  });
}

inline std::string ModelValue(const ModelEntry& e) {
  std::string v;
  FillModelValue(e, &v);
  return v;
}

// Whether v is the value of e, without building it.
inline bool ModelValueIs(const ModelEntry& e, std::string_view v) {
  if (v.size() != e.vlen) return false;
  bool same = true;
  ForModelValue(e, [&](size_t i, char c) { return same = v[i] == c; });
  return same;
}

struct ModelOptions {
  uint32_t keys = 1000;
  uint32_t blobEvery = 33;  // about 3 % of values above the blob threshold
  uint64_t seed = 1;
};

// Entries in internal order: one to five versions per key, now and then a key
// with forty versions (so that versions of one key span blocks), about 5 %
// tombstones.
inline std::vector<ModelEntry> MakeModel(const ModelOptions& o) {
  std::vector<ModelEntry> out;
  uint64_t x = o.seed * 0x9E3779B97F4A7C15ull + 7;
  auto rnd = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (uint32_t k = 0; k < o.keys; ++k) {
    const uint64_t r = rnd() % 100;
    const int versions = r < 70 ? 1 : r < 90 ? 2 : r < 99 ? 3 + static_cast<int>(rnd() % 3) : 40;
    // Strictly descending sequences, all above 1.
    uint64_t seq = 1 + rnd() % 1000000000ull + static_cast<uint64_t>(versions) * 1001;
    for (int v = 0; v < versions; ++v) {
      ModelEntry e;
      e.key = k;
      seq -= 1 + rnd() % 1000;
      e.seq = seq;
      e.tombstone = rnd() % 20 == 0;
      e.vlen = e.tombstone ? 0
               : (o.blobEvery != 0 && rnd() % o.blobEvery == 0) ? static_cast<uint32_t>(600 + rnd() % 2000)
                                                                : static_cast<uint32_t>(rnd() % 100);
      out.push_back(e);
    }
  }
  // Versions were made newest first already; the key order is ascending.
  return out;
}

inline base::Error WriteModel(const std::string& path, const std::vector<ModelEntry>& model, WriterOptions o) {
  ASSIGN_OR_RETURN(std::unique_ptr<Writer> w, NewWriter(path, std::move(o)));
  std::string key, value;
  for (const ModelEntry& e : model) {
    key = ModelKey(4ull * e.key);
    FillModelValue(e, &value);
    RETURN_IF_ERROR(w->Add(key, value, e.seq, 0, e.tombstone, false));
  }
  auto m = w->Finish();
  return m.has_value() ? base::Error() : m.error();
}

// Compares the iterator's current entry with model[i] (or invalidity).
inline ::testing::AssertionResult SameEntry(Iterator& it, const std::vector<ModelEntry>& model, int64_t i) {
  if (i < 0 || i >= static_cast<int64_t>(model.size())) {
    if (it.Valid()) return ::testing::AssertionFailure() << "valid at " << it.UserKey() << " but model ended";
    if (it.Err()) return ::testing::AssertionFailure() << "error " << it.Err().Message();
    return ::testing::AssertionSuccess();
  }
  if (!it.Valid()) {
    return ::testing::AssertionFailure() << "invalid, want entry " << i << (it.Err() ? " err " + it.Err().Message() : "");
  }
  const ModelEntry& e = model[static_cast<size_t>(i)];
  if (it.UserKey() != ModelKey(4ull * e.key) || it.Seq() != e.seq || it.IsTombstone() != e.tombstone) {
    return ::testing::AssertionFailure() << "at " << it.UserKey() << "@" << it.Seq() << " want "
                                         << ModelKey(4ull * e.key) << "@" << e.seq;
  }
  if (!e.tombstone) {
    auto v = it.Value();
    if (!v.has_value()) return ::testing::AssertionFailure() << "value: " << v.error().Message();
    if (!ModelValueIs(e, *v)) return ::testing::AssertionFailure() << "value differs at " << i;
  }
  return ::testing::AssertionSuccess();
}

// Position of the model's first entry not before (key space k, seq).
inline int64_t ModelLowerBound(const std::vector<ModelEntry>& m, uint64_t k, uint64_t seq) {
  auto it = std::lower_bound(m.begin(), m.end(), std::make_pair(k, seq), [](const ModelEntry& e, auto t) {
    const uint64_t ek = 4ull * e.key;
    return ek != t.first ? ek < t.first : e.seq > t.second;
  });
  return it - m.begin();
}

// Full forward and backward scans.
inline void CheckScans(Reader* r, const std::vector<ModelEntry>& m) {
  auto it = r->NewIterator();
  it->SeekToFirst();
  for (size_t i = 0; i < m.size(); ++i, it->Next()) {
    ASSERT_TRUE(SameEntry(*it, m, static_cast<int64_t>(i))) << "forward " << i;
  }
  ASSERT_TRUE(SameEntry(*it, m, -1));
  auto back = r->NewIterator();
  back->SeekToLast();
  for (int64_t i = static_cast<int64_t>(m.size()) - 1; i >= 0; --i, back->Prev()) {
    ASSERT_TRUE(SameEntry(*back, m, i)) << "backward " << i;
  }
  ASSERT_TRUE(SameEntry(*back, m, -1));
}

// Random seeks and steps with direction changes.
inline void CheckRandomWalk(Reader* r, const std::vector<ModelEntry>& m, int ops, uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto it = r->NewIterator();
  int64_t pos = -1;
  const uint64_t maxKey = m.empty() ? 8 : 4ull * m.back().key + 8;
  auto target = [&](uint64_t* k, uint64_t* seq) {
    if (!m.empty() && rng() % 2 == 0) {
      const ModelEntry& e = m[rng() % m.size()];
      *k = 4ull * e.key;
      *seq = e.seq + (rng() % 3) - 1;  // at, just above or just below a version
    } else {
      *k = rng() % maxKey;
      *seq = rng() % 2000000000ull;
    }
  };
  for (int op = 0; op < ops; ++op) {
    const int kind = static_cast<int>(rng() % 10);
    uint64_t k, seq;
    if (kind == 0) {
      it->SeekToFirst();
      pos = 0;
    } else if (kind == 1) {
      it->SeekToLast();
      pos = static_cast<int64_t>(m.size()) - 1;
    } else if (kind == 2) {
      target(&k, &seq);
      it->Seek(ModelKey(k), seq);
      pos = ModelLowerBound(m, k, seq);
    } else if (kind == 3) {
      target(&k, &seq);
      it->SeekForPrev(ModelKey(k), seq);
      pos = ModelLowerBound(m, k, seq);
      if (pos == static_cast<int64_t>(m.size()) || 4ull * m[pos].key != k || m[pos].seq != seq) --pos;
    } else if (pos >= 0 && pos < static_cast<int64_t>(m.size())) {
      // Steps only from a valid position; a run of several in one direction.
      const int steps = 1 + static_cast<int>(rng() % 40);
      const bool fwd = kind < 7;
      for (int s = 0; s < steps && pos >= 0 && pos < static_cast<int64_t>(m.size()); ++s) {
        if (fwd) {
          it->Next();
          ++pos;
        } else {
          it->Prev();
          --pos;
        }
        ASSERT_TRUE(SameEntry(*it, m, pos)) << "op " << op << " step " << s;
      }
      continue;
    } else {
      continue;
    }
    if (pos >= static_cast<int64_t>(m.size())) pos = -1;
    ASSERT_TRUE(SameEntry(*it, m, pos)) << "op " << op << " kind " << kind;
  }
}

// Every version at its own sequence and just below it; keys between the
// generated keys, and just after every block's index key, are misses.
inline void CheckLookups(Reader* r, const std::vector<ModelEntry>& m, bool belowToo) {
  for (size_t i = 0; i < m.size(); ++i) {
    const ModelEntry& e = m[i];
    const std::string key = ModelKey(4ull * e.key);
    auto g = r->Get(key, e.seq, 0);
    ASSERT_TRUE(g.has_value()) << key << ": " << g.error().Message();
    ASSERT_TRUE(g->found) << key << "@" << e.seq;
    ASSERT_EQ(g->deleted, e.tombstone) << key;
    ASSERT_EQ(g->seq, e.seq) << key;
    if (!e.tombstone) {
      ASSERT_TRUE(ModelValueIs(e, g->value)) << key;
    }
    if (!belowToo) continue;
    g = r->GetPrefiltered(key, e.seq - 1, 0);
    ASSERT_TRUE(g.has_value());
    const bool older = i + 1 < m.size() && m[i + 1].key == e.key;
    ASSERT_EQ(g->found, older) << key << "@" << e.seq - 1;
    if (older) {
      ASSERT_EQ(g->seq, m[i + 1].seq);
    }
  }
  for (size_t b = 0; b < r->IndexEntries(); ++b) {
    const std::string after = std::string(r->indexAt(b).userKey) + '\x01';
    auto g = r->Get(after, ~uint64_t{0}, 0);
    ASSERT_TRUE(g.has_value());
    ASSERT_FALSE(g->found) << after;
  }
  for (size_t i = 0; i < m.size(); i += 7) {
    auto g = r->GetPrefiltered(ModelKey(4ull * m[i].key + 2), ~uint64_t{0}, 0);
    ASSERT_TRUE(g.has_value());
    ASSERT_FALSE(g->found);
  }
}

}  // namespace orbelkv::sst::testutil
