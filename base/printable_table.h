// The printable code points of %q quoting (format.cc), as checked-in data
// generated from ICU by base/tablegen/printable_gen.cc: the base library
// itself needs no Unicode library at build or run time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace base::printable_table {

// An inclusive range of code points.
struct Range {
  int32_t lo;
  int32_t hi;
};

extern const char kUnicodeVersion[];
extern const char kICUVersion[];
// Sorted, disjoint and not adjacent.
extern const size_t kRangeCount;
extern const Range kRanges[];

// Whether r lies in one of the ranges (general categories L, M, N, P, S).
bool Printable(int32_t r);

}  // namespace base::printable_table
