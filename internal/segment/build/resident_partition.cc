#include "internal/segment/build/resident_partition.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <tuple>

#include "base/format.h"
#include "base/hash.h"

namespace quorvantis::segment {

namespace {

constexpr int64_t kMaxUint32 = std::numeric_limits<uint32_t>::max();
constexpr int64_t kSmallestPooledRefs = int64_t{1} << bufferPool::kSmallestClass;

int64_t nextPowerOfTwo(int64_t n) {
  return n <= 1 ? 1 : static_cast<int64_t>(std::bit_ceil(static_cast<uint64_t>(n)));
}

constexpr uint32_t kTermLengthMask = (uint32_t{1} << 24) - 1;

// A term longer than the length field is stored every time, never indexed.
bool indexable(size_t length) { return length <= kTermLengthMask; }

constexpr uint32_t kNoRank = std::numeric_limits<uint32_t>::max();

uint32_t tagLength(uint64_t hash, size_t length) {
  return static_cast<uint32_t>(hash >> 56) << 24 | static_cast<uint32_t>(length);
}

}  // namespace

uint64_t termHash(std::string_view term) { return base::Xxh3_64(term); }

base::Result<std::pair<uint32_t, uint32_t>> checkedArenaOffset(int64_t offset, int64_t length) {
  if (offset < 0 || length <= 0) {
    return base::Err(base::Errorf("%w: arena placement offset=%d length=%d", ErrCorruptBuildRecord, offset, length));
  }
  if (length > kMaxUint32) {
    return base::Err(base::Errorf("%w: term length %d exceeds 32 bits", ErrCorruptBuildRecord, length));
  }
  if (offset > kMaxUint32 - length) {
    return base::Err(base::Errorf("%w: partition arena offset %d plus %d exceeds 32 bits", ErrCorruptBuildRecord,
                                  offset, length));
  }
  return std::pair<uint32_t, uint32_t>(static_cast<uint32_t>(offset), static_cast<uint32_t>(length));
}

residentPartition::residentPartition(const partitionKey& key, resourceHandle* handle, bufferPool* pool,
                                     int64_t refsPerChunk)
    : key_(key),
      handle_(handle),
      pool_(pool),
      refsPerChunk_(std::bit_floor(static_cast<uint64_t>(std::max<int64_t>(refsPerChunk, 16)))) {}

residentPartition::~residentPartition() { release(); }

bool residentPartition::less(const aggregateRef& a, const aggregateRef& b) const {
  const size_t n = std::min(a.termLength, b.termLength);
  const int c = std::memcmp(arena_.data() + a.termOffset, arena_.data() + b.termOffset, n);
  if (c != 0) return c < 0;
  if (a.termLength != b.termLength) return a.termLength < b.termLength;
  if (a.ordinal != b.ordinal) return a.ordinal < b.ordinal;
  if (a.fieldLength != b.fieldLength) return a.fieldLength < b.fieldLength;
  return a.frequency < b.frequency;
}

int residentPartition::keyedCompare(uint64_t keyA, const aggregateRef& a, uint64_t keyB,
                                    const aggregateRef& b) const {
  if (keyA != keyB) return keyA < keyB ? -1 : 1;
  // Equal keys of terms of at most eight bytes: the shorter term is a prefix
  // of the other (padding matched zero bytes), so it comes first. Longer
  // terms compare their bytes.
  if ((a.termLength > 8 || b.termLength > 8) && a.termOffset != b.termOffset) {
    const size_t n = std::min(a.termLength, b.termLength);
    if (const int c = std::memcmp(arena_.data() + a.termOffset, arena_.data() + b.termOffset, n); c != 0) return c;
  }
  auto order = [](uint32_t x, uint32_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (a.termLength != b.termLength) return order(a.termLength, b.termLength);
  if (a.ordinal != b.ordinal) return order(a.ordinal, b.ordinal);
  if (a.fieldLength != b.fieldLength) return order(a.fieldLength, b.fieldLength);
  return order(a.frequency, b.frequency);
}

int64_t residentPartition::grownArenaCapacity(size_t need) const {
  const auto cap = static_cast<int64_t>(arena_.capacity());
  return nextPowerOfTwo(std::max({2 * cap, arenaFloor_, static_cast<int64_t>(need), int64_t{256}}));
}

int64_t residentPartition::nextChunkCapacity() const {
  const size_t chunks = refChunks_.size();
  if (chunks >= 64) return refsPerChunk_;
  const int64_t base = std::max<int64_t>(16, chunkFloor_);
  // base is at most refsPerChunk after a flush; guard the shift all the same.
  if (chunks >= 62 || base > (refsPerChunk_ >> std::min<size_t>(chunks, 62))) return refsPerChunk_;
  return std::min(refsPerChunk_, base << chunks);
}

int64_t residentPartition::indexCapacityAfterAdd(bool held) const {
  const auto capacity = static_cast<int64_t>(index_.capacity());
  if (capacity == 0) {
    // Created once the partition reaches kTermIndexFrom references, with
    // room for as many distinct terms as it then holds at half load.
    if (refCount_ + 1 < kTermIndexFrom) return 0;
    return nextPowerOfTwo(std::max<int64_t>(64, 2 * (refCount_ + 1)));
  }
  if (!held && 2 * (distinct_ + 1) > capacity) return 2 * capacity;
  return capacity;
}

int64_t residentPartition::projectedBytes(size_t termLength, bool held) const {
  int64_t arena = static_cast<int64_t>(arena_.capacity());
  if (!held && arena_.capacity() - arena_.size() < termLength) arena = grownArenaCapacity(arena_.size() + termLength);
  int64_t refs = refCapacity_;
  if (refChunks_.empty() || refChunks_.back().full()) refs += nextChunkCapacity();
  return kAggregateRefBytes * refs + arena + kTermSlotBytes * indexCapacityAfterAdd(held) + kPartitionOverhead;
}

int64_t residentPartition::find(std::string_view term, uint64_t hash) const {
  if (index_.capacity() == 0 || !indexable(term.size())) return -1;
  const size_t mask = index_.capacity() - 1;
  const uint32_t want = tagLength(hash, term.size());
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const termSlot& slot = index_[i];
    if (slot.tagLength == 0) return -1;
    if (slot.tagLength == want && std::memcmp(arena_.data() + slot.offset, term.data(), term.size()) == 0) {
      return slot.offset;
    }
  }
}

void residentPartition::indexTerm(uint32_t offset, uint32_t length, uint64_t hash) {
  if (!indexable(length)) return;
  const size_t mask = index_.capacity() - 1;
  size_t i = hash & mask;
  while (index_[i].tagLength != 0) i = (i + 1) & mask;
  index_[i] = termSlot{offset, tagLength(hash, length)};
  ++distinct_;
}

void residentPartition::growIndex(int64_t capacity) {
  fixedBuffer<termSlot> old = std::move(index_);
  index_ = fixedBuffer<termSlot>(static_cast<size_t>(capacity), arena());
  std::memset(index_.data(), 0, index_.capacity() * sizeof(termSlot));
  distinct_ = 0;
  if (old.capacity() != 0) {
    for (size_t i = 0; i < old.capacity(); ++i) {
      const termSlot& slot = old[i];
      if (slot.tagLength == 0) continue;
      const uint32_t length = slot.tagLength & kTermLengthMask;
      indexTerm(slot.offset, length, termHash(std::string_view(arena_.data() + slot.offset, length)));
    }
    return;
  }
  // The first index: every distinct term stored so far (a term stored twice
  // before the index existed is indexed at its first place, where its later
  // references then point too, so that every reference of an indexed term
  // names the same bytes).
  for (refArray& chunk : refChunks_) {
    for (size_t i = 0; i < chunk.size(); ++i) {
      aggregateRef& r = chunk[i];
      if (!indexable(r.termLength)) continue;
      const std::string_view term(arena_.data() + r.termOffset, r.termLength);
      const uint64_t hash = termHash(term);
      if (const int64_t at = find(term, hash); at < 0) {
        indexTerm(r.termOffset, r.termLength, hash);
      } else {
        r.termOffset = static_cast<uint32_t>(at);
      }
    }
  }
}

base::Error residentPartition::appendTerm(std::string_view term) {
  if (arena_.capacity() - arena_.size() < term.size()) {
    const int64_t cap = grownArenaCapacity(arena_.size() + term.size());
    byteBuffer grown = pool_ != nullptr ? pool_->getBytes(cap) : byteBuffer(static_cast<size_t>(cap), arena());
    grown.append(arena_.data(), arena_.size());
    if (pool_ != nullptr) pool_->putBytes(std::move(arena_));
    arena_ = std::move(grown);
  }
  arena_.append(term.data(), term.size());
  return {};
}

void residentPartition::appendRef(const aggregateRef& r) {
  if (refChunks_.empty() || refChunks_.back().full()) {
    const int64_t want = nextChunkCapacity();
    // A chunk smaller than the pool's smallest class is allocated exactly:
    // rounded up to 256 references, every partition would cost 5 KiB from its
    // first aggregate on, and a budget holding fewer partitions than the data
    // touches would flush one at nearly every admission.
    const bool pooled = pool_ != nullptr && bufferPool::requestClass(want) >= 0 && want >= kSmallestPooledRefs;
    refChunks_.push_back(pooled ? pool_->getRefs(want) : refArray(static_cast<size_t>(want), arena()));
    refCapacity_ += static_cast<int64_t>(refChunks_.back().capacity());
  }
  refChunks_.back().push_back(r);
  ++refCount_;
}

base::Error residentPartition::add(uint32_t fieldID, std::string_view term, uint32_t ordinal, uint32_t fieldLength,
                                   uint32_t frequency) {
  const postingAggregate a{fieldID, term, ordinal, fieldLength, frequency};
  RETURN_IF_ERROR(a.validate());
  ASSIGN_OR_RETURN(partitionKey k, partitionKeyFor(fieldID, term));
  if (comparePartitionKeys(k, key_) != 0) {
    return base::Errorf("%w: aggregate %q belongs to partition %s, not %s", ErrCorruptBuildRecord, term, k.String(),
                        key_.String());
  }
  const uint64_t hash = termHash(term);
  return addChecked(term, hash, find(term, hash), ordinal, fieldLength, frequency);
}

base::Error residentPartition::addChecked(std::string_view term, uint64_t hash, int64_t held, uint32_t ordinal,
                                          uint32_t fieldLength, uint32_t frequency) {
  const size_t arenaLength = arena_.size();
  const int64_t indexCapacity = indexCapacityAfterAdd(held >= 0);
  std::pair<uint32_t, uint32_t> place;
  if (held >= 0) {
    place = {static_cast<uint32_t>(held), static_cast<uint32_t>(term.size())};
  } else {
    ASSIGN_OR_RETURN(place, checkedArenaOffset(static_cast<int64_t>(arenaLength), static_cast<int64_t>(term.size())));
    RETURN_IF_ERROR(appendTerm(term));
  }
  appendRef(aggregateRef{place.first, place.second, ordinal, fieldLength, frequency});
  inOrder_ = false;
  // A first index is built from the references, this one's term included.
  const bool created = index_.capacity() == 0 && indexCapacity != 0;
  if (indexCapacity != static_cast<int64_t>(index_.capacity())) growIndex(indexCapacity);
  if (base::Error err = charge(); err) {
    // Withdraw the aggregate; grown buffers stay with the partition.
    arena_.resize(arenaLength);
    refChunks_.back().resize(refChunks_.back().size() - 1);
    --refCount_;
    if (created) {
      // It indexed the withdrawn term too.
      index_.reset();
      distinct_ = 0;
    }
    (void)charge();
    return err;
  }
  // A new term is indexed once it stays.
  if (held < 0 && !created && index_.capacity() != 0) indexTerm(place.first, place.second, hash);
  return {};
}

base::Error residentPartition::charge() {
  const int64_t target = kAggregateRefBytes * refCapacity_ + static_cast<int64_t>(arena_.capacity()) +
                         kTermSlotBytes * static_cast<int64_t>(index_.capacity()) + kPartitionOverhead;
  if (target > charged_) {
    RETURN_IF_ERROR(handle_->addBuffered(target - charged_));
  } else if (target < charged_) {
    handle_->removeBuffered(charged_ - target);
  }
  charged_ = target;
  return {};
}

base::Error residentPartition::sort(const base::Context& ctx, std::vector<refSortEntry>* scratch) {
  std::vector<refSortEntry> local;
  std::vector<refSortEntry>& entries = scratch != nullptr ? *scratch : local;
  std::vector<uint16_t>().swap(order_);
  // Sorting (key, reference) pairs decides most comparisons on the keys,
  // in cache, without touching the arena.
  auto byKey = [this](const refSortEntry& a, const refSortEntry& b) {
    if (a.key != b.key) return a.key < b.key;
    // The same stored term (the index shares its bytes): the numbers decide.
    if (a.ref.termOffset == b.ref.termOffset && a.ref.termLength == b.ref.termLength) {
      if (a.ref.ordinal != b.ref.ordinal) return a.ref.ordinal < b.ref.ordinal;
      if (a.ref.fieldLength != b.ref.fieldLength) return a.ref.fieldLength < b.ref.fieldLength;
      return a.ref.frequency < b.ref.frequency;
    }
    return keyedCompare(a.key, a.ref, b.key, b.ref) < 0;
  };
  if (refCount_ <= refsPerChunk_ && sortAsOneByTermRank(&entries)) {
    inOrder_ = true;
    return ctx.Err();
  }
  if (refChunks_.size() > 1 && refCount_ <= refsPerChunk_) {
    // No more references than one full chunk holds (the scratch's bound
    // either way): sorted as one, they go back across the chunks in order,
    // and emit walks them without merging. A small budget flushes many
    // such partitions, held in a few short chunks of the growth ladder.
    RETURN_IF_ERROR(ctx.Err());
    entries.clear();
    entries.reserve(static_cast<size_t>(refCount_));
    for (const refArray& chunk : refChunks_) {
      for (size_t i = 0; i < chunk.size(); ++i) entries.push_back({keyOf(chunk[i]), chunk[i]});
    }
    std::sort(entries.begin(), entries.end(), byKey);
    size_t next = 0;
    for (refArray& chunk : refChunks_) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = entries[next++].ref;
    }
    inOrder_ = true;
    return ctx.Err();
  }
  for (refArray& chunk : refChunks_) {
    RETURN_IF_ERROR(ctx.Err());
    entries.clear();
    entries.reserve(chunk.size());
    for (const aggregateRef& r : chunk) entries.push_back({keyOf(r), r});
    std::sort(entries.begin(), entries.end(), byKey);
    for (size_t i = 0; i < entries.size(); ++i) chunk[i] = entries[i].ref;
  }
  inOrder_ = refChunks_.size() <= 1;
  return ctx.Err();
}

