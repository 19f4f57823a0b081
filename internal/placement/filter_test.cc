/*
 * Pins the placement filter's hashing, sizing, limits and bit layout to literal values, then
 * checks filters as they are loaded, summarised and held in an epochWindow. Hashes and error texts
 * are written out in full, so a change to either shows up here instead of being computed the same
 * way on both sides. The tests share no state, and random keys come from generators with fixed
 * seeds, so a failure repeats on the next run. Refusals go through one helper that compares the
 * error's kind and its whole message.
 */
#include "internal/placement/filter.h"

#include <gtest/gtest.h>

#include <random>

#include "base/format.h"
#include "internal/placement/errors.h"
#include "test/testing.h"

namespace quorvantis::placement {
namespace {

using namespace std::chrono_literals;

// ASSERT_FALSE returns from this helper alone, so r.error() is read only on a failed result, while
// the caller's loop goes on to its next case.
template <typename T>
void ExpectRefused(const base::Result<T>& r, const std::string& message) {
  ASSERT_FALSE(r) << message;
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidCacheMembership));
  EXPECT_EQ(r.error().Message(), message);
}

// Both halves are pinned because the probes are built from first and second. A changed value means
// that filters built elsewhere with the old hash no longer match the same keys.
TEST(HashKey, PinnedVectors) {
  // The bytes hashed for "a" with an empty digest are 01 61 00.
  const keyHash h = hashKey(Key{"a", ""});
  EXPECT_EQ(h.first, 0x6bf9a49d52deb716ull);
  EXPECT_EQ(h.second, 0x66feb6a2a1c31077ull);
}

TEST(HashKey, FramesLengthsSoFieldsCannotShift) {
  // The ID and digest are framed by their lengths: moving a byte from one to
  // the other changes the hash, and the digest takes part.
  EXPECT_NE(hashKey(Key{"ab", "c"}).first, hashKey(Key{"a", "bc"}).first);
  EXPECT_NE(hashKey(Key{"a", ""}).first, hashKey(Key{"a", "d"}).first);
  // A 200-byte ID needs a two-byte length; a longer key than the usual
  // buffer hashes all the same.
  const std::string longID(200, 'x');
  EXPECT_EQ(hashKey(Key{longID, ""}).first, hashKey(Key{longID, ""}).first);
  // One byte less in a run of equal bytes must still change the hash.
  EXPECT_NE(hashKey(Key{longID, ""}).first, hashKey(Key{std::string(199, 'x'), ""}).first);
  // The second half must be odd. Filter sizes are whole bytes and so even, which makes successive
  // probes alternate between even and odd positions; a step of zero modulo the size would set the
  // same bit over and over.
  for (const auto* id : {"", "a", "0123456789abcdef0123456789abcdef"}) {
    EXPECT_EQ(hashKey(Key{id, ""}).second & 1, 1u) << id;
  }
}

TEST(FilterParameters, Sizing) {
  struct Case {
    int64_t n;
    int64_t bits;
    int hashes;
  };
  // The last case is just under the cap: 8386928 bits against 1048576 * 8 = 8388608.
  const Case kCases[] = {{1, 16, 11}, {100, 960, 7}, {1000, 9592, 7}, {875000, 8386928, 7}};
  for (const Case& c : kCases) {
    auto r = FilterParameters(c.n, 0.01);
    ASSERT_OK(r);
    EXPECT_EQ(r->Bits, c.bits) << c.n;
    EXPECT_EQ(r->Hashes, c.hashes) << c.n;
  }
}

TEST(FilterParameters, Refusals) {
  struct Case {
    int64_t n;
    double p;
    std::string message;
  };
  // Both ends of (0,1) are excluded. NaN needs its own case because it compares false with every
  // bound. The last message gives the need before rounding: 8396511 is not a multiple of 8.
  const Case kCases[] = {
      {0, 0.01, "placement: invalid cache membership summary: a filter sized for 0 keys holds nothing"},
      {-3, 0.01, "placement: invalid cache membership summary: a filter sized for -3 keys holds nothing"},
      {100, 1, "placement: invalid cache membership summary: false-positive target 1 is outside (0,1)"},
      {100, 0, "placement: invalid cache membership summary: false-positive target 0 is outside (0,1)"},
      {100, std::nan(""), "placement: invalid cache membership summary: false-positive target NaN is outside (0,1)"},
      {876000, 0.01,
       "placement: invalid cache membership summary: 876000 keys at 0.01 need 8396511 bits, over the 1048576-byte "
       "cap"},
  };
  for (const Case& c : kCases) {
    ExpectRefused(FilterParameters(c.n, c.p), c.message);
  }
}

