/*
 * Merges ranked child cursors into one ranked run, page by page and up to a limit. Next holds at
 * most one page per child and emits the best head only once no child without a buffered page could
 * still send something that ranks before it, judged by that child's score bound. pull refills a
 * child and checks its order and progress. An Operator is itself pulled as a Cursor, so NewTree
 * stacks them when the children exceed the fan-in. The first error is kept and ends the run.
 */
#include "internal/merge/operator.h"

#include <limits>

#include "base/format.h"

namespace quorvantis::merge {

const base::Error ErrChildNoProgress = base::NewError("merge: child made no progress");
const base::Error ErrChildOutOfOrder = base::NewError("merge: child run is out of order");

namespace {

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// The candidate order on score and document ID alone.
int compareScoreID(const Candidate& a, const Candidate& b) {
  if (a.Score > b.Score) return -1;
  if (a.Score < b.Score) return 1;
  if (a.ID[0] != b.ID[0]) return a.ID[0] < b.ID[0] ? -1 : 1;
  if (a.ID[1] != b.ID[1]) return a.ID[1] < b.ID[1] ? -1 : 1;
  return 0;
}

int effectiveFanIn(int fanIn) { return fanIn == 0 ? kDefaultFanIn : fanIn; }

}  // namespace

Cursor::~Cursor() = default;
ProgressReporter::~ProgressReporter() = default;

Progress Progress::Add(const Progress& o) const {
  return {CandidatesScored + o.CandidatesScored,         PostingFramesRead + o.PostingFramesRead,
          PostingFramesSkipped + o.PostingFramesSkipped, ObjectBytes + o.ObjectBytes,
          CacheBytes + o.CacheBytes,                     SegmentsCompleted + o.SegmentsCompleted};
}

std::string ChildError::Message() const { return base::Sprintf("merge: child %d: %v", child_, err_); }

// child is the index within one operator, so errors nest in a tree: with a fan-in of 4, input 6 of
// 10 is reported as child 1 of the root, then child 2.
base::Error NewChildError(int64_t child, base::Error err) {
  return base::Error(std::make_shared<ChildError>(child, std::move(err)));
}

void Frontier::Record(size_t child) {
  if (child >= emitted_.size()) base::Panic(base::Sprintf("merge: frontier child %d out of range", child));
  emitted_[child]++;
}

uint64_t Frontier::Emitted(size_t child) const {
  if (child >= emitted_.size()) base::Panic(base::Sprintf("merge: frontier child %d out of range", child));
  return emitted_[child];
}

// Heads of different children never compare equal: a tie on score and ID goes to the lower index,
// so the outcome does not depend on which is met first.
int Compare(const Candidate& a, size_t ai, const Candidate& b, size_t bi) {
  if (ai == bi) return query::CompareCandidate(a, b);
  if (const int c = compareScoreID(a, b); c != 0) return c;
  return ai < bi ? -1 : 1;
}

Operator::Operator(std::vector<Cursor*> children, int64_t limit) : limit_(limit), frontier_(children.size()) {
  children_.resize(children.size());
  for (size_t i = 0; i < children.size(); i++) {
    children_[i].cursor = children[i];
    children_[i].reporter = dynamic_cast<const ProgressReporter*>(children[i]);
  }
}

base::Result<std::unique_ptr<Operator>> Operator::New(std::vector<Cursor*> children, int64_t limit, int fanIn) {
  if (fanIn < 0) return base::Err(base::Errorf("merge: fan-in %d is not positive", fanIn));
  if (limit <= 0) return base::Err(base::Errorf("merge: limit %d is not positive", limit));
  if (children.empty()) return base::Err(base::Errorf("merge: at least one child is required"));
  const int cap = effectiveFanIn(fanIn);
  if (children.size() > static_cast<size_t>(cap)) {
    return base::Err(base::Errorf("merge: %d children exceed the fan-in cap %d", children.size(), cap));
  }
  for (size_t i = 0; i < children.size(); i++) {
    if (children[i] == nullptr) return base::Err(base::Errorf("merge: child %d is nil", i));
  }
  return std::unique_ptr<Operator>(new Operator(std::move(children), limit));
}

base::Result<std::unique_ptr<Operator>> NewTree(std::vector<Cursor*> children, int64_t limit, int fanIn) {
  if (fanIn < 0) return base::Err(base::Errorf("merge: fan-in %d is not positive", fanIn));
  const size_t cap = static_cast<size_t>(effectiveFanIn(fanIn));
  if (children.size() <= cap) return Operator::New(std::move(children), limit, fanIn);
  std::vector<std::unique_ptr<Operator>> level;
  // With 10 children and a cap of 4 the groups hold 4, 4 and 2, and one root over the three
  // operators follows. Each operator keeps the full limit because the whole result may come from
  // one group.
  for (size_t at = 0; at < children.size(); at += cap) {
    std::vector<Cursor*> group(children.begin() + at, children.begin() + std::min(children.size(), at + cap));
    ASSIGN_OR_RETURN(auto op, Operator::New(std::move(group), limit, fanIn));
    level.push_back(std::move(op));
  }
  for (;;) {
    std::vector<std::unique_ptr<Operator>> up;
    for (size_t at = 0; at < level.size(); at += cap) {
      const size_t end = std::min(level.size(), at + cap);
      std::vector<Cursor*> group;
      for (size_t i = at; i < end; i++) group.push_back(level[i].get());
      ASSIGN_OR_RETURN(auto op, Operator::New(std::move(group), limit, fanIn));
      // The parent takes over the operators it reads; moving the unique_ptr leaves the raw
      // pointers in group valid. The caller's own cursors are not owned and must outlive the use
      // of the tree.
      for (size_t i = at; i < end; i++) op->owned_.push_back(std::move(level[i]));
      up.push_back(std::move(op));
    }
    if (up.size() == 1) return std::move(up[0]);
    level = std::move(up);
  }
}

base::Result<Pull> Operator::fail(base::Error err) {
  failed_ = err;
  return base::Err(std::move(err));
}

base::Error Operator::pull(const base::Context& ctx, size_t i) {
  if (base::Error err = ctx.Err()) return err;
  operatorChild& c = children_[i];
  auto got = c.cursor->Next(ctx);
  if (!got) return NewChildError(static_cast<int64_t>(i), got.error());
  if (!got->OK) {
    c.done = true;
    c.bound = {kMinusInf, true};
    return {};
  }
  const std::span<const Candidate> page = got->Page;
  for (size_t k = 0; k < page.size(); k++) {
    // Order is checked across pages too, against the last candidate of the page before. Equal
    // neighbours pass.
    const Candidate* before = k > 0 ? &page[k - 1] : (c.hasLast ? &c.last : nullptr);
    if (before != nullptr && compareScoreID(*before, page[k]) > 0) {
      return NewChildError(static_cast<int64_t>(i), ErrChildOutOfOrder);
    }
  }
  const Bound nb = got->Bound;
  const bool tighter = nb.Valid && (!c.bound.Valid || c.bound.Score > nb.Score);
  if (page.empty()) {
    // An empty page must at least lower the bound, from 5 to 4 say; accepting a repeat of 5 could
    // let Next pull forever without getting nearer a result.
    if (!tighter) return NewChildError(static_cast<int64_t>(i), ErrChildNoProgress);
    c.bound = nb;
    return {};
  }
  // Replaces the old buffer, so pull may only be called on a child whose buffer is used up, as
  // both callers see to.
  c.buffer = page;
  c.next = 0;
  c.last = page.back();
  c.hasLast = true;
  c.bound = nb;
  return {};
}

base::Error Operator::pullEmptyOpen(const base::Context& ctx) {
  for (size_t i = 0; i < children_.size(); i++) {
    if (children_[i].done || children_[i].buffered()) continue;
    RETURN_IF_ERROR(pull(ctx, i));
  }
  return {};
}

bool Operator::allDone() const {
  for (const operatorChild& c : children_) {
    if (!c.done) return false;
  }
  return true;
}

Bound Operator::advertisedBound() const {
  double score = kMinusInf;
  bool valid = true;
  for (const operatorChild& c : children_) {
    if (!c.done) {
      if (!c.bound.Valid) {
        // One open child without a valid bound could still send any score, so no bound holds for
        // the whole merge.
        valid = false;
      } else if (c.bound.Score > score) {
        score = c.bound.Score;
      }
    }
    if (c.buffered() && c.head().Score > score) score = c.head().Score;
  }
  if (!valid) return {0, false};
  return {score, true};
}

base::Result<Pull> Operator::Next(const base::Context& ctx) {
  if (failed_) return base::Err(failed_);
  if (base::Error err = ctx.Err()) return fail(err);
  // Ends the life of the page returned before, as Pull refers to page_; a caller must be finished
  // with it or have copied it.
  page_.clear();
  if (!started_) {
    started_ = true;
    if (base::Error err = pullEmptyOpen(ctx)) return fail(err);
  }
  while (emitted_ < limit_) {
    size_t best = children_.size();
    for (size_t i = 0; i < children_.size(); i++) {
      if (!children_[i].buffered()) continue;
      if (best == children_.size() || Compare(children_[i].head(), i, children_[best].head(), best) < 0) best = i;
    }
    if (best == children_.size()) {
      // Candidates already chosen are returned before a pull that might wait; the next call goes
      // on from here.
      if (allDone() || !page_.empty()) break;
      if (base::Error err = pullEmptyOpen(ctx)) return fail(err);
      continue;
    }
    const double s = children_[best].head().Score;
    blockers_.clear();
    for (size_t i = 0; i < children_.size(); i++) {
      const operatorChild& c = children_[i];
      if (c.done || c.buffered()) continue;
      // Equality blocks too: with a head at 0.8, a child bounded by 0.8 may still send 0.8 with a
      // lower ID and win the tie, while one bounded by 0.79 cannot.
      if (!c.bound.Valid || c.bound.Score >= s) blockers_.push_back(i);
    }
    if (!blockers_.empty()) {
      if (!page_.empty()) break;
      for (size_t i : blockers_) {
        if (base::Error err = pull(ctx, i)) return fail(err);
      }
      continue;
    }
    operatorChild& b = children_[best];
    page_.push_back(b.head());
    b.next++;
    frontier_.Record(best);
    emitted_++;
  }
  // An empty page means the limit is reached or all children are done, and OK is then false.
  return Pull{page_, advertisedBound(), !page_.empty()};
}

base::Result<std::vector<Candidate>> Operator::Merge(const base::Context& ctx) {
  std::vector<Candidate> out;
  for (;;) {
    ASSIGN_OR_RETURN(Pull p, Next(ctx));
    if (!p.OK) return out;
    out.insert(out.end(), p.Page.begin(), p.Page.end());
  }
}

Progress Operator::Progress() const {
  // Qualified because plain Progress names this method here.
  merge::Progress sum;
  for (const operatorChild& c : children_) {
    if (c.reporter != nullptr) sum = sum.Add(c.reporter->Progress());
  }
  return sum;
}

}  // namespace quorvantis::merge
