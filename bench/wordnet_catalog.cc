/*
 * Cuts the wordnet lines into three runs, takes each through the build and publish commands, and
 * gives the options that open the outcome. The functions agree on the objects directory under root
 * and on the index name, and publishing has to come first, since the options only point at that
 * store. Each part is published from the files its build left on disk, under the segment id its
 * receipt names.
 */
#include "bench/wordnet_catalog.h"

#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/io.h"
#include "base/json.h"
#include "base/path.h"
#include "bench/wordnet.h"
#include "internal/command/commands.h"
#include "orbelkv/objstore/fs.h"

namespace qvbench {

namespace command = quorvantis::command;

base::Error PublishWordnetThirds(const std::string& root) {
  // Each benchmark removes its scratch directory when it returns: a later
  // one of the same process over the same root publishes again.
  static std::string published;
  static base::Error result;
  // Only the last root is remembered, and a failed attempt as well: while root exists its error is
  // returned again without another try. The statics have no lock, so calls must not overlap.
  if (published == root && base::StatPath(root).has_value()) return result;
  published = root;
  // The lambda gives the macros something to return from, so that an error lands in result instead
  // of leaving the function unrecorded.
  result = [&]() -> base::Error {
    (void)base::RemoveAll(root);
    RETURN_IF_ERROR(base::MakeDir(root));
    RETURN_IF_ERROR(base::MakeDir(base::path::Join(root, "objects")));
    ASSIGN_OR_RETURN(std::string all, base::ReadFile(qvbench::WordnetDataDir() + "wordnet.jsonl"));
    std::vector<std::string> lines;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
    for (int part = 0; part < 3; part++) {
      const std::string dir = base::path::Join(root, "part" + std::to_string(part));
      std::string text;
      // Multiplying before dividing leaves no line out and takes none twice: 10 lines split into 0
      // to 2, 3 to 5 and 6 to 9.
      for (size_t i = lines.size() * part / 3; i < lines.size() * (part + 1) / 3; i++) text += lines[i] + "\n";
      RETURN_IF_ERROR(base::MakeDir(dir));
      RETURN_IF_ERROR(base::WriteFile(base::path::Join(dir, "input.jsonl"), text));
      std::string receipt, err;
      base::StringWriter o(&receipt), e(&err);
      RETURN_IF_ERROR(command::RunBuild(
          base::Background(),
          std::vector<std::string>{"--schema", qvbench::WordnetDataDir() + "schema.json", "--input",
                                   base::path::Join(dir, "input.jsonl"), "--work-dir", base::path::Join(dir, "work"),
                                   "--object-dir", base::path::Join(dir, "build-objects"), "--checkpoint", "part"},
          o, e));
      auto v = base::json::Parse(receipt);
      if (!v.has_value()) return base::NewError("wordnet catalog: bad build receipt");
      std::string out;
      base::StringWriter po(&out), pe(&err);
      RETURN_IF_ERROR(command::RunSegmentPublish(
          base::Background(),
          std::vector<std::string>{"--index", "wordnet", "--segment-id", v->Find("segment_id")->text(),
                                   "--segment-dir", base::path::Join(dir, "work/segment"), "--object-dir",
                                   base::path::Join(root, "objects")},
          po, pe));
    }
    return {};
  }();
  return result;
}

base::Result<quorvantis::serving::OpenOptions> WordnetOpenOptions(const std::string& root,
                                                                  const std::string& cacheDir,
                                                                  quorvantis::v1::StorageMode mode) {
  ASSIGN_OR_RETURN(auto fs, orbelkv::objstore::FS::NewFS(base::path::Join(root, "objects")));
  quorvantis::serving::OpenOptions o;
  o.Index = "wordnet";
  o.Root = "indexes";
  o.Mode = mode;
  o.Store = std::shared_ptr<orbelkv::ObjectStore>(std::move(fs));
  o.CacheDir = cacheDir;
  // The braces make the shift 64 bits wide; 8 << 30 would overflow an int.
  o.FullBytes = int64_t{8} << 30;
  o.FullEntries = 32;
  o.BlockBytes = int64_t{2} << 30;
  o.BlockEntries = 1048576;
  o.ScanThresholdPermille = 200;
  // The ratio has to stay above one, here 5/4, and the two Remote floors above zero, or the
  // storage policy refuses them.
  o.HysteresisNumerator = 5;
  o.HysteresisDenominator = 4;
  o.RemoteLatencyFloor = 2000000;
  o.RemoteThroughputFloor = uint64_t{64} << 20;
  o.HydrateThroughputFloor = uint64_t{128} << 20;
  return o;
}

}  // namespace qvbench
