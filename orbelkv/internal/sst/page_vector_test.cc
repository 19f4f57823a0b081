#include "orbelkv/internal/sst/page_vector.h"

#include <fcntl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "orbelkv/internal/sst/buffered_writer.h"
#include "orbelkv/internal/sst/format.h"
#include "test/testing.h"

namespace orbelkv::sst {
namespace {

// Growth keeps the contents whether the storage comes from malloc, moves
// to a mapping, or grows as a mapping; zeroed growth and moves hold.
TEST(PageVector, GrowsAcrossStorageKindsKeepingContents) {
  pageVector<uint64_t> v;
  constexpr uint64_t kN = 300000;  // 2.4 MB: from malloc past the mapping threshold
  for (uint64_t i = 0; i < kN; ++i) v.push_back(i * 7 + 1);
  ASSERT_EQ(v.size(), kN);
  for (uint64_t i = 0; i < kN; ++i) ASSERT_EQ(v[i], i * 7 + 1) << i;
  EXPECT_EQ(v.back(), (kN - 1) * 7 + 1);

  v.resizeZeroed(kN + 1000);
  for (uint64_t i = kN; i < kN + 1000; ++i) ASSERT_EQ(v[i], 0u) << i;
  EXPECT_EQ(v[kN - 1], (kN - 1) * 7 + 1);

  pageVector<uint64_t> moved(std::move(v));
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(moved.size(), kN + 1000);
  EXPECT_EQ(moved[12345], 12345u * 7 + 1);
  moved.release();
  EXPECT_EQ(moved.capacity(), 0u);

  // Reserved room is usable at once, and appends cross into it.
  pageVector<char> c;
  c.reserve(1 << 20);
  const std::string chunk(1000, 'x');
  for (int i = 0; i < 2000; ++i) c.append(chunk.data(), chunk.size());
  EXPECT_EQ(c.size(), 2000000u);
  EXPECT_EQ(bytesOf(c).find_first_not_of('x'), std::string_view::npos);
}

// Freed mappings are kept for the next buffers, resized to what each asks
// for (larger or smaller): every buffer is usable whole, and a buffer made
// on one thread may be freed on another.
TEST(PageVector, ReusedMappingsOfAnySizeAreUsableWhole) {
  const size_t sizes[] = {200 << 10, 3 << 20, 150 << 10, 1 << 20, 5 << 20, 300 << 10, 9 << 20};
  auto cycle = [&](int seed, pageVector<char>* handOff) {
    for (int round = 0; round < 3; ++round) {
      for (size_t i = 0; i < std::size(sizes); ++i) {
        pageVector<char> v;
        v.reserve(sizes[i]);
        const char fill = static_cast<char>('a' + (seed + round + static_cast<int>(i)) % 26);
        const std::string chunk(4096, fill);
        while (v.size() < sizes[i]) v.append(chunk.data(), chunk.size());
        ASSERT_EQ(bytesOf(v).find_first_not_of(fill), std::string_view::npos) << sizes[i];
        if (handOff != nullptr && round == 2 && i == 1) *handOff = std::move(v);
      }
    }
  };
  pageVector<char> fromOther;
  std::thread t([&] { cycle(1, &fromOther); });
  cycle(2, nullptr);
  t.join();
  ASSERT_EQ(fromOther.size(), size_t{3} << 20);
  fromOther.release();  // made on the other thread, kept from this one
  cycle(3, nullptr);
}

// Standard containers on pageAllocator (a table's index entries, whose keys
// are strings, and its filter words) keep their contents as they grow from
// malloc into mappings, and their arrays may be freed on another thread.
TEST(PageAllocator, ContainersGrowAcrossStorageKindsAndMoveBetweenThreads) {
  std::vector<indexEntry, pageAllocator<indexEntry>> index;
  for (uint64_t i = 0; i < 20000; ++i) index.push_back({"key" + std::to_string(i) + std::string(20, 'k'), i, {i, 1}});
  std::vector<uint64_t, pageAllocator<uint64_t>> words(100000, 7);
  for (uint64_t i = 0; i < 20000; ++i) {
    ASSERT_EQ(index[i].userKey, "key" + std::to_string(i) + std::string(20, 'k'));
    ASSERT_EQ(index[i].seq, i);
  }
  std::thread t([moved = std::move(index), w = std::move(words)]() mutable {
    EXPECT_EQ(moved.back().seq, 19999u);
    EXPECT_EQ(w[99999], 7u);
    moved = {};  // freed on another thread than the one that made them
    w = {};
    std::vector<uint64_t, pageAllocator<uint64_t>> again(200000, 3);
    EXPECT_EQ(again[199999], 3u);
  });
  t.join();
}

// Every thread takes from and gives to one keep: buffers held at the same
// time never share bytes, whichever thread freed the mapping each was made
// of, and a buffer freed while the process ends (a table reader held by a
// static object, say) is kept or unmapped like any other.
TEST(PageVector, ThreadsSharingTheKeepNeverShareBytes) {
  constexpr int kThreads = 6;
  auto worker = [](int id, int* bad) {
    std::vector<pageVector<uint32_t>> held(3);
    for (int round = 0; round < 120; ++round) {
      pageVector<uint32_t>& v = held[static_cast<size_t>(round) % held.size()];
      // Before it goes back, the buffer still holds what this thread wrote.
      const uint32_t was = static_cast<uint32_t>(id << 16 | (round - 3));
      if (!v.empty() && (v[0] != was || v[v.size() / 2] != was || v.back() != was)) ++*bad;
      v.release();
      // 128 KiB .. ~2 MiB: all mapped, of sizes that reuse and resize kept ones.
      v.resizeForOverwrite((32u << 10) + static_cast<size_t>((round * 7919 + id * 104729) % (480 << 10)));
      const uint32_t mark = static_cast<uint32_t>(id << 16 | round);
      for (uint32_t& x : v) x = mark;
    }
  };
  int bad[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t, &bad[t]);
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << t;

  static pageVector<char> heldToTheEnd;
  heldToTheEnd.resizeZeroed(1 << 20);
}

// Bytes written through the buffer, small frames and writes larger than the
// buffer alike, reach the file in order, with writeback started on the way.
TEST(BufferedWriter, WritesEveryByteInOrder) {
  qvtest::TempDir dir;
  const std::string path = dir.path() + "/out";
  auto f = base::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  std::string want;
  {
    bufferedWriter bw(&*f);
    const size_t sizes[] = {13, 4096, 1, 300 << 10, 77, 64 << 10, 600 << 10, 5};
    for (int i = 0; i < 40; ++i) {
      std::string chunk(sizes[i % std::size(sizes)], static_cast<char>('a' + i % 26));
      chunk[0] = static_cast<char>(i);
      ASSERT_OK(bw.Write(chunk));
      want += chunk;
    }
    ASSERT_OK(bw.Flush());
  }
  ASSERT_OK(f->Sync());
  ASSERT_OK(f->Close());
  auto got = base::ReadFile(path);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), want.size());
  EXPECT_TRUE(*got == want);
}

