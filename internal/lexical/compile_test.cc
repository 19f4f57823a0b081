/*
 * Checks Compile through its public interface: the trees and feature lists it builds, the sentinel
 * and text of its refusals, and its depth, arity and node limits. The fixture's helper supplies a
 * background context, the test schema and an analyzer; the last test calls Compile directly
 * because it replaces the analyzer and the context. Some inputs break two rules or sit exactly on
 * a limit, so the expected results also pin the order of the compiler's checks.
 */
#include "internal/lexical/compile.h"

#include <gtest/gtest.h>

#include "internal/lexical/errors.h"
#include "internal/lexical/lexical_testing.h"

namespace quorvantis::lexical {
namespace {

using namespace testing;  // NOLINT

// Limits left at their zero values make the helper run with the compiler's defaults, which the
// boundary cases below rely on.
class CompileTest : public ::testing::Test {
 protected:
  base::Result<CompiledQuery> compile(const v1::QueryNode& q, CompileLimits limits = {}) {
    return Compile(base::Background(), schema_, &q, analyzer_.get(), limits);
  }
  segment::Schema schema_ = TestSchema();
  std::shared_ptr<analysis::Analyzer> analyzer_ = analysis::NewUnicodeSimpleV1(0, 0);
};

// A chain of single-clause ANDs whose deepest node, a term, sits at depth.
v1::QueryNode chain(int depth) {
  v1::QueryNode q = Term("title", "x");
  // Wraps from the inside out, adding depth - 1 ANDs. chain(3) runs the loop for d = 2 and d = 1,
  // giving AND, AND, term at depths 1, 2 and 3.
  for (int d = depth - 1; d >= 1; d--) q = And({q});
  return q;
}

TEST_F(CompileTest, Shapes) {
  // "Hello" and "HELLO" sit in different branches and must both become "hello", so that the tree
  // keeps two leaves while the feature list holds one entry.
  auto r = compile(Or({Term("title", "Hello"), And({Term("body", "world"), Term("title", "HELLO")}), MatchAll()}));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const SelectionNode want{kSelectionOr,
                           {},
                           {{kSelectionTerm, {1, "hello"}, {}},
                            {kSelectionAnd, {}, {{kSelectionTerm, {2, "world"}, {}}, {kSelectionTerm, {1, "hello"}, {}}}},
                            {kSelectionMatchAll, {}, {}}}};
  EXPECT_EQ(r->Selection, want);
  // Sorted with field 1 before field 2, whatever the order of the clauses.
  EXPECT_EQ(r->Features, (std::vector<Feature>{{1, "hello"}, {2, "world"}}));

  auto all = compile(MatchAll());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->Selection.Kind, kSelectionMatchAll);
  // Match-all selects without any term, hence no features.
  EXPECT_TRUE(all->Features.empty());
}

TEST_F(CompileTest, Refusals) {
  v1::QueryNode unset;
  v1::QueryNode phrase;
  phrase.mutable_phrase()->set_field("title");
  v1::QueryNode dsl;
  dsl.mutable_typed_dsl()->set_language("x");
  v1::QueryNode emptyBool;
  // The operator is valid, so the missing clauses are this query's only fault.
  emptyBool.mutable_boolean()->set_operator_(v1::BOOLEAN_OPERATOR_OR);
  // Has two faults, an operator number without a name and a non-zero minimum_should_match; the
  // case below expects the second to be reported.
  v1::QueryNode msm = Bool(static_cast<v1::BooleanOperator>(7), {Term("title", "a")});
  msm.mutable_boolean()->set_minimum_should_match(2);
  v1::QueryNode nilTerm;
  nilTerm.mutable_term();
  nilTerm.clear_node();
  v1::QueryNode wide = Or({});
  // One clause more than the default arity of 1024. The arity is checked before any clause is
  // compiled, so the message has no clause prefix.
  for (int i = 0; i < 1025; i++) *wide.mutable_boolean()->add_clauses() = Term("title", "a");

  struct Case {
    const char* name;
    v1::QueryNode query;
    base::Error sentinel;
    // Left empty, it limits the case to the sentinel; the depth case does so because the Limits
    // test checks its long message.
    std::string message;
  };
  const Case kCases[] = {
      {"unset", unset, ErrInvalidQuery, "lexical: invalid query: query node is unset"},
      {"phrase", phrase, ErrUnsupportedQuery, "lexical: unsupported query: phrase query"},
      {"typed dsl", dsl, ErrUnsupportedQuery, "lexical: unsupported query: typed DSL query"},
      {"empty boolean", emptyBool, ErrInvalidQuery, "lexical: invalid query: empty Boolean query"},
      {"minimum should match before operator", msm, ErrUnsupportedQuery,
       "lexical: unsupported query: minimum_should_match"},
      {"unspecified operator", Bool(v1::BOOLEAN_OPERATOR_UNSPECIFIED, {Term("title", "a")}), ErrInvalidQuery,
       "lexical: invalid query: Boolean operator BOOLEAN_OPERATOR_UNSPECIFIED"},
      {"unnamed operator", Bool(static_cast<v1::BooleanOperator>(9), {Term("title", "a")}), ErrInvalidQuery,
       "lexical: invalid query: Boolean operator 9"},
      {"arity 1025", wide, ErrQueryLimitExceeded, "lexical: query limit exceeded: arity 1025 exceeds 1024"},
      {"unknown field", Term("nope", "a"), ErrInvalidQuery,
       "lexical: invalid query: unknown or unindexed field \"nope\""},
      {"unindexed field", Term("tag", "a"), ErrInvalidQuery,
       "lexical: invalid query: unknown or unindexed field \"tag\""},
      {"no token", Term("title", "?!"), ErrInvalidQuery,
       "lexical: invalid query: term query must analyze to exactly one token"},
      {"two tokens", Term("title", "two words"), ErrInvalidQuery,
       "lexical: invalid query: term query must analyze to exactly one token"},
      {"bad utf-8", Term("title", "\xff"), ErrInvalidQuery,
       "lexical: invalid query: analyze term: analysis: invalid UTF-8"},
      {"match-all disabled", MatchAll(false), ErrInvalidQuery, "lexical: invalid query: match-all is disabled"},
      {"nested clause positions", Or({Term("title", "a"), And({unset})}), ErrInvalidQuery,
       "clause 1: clause 0: lexical: invalid query: query node is unset"},
      {"depth 33", chain(33), ErrQueryLimitExceeded, ""},
  };
  for (const Case& c : kCases) {
    auto r = compile(c.query);
    ASSERT_FALSE(r.has_value()) << c.name;
    // The sentinel must be found through the clause prefixes too, as in the nested case, where two
    // of them precede it.
    EXPECT_TRUE(base::Is(r.error(), c.sentinel)) << c.name << ": " << r.error().Message();
    if (!c.message.empty()) { EXPECT_EQ(r.error().Message(), c.message) << c.name; }
  }
}

TEST_F(CompileTest, Limits) {
  ASSERT_TRUE(compile(chain(32)).has_value());
  auto deep = compile(chain(33));
  ASSERT_FALSE(deep.has_value());
  std::string want = "lexical: query limit exceeded: depth 33 exceeds 32";
  // The term at depth 33 lies under 32 ANDs, and each adds its prefix as the error returns.
  for (int i = 0; i < 32; i++) want = "clause 0: " + want;
  EXPECT_EQ(deep.error().Message(), want);

  v1::QueryNode wide = Or({});
  // Exactly the default arity, which must still pass: the limit is inclusive.
  for (int i = 0; i < 1024; i++) *wide.mutable_boolean()->add_clauses() = Term("title", "a");
  auto ok = compile(wide);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Selection.Children.size(), 1024u);
  EXPECT_EQ(ok->Features.size(), 1u);  // one feature for many term nodes