// FilterParameters refuses zero keys, but NewFilterFor sizes them as one, so an empty cache still
// gets a valid filter of 16 bits.
TEST(NewFilterFor, ZeroKeysSizeLikeOne) {
  for (int64_t n : {0, 1}) {
    auto f = NewFilterFor(n, 0.01);
    ASSERT_OK(f);
    EXPECT_EQ((*f)->BitCount(), 16);
    EXPECT_EQ((*f)->Hashes(), 11);
  }
  auto f = NewFilterFor(100, 0.01);
  ASSERT_OK(f);
  // 960 bits are 120 bytes.
  EXPECT_EQ((*f)->Bits().size(), 120u);
  EXPECT_EQ((*f)->Hashes(), 7);
}

// The cap itself is allowed and one bit more is refused. A size that is not a whole number of
// bytes is rounded up, so 9 bits become 16.
TEST(NewFilter, Limits) {
  auto big = NewFilter(8388608, 7);
  ASSERT_OK(big);
  EXPECT_EQ((*big)->Bits().size(), 1048576u);
  auto odd = NewFilter(9, 1);
  ASSERT_OK(odd);
  EXPECT_EQ((*odd)->BitCount(), 16);

  struct Case {
    int64_t bits;
    int hashes;
    std::string message;
  };
  const Case kCases[] = {
      {0, 7, "placement: invalid cache membership summary: a filter needs at least one bit"},
      {8388609, 7, "placement: invalid cache membership summary: 8388609 bits exceed the 1048576-byte retention cap"},
      {8, 33, "placement: invalid cache membership summary: hash count 33 is outside [1,32]"},
      {8, 0, "placement: invalid cache membership summary: hash count 0 is outside [1,32]"},
  };
  for (const Case& c : kCases) {
    ExpectRefused(NewFilter(c.bits, c.hashes), c.message);
  }
}

TEST(LoadFilter, LimitsAndPrivateCopy) {
  struct Case {
    size_t bytes;
    uint32_t hashes;
    std::string message;
  };
  const Case kCases[] = {
      {0, 3, "placement: invalid cache membership summary: the filter carries no bits"},
      // The size is refused before the hash count is looked at.
      {1048577, 0,
       "placement: invalid cache membership summary: 1048577 filter bytes exceed the 1048576-byte retention cap"},
      {1, 0, "placement: invalid cache membership summary: hash count 0 is outside [1,32]"},
      {1, 33, "placement: invalid cache membership summary: hash count 33 is outside [1,32]"},
  };
  for (const Case& c : kCases) {
    ExpectRefused(LoadFilter(std::string(c.bytes, '\0'), c.hashes), c.message);
  }

  auto built = NewFilterFor(10, 0.01);
  ASSERT_OK(built);
  (*built)->Add(Key{"seg-1", ""});
  // Copied into a string of the test's own, so that it can be overwritten below without touching
  // the filter that was built.
  std::string wire = (*built)->Bits();
  auto loaded = LoadFilter(wire, static_cast<uint32_t>((*built)->Hashes()));
  ASSERT_OK(loaded);
  EXPECT_TRUE((*loaded)->Contains(Key{"seg-1", ""}));
  wire.assign(wire.size(), '\0');  // the received buffer is reused
  // This would fail if the loaded filter only pointed at the caller's bytes.
  EXPECT_TRUE((*loaded)->Contains(Key{"seg-1", ""}));
}

TEST(Filter, ProbesFollowTheWireLayout) {
  // One hash: the probe is first mod m, and bit i is bit (i mod 8) of byte
  // i/8, least significant first.
  auto f = NewFilter(64, 1);
  ASSERT_OK(f);
  (*f)->Add(Key{"a", ""});
  // The low six bits of the hash are 22, so the one bit set is bit 6 of byte 2, which makes that
  // byte 0x40.
  const uint64_t bit = 0x6bf9a49d52deb716ull % 64;
  std::string want(8, '\0');
  want[bit / 8] = static_cast<char>(1u << (bit % 8));
  EXPECT_EQ((*f)->Bits(), want);

  // Two hashes: the second probe is (first + second) mod m on a wrapping sum.
  auto g = NewFilter(8 * 1000, 2);
  ASSERT_OK(g);
  (*g)->Add(Key{"a", ""});
  // The sum of this pair stays below 2^64. The random hashes of the next test include pairs whose
  // sums wrap.
  const uint64_t first = 0x6bf9a49d52deb716ull, second = 0x66feb6a2a1c31077ull;
  const std::string bits = (*g)->Bits();
  int set = 0;
  // char may be signed, but the shift is at most 7 and the mask keeps one bit, so sign extension
  // cannot change the count.
  for (uint64_t i = 0; i < 8000; i++) set += (bits[i / 8] >> (i % 8)) & 1;
  // Exactly two: the step is odd and 8000 is even, so the two probes cannot fall on the same bit.
  EXPECT_EQ(set, 2);
  for (uint64_t i : {first % 8000, (first + second) % 8000}) {
    EXPECT_TRUE((bits[i / 8] >> (i % 8)) & 1) << i;
  }
}

