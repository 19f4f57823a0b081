// The texts of the part operations' errors, one table per operation, so
// that each message is written once and its tests pin it byte for byte.
// They are format strings for base::Errorf; where a message wraps a
// sentinel it begins with "%w: " and the sentinel is named beside it. A
// part that does not exist is reported by errNoSuchPart (partcollect.h),
// like every part collection error.
#pragma once

#include <string_view>

namespace orbelkv {

// Shared by every operation on a family.
namespace partmsg {
// ErrInvalidArguments.
inline constexpr std::string_view kNilFamily = "%w: nil column family";
}  // namespace partmsg

// DetachPart.
namespace detachmsg {
// ErrInvalidArguments.
inline constexpr std::string_view kDefaultPartition =
    "%w: the implicit default partition is not a detachable part";
// ErrAlreadyExists (dir, last element of dir).
inline constexpr std::string_view kFinishedDetach =
    "%w: %s already holds a finished detach's files; if %q is still listed in the catalog this is a "
    "stalled detach — move the directory aside and retry; if it is not, the detach completed and this "
    "may be the only copy — attach it back or archive it first";
// (part, table id, cause)
inline constexpr std::string_view kLinkTable = "detach %q: linking table %d: %w";
// (part, blob id, cause)
inline constexpr std::string_view kLinkBlob = "detach %q: linking blob %d: %w";
// (part, dir, cause)
inline constexpr std::string_view kSync = "detach %q: syncing %s: %w";
// (part, cause)
inline constexpr std::string_view kClearMarker = "detach %q: clearing the incomplete marker: %w";
// linkOrCopyDurable (dst, cause).
inline constexpr std::string_view kClearLeftover = "clearing the leftover name %s from an earlier attempt: %w";
}  // namespace detachmsg

// AttachPart. Every refusal wraps ErrInvalidArguments unless noted.
namespace attachmsg {
inline constexpr std::string_view kNoDir = "%w: AttachPart needs a directory holding the part's files";
// (dir, family)
inline constexpr std::string_view kOwnDir = "%w: %s is column family %q's own directory, not a detached part";
// (dir, ".detach-incomplete")
inline constexpr std::string_view kIncomplete =
    "%w: the detach that produced %s never completed (%s is present), so this directory may hold only "
    "part of the part";
// (dir, failure)
inline constexpr std::string_view kMarkerStat = "%w: %s: %v";
// (dir, failure)
inline constexpr std::string_view kReadDir = "%w: reading %s: %v";
// (dir)
inline constexpr std::string_view kNoKlogs = "%w: %s holds no .klog files, so there is no part to attach";
// (dir, count)
inline constexpr std::string_view kNoCanonicalKlogs =
    "%w: %s holds %d .klog file(s), none named <id>.klog, so there is no part to attach";
// (path, failure)
inline constexpr std::string_view kInspect = "%w: %s: %v";
// (path, failure)
inline constexpr std::string_view kNotSSTable = "%w: %s is not a readable SSTable: %v";
// (path, error)
inline constexpr std::string_view kScan = "%w: %s does not scan cleanly: %v";
// (path, MaxSeq, floor)
inline constexpr std::string_view kAboveFloor =
    "%w: %s has max sequence %d, above this database's visible sequence %d: it was written by a "
    "different database, and its sequences would outrank live data here";
// (blob id, family)
inline constexpr std::string_view kBlobLive =
    "%w: blob id %d is already live in column family %q; blob ids are embedded in klog entries and "
    "cannot be renumbered, so this part appears to be attached already (or its ids were reused)";
// (dir, source path, cause); no sentinel.
inline constexpr std::string_view kCopy = "attach %s: copying %s: %w";
// (source table path, blob id, dir, failure)
inline constexpr std::string_view kBlobMissing = "%w: table %s references blob file %d, which is not in %s: %v";
// ErrBusy (blob id, dst).
inline constexpr std::string_view kBlobOccupied =
    "%w: blob id %d's path %s is occupied. Either a file this database retired but has not unlinked "
    "yet (its deletion is queued behind a checkpoint, backup or clone) — retry once background "
    "deletions drain; or an orphan left by an earlier crash, which only a reopen collects (Open sweeps "
    "unclaimed .blob files)";
// (dir, blob id, cause); no sentinel.
inline constexpr std::string_view kCopyBlob = "attach %s: copying blob %d: %w";
// (dir, family directory, cause); no sentinel.
inline constexpr std::string_view kSync = "attach %s: syncing %s: %w";
}  // namespace attachmsg

// FreezePart.
namespace freezemsg {
// ErrInvalidArguments.
inline constexpr std::string_view kDefaultPartition =
    "%w: the implicit default partition is not a freezable part";
inline constexpr std::string_view kNoDest = "%w: FreezePart needs a destination directory";
// ErrAlreadyExists (D).
inline constexpr std::string_view kHasManifest = "%w: %s already holds a MANIFEST; freeze into a fresh directory";
// (partition, D, cause)
inline constexpr std::string_view kMark = "freeze %q: marking %s incomplete: %w";
// (partition, table id, cause)
inline constexpr std::string_view kCarryTable = "freeze %q: carrying table %d: %w";
// (partition, blob id, cause)
inline constexpr std::string_view kCarryBlob = "freeze %q: carrying blob %d: %w";
inline constexpr std::string_view kSizeBlob = "freeze %q: sizing blob %d: %w";
// (partition, directory, cause)
inline constexpr std::string_view kSync = "freeze %q: syncing %s: %w";
// (partition, cause)
inline constexpr std::string_view kClearMarker = "freeze %q: clearing the incomplete marker: %w";
// (partition, manifest path, cause)
inline constexpr std::string_view kWriteManifest = "freeze %q: writing %s: %w";
// Open's refusal, ErrInvalidArguments (path, ".freeze-incomplete").
inline constexpr std::string_view kIncompleteAtOpen =
    "%w: %s holds %s: a FreezePart into it never completed, so it is a directory of links to another "
    "database's files rather than a database — remove it, or retry the freeze into it (which is safe "
    "and idempotent)";
}  // namespace freezemsg

// ExportPart.
namespace exportmsg {
// ErrInvalidArguments.
inline constexpr std::string_view kDefaultPartition =
    "%w: the implicit default partition is not an exportable part";
// (partition, table id, cause)
inline constexpr std::string_view kTable = "export %q: table %d: %w";
}  // namespace exportmsg

// AttachPartByRef. Every refusal wraps ErrInvalidArguments unless noted.
namespace mountmsg {
// (tier)
inline constexpr std::string_view kNoTier =
    "%w: this database declares no tier %q; a mount reads through a tier of its own Options.Tiers, so "
    "the shared root must be declared here too (the publisher's name for it is not carried in the "
    "manifest)";
// (tier)
inline constexpr std::string_view kNotShared =
    "%w: tier %q is declared but not Shared; only a shared tier is delete-free, and mounting through a "
    "tier this process treats as its own would let retirement and the startup sweep reclaim another "
    "publisher's files";
// (Partition)
inline constexpr std::string_view kNoTables =
    "%w: the part manifest for %q names no tables, so there is nothing to mount";
// (i, Partition)
inline constexpr std::string_view kNoObject =
    "%w: table %d of part %q carries no object stem, so this manifest is not an exported publication — "
    "export the part again AFTER moving it onto the shared tier (MovePartToTier), which is what names "
    "its files";
// (i, Partition, Object)
inline constexpr std::string_view kNotPublished =
    "%w: table %d of part %q names %q, which is not a published object name (a publication is named "
    "cf_<family>/<16 hex digits>-<table id>); this manifest was not produced by exporting a published "
    "part";
// (Object)
inline constexpr std::string_view kObjectTwice = "%w: the part manifest names object %q twice";
// ErrAlreadyExists (object, family, table id).
inline constexpr std::string_view kAlreadyMounted =
    "%w: object %q is already mounted in column family %q as table %d; mounting it again would install "
    "a second catalog entry over the same bytes";
// (store type)
inline constexpr std::string_view kNoSizer = "%w: tier store %T does not implement Sizer";
// (partition, object, location, tier, failure)
inline constexpr std::string_view kUnreadable =
    "%w: mounting part %q: object %q is not readable at %s on tier %q: %v";
// (partition, location, failure)
inline constexpr std::string_view kNotSSTable = "%w: mounting part %q: %s is not a readable SSTable: %v";
// (partition, Object, label, claimed, measured)
inline constexpr std::string_view kClaim =
    "%w: mounting part %q: %s claims %s %v but the file has %v — the manifest is wrong or stale, so the "
    "whole part is refused";
// The claim labels, in the order they are compared.
inline constexpr std::string_view kEntryCount = "entry count";
inline constexpr std::string_view kMaxSequence = "max sequence";
inline constexpr std::string_view kKlogSize = "klog size";
inline constexpr std::string_view kMinKey = "min key";
inline constexpr std::string_view kMaxKey = "max key";
// ErrAlreadyExists (new table id, name, family).
inline constexpr std::string_view kStampTaken =
    "%w: mounting this part would stamp table %d with partition %q, which column family %q already "
    "materializes locally; the two would merge under one name and ListPartitions would drop the result "
    "as straddling two tiers. Rename or detach the local part first, or mount into a family that does "
    "not use the name";
}  // namespace mountmsg

// MovePartToTier and the part mover.
namespace movemsg {
// ErrInvalidArguments.
inline constexpr std::string_view kDefaultPartition =
    "%w: the implicit default partition is not a movable part";
// (tier, "ssd")
inline constexpr std::string_view kUnknownTier =
    "%w: unknown storage tier %q: MovePartToTier names a tier declared in Options.Tiers (%q and \"\" "
    "mean the default tier, which is not a move target — there is no demotion path)";
// (tier)
inline constexpr std::string_view kNoNonce =
    "%w: publishing onto shared tier %q needs an instance nonce, and this database has none: a nonce is "
    "minted at a read-write Open that declares a shared tier";
// (part, pinned count, first pinned tier, count to move)
inline constexpr std::string_view kMixed =
    "%w: partition %q has %d published table(s) pinned to shared tier %q and %d not; moving the "
    "remainder would strand a mixed-tier part — publish the whole part (move it to the shared tier) or "
    "leave it";
// (table id, part, tier)
inline constexpr std::string_view kOffStoreTier =
    "%w: table %d of partition %q is on store-backed tier %q; moving a table OFF a store-backed tier is "
    "not implemented";
// (table id, part, blob file count)
inline constexpr std::string_view kBlobsToStore =
    "%w: table %d of partition %q references %d blob file(s): blob-referencing tables cannot move to "
    "store-backed tiers yet (a reader resolves blob files locally, beside the klog)";
// (part, tier, source path, cause); no sentinel.
inline constexpr std::string_view kUpload = "part move %q -> tier %q: uploading %s: %w";
// (part, tier, cause)
inline constexpr std::string_view kDir = "part move %q -> tier %q: %w";
// (part, tier, source path, cause)
inline constexpr std::string_view kCopy = "part move %q -> tier %q: copying %s: %w";
// (part, tier, directory, cause)
inline constexpr std::string_view kSync = "part move %q -> tier %q: syncing %s: %w";
}  // namespace movemsg

}  // namespace orbelkv
