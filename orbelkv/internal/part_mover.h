// The parts of a part move that need no database: the age rule of the part
// mover, and carrying out a move's plan of file copies and uploads with its
// clean-up. The move itself (MovePartToTier, RunPartMover) is the engine's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "orbelkv/internal/tiers.h"

namespace orbelkv {

class ObjectStore;

// The rule whose prefix begins key, the longest (the earlier of equally
// long ones); null when none matches or the winner's tier is "ssd".
const TierRule* matchTierRule(const std::vector<TierRule>& rules, std::string_view key);

// The object name a table gets when it is published on a shared tier:
// filename::PartObjectStem of (family, nonce, table id).
std::string sharedObjectStem(std::string_view family, uint64_t nonce, uint64_t tableID);

// Whether the mover moves a part now: a rule matched the part, its tier is
// not the part's tier (exact comparison), the part's newest entry time is
// known (not 0), and the part is strictly older than the rule's MinAge.
bool partMoveDue(const TierRule* rule, std::string_view partTier, int64_t maxEntryTime, int64_t nowNanos);

// One file of a move's plan: an upload to dst.Path in dst.Store, or a local
// copy to the path dst.Path.
struct fileCopy {
  std::string src;
  tierLocation dst;
};

// One object a move uploaded, kept for clean-up.
struct storeObject {
  std::shared_ptr<ObjectStore> store;
  std::string key;
};

// What carrying out a plan has written so far. A failed plan cleans it up;
// a completed one keeps it (the move's install takes over).
class movePlanRun {
 public:
  // ctx is the object-store context of the database (uploads and deletes).
  movePlanRun(base::Context ctx, std::string part, std::string tier)
      : ctx_(std::move(ctx)), part_(std::move(part)), tier_(std::move(tier)) {}

  // Carries out the plan in order. Uploads are recorded before they are
  // made and local copies before they are written, so that a failure cleans
  // up the failed file too. The first time a local destination directory is
  // met it is created with its parents (0755). The first failure cleans up
  // and returns the move's message for it.
  base::Error carryOut(const std::vector<fileCopy>& plan);
  // Fsyncs every destination directory met; a failure cleans up.
  base::Error syncDirs();
  // Removes every recorded local copy, then deletes every recorded object;
  // every result is ignored. Created directories stay.
  void cleanup();

  const std::vector<std::string>& dirs() const { return dirs_; }

 private:
  base::Context ctx_;
  std::string part_;
  std::string tier_;
  std::vector<std::string> copied_;
  std::vector<storeObject> uploaded_;
  std::vector<std::string> dirs_;
};

}  // namespace orbelkv