base::Result<bool> residentPartition::rankTerms(const base::Context* ctx, std::vector<refSortEntry>* terms,
                                                 std::vector<uint32_t>* rankAt, std::vector<uint32_t>* start) const {
  // The distinct terms in byte order: distinct offsets name distinct bytes.
  terms->clear();
  terms->reserve(static_cast<size_t>(distinct_));
  for (size_t i = 0; i < index_.capacity(); ++i) {
    const termSlot& t = index_[i];
    if (t.tagLength == 0) continue;
    const aggregateRef r{t.offset, t.tagLength & kTermLengthMask, 0, 0, 0};
    terms->push_back({keyOf(r), r});
  }
  std::sort(terms->begin(), terms->end(), [this](const refSortEntry& a, const refSortEntry& b) {
    return keyedCompare(a.key, a.ref, b.key, b.ref) < 0;
  });
  // One term indexed twice (a caller's hash that was not the term's) would
  // split its references over two ranks.
  for (size_t r = 1; r < terms->size(); ++r) {
    const refSortEntry& a = (*terms)[r - 1];
    const refSortEntry& b = (*terms)[r];
    if (keyedCompare(a.key, a.ref, b.key, b.ref) >= 0) return false;
  }
  // The rank of each term at the arena offset its references name.
  rankAt->assign(arena_.size(), kNoRank);
  for (size_t r = 0; r < terms->size(); ++r) (*rankAt)[(*terms)[r].ref.termOffset] = static_cast<uint32_t>(r);
  // Per rank: its references so far (at r + 1, to become where the rank
  // starts) and the numbers of the last one.
  struct numbers {
    uint32_t ordinal;
    uint32_t fieldLength;
    uint32_t frequency;
  };
  std::vector<numbers> last(terms->size());
  start->assign(terms->size() + 1, 0);
  for (const refArray& chunk : refChunks_) {
    if (ctx != nullptr) RETURN_IF_ERROR(ctx->Err());
    for (size_t i = 0; i < chunk.size(); ++i) {
      const aggregateRef& a = chunk[i];
      // A reference not naming an indexed term's bytes (a term too long for
      // the index) has no rank.
      const uint32_t r = a.termOffset < rankAt->size() ? (*rankAt)[a.termOffset] : kNoRank;
      if (r == kNoRank || (*terms)[r].ref.termLength != a.termLength) return false;
      numbers& l = last[r];
      uint32_t& count = (*start)[r + 1];
      if (count != 0 &&
          std::tie(a.ordinal, a.fieldLength, a.frequency) < std::tie(l.ordinal, l.fieldLength, l.frequency)) {
        return false;
      }
      l = {a.ordinal, a.fieldLength, a.frequency};
      ++count;
    }
  }
  for (size_t r = 1; r < start->size(); ++r) (*start)[r] += (*start)[r - 1];
  return true;
}

