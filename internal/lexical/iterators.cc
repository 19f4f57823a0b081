/*
 * Binds a selection tree to iterators that walk the matching document ordinals. BindSelection
 * checks its arguments, then bindSelectionNode recurses: terms come from the caller's leaf factory
 * and get a cancellation check around them, match-all becomes a counter, and AND and OR own their
 * bound children. Moves enter at the root and reach the leaves as SeekGE calls, since the inner
 * nodes build Next on SeekGE.
 */
#include "internal/lexical/iterators.h"

#include <limits>

#include "base/format.h"
#include "internal/lexical/errors.h"

namespace quorvantis::lexical {

OrdinalIterator::~OrdinalIterator() = default;

namespace {

constexpr uint32_t kMaxOrdinal = std::numeric_limits<uint32_t>::max();

// Err stays clear, so parents read its false moves as exhaustion: an AND over it ends at once, an
// OR skips it.
class emptyIterator final : public OrdinalIterator {
 public:
  base::Error Close() override { return {}; }
  base::Error Err() const override { return {}; }
  bool Next() override { return false; }
  uint32_t Ordinal() const override { return 0; }
  bool SeekGE(uint32_t) override { return false; }
  bool Valid() const override { return false; }
};

// The per-move cancellation check: one atomic flag read.
class cancelGuard {
 public:
  explicit cancelGuard(const base::Context& ctx) : ctx_(ctx), done_(&ctx_.Done()) {}
  bool done() const { return done_->IsSet(); }
  base::Error err() const { return ctx_.Err(); }

 private:
  base::Context ctx_;  // keeps the event alive
  // Taken from the ctx_ member, so ctx_ must stay declared first: members are initialised in
  // declaration order.
  const base::Event* done_;
};

// Adds the cancellation check to a leaf. A cancelled move never reaches the child, which may still
// be positioned, so Valid has to test err_ as well.
class contextIterator final : public OrdinalIterator {
 public:
  contextIterator(const base::Context& ctx, IteratorPtr child) : guard_(ctx), child_(std::move(child)) {}
  base::Error Close() override { return child_->Close(); }
  base::Error Err() const override { return err_ ? err_ : child_->Err(); }
  bool Next() override { return guard() && child_->Next(); }
  uint32_t Ordinal() const override { return child_->Ordinal(); }
  bool SeekGE(uint32_t target) override { return guard() && child_->SeekGE(target); }
  bool Valid() const override { return !err_ && child_->Valid(); }

 private:
  bool guard() {
    if (err_) return false;
    if (guard_.done()) {
      err_ = guard_.err();
      return false;
    }
    return true;
  }
  cancelGuard guard_;
  IteratorPtr child_;
  base::Error err_;
};

// State shared by the dense and composite iterators.
class positionedIterator : public OrdinalIterator {
 public:
  explicit positionedIterator(const base::Context& ctx) : guard_(ctx) {}
  base::Error Err() const override { return err_; }
  uint32_t Ordinal() const override { return Valid() ? current_ : 0; }
  bool Valid() const override { return valid_ && !err_; }
  // Before the first move this seeks ordinal 1. The largest ordinal has no successor: current_ + 1
  // would wrap to 0, SeekGE would read that as 1, find current_ already past it and return true at
  // the same place again and again.
  bool Next() override {
    if (!valid_) return SeekGE(1);
    if (current_ == kMaxOrdinal) {
      valid_ = false;
      return false;
    }
    return SeekGE(current_ + 1);
  }

 protected:
  // The first cancellation is stored in err_ and drops the position; later calls stop at err_
  // without reading the flag.
  bool guard() {
    if (err_) return false;
    if (guard_.done()) {
      err_ = guard_.err();
      valid_ = false;
      return false;
    }
    return true;
  }
  bool position(uint32_t at) {
    current_ = at;
    valid_ = true;
    return true;
  }
  bool unposition() {
    valid_ = false;
    return false;
  }
  bool fail(base::Error err) {
    err_ = std::move(err);
    valid_ = false;
    return false;
  }

  cancelGuard guard_;
  uint32_t current_ = 0;
  bool valid_ = false;
  base::Error err_;
};

class denseIterator final : public positionedIterator {
 public:
  denseIterator(const base::Context& ctx, uint32_t maximum) : positionedIterator(ctx), maximum_(maximum) {}
  base::Error Close() override { return {}; }
  // Ordinals run from 1 to maximum_ inclusive: a maximum_ of 3 gives 1, 2, 3, and 0 gives nothing,
  // as t is at least 1.
  bool SeekGE(uint32_t target) override {
    if (!guard()) return false;
    const uint32_t t = target == 0 ? 1 : target;
    if (valid_ && current_ >= t) return true;
    if (t <= maximum_) return position(t);
    return unposition();
  }

 private:
  uint32_t maximum_;
};

class compositeIterator : public positionedIterator {
 public:
  compositeIterator(const base::Context& ctx, std::vector<IteratorPtr> children)
      : positionedIterator(ctx), children_(std::move(children)) {}
  base::Error Close() override { return closeIterators(children_); }

