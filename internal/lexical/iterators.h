// Ordinal iterators: a compiled selection bound to one open segment. Every
// iterator walks, strictly ascending, the document ordinals it matches;
// terms are posting cursors, match-all is a dense walk, AND and OR are
// intersection and union over their children. Cancellation of the query's
// context is tested on every move.
//
// Moves return true when positioned afterwards and false when exhausted or
// failed (Err tells which); an error is permanent. SeekGE never moves
// backwards and treats a target of 0 as 1. An iterator tree belongs to one
// thread; moves allocate nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "internal/lexical/selection.h"

namespace quorvantis::lexical {

class OrdinalIterator {
 public:
  virtual ~OrdinalIterator();
  // Releases resources; closing an inner node closes its whole subtree.
  virtual base::Error Close() = 0;
  virtual base::Error Err() const = 0;
  virtual bool Next() = 0;
  // 0 when not positioned.
  virtual uint32_t Ordinal() const = 0;
  virtual bool SeekGE(uint32_t target) = 0;
  virtual bool Valid() const = 0;
};

using IteratorPtr = std::unique_ptr<OrdinalIterator>;

// Builds the leaf of a term node; a null iterator with no error is refused.
using LeafFactory = std::function<base::Result<IteratorPtr>(uint32_t fieldID, std::string_view term)>;

// Binds selection over a segment of documentCount ordinals. The caller owns
// the root and closes it. Errors wrap ErrInvalidQuery, except a leaf
// factory's, which come back unchanged; what was bound is closed first.
base::Result<IteratorPtr> BindSelection(const base::Context& ctx, const SelectionNode* selection,
                                        uint32_t documentCount, const LeafFactory& leaf);

// Closes every iterator, all of them even after failures; the failures
// joined in order.
base::Error closeIterators(std::span<const IteratorPtr> iterators);

// A term the segment does not contain: never positioned.
IteratorPtr newEmptyIterator();

}  // namespace quorvantis::lexical