bool residentPartition::sortAsOneByTermRank(std::vector<refSortEntry>* entries) {
  if (index_.capacity() == 0 || refCount_ > refsPerChunk_) return false;
  // Working memory beyond the entries (which hold the terms while they are
  // ranked). Past what the entries themselves take, the comparison sort does.
  const auto n = static_cast<size_t>(refCount_);
  if (rankWorkingBytes() > static_cast<int64_t>(sizeof(refSortEntry) * n)) return false;
  std::vector<uint32_t> rankAt;
  std::vector<uint32_t> start;
  entries->reserve(n);  // the terms first, then every reference
  // Without a context: the caller checks it once the order is decided.
  if (auto ranked = rankTerms(nullptr, entries, &rankAt, &start); !ranked.has_value() || !*ranked) return false;
  // Placed by rank in the order they came in, each term's already sorted.
  entries->resize(n);
  for (const refArray& chunk : refChunks_) {
    for (size_t i = 0; i < chunk.size(); ++i) (*entries)[start[rankAt[chunk[i].termOffset]]++].ref = chunk[i];
  }
  size_t next = 0;
  for (refArray& chunk : refChunks_) {
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = (*entries)[next++].ref;
  }
  return true;
}

template <typename F>
base::Error residentPartition::mergeChunks(F&& take) const {
  // A min-heap of the chunks' next references; ties go to the lower chunk.
  struct entry {
    uint64_t key;  // of the reference at position
    uint32_t chunk;
    uint32_t position;
  };
  auto after = [this](const entry& a, const entry& b) {
    const aggregateRef& x = refChunks_[a.chunk][a.position];
    const aggregateRef& y = refChunks_[b.chunk][b.position];
    const int c = keyedCompare(a.key, x, b.key, y);
    return c != 0 ? c > 0 : a.chunk > b.chunk;
  };
  std::vector<entry> heap;
  heap.reserve(refChunks_.size());
  for (size_t c = 0; c < refChunks_.size(); ++c) {
    if (refChunks_[c].size() > 0) heap.push_back({keyOf(refChunks_[c][0]), static_cast<uint32_t>(c), 0});
  }
  std::make_heap(heap.begin(), heap.end(), after);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), after);
    entry& top = heap.back();
    RETURN_IF_ERROR(take(top.chunk, refChunks_[top.chunk][top.position]));
    if (++top.position < refChunks_[top.chunk].size()) {
      top.key = keyOf(refChunks_[top.chunk][top.position]);
      std::push_heap(heap.begin(), heap.end(), after);
    } else {
      heap.pop_back();
    }
  }
  return {};
}

