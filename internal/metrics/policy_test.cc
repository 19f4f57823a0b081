/*
 * Pins the policy rules through tables of inputs and expected results: role names, the outcome of
 * each kind of error, index folding, and the messages of both validators. Several rows break more
 * than one rule on purpose, so they fix the order of the checks as well as the checks themselves.
 * An expected message that is empty means the input passes.
 */
#include "internal/metrics/policy.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/status.h"

namespace quorvantis::metrics {
namespace {

TEST(Policy, Roles) {
  // Sits exactly on the length limit; the first refused role below is one character longer.
  const std::string longest(64, 'a');
  for (const std::string& ok : {std::string("a"), longest, std::string("catalog-publisher"), std::string("w0-9")}) {
    EXPECT_TRUE(ValidRole(ok)) << ok;
  }
  // After the overlong and the empty role come a leading digit, a capital, an underscore and a
  // blank, each outside the pattern.
  for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("9lives"), std::string("Bad"),
                                 std::string("query_worker"), std::string("query worker")}) {
    EXPECT_FALSE(ValidRole(bad)) << bad;
  }
}

// Covers both sources of an outcome, sentinel errors and status codes, with wrapped forms of each:
// ErrCanceled stays canceled under two layers, and kNotFound stays rejected under one.
TEST(Policy, OutcomeOfErrors) {
  using base::StatusCode;
  struct Case {
    base::Error err;
    std::string_view want;
  };
  // A status code that should count as rejected needs a case in Outcome and a row here; without
  // the case it falls to the default and is reported as error.
  const Case cases[] = {
      {base::Error(), "success"},
      {base::Errorf("b: %w", base::Errorf("a: %w", base::ErrCanceled)), "canceled"},
      {base::Errorf("wait: %w", base::ErrDeadlineExceeded), "canceled"},
      {base::StatusErr(StatusCode::kCanceled, "x"), "canceled"},
      {base::StatusErr(StatusCode::kDeadlineExceeded, "x"), "canceled"},
      {base::StatusErr(StatusCode::kInvalidArgument, "x"), "rejected"},
      {base::Errorf("resolve: %w", base::StatusErr(StatusCode::kNotFound, "x")), "rejected"},
      {base::StatusErr(StatusCode::kPermissionDenied, "x"), "rejected"},
      {base::StatusErr(StatusCode::kResourceExhausted, "x"), "rejected"},
      {base::StatusErr(StatusCode::kFailedPrecondition, "x"), "rejected"},
      {base::StatusErr(StatusCode::kOutOfRange, "x"), "rejected"},
      {base::StatusErr(StatusCode::kUnimplemented, "x"), "rejected"},
      {base::StatusErr(StatusCode::kUnauthenticated, "x"), "rejected"},
      {base::StatusErr(StatusCode::kUnknown, "x"), "error"},
      {base::StatusErr(StatusCode::kAlreadyExists, "x"), "error"},
      {base::StatusErr(StatusCode::kAborted, "x"), "error"},
      {base::StatusErr(StatusCode::kInternal, "x"), "error"},
      {base::StatusErr(StatusCode::kUnavailable, "x"), "error"},
      {base::StatusErr(StatusCode::kDataLoss, "x"), "error"},
      {base::NewError("plain"), "error"},
  };
  // The error's message is printed on failure, as it is the only thing that tells which row
  // failed; rows with the text "x" are told apart by the outcome they wanted.
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.err), c.want) << c.err.Message();
}

TEST(Policy, LaneAndOutcomeIndexes) {
  // The values just outside 0..3 on both sides fold to 0, while those inside keep their number.
  EXPECT_EQ(LaneIndex(-1), 0);
  EXPECT_EQ(LaneIndex(4), 0);
  EXPECT_EQ(LaneIndex(2), 2);
  EXPECT_EQ(LaneIndex(3), 3);
  EXPECT_EQ(OutcomeIndex("success"), 0);
  EXPECT_EQ(OutcomeIndex("canceled"), 1);
  EXPECT_EQ(OutcomeIndex("error"), 2);
  EXPECT_EQ(OutcomeIndex("rejected"), 3);
  // Text that is no outcome shares index 3 with rejected, so a misspelt value would be counted as
  // a rejection.
  EXPECT_EQ(OutcomeIndex(""), 3);
}

