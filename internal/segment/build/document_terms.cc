/*
 * Counts terms in a hash table with linear probing, built from three buffers: the arena holds the
 * term bytes back to back, the entries hold one record per distinct term in order of arrival, and
 * the slots map a hash to an entry index, with -1 for a free slot. Adding a token either raises a
 * count or inserts an entry, and an insertion may grow the slots. Emitting walks the entries, so
 * its order does not depend on the hashes. The table has to be reset between fields, or their
 * counts would run together.
 */
#include "internal/segment/build/document_terms.h"

#include <algorithm>
#include <limits>

#include "base/format.h"
#include "base/hash.h"
#include "internal/segment/build/resource_ledger.h"

namespace quorvantis::segment {

namespace {

// Slot counts must be powers of two, because the probe uses capacity - 1 as a bit mask. Starting
// at 16 and doubling keeps them so.
constexpr size_t kMinSlots = 16;
constexpr size_t kMinArena = 256;
constexpr size_t kMinEntries = 16;
// Up to these capacities reset() keeps a buffer for the next field; a larger one is given back, so
// one huge field does not tie up memory.
constexpr size_t kKeepArenaBytes = 1 << 20;
constexpr size_t kKeepEntries = 65536;
constexpr size_t kKeepSlots = 65536;

// The next capacity of a buffer that must hold need elements: doubled, but
// never past what the working-set limit leaves (room, in elements), so the
// table's memory stays within its limit.
size_t grownCapacity(size_t cap, size_t need, size_t floor, size_t room) {
  // With cap 256 and need 300 this gives 512. If room is 400 it gives 400, and if room were 280 it
  // would still give 300, so callers must check beforehand that need fits.
  size_t next = std::max({cap * 2, need, floor});
  if (next > room) next = std::max(need, room);
  return next;
}

}  // namespace

uint64_t hashTerm(std::string_view term) { return base::Fnv1a64(term); }

// Counts capacities rather than sizes, since that is the memory actually held.
int64_t documentTerms::workingBytes() const {
  return static_cast<int64_t>(arena_.capacity()) + kEntryBytes * static_cast<int64_t>(entries_.capacity()) +
         4 * static_cast<int64_t>(slots_.capacity());
}

base::Error documentTerms::add(std::string_view term) {
  if (term.empty()) return base::Errorf("%w: empty analyzed term", ErrCorruptBuildRecord);
  if (tokenCount_ == std::numeric_limits<uint64_t>::max()) {
    return base::Errorf("%w: document token counter overflow", ErrCorruptBuildRecord);
  }
  // There are no slots before the first term, nor after reset() has given them back, and the mask
  // below needs a nonzero capacity.
  if (slots_.capacity() == 0) RETURN_IF_ERROR(rehash(kMinSlots));
  const uint64_t h = hashTerm(term);
  const size_t mask = slots_.capacity() - 1;
  size_t slot = h & mask;
  // The probe ends at the term or at a free slot; growth at 70 percent in insert() keeps free
  // slots available.
  for (;;) {
    const int32_t idx = slots_[slot];
    if (idx < 0) {
      RETURN_IF_ERROR(insert(h, term, slot));
      break;
    }
    documentTermEntry& e = entries_[static_cast<size_t>(idx)];
    // The hash comparison is a cheap filter. The bytes decide, since different terms can share a
    // hash.
    if (e.hash == h && termOf(e) == term) {
      if (e.frequency == std::numeric_limits<uint32_t>::max()) {
        return base::Errorf("%w: term frequency overflow in one document", ErrCorruptBuildRecord);
      }
      ++e.frequency;
      break;
    }
    slot = (slot + 1) & mask;
  }
  ++tokenCount_;
  return {};
}

base::Error documentTerms::insert(uint64_t hash, std::string_view term, size_t slot) {
  const uint64_t arenaEnd = arena_.size() + term.size();
  if (arenaEnd > std::numeric_limits<uint32_t>::max()) {
    return base::Errorf("%w: document term arena exceeds 32-bit offsets", ErrCorruptBuildRecord);
  }
  // Asks for room for the term and one entry even if the buffers have space to spare. This is what
  // guarantees that the room worked out below covers what is needed.
  const int64_t working = workingBytes() + static_cast<int64_t>(term.size()) + kEntryBytes;
  if (limited() && working > maxWorkingBytes_) {
    return base::Errorf("%w: document working set %d exceeds %d", ErrResourceBudget, working, maxWorkingBytes_);
  }
  const size_t unlimited = std::numeric_limits<size_t>::max() / 2;
  if (arena_.capacity() - arena_.size() < term.size()) {
    size_t room = unlimited;
    // What the limit leaves for the arena once the other buffers are counted. One entry's bytes
    // are held back so that the entries can still grow by one afterwards.
    if (limited()) room = static_cast<size_t>(maxWorkingBytes_ - (workingBytes() - arena_.capacity()) - kEntryBytes);
    arena_.reallocate(grownCapacity(arena_.capacity(), arenaEnd, kMinArena, room));
  }
  if (entries_.full()) {
    size_t room = unlimited;
    if (limited()) {
      room = static_cast<size_t>((maxWorkingBytes_ - (workingBytes() - kEntryBytes * int64_t(entries_.capacity()))) /
                                 kEntryBytes);
    }
    entries_.reallocate(grownCapacity(entries_.capacity(), entries_.size() + 1, kMinEntries, room));
  }
  const auto offset = static_cast<uint32_t>(arena_.size());
  arena_.append(term.data(), term.size());
  const auto index = static_cast<int32_t>(entries_.size());
  entries_.push_back({hash, offset, static_cast<uint32_t>(term.size()), 1, static_cast<int32_t>(slot)});
  slots_[slot] = index;
  // With 16 slots, 11 entries give 1100 against 1120 and stay; the 12th gives 1200 and doubles the
  // table to 32.
  if (entries_.size() * 100 >= slots_.capacity() * 70) return rehash(slots_.capacity() * 2);
  return {};
}

base::Error documentTerms::rehash(size_t n) {
  n = std::max(n, kMinSlots);
  // The size as it will be with n slots in place of the present ones, checked before they are
  // allocated.
  const int64_t size = kEntryBytes * static_cast<int64_t>(entries_.capacity()) +
                       static_cast<int64_t>(arena_.capacity()) + 4 * static_cast<int64_t>(n);
  if (limited() && size > maxWorkingBytes_) {
    return base::Errorf("%w: document term table %d exceeds %d", ErrResourceBudget, size, maxWorkingBytes_);
  }
  fixedBuffer<int32_t> slots(n);
  std::fill_n(slots.data(), n, -1);
  slots.resize(n);
  const size_t mask = n - 1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    // The entries are known to be distinct, so the stored hash is enough to find a free slot and
    // no terms are compared.
    size_t s = entries_[i].hash & mask;
    while (slots[s] >= 0) s = (s + 1) & mask;
    slots[s] = static_cast<int32_t>(i);
    entries_[i].tableSlotID = static_cast<int32_t>(s);
  }
  slots_ = std::move(slots);
  return {};
}