TEST(Filter, ContainsFromTheSharedFirstProbeAsContainsHash) {
  // Dense filters, so that many keys pass the first probe and the later
  // ones decide; hashes whose sums wrap past 2^64 among them.
  std::mt19937_64 rng(20261218);
  for (int hashes : {1, 2, 7, 32}) {
    for (int64_t bits : {1, 9, 1000, 65536}) {
      auto f = NewFilter(bits, hashes);
      ASSERT_OK(f);
      // About three probes per requested bit. For 1000 bits and 7 hashes that is 429 keys and 3003
      // probes, which leaves roughly 95% of the bits set.
      for (int k = 0; k < 3 * bits / hashes + 1; k++) (*f)->Add(Key{base::Sprintf("k%d", k), ""});
      auto none = NewFilter(bits, hashes);
      ASSERT_OK(none);
      for (int k = 0; k < 500; k++) {
        // The second half is forced odd, as hashKey makes it.
        const keyHash h{rng(), rng() | 1};
        const uint64_t first = h.first % static_cast<uint64_t>((*f)->BitCount());  // whole bytes
        EXPECT_EQ((*f)->containsFrom(h, first), (*f)->containsHash(h)) << bits << " bits, " << hashes << " hashes";
        // With no bits set the first probe already fails, whatever the hash.
        EXPECT_FALSE((*none)->containsFrom(h, first));
      }
    }
  }
  // A default Filter has no bits, so it must answer before any modulo or byte access.
  EXPECT_FALSE(Filter().containsFrom(keyHash{1, 1}, 0));
}

// A filter may report keys it never saw but must not miss one it was given. The smallest sizes
// give a single byte, where up to 32 probes per key land on the same few bits.
TEST(Filter, AddThenContainsForEverySizeAndHashCount) {
  std::mt19937_64 rng(20261216);
  for (int hashes = 1; hashes <= kMaxFilterHashes; hashes++) {
    for (int64_t bits : {1, 7, 8, 63, 1000, 65536}) {
      auto f = NewFilter(bits, hashes);
      ASSERT_OK(f);
      std::vector<Key> keys;
      for (int k = 0; k < 20; k++) {
        // Every other key carries a digest, so both forms of key are covered.
        keys.push_back(Key{base::Sprintf("%016x", rng()), k % 2 == 0 ? "" : base::Sprintf("%x", rng())});
        (*f)->Add(keys.back());
      }
      for (const Key& k : keys) {
        EXPECT_TRUE((*f)->Contains(k)) << bits << " bits, " << hashes << " hashes, " << k.SegmentID;
      }
    }
  }
}

TEST(Filter, EmptyAndResident) {
  const Filter absent;
  EXPECT_FALSE(absent.Contains(Key{"a", ""}));
  EXPECT_TRUE(absent.Bits().empty());
  EXPECT_EQ(absent.BitCount(), 0);

  auto f = NewFilterFor(100, 0.01);
  ASSERT_OK(f);
  EXPECT_FALSE((*f)->Contains(Key{"seg", ""}));
  (*f)->AddResident("seg", "any digest");
  // AddResident's digest plays no part in the match: the segment is found under an empty digest.
  EXPECT_TRUE((*f)->Contains(Key{"seg", ""}));
}