// Until the last flush the file grows only by whole buffers, so every write
// but the last covers whole huge pages of a table file (which the page cache
// then keeps as huge folios); a write larger than the buffer keeps that too.
TEST(BufferedWriter, WritesWholeBuffersAtMultiplesOfItsSize) {
  struct testCase {
    size_t cap;
    std::vector<size_t> writes;
  };
  const testCase cases[] = {
      {4096, {100, 4000, 1, 9000, 4096, 3, 20000, 4093, 4096}},
      {kWriteBufferSize, {13, 300 << 10, 77, 600 << 10, 5, 256 << 10}},
      {kTableWriteBufferSize, {4096, (2 << 20) - 4096, 1, (5 << 20) + 3, 700 << 10, 64 << 10}},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.cap);
    qvtest::TempDir dir;
    const std::string path = dir.path() + "/out";
    auto f = base::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    std::string want;
    {
      bufferedWriter bw(&*f, c.cap);
      ASSERT_EQ(bw.bufferSize(), c.cap);
      for (size_t i = 0; i < c.writes.size(); ++i) {
        std::string chunk(c.writes[i], static_cast<char>('a' + i % 26));
        ASSERT_OK(bw.Write(chunk));
        want += chunk;
        auto st = f->Stat();
        ASSERT_TRUE(st.has_value());
        const auto size = static_cast<size_t>(st->st_size);
        EXPECT_EQ(size % c.cap, 0u) << "after write " << i;
        EXPECT_LE(want.size() - size, c.cap) << "after write " << i;
      }
      ASSERT_OK(bw.Flush());
    }
    ASSERT_OK(f->Close());
    auto got = base::ReadFile(path);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == want);
  }
}

// Table buffers are held by at most kMaxTableWriteBuffers writers at once;
// the next writer gets the small buffer, and a freed one serves a new writer.
TEST(BufferedWriter, TableBuffersAreBoundedAcrossWriters) {
  qvtest::TempDir dir;
  auto f = base::File::Open(dir.path() + "/out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  std::vector<std::unique_ptr<bufferedWriter>> held;
  for (int i = 0; i < kMaxTableWriteBuffers; ++i) {
    held.push_back(std::make_unique<bufferedWriter>(&*f, kTableWriteBufferSize));
    EXPECT_EQ(held.back()->bufferSize(), kTableWriteBufferSize);
  }
  {
    bufferedWriter over(&*f, kTableWriteBufferSize);
    EXPECT_EQ(over.bufferSize(), kWriteBufferSize);
  }
  held.pop_back();
  {
    bufferedWriter again(&*f, kTableWriteBufferSize);
    EXPECT_EQ(again.bufferSize(), kTableWriteBufferSize);
  }
  held.clear();

  // Writers made and dropped on many threads never hold more at once.
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        bufferedWriter bw(&*f, kTableWriteBufferSize);
        if (bw.bufferSize() != kTableWriteBufferSize) continue;
        const int now = holding.fetch_add(1) + 1;
        int m = most.load();
        while (now > m && !most.compare_exchange_weak(m, now)) {
        }
        holding.fetch_sub(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_GE(most.load(), 1);
  EXPECT_LE(most.load(), kMaxTableWriteBuffers);
}

}  // namespace
}  // namespace orbelkv::sst