  // 1 root + 4 ORs of 1024 leaves = 4101 nodes: the 4097th fails.
  v1::QueryNode many = Or({});
  // The root is node 1 and each OR takes 1025 nodes, so three of them end at 3076. The fourth OR
  // is node 3077 and its clause 0 is node 3078, which makes clause 1019 node 4097.
  for (int i = 0; i < 4; i++) *many.mutable_boolean()->add_clauses() = wide;
  auto over = compile(many);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "clause 3: clause 1019: lexical: query limit exceeded: nodes exceed 4096");

  // Only the depth is set; the other two limits stay zero and take their defaults.
  auto small = compile(chain(3), CompileLimits{.MaxDepth = 2});
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().Message(), "clause 0: clause 0: lexical: query limit exceeded: depth 3 exceeds 2");
  // A negative limit is refused before the tree is looked at, even for a query of one node.
  auto negative = compile(MatchAll(), CompileLimits{.MaxNodes = -1});
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().Message(), "lexical: query limit exceeded: non-positive compiler limit");
}

TEST_F(CompileTest, NilAnalyzerAndContext) {
  v1::QueryNode q = Term("title", "a");
  // The query itself is valid, so the null analyzer alone causes the refusal.
  auto r = Compile(base::Background(), schema_, &q, nullptr, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "lexical: invalid query: nil analyzer");

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto c = Compile(ctx, schema_, &q, analyzer_.get(), {});
  ASSERT_FALSE(c.has_value());
  // Compares the error itself rather than searching its chain: a cancelled context must come back
  // without a lexical sentinel around it.
  EXPECT_EQ(c.error(), base::ErrCanceled);
}

}  // namespace
}  // namespace quorvantis::lexical