int64_t residentPartition::emissionOrderBytes() const {
  if (inOrder_ || refChunks_.size() <= 1 || refChunks_.size() > 65536) return 0;
  if (refCount_ <= refsPerChunk_) return 0;  // sort sorts these as one
  return 2 * refCount_;
}

int64_t residentPartition::rankWorkingBytes() const {
  // A rank per arena byte; per distinct term its last numbers (12 bytes)
  // and its start (4), one start more.
  return 4 * static_cast<int64_t>(arena_.size()) + 16 * distinct_ + 4;
}

int64_t residentPartition::termRankScratchBytes() const {
  if (emissionOrderBytes() == 0) return 0;
  // The terms while they are ranked, beside the working memory.
  return rankWorkingBytes() + static_cast<int64_t>(sizeof(refSortEntry)) * distinct_;
}

base::Result<bool> residentPartition::sortByTermRank(const base::Context& ctx, std::vector<refSortEntry>* scratch) {
  if (emissionOrderBytes() == 0 || index_.capacity() == 0) return false;
  std::vector<uint32_t> rankAt;
  std::vector<uint32_t> next;  // where each rank's aggregates start in the emission order
  {
    std::vector<refSortEntry> terms;  // let go before the chunks are placed
    ASSIGN_OR_RETURN(const bool ranked, rankTerms(&ctx, &terms, &rankAt, &next));
    if (!ranked) return false;
  }
  std::vector<refSortEntry> local;
  std::vector<refSortEntry>& entries = scratch != nullptr ? *scratch : local;
  order_.assign(static_cast<size_t>(refCount_), 0);
  for (size_t c = 0; c < refChunks_.size(); ++c) {
    RETURN_IF_ERROR(ctx.Err());
    refArray& chunk = refChunks_[c];
    entries.clear();
    entries.reserve(chunk.size());
    for (size_t i = 0; i < chunk.size(); ++i) {
      entries.push_back({uint64_t{rankAt[chunk[i].termOffset]} << 32 | i, chunk[i]});
    }
    std::sort(entries.begin(), entries.end(),
              [](const refSortEntry& a, const refSortEntry& b) { return a.key < b.key; });
    // Chunks in order and each in (rank, place) order: every rank's
    // aggregates are counted out in the order they came in.
    for (size_t i = 0; i < entries.size(); ++i) {
      chunk[i] = entries[i].ref;
      order_[next[entries[i].key >> 32]++] = static_cast<uint16_t>(c);
    }
  }
  inOrder_ = false;
  return true;
}

