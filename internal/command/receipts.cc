/*
 * Turns command results into JSON receipts in two steps. The conversion functions copy protobuf
 * catalog and dry-run records into plain structs, changing raw digests to hex, and the EncodeJSON
 * methods then write those structs to an encoder. Nested records write themselves into the encoder
 * they are handed, so the caller must already have written the key or opened the array around
 * them. Optional keys are decided while encoding, not while converting.
 */
#include "internal/command/receipts.h"

#include "base/hash.h"
#include "quorvantis/v1/catalog.pb.h"

namespace quorvantis::command {

// Writes each key without a condition, so zero counts still appear. The order of the calls is the
// order in the output and is compared by the build receipt test; a new field needs its key added
// there too. Uint and Int follow the signedness of the fields.
void BuildReceipt::EncodeJSON(base::json::Encoder& e) const {
  e.BeginObject();
  e.Key("segment_id");
  e.String(SegmentID);
  e.Key("accepted_documents");
  e.Uint(AcceptedDocuments);
  e.Key("rejected_documents");
  e.Uint(RejectedDocuments);
  e.Key("term_count");
  e.Uint(TermCount);
  e.Key("peak_buffered_bytes");
  e.Int(PeakBufferedBytes);
  e.Key("peak_temporary_bytes");
  e.Int(PeakTemporaryBytes);
  e.Key("spill_bytes");
  e.Int(SpillBytes);
  e.Key("analyzed_tokens");
  e.Uint(AnalyzedTokens);
  e.Key("unique_document_terms");
  e.Uint(UniqueDocumentTerms);
  e.Key("partitions");
  e.Uint(Partitions);
  e.Key("mini_runs");
  e.Uint(MiniRuns);
  e.Key("compaction_runs");
  e.Uint(CompactionRuns);
  e.Key("max_merge_fan_in");
  e.Int(MaxMergeFanIn);
  e.Key("writable_bytes");
  e.Int(WritableBytes);
  e.Key("final_local_bytes");
  e.Int(FinalLocalBytes);
  e.Key("checkpoint_prefix");
  e.String(CheckpointPrefix);
  e.Key("object_count");
  e.Int(ObjectCount);
  e.Key("object_bytes");
  e.Int(ObjectBytes);
  e.Key("elapsed_milliseconds");
  e.Int(ElapsedMilliseconds);
  e.EndObject();
}

// Writes one complete object and no key, which lets it stand directly as an array element.
void CatalogSegmentR::EncodeJSON(base::json::Encoder& e) const {
  e.BeginObject();
  e.Key("segment_id");
  e.String(SegmentID);
  e.Key("commit_key");
  e.String(CommitKey);
  e.Key("commit_sha256");
  e.String(CommitSHA256);
  e.Key("document_count");
  e.Uint(DocumentCount);
  e.Key("checkpoint_bytes");
  e.Uint(CheckpointBytes);
  // A reader of the receipt has to take a missing key as false, because false is never written
  // out.
  if (Retired) {
    e.Key("retired");
    e.Bool(true);
  }
  e.EndObject();
}

void CatalogReceipt::EncodeJSON(base::json::Encoder& e) const {
  e.BeginObject();
  e.Key("index");
  e.String(Index);
  // Unlike the parent and the version below, this key is written even when it is empty.
  e.Key("generation_id");
  e.String(GenerationID);
  if (!ParentGenerationID.empty()) {
    e.Key("parent_generation_id");
    e.String(ParentGenerationID);
  }
  if (!LatestVersion.empty()) {
    e.Key("latest_version");
    e.String(LatestVersion);
  }
  if (AlreadyAnnounced) {
    e.Key("already_announced");
    e.Bool(true);
  }
  // The array is opened and closed whether or not there are segments, so an empty catalog gives
  // "[]" and not a missing key.
  e.Key("segments");
  e.BeginArray();
  for (const auto& s : Segments) s.EncodeJSON(e);
  e.EndArray();
  e.EndObject();
}

void GCOrphanR::EncodeJSON(base::json::Encoder& e) const {
  e.BeginObject();
  e.Key("prefix");
  e.String(Prefix);
  e.Key("reason");
  e.String(Reason);
  e.Key("age_milliseconds");
  e.Uint(AgeMilliseconds);
  e.Key("size_bytes");
  e.Uint(SizeBytes);
  e.EndObject();
}

void GCRetentionR::EncodeJSON(base::json::Encoder& e) const {
  e.BeginObject();
  e.Key("historical_generations");
  e.Uint(HistoricalGenerations);
  e.Key("maximum_stream_lifetime_millis");
  e.Uint(MaximumStreamLifetimeMillis);
  e.Key("grace_millis");
  e.Uint(GraceMillis);
  e.Key("minimum_upload_age_millis");
  e.Uint(MinimumUploadAgeMillis);
  e.EndObject();
}

// Combines the run's identity, its proposals and the retention settings in one object. The marked
// prefixes are given as a count only, while the orphans are listed in full.
void GCReceipt::EncodeJSON(base::json::Encoder& e) const {
  e.BeginObject();
  e.Key("index");
  e.String(Index);
  e.Key("run_id");
  e.String(RunID);
  e.Key("latest_generation_id");
  e.String(LatestGenerationID);
  e.Key("observed_unix_millis");
  e.Int(ObservedUnixMillis);
  e.Key("marked_prefixes");
  e.Int(MarkedPrefixes);
  e.Key("proposed_orphans");
  e.BeginArray();
  for (const auto& o : ProposedOrphans) o.EncodeJSON(e);
  e.EndArray();
  // Retention writes only its object, so the key has to come first.
  e.Key("retention");
  Retention.EncodeJSON(e);
  e.Key("digest");
  e.String(Digest);
  e.Key("deleted");
  e.BeginArray();
  e.EndArray();
  e.EndObject();
}

// Builds the receipt from a generation that may be null. The segments keep the order they have in
// the generation, and retired ones are copied as well with their mark.
CatalogReceipt catalogReceipt(std::string_view index, const v1::CatalogGeneration* generation,
                              std::string_view latestVersion, bool alreadyAnnounced) {
  CatalogReceipt r;
  r.Index = std::string(index);
  r.LatestVersion = std::string(latestVersion);
  r.AlreadyAnnounced = alreadyAnnounced;
  // Index, version and the announced flag are set before this return, so they are reported even
  // without a generation; the IDs stay empty and the segment list has no entries.
  if (generation == nullptr) return r;
  r.GenerationID = generation->generation_id();
  r.ParentGenerationID = generation->parent_generation_id();
  r.Segments.reserve(static_cast<size_t>(generation->segments_size()));
  for (const auto& s : generation->segments()) {
    r.Segments.push_back(CatalogSegmentR{
        .SegmentID = s.segment_id(),
        .CommitKey = s.commit_key(),
        .CommitSHA256 = base::HexEncode(s.commit_sha256()),
        .DocumentCount = s.document_count(),
        .CheckpointBytes = s.checkpoint_bytes(),
        .Retired = s.retired(),
    });
  }
  return r;
}

GCReceipt gcReceipt(const v1::GCDryRun* run) {
  GCReceipt r;
  // Without a run even the index is empty, since it too comes from the record; the counts stay at
  // their zero defaults.
  if (run == nullptr) return r;
  r.Index = run->index();
  r.RunID = run->run_id();
  r.LatestGenerationID = run->latest_generation_id();
  r.ObservedUnixMillis = run->observed_unix_millis();
  // Keeps just the number of prefixes; the prefixes themselves do not reach the receipt.
  r.MarkedPrefixes = run->marked_prefixes_size();
  r.ProposedOrphans.reserve(static_cast<size_t>(run->proposed_orphans_size()));
  for (const auto& o : run->proposed_orphans()) {
    r.ProposedOrphans.push_back(GCOrphanR{
        .Prefix = o.prefix(),
        .Reason = o.reason(),
        .AgeMilliseconds = o.age_milliseconds(),
        .SizeBytes = o.size_bytes(),
    });
  }
  // The run's retained_generations becomes historical_generations in the output, so the two names
  // refer to the same number.
  r.Retention = GCRetentionR{
      .HistoricalGenerations = run->retained_generations(),
      .MaximumStreamLifetimeMillis = run->maximum_stream_lifetime_millis(),
      .GraceMillis = run->grace_millis(),
      .MinimumUploadAgeMillis = run->minimum_upload_age_millis(),
  };
  // The digest is raw bytes in the record and becomes two hex characters per byte, which keeps it
  // printable as a JSON string.
  r.Digest = base::HexEncode(run->digest());
  return r;
}

}  // namespace quorvantis::command
