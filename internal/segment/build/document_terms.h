// The per-document term table: counts the distinct terms of one field of one
// document and emits one posting aggregate per distinct term, in order of
// first occurrence. Bounded by the build's per-document working-set limit;
// its storage is reused from field to field. One per analysis worker.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "internal/segment/build/fixed_buffer.h"
#include "internal/segment/build/posting_aggregate.h"

namespace quorvantis::segment {

// 64-bit FNV-1a of the term; only picks probe positions in memory.
uint64_t hashTerm(std::string_view term);

class documentTerms {
 public:
  // maxWorkingBytes <= 0 means unlimited.
  explicit documentTerms(int64_t maxWorkingBytes) : maxWorkingBytes_(maxWorkingBytes) {}

  // Counts one token of the term.
  base::Error add(std::string_view term);
  // Calls sink once per distinct term, in order of first occurrence; the term
  // bytes lie in the table and are valid only during the call.
  base::Error emit(uint32_t fieldID, uint32_t ordinal, uint32_t fieldLength, const aggregateSink& sink) const;
  // Empties the table for the next field, giving back storage that grew large.
  void reset();

  size_t distinctTerms() const { return entries_.size(); }
  size_t slotCount() const { return slots_.capacity(); }
  uint64_t tokenCount() const { return tokenCount_; }

 private:
  struct documentTermEntry {
    uint64_t hash;
    uint32_t termOffset;
    uint32_t termLength;
    uint32_t frequency;
    int32_t tableSlotID;
  };
  static constexpr int64_t kEntryBytes = 24;
  static_assert(sizeof(documentTermEntry) == kEntryBytes);

  std::string_view termOf(const documentTermEntry& e) const { return {arena_.data() + e.termOffset, e.termLength}; }
  bool limited() const { return maxWorkingBytes_ > 0; }
  int64_t workingBytes() const;
  base::Error insert(uint64_t hash, std::string_view term, size_t slot);
  base::Error rehash(size_t n);

  int64_t maxWorkingBytes_;
  fixedBuffer<char> arena_;
  fixedBuffer<documentTermEntry> entries_;
  fixedBuffer<int32_t> slots_;  // every slot in use: size() == capacity()
  uint64_t tokenCount_ = 0;
};

}  // namespace quorvantis::segment
