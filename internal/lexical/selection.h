// The compiled form of a query: a selection tree that says which documents
// match, and the sorted, duplicate-free list of features (field and
// analysed term) that the tree mentions, which are looked up, read and
// scored.
//
// A selection is a value tree: each node owns its children. Compiled
// selections are public values and may be built by anyone, so whoever
// executes one validates it first (validateAndCloneCompiledQuery).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorvantis::lexical {

using SelectionKind = uint8_t;
inline constexpr SelectionKind kSelectionTerm = 1;
inline constexpr SelectionKind kSelectionAnd = 2;
inline constexpr SelectionKind kSelectionOr = 3;
inline constexpr SelectionKind kSelectionMatchAll = 4;

struct Feature {
  uint32_t FieldID = 0;  // schema field ID; 0 is never valid
  std::string Term;      // analysed term bytes; never empty when valid
  friend bool operator==(const Feature&, const Feature&) = default;
};

// Field ID ascending, then term bytes ascending.
bool compiledFeatureLess(const Feature& a, const Feature& b);
bool validCompiledFeature(const Feature& f);
// The feature as a record literal: lexical.Feature{FieldID:0x3, Term:"abc"}.
std::string FormatFeature(const Feature& f);

struct SelectionNode {
  SelectionKind Kind = 0;
  lexical::Feature Feature;             // set for term nodes only
  std::vector<SelectionNode> Children;  // and/or nodes only, in order
  friend bool operator==(const SelectionNode&, const SelectionNode&) = default;
};

// A selection with its feature list.
struct CompiledQuery {
  SelectionNode Selection;
  std::vector<Feature> Features;
};

// The limits that validation applies whatever limits compiled the query.
inline constexpr int kValidationMaxDepth = 32;
inline constexpr int kValidationMaxArity = 1024;
inline constexpr int kValidationMaxNodes = 4096;
inline constexpr int kValidationMaxFeatures = 4096;

// Checks a compiled selection and its features (shapes, limits, feature
// order, that the list names exactly the tree's features). selection may
// be null ("nil compiled selection"). Errors wrap ErrInvalidQuery or
// ErrQueryLimitExceeded.
base::Error validateCompiledQuery(const SelectionNode* selection, std::span<const Feature> features);
// The same, returning deep copies.
base::Result<CompiledQuery> validateAndCloneCompiledQuery(const SelectionNode* selection,
                                                          std::span<const Feature> features);

// A deep copy.
SelectionNode cloneSelectionNode(const SelectionNode& node);

}  // namespace quorvantis::lexical
