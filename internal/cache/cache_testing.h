// Test support of the disk cache: real segments published into a
// filesystem object store, a store whose answers a test can bend, and a
// manager opened on a temporary root.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/event.h"
#include "internal/cache/manager.h"
#include "internal/publication/namespace.h"
#include "orbelkv/objstore/object_store.h"
#include "quorvantis/v1/segment.pb.h"
#include "test/forwarding_store.h"
#include "test/testing.h"

namespace quorvantis::cache::testing {

// Builds a small real segment (its ID's last byte is idByte, its documents
// vary with it), uploads its store checkpoint under the index namespace and
// publishes segment.pb and segment.commit. Returns the commit.
v1::SegmentCommit publishSegment(orbelkv::ObjectStore* store, const std::string& workDir, uint8_t idByte);

// The namespace every published test segment lives in.
publication::Namespace testNamespace();

// Forwards to an inner store; a test may bend Get and List and counts the
// Gets.
class bendStore final : public qvtest::ForwardingStore {
 public:
  explicit bendStore(std::shared_ptr<orbelkv::ObjectStore> inner) : ForwardingStore(std::move(inner)) {}
  base::Result<std::unique_ptr<base::ReadCloser>> Get(const base::Context& ctx, std::string_view key) override;
  base::Result<std::vector<std::string>> List(const base::Context& ctx, std::string_view prefix) override;

  // Called before each Get: may fail it or block.
  std::function<base::Error(const base::Context& ctx, std::string_view key)> beforeGet;
  // Appended to the bytes of every checkpoint object (not records).
  std::string appendToObjects;
  // Appended to each listing.
  std::vector<std::string> extraListed;
  std::atomic<int> gets{0};
  std::atomic<int> objectGets{0};  // Gets of checkpoint objects
};

// A temporary root with an FS object store holding published segments.
class cacheTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::shared_ptr<Manager> open(ManagerOptions o = {});
  // The commit published for idByte (published on first use).
  const v1::SegmentCommit& commit(uint8_t idByte);

  qvtest::TempDir dir_;
  std::string root_;
  std::shared_ptr<orbelkv::ObjectStore> fs_;
  std::shared_ptr<bendStore> store_;
  std::map<uint8_t, v1::SegmentCommit> commits_;
};

// Holds the block writer before each batch until released (at most a
// minute, so that a writer that never gets there fails a test instead of
// hanging it).
struct writerHold {
  base::Event reached, released;
  void install(Manager& m);
};

// Waits for e at most a minute.
base::Error waitMinute(const base::Event& e);

// The names in a directory, sorted.
std::vector<std::string> names(const std::string& dir);

}  // namespace quorvantis::cache::testing
