/*
 * Drives iterator trees made by BindSelection over short fixed posting lists. The fixture's leaf
 * factory looks at the term's text and returns a list iterator, an empty one, a null one or an
 * error, so a test picks leaf behaviour by naming a term. Results are collected with drain or
 * checked move by move, and closes_ counts the closes of list leaves. The last test calls
 * closeIterators directly.
 */
#include "internal/lexical/iterators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "internal/lexical/errors.h"
#include "test/testing.h"

namespace quorvantis::lexical {
namespace {

// A leaf over a fixed ordinal list; can fail at a given ordinal and records
// its Close.
class sliceIterator final : public OrdinalIterator {
 public:
  // ords must be ascending and free of 0. A failAt of 0 means no failure; closes may be null and
  // otherwise must outlive the iterator.
  sliceIterator(std::vector<uint32_t> ords, int* closes, uint32_t failAt = 0)
      : ords_(std::move(ords)), closes_(closes), failAt_(failAt) {}
  base::Error Close() override {
    if (closes_ != nullptr) (*closes_)++;
    return closeErr_;
  }
  base::Error Err() const override { return err_; }
  // Seeks one past the current value, so gaps in the list are skipped. at_ only moves forward, so
  // an exhausted list stays exhausted.
  bool Next() override { return SeekGE(valid_ ? ords_[at_] + 1 : 1); }
  uint32_t Ordinal() const override { return Valid() ? ords_[at_] : 0; }
  bool SeekGE(uint32_t t) override {
    if (err_) return false;
    if (t == 0) t = 1;
    if (valid_ && ords_[at_] >= t) return true;
    while (at_ < ords_.size() && ords_[at_] < t) at_++;
    valid_ = at_ < ords_.size();
    // The >= makes a seek that jumps over failAt fail too: with {1,2,3,4,5} and failAt 4,
    // SeekGE(5) fails. valid_ is tested first to keep at_ in range, so running off the end counts
    // as exhaustion.
    if (valid_ && failAt_ != 0 && ords_[at_] >= failAt_) {
      err_ = base::NewError("leaf failed");
      valid_ = false;
    }
    return valid_;
  }
  bool Valid() const override { return valid_ && !err_; }
  base::Error closeErr_;