void residentPartition::orderEmission() {
  if (emissionOrderBytes() == 0) return;
  order_.clear();
  order_.reserve(static_cast<size_t>(refCount_));
  (void)mergeChunks([&](uint32_t chunk, const aggregateRef&) {
    order_.push_back(static_cast<uint16_t>(chunk));
    return base::Error();
  });
}

base::Error residentPartition::emit(const aggregateSink& sink) const {
  if (!sink) return base::Errorf("%w: partition sink is required", ErrCorruptBuildRecord);
  auto emitRef = [&](const aggregateRef& r) {
    return sink(key_.FieldID, std::string_view(arena_.data() + r.termOffset, r.termLength), r.ordinal,
                r.fieldLength, r.frequency);
  };
  if (inOrder_) {
    for (const refArray& chunk : refChunks_) {
      for (size_t i = 0; i < chunk.size(); ++i) RETURN_IF_ERROR(emitRef(chunk[i]));
    }
    return {};
  }
  if (!order_.empty()) {
    std::vector<uint32_t> position(refChunks_.size(), 0);
    for (const uint16_t c : order_) RETURN_IF_ERROR(emitRef(refChunks_[c][position[c]++]));
    return {};
  }
  return mergeChunks([&](uint32_t, const aggregateRef& r) { return emitRef(r); });
}

