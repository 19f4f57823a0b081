/*
 * Orders, prints and validates compiled queries. Validation first proves the feature list sorted
 * and unique, then walks the selection tree with an explicit stack, checking node shapes and size
 * limits and marking the listed features that terms name. List and tree agree when no term is
 * unlisted and no flag is left unset. A second walk happens only after an unlisted term, to choose
 * the error message.
 */
#include "internal/lexical/selection.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "internal/lexical/errors.h"

namespace quorvantis::lexical {

// Compares the same members as equality does, so two features of which neither is less are equal;
// the binary searches rely on that. Field 1 with term z comes before field 2 with term a.
bool compiledFeatureLess(const Feature& a, const Feature& b) {
  if (a.FieldID != b.FieldID) return a.FieldID < b.FieldID;
  return a.Term < b.Term;  // std::string compares bytes as unsigned char
}

bool validCompiledFeature(const Feature& f) { return f.FieldID != 0 && !f.Term.empty(); }

std::string FormatFeature(const Feature& f) {
  return base::Sprintf("lexical.Feature{FieldID:%#x, Term:%q}", f.FieldID, f.Term);
}

SelectionNode cloneSelectionNode(const SelectionNode& node) { return node; }

namespace {

struct validationFrame {
  const SelectionNode* node;
  int depth;
  bool exit;
};

// Not the opposite of validCompiledFeature: a feature with only one part set fails both, so no
// node kind accepts it.
bool isZeroFeature(const Feature& f) { return f.FieldID == 0 && f.Term.empty(); }

}  // namespace

namespace {

// Walks the tree and checks every node. With used given (one flag per
// entry of features), a term's feature is looked up in features and
// marked, and a term not among them sets *unlisted; otherwise the tree's
// features are collected in usedSet.
base::Error walkCompiledSelection(const SelectionNode* selection, std::span<const Feature> features,
                                  std::vector<uint8_t>* used, bool* unlisted,
                                  std::set<Feature, decltype(&compiledFeatureLess)>* usedSet) {
  std::vector<validationFrame> stack;
  stack.reserve(16);
  stack.push_back({selection, 1, false});
  std::vector<const SelectionNode*> path;  // the nodes on the current path, by identity
  path.reserve(kValidationMaxDepth);
  int entered = 0;
  while (!stack.empty()) {
    const validationFrame f = stack.back();
    stack.pop_back();
    if (f.exit) {
      path.pop_back();
      continue;
    }
    if (f.node == nullptr) return base::Errorf("%w: nil compiled selection", ErrInvalidQuery);
    // The root has depth 1, so 32 levels pass and a 33rd fails; path thus never outgrows its
    // reserve.
    if (f.depth > kValidationMaxDepth) {
      return base::Errorf("%w: depth %d exceeds %d", ErrQueryLimitExceeded, f.depth, kValidationMaxDepth);
    }
    if (++entered > kValidationMaxNodes) {
      return base::Errorf("%w: nodes exceed %d", ErrQueryLimitExceeded, kValidationMaxNodes);
    }
    // Owned children cannot form a cycle; the check guards the walk anyway.
    if (std::find(path.begin(), path.end(), f.node) != path.end()) {
      return base::Errorf("%w: compiled selection cycle", ErrInvalidQuery);
    }
    path.push_back(f.node);
    // Pushed before the children, so it comes off the stack after the whole subtree, when this
    // node is again the last on path.
    stack.push_back({f.node, f.depth, true});
    const SelectionNode& n = *f.node;
    switch (n.Kind) {
      case kSelectionTerm:
        if (!validCompiledFeature(n.Feature) || !n.Children.empty()) {
          return base::Errorf("%w: invalid compiled term shape", ErrInvalidQuery);
        }
        // Marking a feature twice changes nothing. An unlisted one does not end the walk, so a
        // malformed node further on is reported in preference to it.
        if (used != nullptr) {
          auto it = std::lower_bound(features.begin(), features.end(), n.Feature, compiledFeatureLess);
          if (it != features.end() && *it == n.Feature) {
            (*used)[static_cast<size_t>(it - features.begin())] = 1;
          } else {
            *unlisted = true;
          }
        } else {
          usedSet->insert(n.Feature);
        }
        break;
      case kSelectionAnd:
      case kSelectionOr:
        if (!isZeroFeature(n.Feature) || n.Children.empty()) {
          return base::Errorf("%w: invalid compiled Boolean shape", ErrInvalidQuery);
        }
        if (n.Children.size() > static_cast<size_t>(kValidationMaxArity)) {
          return base::Errorf("%w: arity %d exceeds %d", ErrQueryLimitExceeded, n.Children.size(), kValidationMaxArity);
        }
        // Pushed in reverse so that the first child is popped first and errors are found in tree
        // order.
        for (size_t i = n.Children.size(); i-- > 0;) stack.push_back({&n.Children[i], f.depth + 1, false});
        break;
      case kSelectionMatchAll:
        if (!isZeroFeature(n.Feature) || !n.Children.empty()) {
          return base::Errorf("%w: invalid compiled match-all shape", ErrInvalidQuery);
        }
        break;
      default:
        return base::Errorf("%w: compiled selection kind %d", ErrInvalidQuery, n.Kind);
    }
  }
  return {};
}

}  // namespace

base::Error validateCompiledQuery(const SelectionNode* selection, std::span<const Feature> features) {
  if (selection == nullptr) return base::Errorf("%w: nil compiled selection", ErrInvalidQuery);
  if (features.size() > static_cast<size_t>(kValidationMaxFeatures)) {
    return base::Errorf("%w: features exceed %d", ErrQueryLimitExceeded, kValidationMaxFeatures);
  }
  for (size_t i = 0; i < features.size(); i++) {
    if (!validCompiledFeature(features[i])) {
      return base::Errorf("%w: invalid compiled feature %s", ErrInvalidQuery, FormatFeature(features[i]));
    }
    // Strict order between neighbours proves the whole list sorted and free of duplicates, as the
    // walk's binary search needs.
    if (i > 0 && !compiledFeatureLess(features[i - 1], features[i])) {
      return base::Errorf("%w: compiled features are not sorted and unique", ErrInvalidQuery);
    }
  }

  // Each term is looked up in the sorted list; only a tree naming a
  // feature the list lacks needs the set of its features, for the message.
  std::vector<uint8_t> used(features.size(), 0);
  bool unlisted = false;
  RETURN_IF_ERROR(walkCompiledSelection(selection, features, &used, &unlisted, nullptr));
  if (!unlisted) {
    // Each term was found in the list, so an unset flag is a listed feature the tree lacks: list
    // {a, b} with only a in the tree leaves 1, 0.
    if (std::find(used.begin(), used.end(), 0) != used.end()) {
      return base::Errorf("%w: compiled feature set differs from selection", ErrInvalidQuery);
    }
    return {};
  }
  std::set<Feature, decltype(&compiledFeatureLess)> usedSet(&compiledFeatureLess);
  RETURN_IF_ERROR(walkCompiledSelection(selection, features, nullptr, nullptr, &usedSet));
  // The missing feature is named only when the sizes match. List {a, b} against tree {a, c} names
  // c; against tree {a, b, c} the message just says that the sets differ.
  if (usedSet.size() != features.size()) {
    return base::Errorf("%w: compiled feature set differs from selection", ErrInvalidQuery);
  }
  // Both sides are free of duplicates and equal in size, yet one term was unlisted, so the search
  // must fail for some f; the set's order makes it the smallest such feature.
  for (const Feature& f : usedSet) {
    if (!std::binary_search(features.begin(), features.end(), f, compiledFeatureLess)) {
      return base::Errorf("%w: selection feature %s is not compiled", ErrInvalidQuery, FormatFeature(f));
    }
  }
  return base::Errorf("%w: compiled feature set differs from selection", ErrInvalidQuery);  // not reached
}

base::Result<CompiledQuery> validateAndCloneCompiledQuery(const SelectionNode* selection,
                                                          std::span<const Feature> features) {
  RETURN_IF_ERROR(validateCompiledQuery(selection, features));
  // The copy recurses through the children, so it comes after validation has refused null and
  // limited the depth.
  return CompiledQuery{cloneSelectionNode(*selection), std::vector<Feature>(features.begin(), features.end())};
}

}  // namespace quorvantis::lexical
