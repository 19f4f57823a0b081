#include <cstdint>
#include <cstring>
#include <utility>

#include "orbelkv/internal/memtable/memtable.h"

namespace orbelkv::memtable {

Iterator::Iterator(std::shared_ptr<const Memtable> m) : m_(std::move(m)), cmp_(m_->cmp_) {
  // Shards empty now stay out of this iterator, even if filled later.
  for (int i = 0; i < kShards; ++i) {
    if (!m_->shard(i).empty()) its_[numIts_++].s = &m_->shard(i);
  }
}

namespace {

// Bytes [at, at + 8) of a key as a big-endian number.
inline uint64_t keyWord(const node* n, size_t at) {
  uint64_t w;
  std::memcpy(&w, n->keyData() + at, 8);
  return __builtin_bswap64(w);
}

}  // namespace

bool Iterator::before(int i, int j) const {
  const node* a = its_[i].n;
  const node* b = its_[j].n;
  int c = 0;
  // Bytewise, keys of 16 bytes or more are told apart by their first two
  // words in most merges (ascending keys share their first word): a flush
  // compares each entry with three or four others across the shards.
  if (cmp_.fn == nullptr && a->klen >= 16 && b->klen >= 16) {
    for (size_t at = 0; at < 16 && c == 0; at += 8) {
      const uint64_t x = keyWord(a, at), y = keyWord(b, at);
      if (x != y) c = x < y ? -1 : 1;
    }
  }
  if (c == 0) c = cmpKey(cmp_, a, target(b));
  return dir_ > 0 ? c < 0 : c > 0;
}

void Iterator::replay(int w) {
  for (int p = (numIts_ + w) >> 1; p >= 1; p >>= 1) {
    if (beats(tree_[p], w)) {
      const int l = tree_[p];
      tree_[p] = static_cast<uint8_t>(w);
      w = l;
    }
  }
  tree_[0] = static_cast<uint8_t>(w);
}

void Iterator::rebuild() {
  if (numIts_ == 0) return;
  // Winners of every node, leaves included, from the leaves up; each inner
  // node keeps its match's loser.
  std::array<uint8_t, 2 * kShards> win{};
  for (int i = 0; i < numIts_; ++i) win[numIts_ + i] = static_cast<uint8_t>(i);
  for (int p = numIts_ - 1; p >= 1; --p) {
    const uint8_t a = win[2 * p], b = win[2 * p + 1];
    const bool bFirst = beats(b, a);
    win[p] = bFirst ? b : a;
    tree_[p] = bFirst ? a : b;
  }
  tree_[0] = win[1];
}

void Iterator::SeekToFirst() {
  dir_ = 1;
  for (int i = 0; i < numIts_; ++i) its_[i].n = its_[i].s->first();
  rebuild();
}

void Iterator::SeekToLast() {
  dir_ = -1;
  for (int i = 0; i < numIts_; ++i) its_[i].n = its_[i].s->last();
  rebuild();
}

void Iterator::SeekGE(std::string_view key, uint64_t seq) {
  dir_ = 1;
  for (int i = 0; i < numIts_; ++i) its_[i].n = its_[i].s->findGreaterOrEqual(cmp_, key, seq);
  rebuild();
}

void Iterator::SeekLE(std::string_view key, uint64_t seq) {
  dir_ = -1;
  for (int i = 0; i < numIts_; ++i) {
    const skiplist* s = its_[i].s;
    node* n = s->findGreaterOrEqual(cmp_, key, seq);
    if (n == nullptr) {
      n = s->last();
    } else if (cmpKey(cmp_, n, target(key, seq)) > 0) {
      n = s->findLessThan(cmp_, n->userKey(), n->seq);
    }
    its_[i].n = n;
  }
  rebuild();
}

void Iterator::Next() {
  if (!Valid()) return;
  if (dir_ < 0) {
    // Nodes are never freed or changed while the memtable lives, so the
    // current key stays readable through the seek.
    const node* c = cur();
    SeekGE(c->userKey(), c->seq);
    if (!Valid()) return;
  }
  advance(true);
}

void Iterator::Prev() {
  if (!Valid()) return;
  if (dir_ > 0) {
    const node* c = cur();
    SeekLE(c->userKey(), c->seq);
    if (!Valid()) return;
  }
  advance(false);
}

namespace {

// Starts loading a node's first lines: its level-0 link, header and key,
// and the start of its value.
inline void prefetchNode(const node* n) {
  const char* p = reinterpret_cast<const char*>(n);
  __builtin_prefetch(p - sizeof(link));
  __builtin_prefetch(p + 64);
  __builtin_prefetch(p + 128);
}

}  // namespace

void Iterator::advance(bool forward) {
  const int w = tree_[0];
  slIterator& it = its_[w];
  if (forward) {
    it.n = it.n->next(0);
    // Nodes lie in the arena in insertion order, not in key order: each
    // step of a shard is a cache miss unless its node was fetched ahead.
    // The shard's next node is wanted only after the other shards have
    // taken their turns, time enough for it to arrive.
    if (it.n != nullptr) {
      if (const node* after = it.n->next(0)) prefetchNode(after);
    }
  } else {
    it.n = it.s->findLessThan(cmp_, it.n->userKey(), it.n->seq);
  }
  replay(w);
}

memtable::Entry Iterator::Entry() const {
  const node* n = cur();
  return {.UserKey = n->userKey(),
          .Value = n->value(),
          .Seq = n->seq,
          .TTL = n->ttl(),
          .Tombstone = (n->flags & kFlagTombstone) != 0,
          .SingleDelete = (n->flags & kFlagSingleDelete) != 0};
}

}  // namespace orbelkv::memtable
