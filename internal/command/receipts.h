// The JSON receipts the commands print. Each record writes its keys in
// declaration order; fields documented as omitted are left out when zero.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quorvantis::v1 {
class CatalogGeneration;
class GCDryRun;
}  // namespace quorvantis::v1

namespace quorvantis::command {

// segment build: every key always present, printed on one line.
struct BuildReceipt {
  std::string SegmentID;
  uint64_t AcceptedDocuments = 0;
  uint64_t RejectedDocuments = 0;
  uint64_t TermCount = 0;
  int64_t PeakBufferedBytes = 0;
  int64_t PeakTemporaryBytes = 0;
  int64_t SpillBytes = 0;
  uint64_t AnalyzedTokens = 0;
  uint64_t UniqueDocumentTerms = 0;
  uint64_t Partitions = 0;
  uint64_t MiniRuns = 0;
  uint64_t CompactionRuns = 0;
  int64_t MaxMergeFanIn = 0;
  int64_t WritableBytes = 0;
  int64_t FinalLocalBytes = 0;
  std::string CheckpointPrefix;
  int64_t ObjectCount = 0;
  int64_t ObjectBytes = 0;
  int64_t ElapsedMilliseconds = 0;

  void EncodeJSON(base::json::Encoder& e) const;
};

// segment publish.
struct PublishReceipt {
  std::string Index;
  std::string SegmentID;
  std::string CommitKey;
  std::string CommitSHA256;
  std::string CheckpointPrefix;
  uint64_t DocumentCount = 0;
  uint64_t CheckpointBytes = 0;
  std::string GenerationID;       // empty when not announcing
  bool AlreadyAnnounced = false;  // omitted when false

  void EncodeJSON(base::json::Encoder& e) const;
};

struct CatalogSegmentR {
  std::string SegmentID;
  std::string CommitKey;
  std::string CommitSHA256;
  uint64_t DocumentCount = 0;
  uint64_t CheckpointBytes = 0;
  bool Retired = false;  // omitted when false

  void EncodeJSON(base::json::Encoder& e) const;
};

// catalog publish, resolve and reconcile.
struct CatalogReceipt {
  std::string Index;
  std::string GenerationID;        // empty when the operation returned none
  std::string ParentGenerationID;  // omitted when empty
  std::string LatestVersion;       // omitted when empty
  bool AlreadyAnnounced = false;   // omitted when false
  std::vector<CatalogSegmentR> Segments;  // [] when none

  void EncodeJSON(base::json::Encoder& e) const;
};

struct GCOrphanR {
  std::string Prefix;
  std::string Reason;
  uint64_t AgeMilliseconds = 0;
  uint64_t SizeBytes = 0;

  void EncodeJSON(base::json::Encoder& e) const;
};

struct GCRetentionR {
  uint32_t HistoricalGenerations = 0;
  uint64_t MaximumStreamLifetimeMillis = 0;
  uint64_t GraceMillis = 0;
  uint64_t MinimumUploadAgeMillis = 0;

  void EncodeJSON(base::json::Encoder& e) const;
};

// catalog gc-dry-run.
struct GCReceipt {
  std::string Index;
  std::string RunID;
  std::string LatestGenerationID;
  int64_t ObservedUnixMillis = 0;
  int64_t MarkedPrefixes = 0;
  std::vector<GCOrphanR> ProposedOrphans;  // [] when none
  GCRetentionR Retention;
  std::string Digest;
  // "deleted" is always the empty array: a dry run deletes nothing.

  void EncodeJSON(base::json::Encoder& e) const;
};

// Pure conversions; an absent record gives empty values.
CatalogReceipt catalogReceipt(std::string_view index, const v1::CatalogGeneration* generation,
                              std::string_view latestVersion, bool alreadyAnnounced);
GCReceipt gcReceipt(const v1::GCDryRun* run);

}  // namespace quorvantis::command
