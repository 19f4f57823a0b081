/*
 * Turns a request's query tree into a selection tree by recursive descent, refusing what it cannot
 * express. Compile fills in default limits, builds a compiler for this one query and starts it at
 * the root with depth 1. compileNode checks the context, the depth and the node count before it
 * dispatches; compileBoolean calls back into it for its clauses, and compileTerm ends the
 * recursion. The node count and the feature set are shared by the whole walk, so the features are
 * read only after it has succeeded.
 */
#include "internal/lexical/compile.h"

#include <set>

#include "base/format.h"
#include "internal/lexical/errors.h"
#include "quorvantis/v1/search.pb.h"

namespace quorvantis::lexical {
namespace {

// State of a single compilation. It keeps references to the context, schema and analyzer, which
// must outlive it, and its counter and feature set are not reset, so a second query needs a new
// instance.
class compiler {
 public:
  compiler(const base::Context& ctx, const segment::Schema& schema, const analysis::Analyzer& analyzer,
           int maxDepth, int maxArity, int maxNodes)
      : ctx_(ctx), schema_(schema), analyzer_(analyzer), maxDepth_(maxDepth), maxArity_(maxArity),
        maxNodes_(maxNodes) {}

  base::Result<SelectionNode> compileNode(const v1::QueryNode* node, int depth);

  std::vector<Feature> features() const { return {features_.begin(), features_.end()}; }

 private:
  base::Result<SelectionNode> compileBoolean(const v1::QueryNode& node, int depth);
  base::Result<SelectionNode> compileTerm(const v1::QueryNode& node);

