// Key orders of column families. Only a comparator's name is persisted (in
// the family configuration), so the store ships six built-in comparators that
// can be found again by name when a database is reopened.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace orbelkv {

class Comparator {
 public:
  virtual ~Comparator() = default;
  // Negative when a sorts before b, 0 when equal, positive when after. The
  // built-ins return exactly -1, 0 or 1.
  virtual int Compare(std::string_view a, std::string_view b) const = 0;
  // The name that the family configuration persists.
  virtual std::string Name() const = 0;
};

// The comparison as a plain function value, the form memtables and table
// readers and writers take.
using CompareFn = int (*)(std::string_view a, std::string_view b);

// A comparator made of a name and a comparison function: the built-ins.
class comparatorFunc final : public Comparator {
 public:
  comparatorFunc(std::string name, CompareFn cmp) : name_(std::move(name)), cmp_(cmp) {}
  int Compare(std::string_view a, std::string_view b) const override { return cmp_(a, b); }
  std::string Name() const override { return name_; }
  CompareFn fn() const { return cmp_; }

 private:
  std::string name_;
  CompareFn cmp_;
};

// The built-in comparators, process-wide constants:
//   "memcmp"            bytewise; a proper prefix sorts first
//   "lexicographic"     the same order as memcmp
//   "reverse"           memcmp negated
//   "uint64"            two 8-byte keys as big-endian unsigned integers
//                       (the memcmp order); otherwise memcmp
//   "int64"             two 8-byte keys as big-endian two's-complement
//                       integers; otherwise memcmp
//   "case_insensitive"  bytes compared after mapping A-Z to a-z; on a common
//                       prefix the shorter key first
// Returns null for any other name.
std::shared_ptr<const Comparator> BuiltinComparator(std::string_view name);

// The default order of a family ("memcmp").
const std::shared_ptr<const Comparator>& MemcmpComparator();

// Whether the named order is plain bytewise order ("memcmp" and
// "lexicographic"); table writers may then shorten index separators by bytes.
bool comparatorIsBytewise(std::string_view name);

}  // namespace orbelkv