// Each row fixes the complete message, including the label as the caller wrote it: "NODE_name" is
// matched in lower case against "node" but quoted unchanged.
TEST(Policy, ValidateDescriptorMessages) {
  struct Case {
    std::string name;
    std::vector<std::string> labels;
    std::string want;  // empty: passes
  };
  // "Role" and "colour" contain no forbidden substring, so they get past the first check and fail
  // only for not being listed.
  const Case cases[] = {
      {"quorvantis_query_started_total", {"role", "lane"}, ""},
      {"quorvantis_x_total", {"role", "NODE_name"}, R"(metrics: label "NODE_name" contains forbidden substring "node")"},
      // The forbidden list is tried in its order: "query" before "unit".
      {"quorvantis_x_total", {"query_unit"}, R"(metrics: label "query_unit" contains forbidden substring "query")"},
      {"quorvantis_x_total", {"Role"}, R"(metrics: label "Role" is not in the bounded policy)"},
      {"quorvantis_x_total", {"role", "colour"}, R"(metrics: label "colour" is not in the bounded policy)"},
      // The prefix is checked before any label.
      {"other_total", {"node"}, R"(metrics: application metric "other_total" must start with quorvantis_)"},
      {"", {}, R"(metrics: application metric "" must start with quorvantis_)"},
  };
  for (const Case& c : cases) {
    base::Error err = ValidateDescriptor(c.name, c.labels);
    // An error that holds nothing has an empty message, so one comparison serves passing and
    // failing rows alike.
    EXPECT_EQ(err.Message(), c.want) << c.name;
  }
}

// Only label names matter to the validator, so the value and sample fields keep their defaults.
Metric series(std::vector<LabelPair> labels) {
  Metric m;
  m.Labels = std::move(labels);
  return m;
}

// Runs each family alone, so a message can only come from that row and not from an earlier family
// that stopped the check.
TEST(Policy, ValidateFamiliesMessages) {
  const LabelPair role{"role", "r"};
  struct Case {
    MetricFamily family;
    std::string want;
  };
  // The first row has empty help, an unsupported type and an unlisted label, yet passes, because
  // families without the system's prefix are skipped before any rule applies. The gauge ending in
  // _total passes too: the suffix is demanded of counters but not barred elsewhere.
  const Case cases[] = {
      {{"process_open_fds", "", MetricType::kUntyped, {series({{"pid", "1"}})}}, ""},
      {{"quorvantis_x_requests", "h", MetricType::kCounter, {series({role})}},
       "metrics: counter quorvantis_x_requests must end in _total"},
      {{"quorvantis_x_total", "h", MetricType::kGauge, {series({role})}}, ""},
      {{"quorvantis_x_latency", "h", MetricType::kHistogram, {series({role})}},
       "metrics: histogram quorvantis_x_latency must end in _seconds or _bytes"},
      {{"quorvantis_x_size_bytes", "h", MetricType::kHistogram, {series({role})}}, ""},
      {{"quorvantis_x_summary", "h", MetricType::kSummary, {series({role})}}, ""},
      {{"quorvantis_x", "h", MetricType::kUntyped, {series({role})}}, "metrics: quorvantis_x has unsupported type UNTYPED"},
      {{"quorvantis_x", "h", MetricType::kGaugeHistogram, {series({role})}},
       "metrics: quorvantis_x has unsupported type GAUGE_HISTOGRAM"},
      // Empty help is found before the type is looked at.
      {{"quorvantis_x", "", MetricType::kUntyped, {series({role})}}, "metrics: quorvantis_x has empty help"},
      {{"quorvantis_x_total", "h", MetricType::kCounter, {series({role, {"peer", "a"}})}},
       R"(metrics: label "peer" contains forbidden substring "peer")"},
  };
  for (const Case& c : cases) {
    // Wraps the single family in a span of length 1 without copying it; the row outlives the call.
    base::Error err = ValidateFamilies(std::span<const MetricFamily>(&c.family, 1));
    EXPECT_EQ(err.Message(), c.want) << c.family.Name;
  }
}

}  // namespace
}  // namespace quorvantis::metrics