 protected:
  std::vector<IteratorPtr> children_;
};

class andIterator final : public compositeIterator {
 public:
  using compositeIterator::compositeIterator;
  // Seeks every child to t and, unless all land on it, retries with the highest ordinal seen. With
  // {1,4,7,9} and {2,4,9}, SeekGE(1) lands on 1 and 2, then t = 2 on 4 and 2, then t = 4 on 4 and
  // 4, a match. Children land at or above t, so a pass without a match raises t. children_ must
  // not be empty, or every t would match.
  bool SeekGE(uint32_t target) override {
    if (!guard()) return false;
    uint32_t t = target == 0 ? 1 : target;
    if (valid_ && current_ >= t) return true;
    for (;;) {
      // One call may take many passes over sparse children, so each pass tests for cancellation.
      if (!guard()) return false;
      bool all = true;
      uint32_t maximum = t;
      // Every child is sought in every pass, also after one has overshot.
      for (const IteratorPtr& c : children_) {
        if (!c->SeekGE(t)) {
          // Err goes first, or a broken child would look like a normal end. One exhausted child
          // ends the intersection, as no later ordinal can be in every list.
          if (base::Error err = c->Err()) return fail(std::move(err));
          return unposition();
        }
        const uint32_t o = c->Ordinal();
        if (o != t) all = false;
        if (o > maximum) maximum = o;
      }
      if (all) return position(t);
      t = maximum;
    }
  }
};

class orIterator final : public compositeIterator {
 public:
  using compositeIterator::compositeIterator;
  // Gives the smallest ordinal at or after t among the children; one already beyond t stays put.
  // {1,4,7,9} and {2,4,9} sought to 5 stand at 7 and 9, giving 7; sought to 8 both stand at 9,
  // which is given once.
  bool SeekGE(uint32_t target) override {
    if (!guard()) return false;
    const uint32_t t = target == 0 ? 1 : target;
    if (valid_ && current_ >= t) return true;
    bool any = false;
    uint32_t smallest = 0;
    for (const IteratorPtr& c : children_) {
      if (!c->SeekGE(t)) {
        // A failed child fails the whole union even if others still match, since its ordinals
        // would otherwise go missing unnoticed.
        if (base::Error err = c->Err()) return fail(std::move(err));
        continue;  // exhausted
      }
      const uint32_t o = c->Ordinal();
      if (!any || o < smallest) smallest = o;
      any = true;
    }
    if (!any) return unposition();
    return position(smallest);
  }
};

base::Result<IteratorPtr> bindSelectionNode(const base::Context& ctx, const SelectionNode& node,
                                            uint32_t documentCount, const LeafFactory& leaf) {
  switch (node.Kind) {
    case kSelectionTerm: {
      ASSIGN_OR_RETURN(IteratorPtr it, leaf(node.Feature.FieldID, node.Feature.Term));
      if (it == nullptr) {
        return base::Err(base::Errorf("%w: nil iterator for feature %s", ErrInvalidQuery, FormatFeature(node.Feature)));
      }
      return IteratorPtr(new contextIterator(ctx, std::move(it)));
    }
    case kSelectionMatchAll:
      return IteratorPtr(new denseIterator(ctx, documentCount));
    case kSelectionAnd:
    case kSelectionOr: {
      if (node.Children.empty()) return base::Err(base::Errorf("%w: empty selection node", ErrInvalidQuery));
      std::vector<IteratorPtr> children;
      children.reserve(node.Children.size());
      for (const SelectionNode& c : node.Children) {
        // A failing child has closed what it bound below itself; this level closes the siblings
        // bound earlier and passes the error up unchanged.
        auto bound = bindSelectionNode(ctx, c, documentCount, leaf);
        if (!bound) {
          (void)closeIterators(children);  // the binding failure is what matters
          return base::Err(bound.error());
        }
        children.push_back(std::move(*bound));
      }
      if (node.Kind == kSelectionAnd) return IteratorPtr(new andIterator(ctx, std::move(children)));
      return IteratorPtr(new orIterator(ctx, std::move(children)));
    }
    default:
      return base::Err(base::Errorf("%w: selection kind %d", ErrInvalidQuery, node.Kind));
  }
}

}  // namespace

IteratorPtr newEmptyIterator() { return IteratorPtr(new emptyIterator()); }

base::Result<IteratorPtr> BindSelection(const base::Context& ctx, const SelectionNode* selection,
                                        uint32_t documentCount, const LeafFactory& leaf) {
  // An empty std::function would throw when called, so it is refused before any binding starts.
  if (selection == nullptr || !leaf) {
    return base::Err(base::Errorf("%w: selection and leaf factory are required", ErrInvalidQuery));
  }
  return bindSelectionNode(ctx, *selection, documentCount, leaf);
}

base::Error closeIterators(std::span<const IteratorPtr> iterators) {
  std::vector<base::Error> errs;
  for (const IteratorPtr& it : iterators) {
    if (base::Error err = it->Close()) errs.push_back(std::move(err));
  }
  return base::Join(std::span<const base::Error>(errs));
}

}  // namespace quorvantis::lexical
