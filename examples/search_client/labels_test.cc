#include "examples/search_client/labels.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "test/testing.h"

namespace qvclient {
namespace {

// n documents of about 300 bytes each, IDs in no order, some high words set.
std::string documents(int n, const std::string& prefix = "") {
  std::string out;
  for (int i = 0; i < n; i++) {
    const uint64_t low = (static_cast<uint64_t>(i) * 7919) % 100003;
    out += base::Sprintf(R"({"id":{"high":%d,"low":%d},"fields":{"title":"%sdoc %d","body":"%s"}})", i % 3, low,
                         prefix, i, std::string(240, 'x'));
    out += '\n';
  }
  return out;
}

DocKey idOf(int i) { return {static_cast<uint64_t>(i % 3), (static_cast<uint64_t>(i) * 7919) % 100003}; }

// The first call reads the whole file once and writes the index; a later
// call labels ten results by reading their lines and a few index records:
// a small fraction of the file.
TEST(Labeller, ReadsOnlyTheResultsOnceIndexed) {
  qvtest::TempDir dir;
  const std::string path = dir.Join("docs.jsonl");
  const std::string text = documents(20000);
  ASSERT_OK(base::WriteFile(path, text));
  std::vector<DocKey> ids;
  for (int i : {0, 19999, 7, 12345, 500, 18000, 3, 9999, 42, 16001}) ids.push_back(idOf(i));
  ids.push_back({9, 9});  // not in the file

  auto first = Labeller::Open(path);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(first->Built());
  EXPECT_GE(first->BytesRead(), static_cast<int64_t>(text.size()));
  auto got = first->Labels(ids, "title");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->size(), 10u);
  EXPECT_EQ(got->at(idOf(19999)), "doc 19999");
  EXPECT_FALSE(got->contains({9, 9}));
  ASSERT_TRUE(base::StatPath(first->IndexPath()).has_value());

  auto second = Labeller::Open(path);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->Built());
  auto again = second->Labels(ids, "title");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, *got);
  EXPECT_EQ(again->at(idOf(12345)), "doc 12345");
  // Ten lines of ~300 bytes and ~15 index records of 32 per ID.
  EXPECT_LT(second->BytesRead(), 10 * 300 + 11 * 20 * 32 + 64);
  EXPECT_LT(second->BytesRead() * 100, static_cast<int64_t>(text.size()));
}

// A changed file gets a new index; a field a document lacks labels it "".
TEST(Labeller, RebuildsForAChangedFile) {
  qvtest::TempDir dir;
  const std::string path = dir.Join("docs.jsonl");
  ASSERT_OK(base::WriteFile(path, documents(50)));
  ASSERT_TRUE(Labeller::Open(path).has_value());
  ASSERT_OK(base::WriteFile(path, documents(60, "new ")));
  auto l = Labeller::Open(path);
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(l->Built());
  const std::vector<DocKey> ids{idOf(55), idOf(1)};
  auto got = l->Labels(ids, "title");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->at(idOf(55)), "new doc 55");
  auto none = l->Labels(ids, "author");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->at(idOf(1)), "");

}

// A file rewritten with the same size and time fools the index's header;
// the lines read are checked against their IDs and the index is built
// again.
TEST(Labeller, RebuildsWhenLinesMoved) {
  qvtest::TempDir dir;
  const std::string path = dir.Join("docs.jsonl");
  const std::string one = R"({"id":{"high":0,"low":1},"fields":{"title":"one"}})" "\n";
  const std::string two = R"({"id":{"high":0,"low":2},"fields":{"title":"two"}})" "\n";
  ASSERT_OK(base::WriteFile(path, one + two));
  ASSERT_TRUE(Labeller::Open(path).has_value());
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_OK(base::WriteFile(path, two + one));
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto l = Labeller::Open(path);
  ASSERT_TRUE(l.has_value());
  EXPECT_FALSE(l->Built());
  auto got = l->Labels(std::vector<DocKey>{{0, 1}, {0, 2}}, "title");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(l->Built());
  EXPECT_EQ(*got, (std::map<DocKey, std::string>{{{0, 1}, "one"}, {{0, 2}, "two"}}));
}

// A file of the index's name that is not an index is never overwritten;
// labels come all the same.
TEST(Labeller, LeavesAForeignFileAlone) {
  qvtest::TempDir dir;
  const std::string path = dir.Join("docs.jsonl");
  ASSERT_OK(base::WriteFile(path, documents(5)));
  ASSERT_OK(base::WriteFile(path + ".offsets", "my own notes"));
  auto l = Labeller::Open(path);
  ASSERT_TRUE(l.has_value());
  auto got = l->Labels(std::vector<DocKey>{idOf(3)}, "title");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->at(idOf(3)), "doc 3");
  EXPECT_EQ(*base::ReadFile(path + ".offsets"), "my own notes");
}

TEST(Labeller, NamesABadLine) {
  qvtest::TempDir dir;
  const std::string path = dir.Join("docs.jsonl");
  ASSERT_OK(base::WriteFile(path, documents(2) + "\n{\"id\":1}\n"));
  auto l = Labeller::Open(path);
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(l.error().Message().starts_with(path + " line 4: ")) << l.error().Message();
}

}  // namespace
}  // namespace qvclient
