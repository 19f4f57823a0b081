// The ranked k-way merge operator and the merge tree.
//
// An Operator pulls pages of candidates from at most a fan-in of children
// and emits the globally best candidates in the one candidate order until
// its limit is reached. It pulls lazily: a child is asked again only when
// its page is used up and its last bound says it could still beat the best
// candidate at hand. Every answer carries a bound on what is still to come,
// so an Operator is itself a Cursor and operators stack into a tree.
//
// Operators are driven by one thread at a time; they neither own nor close
// their children (except the inner operators NewTree makes).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "internal/query/candidate.h"

namespace quorvantis::merge {

using query::Candidate;

extern const base::Error ErrChildNoProgress;  // "merge: child made no progress"
extern const base::Error ErrChildOutOfOrder;  // "merge: child run is out of order"

inline constexpr int kDefaultFanIn = 32;

// The highest score a run may still deliver after what it has delivered.
// Invalid: nothing is known and nothing may be pruned on its account. An
// ended run reports -inf, valid.
struct Bound {
  double Score = 0;
  bool Valid = false;
};

struct Progress {
  uint64_t CandidatesScored = 0;
  uint64_t PostingFramesRead = 0;
  uint64_t PostingFramesSkipped = 0;
  uint64_t ObjectBytes = 0;
  uint64_t CacheBytes = 0;
  uint64_t SegmentsCompleted = 0;
  // Field by field, wrapping on overflow.
  Progress Add(const Progress& o) const;
  friend bool operator==(const Progress&, const Progress&) = default;
};

// One answer of a cursor. Page views the cursor's own buffer and stays
// valid, unchanged, until the cursor's next Next. OK false means the run
// has ended (Page is then empty and Bound is ignored).
struct Pull {
  std::span<const Candidate> Page;
  merge::Bound Bound;
  bool OK = false;
};

class Cursor {
 public:
  virtual ~Cursor();
  // Candidates must not rise in score-and-ID order within a page or across
  // pages, and an empty page must lower the bound.
  virtual base::Result<Pull> Next(const base::Context& ctx) = 0;
};

class ProgressReporter {
 public:
  virtual ~ProgressReporter();
  virtual merge::Progress Progress() const = 0;
};

// A child's failure inside an operator: "merge: child %d: %v". Unwraps to
// Err, so callers classify by the cause.
class ChildError final : public base::ErrorNode {
 public:
  ChildError(int64_t child, base::Error err) : child_(child), err_(std::move(err)) {}
  std::string Message() const override;
  std::span<const base::Error> Causes() const override { return {&err_, 1}; }
  int64_t Child() const { return child_; }
  const base::Error& Err() const { return err_; }

 private:
  int64_t child_;
  base::Error err_;
};
base::Error NewChildError(int64_t child, base::Error err);

// How many candidates an operator has emitted from each child. A run
// cursor may be retried elsewhere only while its count is zero. An index
// outside the children is a programming error.
class Frontier {
 public:
  Frontier() = default;
  explicit Frontier(size_t children) : emitted_(children, 0) {}
  void Record(size_t child);
  uint64_t Emitted(size_t child) const;
  bool RetryEligible(size_t child) const { return Emitted(child) == 0; }
  size_t Size() const { return emitted_.size(); }

 private:
  std::vector<uint64_t> emitted_;
};
inline Frontier NewFrontier(size_t children) { return Frontier(children); }

// Orders candidates a and b delivered by children ai and bi: the whole
// candidate order within one child; across children score and document ID
// only (remote runs carry no segment or ordinal), then the lower child
// index, so candidates of different children never tie.
int Compare(const Candidate& a, size_t ai, const Candidate& b, size_t bi);

class Operator final : public Cursor, public ProgressReporter {
 public:
  // Fails (plain errors, no sentinel) on a negative fan-in, a limit below
  // 1, no children, more children than the fan-in (0 means 32) or a null
  // child. Children must outlive the operator.
  static base::Result<std::unique_ptr<Operator>> New(std::vector<Cursor*> children, int64_t limit, int fanIn);

  // The next run of candidates that can be emitted without asking a child
  // again. The page is the operator's own and lasts until the next call.
  // Errors are sticky; a child's error comes back as a ChildError, a done
  // context as the context's own error.
  base::Result<Pull> Next(const base::Context& ctx) override;
  // Every page joined in order.
  base::Result<std::vector<Candidate>> Merge(const base::Context& ctx);
  // The sum over the children that report progress; not concurrently with
  // Next.
  merge::Progress Progress() const override;
  merge::Frontier& Frontier() { return frontier_; }
  const merge::Frontier& Frontier() const { return frontier_; }
  // The inner operators a tree's operator owns, in child order; for tests.
  const std::vector<std::unique_ptr<Operator>>& innerOperators() const { return owned_; }
  size_t childCount() const { return children_.size(); }

 private:
  struct operatorChild {
    Cursor* cursor = nullptr;
    const ProgressReporter* reporter = nullptr;
    std::span<const Candidate> buffer;  // the child's last page, by reference
    size_t next = 0;
    Bound bound;
    bool done = false;
    Candidate last;
    bool hasLast = false;
    bool buffered() const { return next < buffer.size(); }
    const Candidate& head() const { return buffer[next]; }
  };
  friend base::Result<std::unique_ptr<Operator>> NewTree(std::vector<Cursor*> children, int64_t limit, int fanIn);

  Operator(std::vector<Cursor*> children, int64_t limit);
  base::Error pull(const base::Context& ctx, size_t i);
  base::Error pullEmptyOpen(const base::Context& ctx);
  bool allDone() const;
  Bound advertisedBound() const;
  base::Result<Pull> fail(base::Error err);

  std::vector<operatorChild> children_;
  int64_t limit_;
  int64_t emitted_ = 0;
  merge::Frontier frontier_;
  bool started_ = false;
  base::Error failed_;
  std::vector<Candidate> page_;
  std::vector<size_t> blockers_;
  std::vector<std::unique_ptr<Operator>> owned_;  // the inner operators of a tree
};

// The root of a tree of operators with at most fanIn (0 means 32) children
// each: consecutive groups of fanIn children get an operator each, level by
// level, until one level fits. Every operator has the same limit. The root
// owns the inner operators.
base::Result<std::unique_ptr<Operator>> NewTree(std::vector<Cursor*> children, int64_t limit, int fanIn);

}  // namespace quorvantis::merge
