/*
 * Exercises the record helpers at the points where their outcome changes: a size of exactly the
 * cap and one byte more, a key that is absent, equal or different, and a store without conditional
 * operations. Some exact messages and error identities are compared as well as error kinds, so a
 * changed wrapping shows up here.
 */
#include "internal/catalog/objects.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "internal/catalog/errors.h"
#include "internal/catalog/catalog_testing.h"
#include "internal/publication/errors.h"
#include "test/testing.h"

namespace quorvantis::catalog {
namespace {

using testing::getObject;
using testing::putObject;

class ObjectsTest : public testing::storeTest<> {};

TEST_F(ObjectsTest, ReadObjectCapIsInclusive) {
  putObject(store_, "exact", std::string(kMaxRecordBytes, 'x'));
  putObject(store_, "over", std::string(kMaxRecordBytes + 1, 'x'));

  auto exact = readObject(ctx(), store_, "exact");
  ASSERT_TRUE(exact.has_value()) << exact.error().Message();
  EXPECT_EQ(exact->size(), static_cast<size_t>(kMaxRecordBytes));

  auto over = readObject(ctx(), store_, "over");
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(base::Is(over.error(), publication::ErrCapacityRejected));
  EXPECT_EQ(over.error().Message(), "publication: capacity rejected: object \"over\" exceeds 4194304 bytes");

  auto missing = readObject(ctx(), store_, "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(isNotFound(missing.error()));
  // Absence counts both as not found and as an invalid authoritative object, so code that treats
  // the two differently must test for not found first.
  EXPECT_TRUE(invalidAuthoritativeObject(missing.error()));

  auto noKey = readObject(ctx(), store_, "");
  ASSERT_FALSE(noKey.has_value());
  EXPECT_TRUE(base::Is(noKey.error(), publication::ErrInvalidEnvelope));
}

TEST_F(ObjectsTest, BoundedStoreCapsEachGet) {
  putObject(store_, "exact", std::string(kMaxRecordBytes, 'x'));
  putObject(store_, "over", std::string(kMaxRecordBytes + 1, 'x'));
  boundedObjectStore bounded(store_);

  auto r = bounded.Get(ctx(), "exact");
  ASSERT_TRUE(r.has_value());
  // ReadAll goes on until the end of the stream, so it also triggers the probe read after the
  // budget of 4194304 bytes is used up.
  auto all = base::ReadAll(**r);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_EQ(all->size(), static_cast<size_t>(kMaxRecordBytes));
  EXPECT_OK((*r)->Close());

  // Opening succeeds despite the size; the cap shows during reading.
  auto o = bounded.Get(ctx(), "over");
  ASSERT_TRUE(o.has_value());
  auto failed = base::ReadAll(**o);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(base::Is(failed.error(), publication::ErrCapacityRejected));
  EXPECT_EQ(failed.error().Message(), "segment envelope exceeds 4194304 bytes: publication: capacity rejected");
  EXPECT_OK((*o)->Close());
}

TEST_F(ObjectsTest, CreateImmutableReadsBack) {
  EXPECT_OK(createImmutable(ctx(), store_, "k", "bytes"));
  // Present with the same bytes: Create fails, the read-back decides.
  EXPECT_OK(createImmutable(ctx(), store_, "k", "bytes"));
  // The collision must leave the first bytes in place, as the read below confirms.
  base::Error other = createImmutable(ctx(), store_, "k", "other");
  EXPECT_TRUE(base::Is(other, publication::ErrImmutableObjectCollision)) << other.Message();
  EXPECT_EQ(getObject(store_, "k"), "bytes");
}

TEST_F(ObjectsTest, ConditionalStoreIsRequired) {
  auto none = conditionalStore(nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), ErrConditionalPublicationUnsupported));
  // Is follows the wrapped chain and equality does not: a null store yields a wrapping error, an
  // unsuitable one the sentinel itself.
  EXPECT_NE(none.error(), ErrConditionalPublicationUnsupported);

  testing::plainStore plain(store_);
  auto unsupported = conditionalStore(&plain);
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error(), ErrConditionalPublicationUnsupported);
  EXPECT_TRUE(base::Is(createImmutable(ctx(), &plain, "k", "b"), ErrConditionalPublicationUnsupported));
}

}  // namespace
}  // namespace quorvantis::catalog
