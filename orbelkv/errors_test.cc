/*
 * Pins down the two promises callers rely on: each sentinel's exact text, and an identity that
 * survives wrapping and joining. The first test checks the sentinels against one another, the
 * others check shared values and wrapped errors.
 */
#include "orbelkv/errors.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "orbelkv/objstore/contract/contract.h"

namespace orbelkv {
namespace {

TEST(Errors, SentinelTexts) {
  struct Case {
    const base::Error* err;
    const char* text;
  };
  const Case kCases[] = {
      {&ErrNotFound, "orbelkv: not found"},
      {&ErrInvalidArguments, "orbelkv: invalid arguments"},
      {&ErrCorruption, "orbelkv: corruption detected"},
      {&ErrAlreadyExists, "orbelkv: already exists"},
      {&ErrTxnConflict, "orbelkv: transaction conflict"},
      {&ErrSizeLimit, "orbelkv: data exceeds size limit"},
      {&ErrClosed, "orbelkv: closed"},
      {&ErrReadOnly, "orbelkv: read-only"},
      {&ErrBusy, "orbelkv: busy"},
      {&ErrTxnFinished, "orbelkv: transaction already finished"},
      {&ErrPoisoned, "orbelkv: poisoned (fail-stop after durability failure)"},
      {&ErrDirLocked, "orbelkv: database directory is locked by another process"},
      {&ErrPreconditionFailed, "orbelkv: object precondition failed"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.err->Message(), c.text);
    // Each is its own identity: no sentinel matches another.
    for (const Case& other : kCases) {
      // Compares addresses to decide what should match: of the 13 * 13 pairs, only the 13 that
      // pair a sentinel with itself may.
      EXPECT_EQ(base::Is(*c.err, *other.err), c.err == other.err) << c.text << " vs " << other.text;
    }
  }
}

TEST(Errors, PreconditionFailedIsTheContractValue) {
  // Both names must hold one value, so an error raised under the contract's name is recognised by
  // callers testing the store's.
  EXPECT_TRUE(ErrPreconditionFailed == contract::ErrPreconditionFailed);
  base::Error wrapped = base::Errorf("put x: %w", contract::ErrPreconditionFailed);
  EXPECT_TRUE(base::Is(wrapped, ErrPreconditionFailed));
}

TEST(Errors, DetailWrapsSentinel) {
  base::Error err = base::Errorf("%w: Path is required", ErrInvalidArguments);
  EXPECT_EQ(err.Message(), "orbelkv: invalid arguments: Path is required");
  EXPECT_TRUE(base::Is(err, ErrInvalidArguments));
  EXPECT_FALSE(base::Is(err, ErrNotFound));
  // Context wrappers keep the identity; two %w match both.
  base::Error outer = base::Errorf("loading manifest: %w", err);
  // Two wraps deep by now, so the match has to follow the chain through err to the sentinel.
  EXPECT_TRUE(base::Is(outer, ErrInvalidArguments));
  base::Error inner = base::NewError("sst: corrupt block");
  base::Error both = base::Errorf("%w: %w", ErrCorruption, inner);
  EXPECT_TRUE(base::Is(both, ErrCorruption));
  EXPECT_TRUE(base::Is(both, inner));
  base::Error joined = base::Join(ErrClosed, err);
  // Join puts each message on its own line and keeps both identities, including the sentinel
  // wrapped inside err.
  EXPECT_EQ(joined.Message(), "orbelkv: closed\norbelkv: invalid arguments: Path is required");
  EXPECT_TRUE(base::Is(joined, ErrClosed));
  EXPECT_TRUE(base::Is(joined, ErrInvalidArguments));
}

}  // namespace
}  // namespace orbelkv
