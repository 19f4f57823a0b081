/*
 * Checks the receipt codec byte for byte, then the file operations around it, and last the error
 * joining that both rely on for reporting. The codec test builds its own frames, so it can wrap a
 * bad payload in a correct checksum and reach the checks behind it. The file test uses real
 * directories to cover exclusive creation, the size bound and the refusal of links.
 */
#include "internal/cache/receipt.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/hash.h"
#include "internal/cache/errors.h"
#include "internal/cache/cache_testing.h"
#include "internal/cache/manager.h"
#include "internal/cache/nofollow.h"
#include "internal/codec/bigendian.h"
#include "test/testing.h"

namespace quorvantis::cache {
namespace {

using testing::cacheTest;

class ReceiptTest : public cacheTest {};

// A receipt frame around payload with a correct checksum.
std::string frame(const std::string& payload) {
  // Written out separately from encodeReceipt, which refuses invalid commits and so could not
  // build the damaged cases below.
  std::string out(kReceiptHeader);
  codec::AppendUint32BE(&out, static_cast<uint32_t>(payload.size()));
  out += payload;
  base::Sha256Sum sum = base::Sha256Digest(out);
  out.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  return out;
}

TEST_F(ReceiptTest, RoundTripAndDamage) {
  const v1::SegmentCommit& c = commit(1);
  auto bytes = encodeReceipt(c);
  ASSERT_OK(bytes);
  // Ties the encoder to the expected layout; a round trip alone would also pass if both directions
  // had changed together.
  EXPECT_EQ(*bytes, frame(c.SerializeAsString()));
  auto decoded = decodeReceipt(*bytes);
  ASSERT_OK(decoded);
  auto again = encodeReceipt(*decoded);
  ASSERT_OK(again);
  EXPECT_EQ(*again, *bytes);  // byte for byte

  struct Case {
    const char* name;
    std::string data;
    const char* message;
  };
  std::string flipped = *bytes;
  // Offset 40 lies beyond the 29 bytes of header and length, so those still parse and the checksum
  // is the check that fails.
  flipped[40] ^= 1;
  std::string longer = *bytes + "x";
  // The same fields written in reverse order: valid protobuf, not canonical.
  v1::SegmentCommit reordered;
  std::string payload = c.SerializeAsString();
  std::string reversed;
  {
    // Concatenated protobuf encodings parse as one merged message. Tail followed by head therefore
    // decodes to the same fields as c and passes validation, and only the comparison with the
    // canonical bytes can refuse it.
    v1::SegmentCommit tail = c;
    tail.clear_segment();
    v1::SegmentCommit head;
    *head.mutable_segment() = c.segment();
    reversed = tail.SerializeAsString() + head.SerializeAsString();
  }
  // Each input passes the checks that come before the one it names, so the message shows which
  // check fired. The 60-byte input is one below the minimum frame, and the empty payload has a
  // good checksum and parses, but fails validation.
  const Case kCases[] = {
      {"flipped payload byte", flipped, "cache: corrupt full-segment entry: receipt checksum mismatch"},
      {"trailing byte", longer, "cache: corrupt full-segment entry: invalid receipt length"},
      {"short", bytes->substr(0, 60), "cache: corrupt full-segment entry: invalid receipt header"},
      {"header", "X" + bytes->substr(1), "cache: corrupt full-segment entry: invalid receipt header"},
      {"empty payload", frame(""), "cache: corrupt full-segment entry: validate receipt: "},
      {"non-canonical", frame(reversed), "cache: corrupt full-segment entry: non-canonical receipt"},
  };
  for (const Case& tc : kCases) {
    auto r = decodeReceipt(tc.data);
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_TRUE(base::Is(r.error(), ErrCorruptFullSegment)) << tc.name;
    // Matches a prefix, because the validation case ends in text that comes from the validator.
    EXPECT_EQ(r.error().Message().rfind(tc.message, 0), 0u) << tc.name << ": " << r.error().Message();
  }
  // An empty payload gives the smallest frame, 25 + 4 + 0 + 32 bytes, which is the lower bound
  // decodeReceipt tests.
  EXPECT_EQ(frame("").size(), 61u);
}

TEST_F(ReceiptTest, WriteOnceAndBoundedRead) {
  const v1::SegmentCommit& c = commit(1);
  auto dir = openAbsoluteDirectoryNoFollow(dir_.Join("entry"), true, 0700);
  ASSERT_OK(dir);
  ASSERT_OK(writeReceipt(*dir, ".", c));
  auto first = base::ReadFile(dir_.Join("entry/CACHE-RECEIPT"));
  ASSERT_OK(first);
  // The second write must fail even though the commit is the same, and the file must keep its
  // first content.
  base::Error again = writeReceipt(*dir, ".", c);
  EXPECT_TRUE(base::Is(again, base::ErrExist)) << again.Message();
  EXPECT_EQ(*base::ReadFile(dir_.Join("entry/CACHE-RECEIPT")), *first);
  auto read = readReceipt(*dir, ".");
  ASSERT_OK(read);
  EXPECT_EQ(read->bytes, static_cast<int64_t>(first->size()));

  // Oversized: refused from its status alone; a link: refused at the open.
  auto big = openAbsoluteDirectoryNoFollow(dir_.Join("big"), true, 0700);
  ASSERT_OK(big);
  // One byte over the limit. The content is not a receipt either, so the exact message proves that
  // the size was refused before decoding.
  ASSERT_OK(base::WriteFile(dir_.Join("big/CACHE-RECEIPT"), std::string(kMaxReceiptBytes + 1, 'x'), 0600));
  EXPECT_EQ(readReceipt(*big, ".").error().Message(),
            "cache: corrupt full-segment entry: receipt is not a bounded regular file");
  auto linked = openAbsoluteDirectoryNoFollow(dir_.Join("linked"), true, 0700);
  ASSERT_OK(linked);
  // The link points at a valid receipt, so a refusal can only come from the link itself and not
  // from what it leads to.
  ASSERT_EQ(::symlink(dir_.Join("entry/CACHE-RECEIPT").c_str(), dir_.Join("linked/CACHE-RECEIPT").c_str()), 0);
  auto viaLink = readReceipt(*linked, ".");
  ASSERT_FALSE(viaLink.has_value());
  EXPECT_NE(viaLink.error().Message().find("open anchored receipt"), std::string::npos);
}

TEST(ErrorsJoin, OnlyTheLastStaysIdentifiable) {
  base::Error a = base::NewError("a"), b = base::NewError("b");
  // Empty errors add neither text nor a separator. Callers that test a joined error with base::Is
  // can recognize just the last real one, so the order of the list matters.
  base::Error joined = errorsJoin({base::Error(), a, base::Error(), b});
  EXPECT_EQ(joined.Message(), "a; b");
  EXPECT_TRUE(base::Is(joined, b));
  EXPECT_FALSE(base::Is(joined, a));
  EXPECT_OK(errorsJoin({base::Error(), base::Error()}));
  // A lone error comes back as it was and keeps its identity.
  EXPECT_EQ(errorsJoin({a}), a);
}

}  // namespace
}  // namespace quorvantis::cache