 private:
  std::vector<uint32_t> ords_;
  size_t at_ = 0;
  bool valid_ = false;
  int* closes_;
  uint32_t failAt_;
  base::Error err_;
};

SelectionNode term(std::string t) { return {kSelectionTerm, {1, std::move(t)}, {}}; }
SelectionNode node(SelectionKind k, std::vector<SelectionNode> c) { return {k, {}, std::move(c)}; }

// Stops at the first false move, which may be the end or an error; callers check Err to tell.
std::vector<uint32_t> drain(OrdinalIterator& it) {
  std::vector<uint32_t> out;
  while (it.Next()) out.push_back(it.Ordinal());
  return out;
}

class IteratorTest : public ::testing::Test {
 protected:
  // The returned function captures this, so it may only be used while the fixture lives. Terms not
  // in postings_, such as "x", give an empty iterator.
  LeafFactory factory() {
    return [this](uint32_t, std::string_view t) -> base::Result<IteratorPtr> {
      if (t == "fail") return base::Err(base::NewError("factory failed"));
      if (t == "nil") return IteratorPtr();
      if (t == "empty") return newEmptyIterator();
      auto it = postings_.find(std::string(t));
      if (it == postings_.end()) return newEmptyIterator();
      return IteratorPtr(new sliceIterator(it->second, &closes_, t == "broken" ? 4 : 0));
    };
  }
  // n bounds only match-all; posting lists are not cut by it. The selection is read during binding
  // and not kept, so a temporary will do.
  base::Result<IteratorPtr> bind(const SelectionNode& s, uint32_t n = 10, const base::Context& ctx = base::Background()) {
    return BindSelection(ctx, &s, n, factory());
  }
  std::map<std::string, std::vector<uint32_t>> postings_ = {
      {"a", {1, 4, 7, 9}}, {"b", {2, 4, 9}}, {"c", {9, 10}}, {"broken", {1, 2, 3, 4, 5}}};
  int closes_ = 0;
};

// In "and with dense", n is 9 while c holds 9 and 10: both children meet at 9, then the seek to 10
// exhausts the dense side. In "nested", 9 comes from both branches and is listed once.
TEST_F(IteratorTest, Enumerates) {
  struct Case {
    const char* name;
    SelectionNode sel;
    uint32_t n;
    std::vector<uint32_t> want;
  };
  const Case kCases[] = {
      {"term", term("a"), 10, {1, 4, 7, 9}},
      {"and", node(kSelectionAnd, {term("a"), term("b")}), 10, {4, 9}},
      {"or", node(kSelectionOr, {term("a"), term("b")}), 10, {1, 2, 4, 7, 9}},
      {"and of three", node(kSelectionAnd, {term("a"), term("b"), term("c")}), 10, {9}},
      {"and with empty", node(kSelectionAnd, {term("a"), term("empty")}), 10, {}},
      {"or of empties", node(kSelectionOr, {term("empty"), term("x")}), 10, {}},
      {"dense 3", node(kSelectionMatchAll, {}), 3, {1, 2, 3}},
      {"dense 0", node(kSelectionMatchAll, {}), 0, {}},
      {"and with dense", node(kSelectionAnd, {node(kSelectionMatchAll, {}), term("c")}), 9, {9}},
      {"nested", node(kSelectionOr, {node(kSelectionAnd, {term("a"), term("b")}), term("c")}), 10, {4, 9, 10}},
  };
  for (const Case& c : kCases) {
    auto it = bind(c.sel, c.n);
    ASSERT_TRUE(it.has_value()) << c.name;
    EXPECT_EQ(drain(**it), c.want) << c.name;
    EXPECT_FALSE((*it)->Valid()) << c.name;
    EXPECT_OK((*it)->Err()) << c.name;
    EXPECT_OK((*it)->Close()) << c.name;
  }
}

TEST_F(IteratorTest, SeekContract) {
  auto it = *bind(node(kSelectionOr, {term("a"), term("b")}));
  EXPECT_TRUE(it->SeekGE(0));
  EXPECT_EQ(it->Ordinal(), 1u);
  EXPECT_TRUE(it->SeekGE(3));
  EXPECT_EQ(it->Ordinal(), 4u);
  EXPECT_TRUE(it->SeekGE(2));  // never backwards
  EXPECT_EQ(it->Ordinal(), 4u);
  // Both lists end at 9, so no child is left to position the union.
  EXPECT_FALSE(it->SeekGE(10));
  EXPECT_EQ(it->Ordinal(), 0u);

  auto dense = *bind(node(kSelectionMatchAll, {}), 5);
  EXPECT_TRUE(dense->SeekGE(0));
  EXPECT_EQ(dense->Ordinal(), 1u);
  EXPECT_TRUE(dense->SeekGE(5));
  EXPECT_FALSE(dense->Next());
  auto top = *bind(node(kSelectionMatchAll, {}), UINT32_MAX);
  EXPECT_TRUE(top->SeekGE(UINT32_MAX));
  EXPECT_FALSE(top->Next());  // no wrap past the largest ordinal
}

TEST_F(IteratorTest, Cancellation) {
  const SelectionNode kSels[] = {term("a"), node(kSelectionMatchAll, {}), node(kSelectionAnd, {term("a"), term("b")}),
                                 node(kSelectionOr, {term("a"), term("b")})};
  for (const SelectionNode& s : kSels) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto it = *bind(s, 10, ctx);
    ASSERT_TRUE(it->Next());
    cancel();
    // Each selection here has a second ordinal within reach, so only the cancellation can make
    // this move false.
    EXPECT_FALSE(it->Next());
    EXPECT_FALSE(it->Valid());
    EXPECT_EQ(it->Err(), base::ErrCanceled);
    EXPECT_FALSE(it->SeekGE(1));  // sticks
    EXPECT_EQ(it->Err(), base::ErrCanceled);
    EXPECT_OK(it->Close());
  }
}

// Match-all runs to 10, so in the OR case it still has ordinals when "broken" fails at 4; the
// union must stop there and not go on without that child.
TEST_F(IteratorTest, ChildErrorsStop) {
  for (SelectionKind k : {kSelectionAnd, kSelectionOr}) {
    auto it = *bind(node(k, {term("broken"), node(kSelectionMatchAll, {})}));
    std::vector<uint32_t> got = drain(*it);
    EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 3}));
    ASSERT_TRUE(it->Err());
    EXPECT_EQ(it->Err().Message(), "leaf failed");
  }
}

TEST_F(IteratorTest, BindingFailures) {
  auto failed = bind(node(kSelectionOr, {term("a"), term("b"), term("fail")}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "factory failed");
  EXPECT_EQ(closes_, 2);  // the two bound before it

  // The nil leaf sits under an OR, so this also shows its error passing through the outer level
  // without further wrapping.
  auto nil = bind(node(kSelectionOr, {term("nil")}));
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Message(), R"(lexical: invalid query: nil iterator for feature lexical.Feature{FieldID:0x1, Term:"nil"})");
  auto empty = bind(node(kSelectionAnd, {}));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "lexical: invalid query: empty selection node");
  auto kind = bind(node(7, {}));
  ASSERT_FALSE(kind.has_value());
  EXPECT_EQ(kind.error().Message(), "lexical: invalid query: selection kind 7");
  auto none = BindSelection(base::Background(), nullptr, 1, factory());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "lexical: invalid query: selection and leaf factory are required");
}

TEST(CloseIterators, ClosesAllAndJoins) {
  int closes = 0;
  std::vector<IteratorPtr> its;
  for (int i = 0; i < 3; i++) {
    auto* s = new sliceIterator({1}, &closes);
    // The middle iterator closes without error, which shows that a success adds nothing to the
    // joined message and that closing goes on after the first failure.
    if (i != 1) s->closeErr_ = base::NewError(i == 0 ? "first" : "third");
    its.emplace_back(s);
  }
  base::Error err = closeIterators(its);
  EXPECT_EQ(closes, 3);
  EXPECT_EQ(err.Message(), "first\nthird");
}

}  // namespace
}  // namespace quorvantis::lexical
