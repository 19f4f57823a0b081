/*
 * Pins down the two answers a mirror can give. With a null store and no ObjectStore option, each
 * upload and the option check succeed although the local paths are made up. With a store set, the
 * option check, the uploads and the replica download fail instead of pretending to have copied
 * something. A counting store is shared by those calls, so one that reached it would show in the
 * count.
 */
#include "orbelkv/objmirror.h"

#include <gtest/gtest.h>

#include "orbelkv/errors.h"
#include "orbelkv/object_store.h"
#include "orbelkv/options.h"

namespace orbelkv {
namespace {

// Records every call; the mirror must make none without an object store.
class CountingStore final : public ObjectStore {
 public:
  // Succeeds after counting, so an error the tests see from an upload cannot have come from this
  // store.
  base::Error Delete(const base::Context&, std::string_view) override { return count(); }
  base::Result<bool> Exists(const base::Context&, std::string_view) override {
    note();
    return false;
  }
  base::Result<std::unique_ptr<base::ReadCloser>> Get(const base::Context&, std::string_view) override {
    note();
    return base::Err(base::ErrNotExist);
  }
  base::Result<std::vector<std::string>> List(const base::Context&, std::string_view) override {
    note();
    return std::vector<std::string>{};
  }
  base::Error Put(const base::Context&, std::string_view, base::Reader*, int64_t) override { return count(); }
  int calls = 0;

 private:
  void note() { ++calls; }
  base::Error count() {
    note();
    return {};
  }
};

TEST(ObjectMirror, WithoutStoreEverythingSucceedsAndDoesNothing) {
  objectMirror m(nullptr, "/db", base::Background());
  manifest::SSTMeta t;
  t.ID = 12;
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means success, here for a
  // local file that does not exist.
  EXPECT_FALSE(m.objUpload("MANIFEST", "/does/not/exist"));
  EXPECT_FALSE(m.objUploadSSTable("docs", "/db/cf_docs/12.klog", {7, 9}, t));
  EXPECT_FALSE(m.objUploadManifest());
  m.objDeleteSSTable("docs", t);
  m.objDeleteBlob("docs", 7);
  m.objDeleteCFPrefix("docs");
  Options o;
  o.Path = "/db";
  EXPECT_FALSE(checkObjectStoreSupport(o));
}

TEST(ObjectMirror, ObjectStoreModeIsRefusedClearly) {
  auto store = std::make_shared<CountingStore>();
  Options o;
  o.Path = "/db";
  o.ObjectStore = store;
  base::Error err = checkObjectStoreSupport(o);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrInvalidArguments));
  EXPECT_EQ(err.Message(),
            "orbelkv: invalid arguments: object-store mode (Options.ObjectStore) is not supported yet");

  // Nothing claims to have mirrored: the uploads fail, the store is untouched.
  objectMirror m(store, "/db", base::Background());
  manifest::SSTMeta t;
  EXPECT_TRUE(base::Is(m.objUploadManifest(), ErrInvalidArguments));
  EXPECT_TRUE(m.objUpload("k", "/p"));
  EXPECT_TRUE(m.objUploadSSTable("docs", "/p", {}, t));
  auto replica = syncReplicaFiles(base::Background(), store, "/db");
  ASSERT_FALSE(replica.has_value());
  EXPECT_TRUE(base::Is(replica.error(), ErrInvalidArguments));
  // Options, mirror and replica call share this one object, so zero covers them all.
  EXPECT_EQ(store->calls, 0);
}

}  // namespace
}  // namespace orbelkv