base::Error documentTerms::emit(uint32_t fieldID, uint32_t ordinal, uint32_t fieldLength,
                                const aggregateSink& sink) const {
  if (!sink) return base::Errorf("%w: aggregate sink is required", ErrCorruptBuildRecord);
  if (fieldID == 0 || ordinal == 0 || fieldLength == 0) {
    return base::Errorf("%w: invalid emit parameters field=%d ordinal=%d length=%d", ErrCorruptBuildRecord, fieldID,
                        ordinal, fieldLength);
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    const documentTermEntry& e = entries_[i];
    const postingAggregate a{fieldID, termOf(e), ordinal, fieldLength, e.frequency};
    // Also catches a field length smaller than the number of times a term was counted.
    RETURN_IF_ERROR(a.validate());
    RETURN_IF_ERROR(sink(a.FieldID, a.Term, a.Ordinal, a.FieldLength, a.Frequency));
  }
  return {};
}

void documentTerms::reset() {
  tokenCount_ = 0;
  if (arena_.capacity() > kKeepArenaBytes) {
    arena_.reset();
  } else {
    arena_.clear();
  }
  if (entries_.capacity() > kKeepEntries) {
    entries_.reset();
  } else {
    entries_.clear();
  }
  if (slots_.capacity() > kKeepSlots) {
    slots_.reset();
  } else {
    // The entries are gone, so an index left in a slot would point at nothing or at a later
    // field's term.
    std::fill_n(slots_.data(), slots_.capacity(), -1);
  }
}

}  // namespace quorvantis::segment
