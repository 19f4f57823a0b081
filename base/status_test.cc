#include "base/status.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace base {
namespace {

TEST(StatusError, CarriesCodeAndMessageThroughWrapping) {
  Error st = StatusErr(StatusCode::kUnavailable, "server is draining");
  EXPECT_EQ(st.Message(), "rpc error: code = Unavailable desc = server is draining");
  Error wrapped = Errorf("dial: %w", Errorf("attempt 2: %w", st));
  EXPECT_EQ(CodeOf(wrapped), StatusCode::kUnavailable);
  ASSERT_NE(As<StatusError>(wrapped), nullptr);
  EXPECT_EQ(As<StatusError>(wrapped)->message(), "server is draining");

  EXPECT_EQ(CodeOf(Error()), StatusCode::kOK);
  EXPECT_EQ(CodeOf(NewError("plain")), StatusCode::kUnknown);
  EXPECT_EQ(StatusCodeName(StatusCode::kDeadlineExceeded), "DeadlineExceeded");
  EXPECT_EQ(StatusCodeName(static_cast<StatusCode>(42)), "Code(42)");
}

}  // namespace
}  // namespace base
