/*
 * Checks which status code a client gets when stored or cached segment data fails. One test
 * damages a checkpoint object on disk and runs a real query; the other feeds hand-built errors
 * through serving::classifiedError. Both then pass the error to rpcError and read the code off the
 * resulting base::StatusError, so classification and status mapping are tested as one chain.
 */
#include "internal/search/errors.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <string>

#include "base/file.h"
#include "base/format.h"
#include "base/status.h"
#include "internal/cache/errors.h"
#include "internal/publication/errors.h"
#include "internal/serving/serving_testing.h"
#include "quorvantis/v1/segment.pb.h"
#include "test/testing.h"

namespace quorvantis::search {
namespace {

using serving::testing::ServingTest;

// A damaged checkpoint object fails a hydrated query as corrupt data, the
// class the same damage has when read remotely.
TEST_F(ServingTest, ADamagedCheckpointObjectIsCorruptData) {
  auto opened = serving::OpenEngine(base::Background(), options(v1::HYDRATE_FULL));
  ASSERT_OK(opened);
  auto segment = opened->Engine->ActiveSegments()[0];
  const v1::ObjectReference* largest = nullptr;
  for (const auto& ref : segment.Commit->segment().objects()) {
    // Strict comparison keeps the first of equally large objects. The pointer refers into the
    // commit held by segment, so segment has to outlive it.
    if (largest == nullptr || ref.size_bytes() > largest->size_bytes()) largest = &ref;
  }
  ASSERT_NE(largest, nullptr);
  const std::string path = dir_.Join("objects/" + largest->key());
  auto bytes = base::ReadFile(path);
  ASSERT_OK(bytes);
  (*bytes)[bytes->size() / 2] ^= 0x40;
  // One flipped bit leaves the length as it was, so a size check alone can't notice the damage.
  // Writing it after OpenEngine has succeeded means the failure must surface in Execute.
  ASSERT_OK(base::WriteFile(path, *bytes));

  auto ex = segment.Executor->Execute(base::Background(), request(), 10);
  ASSERT_FALSE(ex.has_value());
  EXPECT_TRUE(base::Is(ex.error(), ErrCorruptData)) << ex.error().Message();
  const base::Error status = rpcError(ex.error());
  const auto* st = base::As<base::StatusError>(status);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code(), base::StatusCode::kDataLoss);
}

TEST(ClassifiedError, CacheFailuresGetTheirSearchClass) {
  using base::StatusCode;
  struct Case {
    std::string name;
    base::Error err;
    StatusCode want;
  };
  // The same sentinel can end in different codes: ErrInvalidOrUnauthoritativeCommit alone is data
  // loss, with a plain "connection reset" beneath it internal, and with
  // ErrCorruptAuthoritativeObject beneath it data loss again. Cancellation wins even when a
  // corrupt entry is blamed too.
  const Case cases[] = {
      {"full disk", base::Errorf("restore: %w", base::NewSysError("write", "/cache/x", ENOSPC)),
       StatusCode::kResourceExhausted},
      {"quota", base::NewSysError("write", "/cache/x", EDQUOT), StatusCode::kResourceExhausted},
      {"full-tier refusal", publication::ErrCapacityRejected, StatusCode::kResourceExhausted},
      {"corrupt entry", base::Errorf("%w: restored object \"k\" differs", cache::ErrCorruptFullSegment),
       StatusCode::kDataLoss},
      {"refused commit",
       base::Errorf("%w: supplied commit differs from authoritative commit", cache::ErrInvalidOrUnauthoritativeCommit),
       StatusCode::kDataLoss},
      {"commit load failed",
       base::Errorf("%w: load commit: %w", cache::ErrInvalidOrUnauthoritativeCommit, base::NewError("connection reset")),
       StatusCode::kInternal},
      {"corrupt commit object",
       base::Errorf("%w: load commit: %w", cache::ErrInvalidOrUnauthoritativeCommit,
                    publication::ErrCorruptAuthoritativeObject),
       StatusCode::kDataLoss},
      {"canceled", base::Errorf("%w: %w", base::ErrCanceled, cache::ErrCorruptFullSegment), StatusCode::kCanceled},
      {"other", base::NewError("disk on fire"), StatusCode::kInternal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error classified = serving::classifiedError(c.err);
    // Classifying has to keep the original cause findable in the error's tree.
    EXPECT_TRUE(base::Is(classified, c.err));
    const base::Error status = rpcError(classified);
    const auto* st = base::As<base::StatusError>(status);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->code(), c.want);
  }
  // No error in must stay no error out.
  EXPECT_OK(serving::classifiedError({}));
}

}  // namespace
}  // namespace quorvantis::search