TEST(Filter, Summary) {
  auto f = NewFilterFor(10, 0.01);
  ASSERT_OK(f);
  (*f)->Add(Key{"s", ""});
  std::vector<std::string> hottest;
  // More than the summary keeps: the first 256 stay in the order given and h256 onwards are
  // dropped.
  for (int i = 0; i < 300; i++) hottest.push_back(base::Sprintf("h%d", i));

  v1::CacheMembershipSummary s = (*f)->Summary(7, 0s, hottest);
  EXPECT_EQ(s.cache_epoch(), 7u);
  EXPECT_EQ(s.filter_bits(), (*f)->Bits());
  EXPECT_EQ(s.filter_hashes(), static_cast<uint32_t>((*f)->Hashes()));
  ASSERT_EQ(s.hottest_segment_ids_size(), 256);
  EXPECT_EQ(s.hottest_segment_ids(0), "h0");
  EXPECT_EQ(s.hottest_segment_ids(255), "h255");
  EXPECT_EQ(s.expiry_milliseconds(), 90000u);

  // Expiry is cut down to whole milliseconds, so 1500 microseconds become 1. Zero and negative
  // durations both select the default of 90000.
  EXPECT_EQ((*f)->Summary(1, std::chrono::microseconds(1500)).expiry_milliseconds(), 1u);
  EXPECT_EQ((*f)->Summary(1, -1s).expiry_milliseconds(), 90000u);
  EXPECT_EQ((*f)->Summary(1, 1s).hottest_segment_ids_size(), 0);

  // The summary's bytes are its own.
  s.mutable_filter_bits()->assign(s.filter_bits().size(), '\0');
  EXPECT_TRUE((*f)->Contains(Key{"s", ""}));
}

// A window keeps the filters of at most two epochs, oldest first. Observing returns a window and
// leaves the one passed in as it was, so readers holding the old pointer are not disturbed.
TEST(EpochWindow, Observe) {
  auto filterOf = [](const std::string& id) {
    auto f = NewFilterFor(4, 0.01);
    // Not ASSERT_OK, because the fatal assertions need a function that returns void.
    EXPECT_TRUE(f);
    (*f)->Add(Key{id, ""});
    return std::shared_ptr<const Filter>(*f);
  };
  auto epochs = [](const std::shared_ptr<const epochWindow>& w) {
    std::vector<uint64_t> out;
    if (w != nullptr) {
      for (const auto& e : w->filters()) out.push_back(e.epoch);
    }
    return out;
  };
  // The keys are fixed, so the negative checks below give the same answer on each run, although a
  // filter may in general report a key it does not hold.
  const keyHash h5 = hashKey(Key{"five", ""}), h7 = hashKey(Key{"seven", ""}), h7b = hashKey(Key{"seven-b", ""});

  std::shared_ptr<const epochWindow> w;
  // A null window reads as empty, and observing without a filter leaves it null.
  EXPECT_FALSE(epochWindow::contains(w.get(), h5));
  EXPECT_EQ(epochWindow::len(w.get()), 0u);
  EXPECT_EQ(epochWindow::newest(w.get()), 0u);
  EXPECT_EQ(epochWindow::observe(w, 3, nullptr), nullptr);

  w = epochWindow::observe(w, 5, filterOf("five"));
  w = epochWindow::observe(w, 7, filterOf("seven"));
  EXPECT_EQ(epochs(w), (std::vector<uint64_t>{5, 7}));
  EXPECT_TRUE(epochWindow::contains(w.get(), h5));
  EXPECT_TRUE(epochWindow::contains(w.get(), h7));

  const auto before = w;
  // Shared pointers compare by address, so this shows that no new window was made. Epoch 6 is
  // newer than the held 5 but older than the newest 7, and the newest decides.
  EXPECT_EQ(epochWindow::observe(w, 6, filterOf("six")), before);  // stale: same window
  EXPECT_EQ(epochWindow::observe(w, 9, nullptr), before);          // no filter: same window

  // An equal epoch replaces its filter in place and does not push out epoch 5.
  w = epochWindow::observe(w, 7, filterOf("seven-b"));
  EXPECT_EQ(epochs(w), (std::vector<uint64_t>{5, 7}));
  EXPECT_TRUE(epochWindow::contains(w.get(), h7b));
  EXPECT_FALSE(epochWindow::contains(w.get(), h7));
  EXPECT_TRUE(epochWindow::contains(before.get(), h7));  // the old window is untouched

  // A newer epoch pushes out the oldest: {5, 7} becomes {7, 9}.
  w = epochWindow::observe(w, 9, filterOf("nine"));
  EXPECT_EQ(epochs(w), (std::vector<uint64_t>{7, 9}));
  EXPECT_EQ(epochWindow::newest(w.get()), 9u);
  EXPECT_EQ(epochWindow::len(w.get()), 2u);
  EXPECT_FALSE(epochWindow::contains(w.get(), h5));
}

}  // namespace
}  // namespace quorvantis::placement
