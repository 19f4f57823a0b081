/*
 * Pins how rpcError turns internal search failures into the status and the words a client gets.
 * One test walks a table of sentinels, wrapped chains and peer statuses with the exact code and
 * text expected for each. Another sends status codes 1 to 20, bare and wrapped, through rpcError,
 * looks for leaked details in the client's text, and then checks that FailureLog still receives
 * the full cause. The sentinel texts are pinned too, because they become part of longer messages
 * built with %w.
 */
#include "internal/search/errors.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/io.h"
#include "base/status.h"
#include "internal/analysis/analyzer.h"
#include "internal/codec/errors.h"
#include "internal/lexical/errors.h"
#include "internal/segment/errors.h"
#include "internal/search/service.h"
#include "test/testing.h"

namespace quorvantis::search {
namespace {

using base::StatusCode;

// Code and message are both compared exactly. A wrapper's own words, such as "clause 1" or
// "candidate 3 has non-finite score", therefore fail a row if they slip into the client's text.
TEST(RPCError, MapsEveryClassToItsFixedStatus) {
  // An error that wraps no sentinel and no status. It has to end as kInternal, and its own text
  // must not come through.
  const base::Error plain = base::NewError("disk on fire");
  struct Case {
    std::string name;
    base::Error in;
    StatusCode code;
    std::string message;
  };
  // Rows put the deciding error at either end of the chain, or bare, so the mapping has to search
  // the whole chain. Where two errors share a chain the row fixes which one wins: kAborted beats a
  // cancellation, while kUnknown gives way to ErrIndexNotFound.
  const Case kCases[] = {
      {"token too long", base::Errorf("query term: %w", analysis::ErrTokenTooLong), StatusCode::kInvalidArgument,
       "invalid or unsupported search request"},
      {"invalid request", base::Errorf("%w: invalid term", ErrInvalidRequest), StatusCode::kInvalidArgument,
       "invalid or unsupported search request"},
      {"invalid limits", ErrInvalidLimits, StatusCode::kInvalidArgument, "invalid or unsupported search request"},
      {"compiler", base::Errorf("clause 1: %w", lexical::ErrQueryLimitExceeded), StatusCode::kInvalidArgument,
       "invalid or unsupported search request"},
      {"storage mode", segment::ErrStorageModeMismatch, StatusCode::kInvalidArgument,
       "invalid or unsupported search request"},
      {"index", ErrIndexNotFound, StatusCode::kNotFound, "configured index or generation not found"},
      {"generation", ErrGenerationNotFound, StatusCode::kNotFound, "configured index or generation not found"},
      {"schema", base::Errorf("%w: x", segment::ErrInvalidSchema), StatusCode::kFailedPrecondition,
       "incompatible search configuration"},
      {"codec version", codec::ErrUnsupportedVersion, StatusCode::kFailedPrecondition,
       "incompatible search configuration"},
      {"checkpoint", base::Errorf("%w: open: boom", segment::ErrInvalidCheckpoint), StatusCode::kDataLoss,
       "corrupt search data"},
      {"corrupt value", codec::ErrCorruptValue, StatusCode::kDataLoss, "corrupt search data"},
      {"value limits", base::Errorf("%w: big", codec::ErrValueExceedsLimits), StatusCode::kResourceExhausted,
       "search resource limit exhausted"},
      {"unavailable", ErrUnavailable, StatusCode::kUnavailable, "search storage unavailable"},
      {"result frame", base::Errorf("%w: candidate 3 has non-finite score", ErrInvalidResultFrame),
       StatusCode::kInternal, "internal search error"},
      {"anything else", plain, StatusCode::kInternal, "internal search error"},
      {"canceled", base::ErrCanceled, StatusCode::kCanceled, "search canceled"},
      {"deadline", base::Errorf("read: %w", base::ErrDeadlineExceeded), StatusCode::kDeadlineExceeded,
       "search deadline exceeded"},
      // Cancellation comes before every sentinel: a cancelled hydrated open
      // also blames its checkpoint.
      {"canceled open", base::Errorf("%w: restore: %w", segment::ErrInvalidCheckpoint, base::ErrCanceled),
       StatusCode::kCanceled, "search canceled"},
      // A peer's status, alone or wrapped, reaches the client with its code
      // and this service's words for it, never the peer's text.
      {"status", base::StatusErr(StatusCode::kNotFound, "no such lane at 10.0.0.1"), StatusCode::kNotFound,
       "configured index or generation not found"},
      // A peer's status reaches the client with its code and this service's
      // message for it, never the chain that carried it.
      {"wrapped status", base::Errorf("worker: %w", base::StatusErr(StatusCode::kResourceExhausted, "full")),
       StatusCode::kResourceExhausted, "search resource limit exhausted"},
      {"lost merger",
       base::Errorf("merge: child 0: merge: work unit retries exhausted: subtree [0,2) failed 3 attempts: %w",
                    base::StatusErr(StatusCode::kUnavailable,
                                    "failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:17130: "
                                    "Failed to connect to remote host: Connection refused")),
       StatusCode::kUnavailable, "search storage unavailable"},
      {"wrapped deadline status", base::Errorf("merge: %w", base::StatusErr(StatusCode::kDeadlineExceeded, "late")),
       StatusCode::kDeadlineExceeded, "search deadline exceeded"},
      {"wrapped internal status", base::Errorf("merge: %w", base::StatusErr(StatusCode::kInternal, "at 10.0.0.1")),
       StatusCode::kInternal, "internal search error"},
      // A code this service has no message of gets fixed words all the same.
      {"status before cancel", base::Errorf("%w: %w", base::StatusErr(StatusCode::kAborted, "x"), base::ErrCanceled),
       StatusCode::kAborted, "aborted"},
      {"unknown status", base::StatusErr(StatusCode::kUnknown, "what"), StatusCode::kInternal,
       "internal search error"},
      {"unknown status over a sentinel", base::Errorf("%w: %w", base::StatusErr(StatusCode::kUnknown, "?"),
                                                      ErrIndexNotFound),
       StatusCode::kNotFound, "configured index or generation not found"},
  };
  for (const Case& c : kCases) {
    // Names the row in a failure report, since the expectations below are shared by the whole
    // table.
    SCOPED_TRACE(c.name);
    const base::Error out = rpcError(c.in);
    const base::StatusError* st = base::As<base::StatusError>(out);
    // The pointer is dereferenced next, so a missing status must stop the test here and not merely
    // be noted.
    ASSERT_NE(st, nullptr) << out.Message();
    EXPECT_EQ(st->code(), c.code) << base::StatusCodeName(st->code());
    EXPECT_EQ(st->message(), c.message);
  }
}

// A default-constructed Error means success. SearchOwned passes the result of each call through
// rpcError, successful ones included, so success must come back as success.
TEST(RPCError, NoErrorAndOKStayNoError) {
  EXPECT_OK(rpcError(base::Error()));
}

// Wrapping with %w puts these texts into longer messages. The service's open test, for one,
// compares a message that starts with "search: incompatible configuration", so a changed text
// shows up there as well.
TEST(RPCError, SentinelTexts) {
  EXPECT_EQ(ErrInvalidRequest.Message(), "search: invalid request");
  EXPECT_EQ(ErrUnsupportedRequest.Message(), "search: unsupported request");
  EXPECT_EQ(ErrIndexNotFound.Message(), "search: index not found");
  EXPECT_EQ(ErrGenerationNotFound.Message(), "search: generation not found");
  EXPECT_EQ(ErrIncompatibleConfiguration.Message(), "search: incompatible configuration");
  EXPECT_EQ(ErrCorruptData.Message(), "search: corrupt data");
  EXPECT_EQ(ErrResourceLimitExhausted.Message(), "search: resource limit exhausted");
  EXPECT_EQ(ErrUnavailable.Message(), "search: unavailable");
  EXPECT_EQ(ErrInvalidResultFrame.Message(), "search: invalid result frame");
  EXPECT_EQ(ErrInvalidLimits.Message(), "search: invalid limits");
}

// At the client's door every code a peer may answer, alone or at the end of
// a coordinator's chain, becomes fixed words without the peer's addresses,
// paths or IDs; the whole cause goes to the node's failure log.
TEST(RPCError, EveryPeerCodeReachesTheClientAsFixedWords) {
  // Holds a segment ID, a file path and an address at once, so that one string can expose each
  // kind of leak searched for below.
  const std::string peerText = "segment 0123456789abcdef0123456789abcdef: open /var/lib/q/seg: ipv4:10.0.0.7:7001";
  // Zero is left out because it means OK in gRPC's numbering. Values 17 to 20 lie beyond the last
  // code gRPC defines, and stand for a peer that answers with a number nobody knows.
  for (int n = 1; n <= 20; n++) {
    const auto code = static_cast<StatusCode>(n);
    SCOPED_TRACE(base::StatusCodeName(code));
    const base::Error bare = base::StatusErr(code, peerText);
    // The segment ID appears twice in this chain, once in the coordinator's words and once in the
    // peer's, so removing only the peer's text would not be enough.
    const base::Error chain =
        base::Errorf("merge: child 0: merge: work unit retries exhausted: segment %q: %w", "0123456789abcdef", bare);
    for (const base::Error& in : {bare, chain}) {
      const base::Error out = rpcError(in);
      const base::StatusError* st = base::As<base::StatusError>(out);
      ASSERT_NE(st, nullptr);
      // Codes up to 16 are kept and higher ones become kInternal: 5 stays 5, 17 turns into
      // kInternal. kUnknown is skipped because the table above expects kInternal for it and not
      // the code itself.
      if (code != StatusCode::kUnknown) EXPECT_EQ(st->code(), n <= 16 ? code : StatusCode::kInternal);
      // The single slash catches paths of any shape. New client wording has to avoid these strings
      // too, or it fails here without leaking anything.
      for (const char* leak : {"10.0.0.7", "/", "0123456789abcdef", "segment", "merge", "ipv4"}) {
        EXPECT_EQ(st->message().find(leak), std::string::npos) << st->message();
      }
      // Declared before the writer and the log, which hold pointers down to it, so it is destroyed
      // after them.
      std::string logged;
      base::StringWriter w(&logged);
      FailureLog log(&w);
      // The log is given both sides: the unmapped error, which has the peer's text, and the mapped
      // one that the client sees.
      log.Failed("q1", in, out);
      // For a cancelled call the test makes no demand on the log, neither that the cause is
      // written nor that it is left out.
      if (code != StatusCode::kCanceled) {
        EXPECT_NE(logged.find(peerText), std::string::npos) << logged;
      }
    }
  }
}

}  // namespace
}  // namespace quorvantis::search
