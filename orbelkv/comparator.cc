/*
 * Implements the built-in key orders and finds them by name. Stateless comparison functions are
 * paired with their names in one process-wide array; lookups scan it and hand out shared pointers
 * to the same objects, so repeated lookups yield equal pointers.
 */
#include "orbelkv/comparator.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "orbelkv/internal/sst/format.h"

namespace orbelkv {

namespace {

int memcmpOrder(std::string_view a, std::string_view b) { return sst::BytewiseOrder(a, b); }

// Negating bytewise order also puts a proper prefix last: "ab" against "a" gives -1.
int reverseOrder(std::string_view a, std::string_view b) { return -memcmpOrder(a, b); }

uint64_t bigEndian64(std::string_view k) {
  uint64_t v = 0;
  // The cast stops bytes above 0x7f from sign-extending where char is signed. Bytes
  // 0,0,0,0,0,0,1,0 give 256.
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(k[i]);
  return v;
}

int uint64Order(std::string_view a, std::string_view b) {
  if (a.size() == 8 && b.size() == 8) {
    const uint64_t x = bigEndian64(a), y = bigEndian64(b);
    // Subtracting the two tests yields -1, 0 or 1; x - y could wrap.
    return (x > y) - (x < y);
  }
  return memcmpOrder(a, b);
}

int int64Order(std::string_view a, std::string_view b) {
  if (a.size() == 8 && b.size() == 8) {
    // Eight 0xff bytes become -1 and sort before 0, the opposite of bytewise order.
    const int64_t x = static_cast<int64_t>(bigEndian64(a));
    const int64_t y = static_cast<int64_t>(bigEndian64(b));
    return (x > y) - (x < y);
  }
  return memcmpOrder(a, b);
}

int caseInsensitiveOrder(std::string_view a, std::string_view b) {
  auto lower = [](char c) -> uint8_t {
    const auto u = static_cast<uint8_t>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<uint8_t>(u + 32) : u;
  };
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const uint8_t x = lower(a[i]), y = lower(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return (a.size() > b.size()) - (a.size() < b.size());
}

struct Builtins {
  // "memcmp" must stay first: MemcmpComparator returns element 0.
  std::array<std::shared_ptr<const Comparator>, 6> all{
      // The tables' own bytewise function: their readers recognise it.
      std::make_shared<comparatorFunc>("memcmp", sst::BytewiseOrder),
      std::make_shared<comparatorFunc>("lexicographic", sst::BytewiseOrder),
      std::make_shared<comparatorFunc>("reverse", reverseOrder),
      std::make_shared<comparatorFunc>("uint64", uint64Order),
      std::make_shared<comparatorFunc>("int64", int64Order),
      std::make_shared<comparatorFunc>("case_insensitive", caseInsensitiveOrder),
  };
};

// Built on first use, so that other packages' initialisers can use them.
const Builtins& builtins() {
  // Never deleted, so comparators outlive static destruction at exit.
  static const Builtins* b = new Builtins();
  return *b;
}

}  // namespace

std::shared_ptr<const Comparator> BuiltinComparator(std::string_view name) {
  for (const auto& c : builtins().all) {
    if (c->Name() == name) return c;
  }
  return nullptr;
}

const std::shared_ptr<const Comparator>& MemcmpComparator() { return builtins().all[0]; }

// Must name exactly the entries built on sst::BytewiseOrder.
bool comparatorIsBytewise(std::string_view name) {
  return name == "memcmp" || name == "lexicographic";
}

}  // namespace orbelkv