void residentPartition::setFloors() {
  arenaFloor_ = static_cast<int64_t>(arena_.capacity()) / 2;
  if (!refChunks_.empty()) {
    const auto half = static_cast<uint64_t>(refChunks_.back().capacity()) / 2;
    chunkFloor_ = half < 1 ? 1 : static_cast<int64_t>(std::bit_floor(half));
  }
}

void residentPartition::reset() {
  setFloors();
  // The charge is released before the buffers enter the pool, so that the
  // pool can reserve them in the ledger in the partition's place.
  heldBuffers held = takeBuffers();
  (void)charge();  // only releases: down to the bookkeeping
  giveToPool(std::move(held));
}

std::unique_ptr<residentPartition> residentPartition::detach() {
  auto out = std::make_unique<residentPartition>(key_, handle_, pool_, refsPerChunk_);
  setFloors();
  out->arena_ = std::move(arena_);
  out->refChunks_ = std::move(refChunks_);
  out->refCount_ = refCount_;
  out->refCapacity_ = refCapacity_;
  out->index_ = std::move(index_);
  out->distinct_ = distinct_;
  out->inOrder_ = inOrder_;
  out->charged_ = charged_ - kPartitionOverhead;
  refChunks_.clear();
  refCount_ = 0;
  refCapacity_ = 0;
  distinct_ = 0;
  inOrder_ = false;
  charged_ = kPartitionOverhead;
  return out;
}

void residentPartition::release() {
  heldBuffers held = takeBuffers();
  arenaFloor_ = 0;
  chunkFloor_ = 0;
  if (charged_ > 0) handle_->removeBuffered(charged_);
  charged_ = 0;
  giveToPool(std::move(held));
}

residentPartition::heldBuffers residentPartition::takeBuffers() {
  heldBuffers held{std::move(arena_), std::move(refChunks_)};
  refChunks_.clear();
  inOrder_ = false;
  std::vector<uint16_t>().swap(order_);
  refCount_ = 0;
  refCapacity_ = 0;
  index_.reset();
  distinct_ = 0;
  return held;
}

void residentPartition::giveToPool(heldBuffers held) {
  if (pool_ == nullptr) return;
  pool_->putBytes(std::move(held.arena));
  for (refArray& c : held.chunks) pool_->putRefs(std::move(c));
}

}  // namespace quorvantis::segment
