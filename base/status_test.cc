/*
 * Checks status errors through wrapping, the order in which StatusOf decides, and WithStatus.
 * tableOf gives the words and rules of one made-up service, where only the treatment of carried
 * statuses varies, so the StatusOf tests differ in their input and that one setting. One test runs
 * a list of named cases; the others go through the codes looking for leaked text, and check that
 * details survive and that no error stays none.
 */
#include "base/status.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/format.h"

namespace base {
namespace {

TEST(StatusError, CarriesCodeAndMessageThroughWrapping) {
  Error st = StatusErr(StatusCode::kUnavailable, "server is draining");
  EXPECT_EQ(st.Message(), "rpc error: code = Unavailable desc = server is draining");
  // The status sits below two wrapping errors, so CodeOf and As have to search the chain to find
  // it.
  Error wrapped = Errorf("dial: %w", Errorf("attempt 2: %w", st));
  EXPECT_EQ(CodeOf(wrapped), StatusCode::kUnavailable);
  ASSERT_NE(As<StatusError>(wrapped), nullptr);
  EXPECT_EQ(As<StatusError>(wrapped)->message(), "server is draining");

  EXPECT_EQ(CodeOf(Error()), StatusCode::kOK);
  EXPECT_EQ(CodeOf(NewError("plain")), StatusCode::kUnknown);
  EXPECT_EQ(StatusCodeName(StatusCode::kDeadlineExceeded), "DeadlineExceeded");
  EXPECT_EQ(StatusCodeName(static_cast<StatusCode>(42)), "Code(42)");
}

// Sentinels of a made-up service: one classed, two named by the table.
const Error ErrBadInput = NewError("svc: bad input", ErrorClass::kInvalidArgument);
// No class is given here or for ErrBroken, so the table names both by address. It stores pointers,
// which is why the sentinels are namespace constants that outlive the tables.
const Error ErrGone = NewError("svc: gone");
const Error ErrBroken = NewError("svc: broken");
// Listed in no rule's Sentinels, so it is matched by its class, in the table's last rule.
const Error ErrClassedElsewhere = NewError("other: missing", ErrorClass::kNotFound);

// The order of the rules is part of what is tested: the bad-input class comes before the
// sentinels, and the kNotFound class comes last. The ErrBroken rule has a null message, so it
// answers with the error's own text. ErrNotExist stands beside ErrGone to cover errors that come
// from the system, such as ENOENT.
StatusTable tableOf(CarriedStatus carried) {
  return StatusTable{
      .Carried = carried,
      .Canceled = "svc canceled",
      .Deadline = "svc deadline exceeded",
      .Rules =
          {
              {ErrorClass::kInvalidArgument, {}, StatusCode::kInvalidArgument, "invalid svc request"},
              {{}, {&ErrGone, &ErrNotExist}, StatusCode::kNotFound, "svc object not found"},
              {{}, {&ErrBroken}, StatusCode::kInternal, nullptr},
              {ErrorClass::kNotFound, {}, StatusCode::kNotFound, "never reached by a sentinel named above"},
          },
      .Internal = "internal svc error",
  };
}

TEST(StatusOf, FirstRuleThatHolds) {
  // The text holds an address, so a rewording that let the peer's words through would fail the
  // message comparison.
  const Error peer = StatusErr(StatusCode::kResourceExhausted, "worker full at 10.0.0.1", "details");
  const Error wrappedPeer = Errorf("child 0: %w", peer);
  // kUnknown counts as no status. Alone this error ends at kInternal; joined with ErrGone it is
  // decided by the sentinel's rule and becomes kNotFound.
  const Error unknown = StatusErr(StatusCode::kUnknown, "what");
  struct Case {
    std::string name;
    CarriedStatus carried;
    Error in;
    StatusCode code;
    std::string message;
    bool same = false;   // the error itself comes back
    bool cause = false;  // the status keeps the error as its cause
  };
  // "earlier rule wins" wraps ErrGone first and ErrBadInput second, yet expects kInvalidArgument:
  // rules are tried in table order, not in the order of wrapping. "reworded itself" expects
  // "resource exhausted" because the table has no rule for that code and the generic words step
  // in.
  const Case kCases[] = {
      // A status carried.
      {"passed", CarriedStatus::kPassed, wrappedPeer, StatusCode::kResourceExhausted, "worker full at 10.0.0.1", true},
      {"alone", CarriedStatus::kAlone, wrappedPeer, StatusCode::kResourceExhausted, "worker full at 10.0.0.1"},
      {"reworded itself", CarriedStatus::kReworded, peer, StatusCode::kResourceExhausted, "resource exhausted"},
      {"reworded in a chain, no words of this code", CarriedStatus::kReworded, wrappedPeer,
       StatusCode::kResourceExhausted, "resource exhausted"},
      {"reworded, already in the table's words", CarriedStatus::kReworded,
       StatusErr(StatusCode::kNotFound, "svc object not found"), StatusCode::kNotFound, "svc object not found", true},
      {"reworded in a chain", CarriedStatus::kReworded,
       Errorf("x: %w", StatusErr(StatusCode::kNotFound, "at 10.0.0.1")),
       StatusCode::kNotFound, "svc object not found"},
      {"reworded internal", CarriedStatus::kReworded, Errorf("x: %w", StatusErr(StatusCode::kInternal, "at 10.0.0.1")),
       StatusCode::kInternal, "internal svc error"},
      {"reworded cancel", CarriedStatus::kReworded, Errorf("x: %w", StatusErr(StatusCode::kCanceled, "peer")),
       StatusCode::kCanceled, "svc canceled"},
      {"ignored", CarriedStatus::kIgnored, wrappedPeer, StatusCode::kInternal, "internal svc error"},
      {"status before cancellation", CarriedStatus::kPassed, Errorf("%w: %w", peer, ErrCanceled),
       StatusCode::kResourceExhausted, "worker full at 10.0.0.1", true},
      {"unknown is no status", CarriedStatus::kPassed, unknown, StatusCode::kInternal, "internal svc error"},
      {"unknown over a sentinel", CarriedStatus::kReworded, Errorf("%w: %w", unknown, ErrGone), StatusCode::kNotFound,
       "svc object not found"},
      // Cancellation and deadline before every rule.
      {"canceled", CarriedStatus::kPassed, Errorf("read: %w", ErrCanceled), StatusCode::kCanceled, "svc canceled"},
      {"canceled bad input", CarriedStatus::kPassed, Errorf("%w: %w", ErrBadInput, ErrCanceled), StatusCode::kCanceled,
       "svc canceled"},
      {"deadline", CarriedStatus::kAlone, ErrDeadlineExceeded, StatusCode::kDeadlineExceeded, "svc deadline exceeded"},
      // The rules, in order.
      {"class", CarriedStatus::kPassed, Errorf("%w: field 3", ErrBadInput), StatusCode::kInvalidArgument,
       "invalid svc request"},
      {"sentinel", CarriedStatus::kPassed, Errorf("load: %w", ErrGone), StatusCode::kNotFound, "svc object not found"},
      {"platform error", CarriedStatus::kPassed, NewSysError("open", "/x", ENOENT), StatusCode::kNotFound,
       "svc object not found"},
      {"earlier rule wins", CarriedStatus::kPassed, Errorf("%w; %w", ErrGone, ErrBadInput),
       StatusCode::kInvalidArgument, "invalid svc request"},
      {"own text", CarriedStatus::kPassed, Errorf("%w: frame 2", ErrBroken), StatusCode::kInternal,
       "svc: broken: frame 2", false, true},
      {"classed elsewhere", CarriedStatus::kPassed, ErrClassedElsewhere, StatusCode::kNotFound,
       "never reached by a sentinel named above"},
      {"anything else", CarriedStatus::kPassed, NewError("disk on fire at /secret"), StatusCode::kInternal,
       "internal svc error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Error out = StatusOf(c.in, tableOf(c.carried));
    const StatusError* st = As<StatusError>(out);
    // Stops this test when no status is found, since st is dereferenced below.
    ASSERT_NE(st, nullptr) << out.Message();
    EXPECT_EQ(st->code(), c.code) << StatusCodeName(st->code());
    EXPECT_EQ(st->message(), c.message);
    EXPECT_EQ(out == c.in, c.same);
    // The input stays reachable when it is returned as it is or kept as a cause. In the other
    // cases a fresh status replaced it, and nothing in the result may lead back to it.
    EXPECT_EQ(Is(out, c.in), c.same || c.cause);
    if (c.cause) {
      // WithStatus takes over the reason's text as it stands, so the outer message has no "rpc
      // error:" prefix added.
      EXPECT_EQ(out.Message(), c.in.Message());
    }
  }
}

// Reworded, every code a peer may answer reaches the client as fixed
// words, alone or wrapped in a chain: never the peer's text (addresses,
// paths, IDs); a code gRPC does not define becomes internal.
TEST(StatusOf, RewordedCodesHaveFixedWords) {
  const std::string peerText = "segment 0123456789abcdef0123456789abcdef at ipv4:10.0.0.1:7000 /var/lib/q/x";
  // Runs past 16, the last defined code: 17 to 20 take the branch that answers kInternal with the
  // table's Internal words. 0 is left out because StatusErr panics on kOK.
  for (int n = 1; n <= 20; n++) {
    const auto code = static_cast<StatusCode>(n);
    SCOPED_TRACE(StatusCodeName(code));
    if (code == StatusCode::kUnknown) continue;  // no status: the rules decide
    const Error bare = StatusErr(code, peerText);
    // The second input adds words of its own around the status, so a leak from the wrapper shows
    // as well as one from the peer.
    for (const Error& in : {bare, Errorf("merge: child 0: segment %q: %w", "0123456789abcdef", bare)}) {
      const Error out = StatusOf(in, tableOf(CarriedStatus::kReworded));
      const StatusError* st = As<StatusError>(out);
      ASSERT_NE(st, nullptr);
      EXPECT_EQ(st->code(), n <= 16 ? code : StatusCode::kInternal);
      EXPECT_FALSE(st->message().empty());
      // Pieces of peerText and of the wrapping text; the lone "/" catches a path of either kind.
      // The fixed words, generic ones included, must contain none of these for the test to hold.
      for (const char* leak : {"10.0.0.1", "/", "0123456789abcdef", "segment", "merge"}) {
        EXPECT_EQ(st->message().find(leak), std::string::npos) << st->message();
      }
    }
  }
}

TEST(StatusOf, KeepsDetailsAndNoErrorIsNone) {
  const Error peer = Errorf("child: %w", StatusErr(StatusCode::kResourceExhausted, "full", "packed details"));
  // kIgnored is left out: it does not look for the carried status, so this error would end at
  // kInternal with no details.
  for (CarriedStatus carried : {CarriedStatus::kAlone, CarriedStatus::kReworded, CarriedStatus::kPassed}) {
    const Error out = StatusOf(peer, tableOf(carried));
    const StatusError* st = As<StatusError>(out);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->details(), "packed details");
  }
  for (CarriedStatus carried :
       {CarriedStatus::kPassed, CarriedStatus::kAlone, CarriedStatus::kReworded, CarriedStatus::kIgnored}) {
    // StatusOf returns for an empty error before it looks at Carried, so the four settings agree.
    EXPECT_FALSE(StatusOf(Error(), tableOf(carried)));
  }
}

TEST(WithStatus, IsItsReasonAndCarriesTheStatusFirst) {
  // The reason already carries a kNotFound status deeper down. WithStatus lists its own status as
  // the first cause, so As meets kUnavailable before it; with the causes swapped, CodeOf would
  // give kNotFound.
  const Error inner = Errorf("peer: %w", StatusErr(StatusCode::kNotFound, "inner"));
  const Error reason = Errorf("%w: unit 3 lost", inner);
  const Error out = WithStatus(StatusCode::kUnavailable, reason);
  EXPECT_EQ(out.Message(), reason.Message());
  EXPECT_TRUE(Is(out, reason));
  EXPECT_EQ(CodeOf(out), StatusCode::kUnavailable);
  // The new status takes the reason's whole text, including the inner status's prefix: "peer: rpc
  // error: code = NotFound desc = inner: unit 3 lost".
  EXPECT_EQ(As<StatusError>(out)->message(), reason.Message());
}

}  // namespace
}  // namespace base
