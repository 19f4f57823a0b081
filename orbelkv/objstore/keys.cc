/*
 * Checks object keys and derives the forms in which they are compared. ValidateKey works on the
 * raw bytes and uses SimpleFold only to recognise the reserved first component. FoldLockKey goes
 * further, decomposing the key and mapping its characters through a table built on first use, so
 * that spellings differing in case or composition share one lock.
 */
#include "orbelkv/objstore/keys.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <mutex>
#include <unordered_map>

#include "base/format.h"
#include "base/utf8.h"

namespace orbelkv::objstore {
namespace {

// Maps each simple case-fold target to the smallest code point folding to it.
const std::unordered_map<int32_t, int32_t>& orbitMinimum() {
  // Built once, under the language's guard for static initialisation, and never freed, so it stays
  // usable during program exit.
  static const auto* table = [] {
    auto* m = new std::unordered_map<int32_t, int32_t>();
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
      UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
      if (f == c) continue;
      // For the target "k", "K" (U+004B) arrives first and is stored; the Kelvin sign U+212A also
      // folds to "k" but is larger, so U+004B stays.
      auto [it, inserted] = m->try_emplace(f, std::min(c, f));
      if (!inserted && c < it->second) it->second = c;
    }
    return m;
  }();
  return *table;
}

int32_t orbitCanonical(int32_t r) {
  int32_t f = u_foldCase(r, U_FOLD_CASE_DEFAULT);
  const auto& t = orbitMinimum();
  auto it = t.find(f);
  // A target without an entry has no other code point folding to it and stands for itself, as "1"
  // does.
  return it == t.end() ? f : it->second;
}

}  // namespace

std::string SimpleFold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    base::utf8::Decoded d = base::utf8::DecodeRune(s, i);
    base::utf8::AppendRune(out, u_foldCase(d.rune, U_FOLD_CASE_DEFAULT));
    i += d.width;
  }
  return out;
}

base::Error ValidateKey(std::string_view key) {
  auto invalid = [&] { return base::Errorf("invalid object key %q", key); };
  if (key.empty() || key.front() == '/') return invalid();
  if (key.find('\0') != std::string_view::npos || key.find('\\') != std::string_view::npos) {
    return invalid();
  }
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t slash = key.find('/', start);
    std::string_view comp = key.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                             : slash - start);
    // A trailing slash is refused here too: "a/" leaves an empty component after "a".
    if (comp.empty() || comp == "." || comp == "..") return invalid();
    if (first) {
      static const std::string kFoldedInternal = SimpleFold(kInternalDir);
      if (SimpleFold(comp) == kFoldedInternal) return invalid();
      first = false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return base::Error();
}

std::string FoldLockKey(std::string_view key) {
  // Decode with Go's rules (one U+FFFD per invalid byte) before normalising.
  icu::UnicodeString u;
  for (size_t i = 0; i < key.size();) {
    base::utf8::Decoded d = base::utf8::DecodeRune(key, i);
    u.append(static_cast<UChar32>(d.rune));
    i += d.width;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString norm;
  if (U_SUCCESS(status)) norm = nfd->normalize(u, status);
  // Going on without normalisation would give two spellings of one key different locks.
  if (U_FAILURE(status)) base::Panic("orbelkv: NFD normalisation unavailable");
  std::string out;
  out.reserve(key.size());
  for (int32_t i = 0; i < norm.length();) {
    UChar32 c = norm.char32At(i);
    // A composed "é" and "e" followed by U+0301 both come out as "E" followed by U+0301.
    base::utf8::AppendRune(out, orbitCanonical(c));
    // Positions count UTF-16 units, so a code point above U+FFFF advances by two.
    i += U16_LENGTH(c);
  }
  return out;
}

}  // namespace orbelkv::objstore
