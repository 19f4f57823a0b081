/*
 * Checks how a feature is printed and how validateAndCloneCompiledQuery accepts or refuses a
 * compiled selection with its feature list. One accepted query nests terms, Boolean nodes and a
 * match-all, and the copy is compared with its source. The refusals run from one table: each case
 * breaks a rule on presence, shape, size or feature set, and the loop demands both the error class
 * and the exact text. The oversized inputs are built in loops before the table.
 */
#include "internal/lexical/selection.h"

#include <gtest/gtest.h>

#include "internal/lexical/errors.h"

namespace quorvantis::lexical {
namespace {

SelectionNode term(uint32_t field, std::string t) { return {kSelectionTerm, {field, std::move(t)}, {}}; }
// Leaves the feature at its default, as Boolean and match-all nodes need: the table below has an
// Or refused for carrying one.
SelectionNode node(SelectionKind k, std::vector<SelectionNode> children) { return {k, {}, std::move(children)}; }

TEST(FormatFeature, RecordLiteral) {
  EXPECT_EQ(FormatFeature({3, "abc"}), R"(lexical.Feature{FieldID:0x3, Term:"abc"})");
  // The ID prints in hex, 255 as 0xff, and a quote inside the term comes out escaped.
  EXPECT_EQ(FormatFeature({255, "a\"b"}), R"(lexical.Feature{FieldID:0xff, Term:"a\"b"})");
}

TEST(ValidateCompiledQuery, AcceptsAndCopies) {
  // Feature 1 "a" stands in two places of the tree but once in the list, which is a set; the
  // match-all adds nothing to it.
  const SelectionNode sel = node(kSelectionOr, {term(1, "a"), node(kSelectionAnd, {term(2, "b"), term(1, "a")}),
                                                node(kSelectionMatchAll, {})});
  const std::vector<Feature> features = {{1, "a"}, {2, "b"}};
  auto r = validateAndCloneCompiledQuery(&sel, features);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Selection, sel);
  EXPECT_NE(&r->Selection, &sel);
  EXPECT_EQ(r->Features, features);
}

TEST(ValidateCompiledQuery, Refusals) {
  SelectionNode deep = term(1, "a");
  // A lone term has depth 1, so 32 wrappers make depth 33, one past the limit.
  for (int i = 0; i < 32; i++) deep = node(kSelectionAnd, {deep});
  SelectionNode wide = node(kSelectionOr, {});
  for (int i = 0; i < 1025; i++) wide.Children.push_back(term(1, "a"));
  SelectionNode many = node(kSelectionOr, {});
  // Five groups of 1000 terms give 1 + 5 + 5000 = 5006 nodes. Arity stays at 5 and 1000 and depth
  // at 3, so of the tree limits only the 4096 nodes are passed.
  for (int i = 0; i < 5; i++) {
    SelectionNode sub = node(kSelectionOr, {});
    for (int j = 0; j < 1000; j++) sub.Children.push_back(term(1, "a"));
    many.Children.push_back(sub);
  }
  std::vector<Feature> tooMany;
  // IDs run from 1 to 4097, nonzero and ascending, so within the list only the count is wrong.
  for (int i = 0; i < 4097; i++) tooMany.push_back({static_cast<uint32_t>(i + 1), "a"});

  const std::vector<Feature> a = {{1, "a"}};
  struct Case {
    const char* name;
    // Empty stands for a null selection pointer, which the loop passes on as such.
    std::optional<SelectionNode> sel;
    std::vector<Feature> features;
    base::Error sentinel;
    std::string message;
  };
  const Case kCases[] = {
      {"nil", std::nullopt, {}, ErrInvalidQuery, "lexical: invalid query: nil compiled selection"},
      {"too many features", term(1, "a"), tooMany, ErrQueryLimitExceeded,
       "lexical: query limit exceeded: features exceed 4096"},
      {"zero field", term(1, "a"), {{0, "a"}}, ErrInvalidQuery,
       R"(lexical: invalid query: invalid compiled feature lexical.Feature{FieldID:0x0, Term:"a"})"},
      {"empty term", term(1, "a"), {{1, ""}}, ErrInvalidQuery,
       R"(lexical: invalid query: invalid compiled feature lexical.Feature{FieldID:0x1, Term:""})"},
      {"duplicate", term(1, "a"), {{1, "a"}, {1, "a"}}, ErrInvalidQuery,
       "lexical: invalid query: compiled features are not sorted and unique"},
      {"unsorted", node(kSelectionOr, {term(1, "b"), term(1, "a")}), {{1, "b"}, {1, "a"}}, ErrInvalidQuery,
       "lexical: invalid query: compiled features are not sorted and unique"},
      {"depth 33", deep, a, ErrQueryLimitExceeded, "lexical: query limit exceeded: depth 33 exceeds 32"},
      {"arity", wide, a, ErrQueryLimitExceeded, "lexical: query limit exceeded: arity 1025 exceeds 1024"},
      {"nodes", many, a, ErrQueryLimitExceeded, "lexical: query limit exceeded: nodes exceed 4096"},
      {"term with children", SelectionNode{kSelectionTerm, {1, "a"}, {term(1, "a")}}, a, ErrInvalidQuery,
       "lexical: invalid query: invalid compiled term shape"},
      {"term without feature", SelectionNode{kSelectionTerm, {}, {}}, {}, ErrInvalidQuery,
       "lexical: invalid query: invalid compiled term shape"},
      {"and without children", node(kSelectionAnd, {}), {}, ErrInvalidQuery,
       "lexical: invalid query: invalid compiled Boolean shape"},
      {"or with feature", SelectionNode{kSelectionOr, {1, "a"}, {term(1, "a")}}, a, ErrInvalidQuery,
       "lexical: invalid query: invalid compiled Boolean shape"},
      {"match-all with child", node(kSelectionMatchAll, {term(1, "a")}), a, ErrInvalidQuery,
       "lexical: invalid query: invalid compiled match-all shape"},
      {"kind 9", node(9, {}), {}, ErrInvalidQuery, "lexical: invalid query: compiled selection kind 9"},
      {"feature unused", term(1, "a"), {{1, "a"}, {1, "b"}}, ErrInvalidQuery,
       "lexical: invalid query: compiled feature set differs from selection"},
      {"feature not compiled", term(1, "a"), {{1, "b"}}, ErrInvalidQuery,
       R"(lexical: invalid query: selection feature lexical.Feature{FieldID:0x1, Term:"a"} is not compiled)"},
  };
  for (const Case& c : kCases) {
    auto r = validateAndCloneCompiledQuery(c.sel ? &*c.sel : nullptr, c.features);
    // Stops at the first case that is wrongly accepted, as the checks after it read r.error(),
    // which needs a failed result.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), c.sentinel)) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace quorvantis::lexical