  const base::Context& ctx_;
  const segment::Schema& schema_;
  const analysis::Analyzer& analyzer_;
  const int maxDepth_;
  const int maxArity_;
  const int maxNodes_;
  // Runs over the whole tree, not per branch, in the order nodes are visited.
  int nodes_ = 0;
  // The set merges equal features and holds them in compiledFeatureLess order, which gives
  // features() its sorted list without duplicates.
  std::set<Feature, decltype(&compiledFeatureLess)> features_{&compiledFeatureLess};
};

base::Result<SelectionNode> compiler::compileNode(const v1::QueryNode* node, int depth) {
  // Tested at every node, so that cancelling stops the work partway through a large tree.
  if (base::Error err = ctx_.Err()) return base::Err(err);
  if (node == nullptr || node->node_case() == v1::QueryNode::NODE_NOT_SET) {
    return base::Err(base::Errorf("%w: query node is unset", ErrInvalidQuery));
  }
  if (depth > maxDepth_) {
    return base::Err(base::Errorf("%w: depth %d exceeds %d", ErrQueryLimitExceeded, depth, maxDepth_));
  }
  // Counted before any child is compiled: with a limit of 4096, the 4097th node visited fails and
  // nothing below it is walked.
  if (++nodes_ > maxNodes_) {
    return base::Err(base::Errorf("%w: nodes exceed %d", ErrQueryLimitExceeded, maxNodes_));
  }
  switch (node->node_case()) {
    case v1::QueryNode::kBoolean:
      return compileBoolean(*node, depth);
    case v1::QueryNode::kTerm:
      return compileTerm(*node);
    case v1::QueryNode::kMatchAll:
      if (!node->match_all().enabled()) {
        return base::Err(base::Errorf("%w: match-all is disabled", ErrInvalidQuery));
      }
      // A match-all leaf carries no feature and adds none to the set, so a query of match-all
      // alone has an empty feature list.
      return SelectionNode{kSelectionMatchAll, {}, {}};
    case v1::QueryNode::kTypedDsl:
      return base::Err(base::Errorf("%w: typed DSL query", ErrUnsupportedQuery));
    case v1::QueryNode::kPhrase:
      return base::Err(base::Errorf("%w: phrase query", ErrUnsupportedQuery));
    default:
      return base::Err(base::Errorf("%w: query node is unset", ErrInvalidQuery));
  }
}

base::Result<SelectionNode> compiler::compileBoolean(const v1::QueryNode& node, int depth) {
  const v1::BooleanQuery& q = node.boolean();
  if (q.clauses_size() == 0) return base::Err(base::Errorf("%w: empty Boolean query", ErrInvalidQuery));
  if (q.clauses_size() > maxArity_) {
    return base::Err(base::Errorf("%w: arity %d exceeds %d", ErrQueryLimitExceeded, q.clauses_size(), maxArity_));
  }
  // Tested before the operator, so a node at fault in both reports this one.
  if (q.minimum_should_match() != 0) {
    return base::Err(base::Errorf("%w: minimum_should_match", ErrUnsupportedQuery));
  }
  SelectionNode out;
  switch (q.operator_()) {
    case v1::BOOLEAN_OPERATOR_AND:
      out.Kind = kSelectionAnd;
      break;
    case v1::BOOLEAN_OPERATOR_OR:
      out.Kind = kSelectionOr;
      break;
    default: {
      const std::string& name = v1::BooleanOperator_Name(q.operator_());
      // Protobuf returns an empty name for a number the enum does not define; the message then
      // shows the number instead.
      if (name.empty()) {
        return base::Err(base::Errorf("%w: Boolean operator %d", ErrInvalidQuery, static_cast<int>(q.operator_())));
      }
      return base::Err(base::Errorf("%w: Boolean operator %s", ErrInvalidQuery, name));
    }
  }
  // The arity check above bounds this reservation by maxArity_.
  out.Children.reserve(q.clauses_size());
  for (int i = 0; i < q.clauses_size(); i++) {
    auto child = compileNode(&q.clauses(i), depth + 1);
    if (!child) {
      // A context error surfaces unwrapped, as everywhere else.
      if (child.error() == ctx_.Err()) return base::Err(child.error());
      // Each level prepends its own position, so the path reads from the root inwards: "clause 1:
      // clause 0: ..." is the first clause of the root's second.
      return base::Err(base::Errorf("clause %d: %w", i, child.error()));
    }
    out.Children.push_back(std::move(*child));
  }
  return out;
}

base::Result<SelectionNode> compiler::compileTerm(const v1::QueryNode& node) {
  const v1::TermQuery& q = node.term();
  const segment::Field* field = schema_.FieldByName(q.field());
  if (field == nullptr || !field->Indexed) {
    // A cause of its own, so that the server's log line of the failed search,
    // which keeps only the innermost causes, names the field.
    return base::Err(base::Errorf("%w: %w", ErrInvalidQuery,
                                  base::NewError(base::Sprintf("unknown or unindexed field %q", q.field()))));
  }
  auto analysed = analyzer_.Analyze(q.term());
  if (!analysed) {
    // Only the analyzer's text is passed on, so its error object is not part of the chain and
    // callers classify by ErrInvalidQuery.
    return base::Err(base::Errorf("%w: analyze term: %v", ErrInvalidQuery, analysed.error().Message()));
  }
  // A term leaf holds one feature, so text that yields no token or several has no leaf to stand
  // for it.
  if (analysed->Tokens.size() != 1) {
    return base::Err(base::Errorf("%w: term query must analyze to exactly one token", ErrInvalidQuery));
  }
  Feature f{field->ID, std::move(analysed->Tokens[0].Term)};
  // The insertion copies f, so it has to come before the move into the returned node.
  features_.insert(f);
  return SelectionNode{kSelectionTerm, std::move(f), {}};
}

}  // namespace

base::Result<CompiledQuery> Compile(const base::Context& ctx, const segment::Schema& schema,
                                    const v1::QueryNode* query, const analysis::Analyzer* analyzer,
                                    CompileLimits limits) {
  if (base::Error err = ctx.Err()) return base::Err(err);
  if (analyzer == nullptr) return base::Err(base::Errorf("%w: nil analyzer", ErrInvalidQuery));
  // Zeros are replaced first, so the check below refuses only limits the caller made negative.
  if (limits.MaxDepth == 0) limits.MaxDepth = kDefaultMaxDepth;
  if (limits.MaxArity == 0) limits.MaxArity = kDefaultMaxArity;
  if (limits.MaxNodes == 0) limits.MaxNodes = kDefaultMaxNodes;
  if (limits.MaxDepth <= 0 || limits.MaxArity <= 0 || limits.MaxNodes <= 0) {
    return base::Err(base::Errorf("%w: non-positive compiler limit", ErrQueryLimitExceeded));
  }
  compiler c(ctx, schema, *analyzer, limits.MaxDepth, limits.MaxArity, limits.MaxNodes);
  ASSIGN_OR_RETURN(SelectionNode root, c.compileNode(query, 1));
  return CompiledQuery{std::move(root), c.features()};
}

}  // namespace quorvantis::lexical
