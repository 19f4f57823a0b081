// segment publish: a segment that segment build left in a local directory
// goes into the object store under the index's namespace (checkpoint,
// metadata and commit records) and, by default, into a new catalog
// generation.
#include "base/format.h"
#include "base/hash.h"
#include "base/utf8.h"
#include "internal/catalog/publisher.h"
#include "internal/command/commands.h"
#include "internal/command/object_store_flags.h"
#include "internal/command/plumbing.h"
#include "internal/command/receipts.h"
#include "internal/metrics/metrics.h"
#include "internal/execution/verify.h"
#include "internal/segment/publish/publish.h"
#include "internal/segment/read/open_local.h"
#include "internal/segment/read/reader.h"
#include "quorvantis/v1/segment.pb.h"

namespace quorvantis::command {

void PublishReceipt::EncodeJSON(base::json::Encoder& e) const {
  e.BeginObject();
  e.Key("index");
  e.String(Index);
  e.Key("segment_id");
  e.String(SegmentID);
  e.Key("commit_key");
  e.String(CommitKey);
  e.Key("commit_sha256");
  e.String(CommitSHA256);
  e.Key("checkpoint_prefix");
  e.String(CheckpointPrefix);
  e.Key("document_count");
  e.Uint(DocumentCount);
  e.Key("checkpoint_bytes");
  e.Uint(CheckpointBytes);
  // Written even when the segment was not announced, in which case the value is the empty string;
  // only already_announced is left out.
  e.Key("generation_id");
  e.String(GenerationID);
  if (AlreadyAnnounced) {
    e.Key("already_announced");
    e.Bool(true);
  }
  e.EndObject();
}

// Runs in a fixed order: parse, check the flags, open the namespace and the local segment, compare
// identities, publish, announce if asked, and print the receipt last. Each failure returns at
// once, so a receipt on out means that every requested step succeeded.
base::Error RunSegmentPublish(const base::Context& ctx, std::span<const std::string> args, base::Writer& out,
                              base::Writer& err) {
  FlagSet fs("segment publish", &out);
  std::string* index = fs.String("index", "", "index name");
  std::string* segmentID = fs.String("segment-id", "", "32 lowercase hex characters");
  std::string* segmentDir = fs.String("segment-dir", "", "locally built segment directory");
  std::string* builderVersion = fs.String("builder-version", "", "builder identity recorded in the commit");
  std::string* expectedParent = fs.String("expected-parent", "", "generation this announcement expects to extend");
  bool* announce = fs.Bool("announce", true, "announce the segment to the catalog after publishing");
  // The store flags have to be bound before the parse, or arguments such as --object-dir would be
  // unknown to it.
  objectStoreFlags storeFlags = bindObjectStoreFlags(fs);
  ASSIGN_OR_RETURN(ParseOutcome outcome, parseCommandFlags(fs, args, "segment publish"));
  if (outcome == ParseOutcome::kHelp) return {};

  // Comes before the ID check so that an absent --segment-id is reported as missing and not as an
  // ID of the wrong length.
  RETURN_IF_ERROR(missingFlags("segment publish",
                               {{"--index", *index}, {"--segment-id", *segmentID}, {"--segment-dir", *segmentDir}}));
  RETURN_IF_ERROR(validateSegmentID(*segmentID));
  // Every flag's form is checked before the first object is written: a
  // publication refused at the end would leave the whole segment behind.
  RETURN_IF_ERROR(validateExpectedParent("segment publish", *expectedParent));
  // %q prints the offending bytes escaped, for example "v\xff1", so the message itself stays
  // readable.
  if (!base::utf8::Valid(*builderVersion)) {
    return base::Errorf("segment publish: --builder-version %q is not valid UTF-8", *builderVersion);
  }
  ASSIGN_OR_RETURN(openedNamespace opened, openNamespace(storeFlags, *index));

  auto reader = segment::OpenLocalSegment(ctx, *segmentDir);
  if (!reader) return base::Errorf("segment publish: open segment: %w", reader.error());
  // Closed once, after everything else (the receipt included).
  struct readerCloser {
    // Borrowed from the reader above. Locals are destroyed in reverse order, so Close runs while
    // the reader still exists; keep this declared after it.
    segment::Reader* r;
    ~readerCloser() { (void)r->Close(); }
  } closeReader{reader->get()};

  const codec::SegmentMetadata metadata = (*reader)->Metadata();
  // Hex gives two characters per byte, so a match with the 32-character flag needs a 16-byte
  // identity.
  const std::string builtID = base::HexEncode(std::span<const uint8_t>(metadata.SegmentID));
  // Catches a directory paired with the wrong ID before anything is published under that ID.
  if (builtID != *segmentID) {
    return base::Errorf("segment publish: --segment-id %s is not the built segment's identity %s", *segmentID,
                        builtID);
  }

  segment::PublishOptions po;
  po.Namespace = opened.ns;
  po.SegmentID = *segmentID;
  po.Store = opened.store;
  po.BuilderVersion = builderVersion->empty() ? "quorvantis-cli" : *builderVersion;
  // The nonce is the segment's own identity, so publishing the same built segment again passes the
  // same nonce.
  po.BuildNonce = metadata.SegmentID;
  po.Verify = execution::VerifySegmentSamples;
  auto published = segment::Publish(ctx, **reader, po);
  if (!published) return base::Errorf("segment publish: publish: %w", published.error());

  // Refers into published, which must stay alive until the announcement and the receipt are done.
  const v1::SegmentCommit& commit = *published->Commit;
  // GenerationID and AlreadyAnnounced keep their defaults here, and stay that way with
  // --announce=false.
  PublishReceipt receipt{
      .Index = *index,
      .SegmentID = *segmentID,
      .CommitKey = published->CommitKey,
      .CommitSHA256 = base::HexEncode(commit.commit_digest()),
      .CheckpointPrefix = commit.segment().checkpoint_prefix(),
      .DocumentCount = commit.segment().document_count(),
      .CheckpointBytes = commit.segment().checkpoint_bytes(),
  };
  // Announcing needs the commit that the publish step returned, so it cannot move earlier. An
  // error in this block ends the command without a receipt, although the segment has already been
  // published.
  if (*announce) {
    ASSIGN_OR_RETURN(metrics::Registry registry, metrics::New("catalog-publisher"));
    // The publisher only borrows the store and the registry through pointers; both are declared
    // before it and so outlive it.
    catalog::Publisher publisher{.Store = opened.store.get(), .Namespace = opened.ns, .Metrics = &registry};
    auto announced = publisher.Announce(ctx, &commit, *expectedParent);
    if (!announced) return base::Errorf("segment publish: announce: %w", announced.error());
    receipt.GenerationID = announced->State.Generation.generation_id();
    receipt.AlreadyAnnounced = announced->AlreadyAnnounced;
  }
  return writeJSON(out, receipt);
}

}  // namespace quorvantis::command
