/*
 * Opens the cache root, records which directories it owns and starts recovery, and supplies the
 * identity checks and small helpers that the manager's other operations build on. OpenManager
 * normalizes the options, creates and records the owned directories, anchors the root, and then
 * runs the recovery steps in a fixed order before anyone else has the manager. Later checks turn
 * an absolute path into one relative to the root, reopen it from the held descriptor and compare
 * device and inode with the record or with a descriptor the caller holds. They therefore notice a
 * directory that was replaced under the same name.
 */
#include "internal/cache/manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "base/random.h"
#include "internal/cache/errors.h"
#include "internal/cache/nofollow.h"

namespace quorvantis::cache {

namespace {

// Inode numbers are unique only within one file system, so the device has to match as well.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

base::Result<ManagerOptions> normalizeOptions(ManagerOptions o) {
  // Zero passes here: for a budget it means no limit, and for a batch size it is replaced below by
  // a default.
  if (o.Root.empty() || o.Full.MaxBytes < 0 || o.Full.MaxEntries < 0 || o.Blocks.MaxBytes < 0 ||
      o.Blocks.MaxEntries < 0 || o.RecoveryBatchEntries < 0 || o.ScrubBatchEntries < 0) {
    return base::Err(
        base::Errorf("%w: root, budgets, and batch sizes must be non-negative", ErrInvalidManagerOptions));
  }
  if (o.RecoveryBatchEntries == 0) o.RecoveryBatchEntries = 64;
  if (o.ScrubBatchEntries == 0) o.ScrubBatchEntries = 16;
  return o;
}

// Keeps the cleaned path with the descriptor opened from it, so that the manager's root and
// rootDir come from the same resolution.
struct preparedRoot {
  std::string path;
  base::File dir;
};

base::Result<preparedRoot> prepareManagerRoot(const std::string& root) {
  std::string abs = root;
  // A relative root is fixed to the working directory of this moment: "cache" opened in "/srv/app"
  // becomes "/srv/app/cache", and a later change of directory does not move it.
  if (abs.empty() || abs[0] != '/') {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) {
      return base::Err(base::Errorf("%w: resolve root: %v", ErrInvalidManagerOptions,
                                    base::NewSysError("getwd", "", errno)));
    }
    abs = base::path::Join(buf, abs);
  }
  // relativePath compares against this string and cuts by its length, so a trailing slash or a
  // ".." left in it would give wrong relative paths.
  abs = base::path::Clean(abs);
  auto dir = openAbsoluteDirectoryNoFollow(abs, true, 0700);
  if (!dir) {
    return base::Err(
        base::Errorf("%w: open root without following links: %v", ErrInvalidManagerOptions, dir.error()));
  }
  return preparedRoot{abs, std::move(*dir)};
}

}  // namespace

base::Error FullHandle::Close() {
  // The destructor calls Close too, so an explicit Close followed by destruction must not release
  // twice. A second thread arriving during the release waits until it has finished.
  std::call_once(once_, [this] {
    if (release_) release_();
    release_ = nullptr;
  });
  return {};
}

std::string digestHex(const Digest& d) { return base::HexEncode(std::span<const uint8_t>(d.data(), d.size())); }

bool pathWithin(std::string_view base, std::string_view target) {
  // Lexical relative path from base to target, for absolute clean inputs.
  std::string b = base::path::Clean(base), t = base::path::Clean(target);
  // An absolute and a relative path have no common base, so the answer is false and neither is
  // resolved against the working directory.
  if (b.empty() || t.empty() || (b[0] == '/') != (t[0] == '/')) return false;
  if (b == t) return true;
  // The slash keeps the match on a component boundary: "/a/b" contains "/a/b/c" but not "/a/bc".
  // The root "/" already ends in one, and a second would match nothing.
  std::string prefix = b == "/" ? b : b + "/";
  return t.compare(0, prefix.size(), prefix) == 0;
}

base::Result<std::string> randomHex(size_t n) {
  std::vector<uint8_t> buf(n);
  // A failure of the random source is returned to the caller, never replaced by a predictable
  // name.
  RETURN_IF_ERROR(base::RandomBytes(buf));
  return base::HexEncode(std::span<const uint8_t>(buf));
}

base::Result<int64_t> copyContext(const base::Context& ctx, base::Writer& w, base::Reader& r, std::span<char> buf,
                                  int64_t* written) {
  int64_t total = 0;
  // Every failure path leaves through this, so *written always receives the count reached so far.
  auto fail = [&](base::Error e) -> base::Result<int64_t> {
    if (written != nullptr) *written = total;
    return base::Err(std::move(e));
  };
  for (;;) {
    if (base::Error err = ctx.Err()) return fail(err);
    base::Result<size_t> n = r.Read(buf);
    // A read of zero bytes is not the end of the input; the loop simply tries again and stops
    // normally only on ErrEOF.
    if (n.has_value() && *n > 0) {
      base::Result<size_t> wn = w.Write(std::string_view(buf.data(), *n));
      if (!wn.has_value()) return fail(wn.error());
      // Counted before the short-write test, so bytes that did arrive are included. If 4096 bytes
      // were read and 1000 written, total grows by 1000 and the copy fails with ErrShortWrite.
      total += static_cast<int64_t>(*wn);
      if (*wn < *n) return fail(base::ErrShortWrite);
    }
    if (!n.has_value()) {
      if (base::Is(n.error(), base::ErrEOF)) break;
      return fail(n.error());
    }
  }
  if (written != nullptr) *written = total;
  return total;
}

base::Error errorsJoin(std::initializer_list<base::Error> errs) {
  base::Error out;
  for (const base::Error& e : errs) {
    if (!e) continue;
    // A single error is handed back untouched, with no added text, and a list without errors gives
    // an empty error.
    if (!out) {
      out = e;
      continue;
    }
    // Each round wraps the newest error around the text so far: for a, b and c the text grows to
    // "a; b" and then "a; b; c", and only c is wrapped at the end.
    out = base::Wrapped(out.Message() + "; " + e.Message(), {e});
  }
  return out;
}

Manager::~Manager() {
  // Comes before the rest of the teardown, while the maps and descriptors the writer may use still
  // exist.
  stopBlockWriter();
  // Hydrations run on their own contexts; stop them so the join is short.
  {
    base::UniqueLock l(mu);
    for (auto& [digest, flight] : inflight) cancelFlightLocked(flight);
  }
  // Joins the hydration tasks, and must stay outside the block above: a task that needs mu to
  // finish could never end while this thread held it.
  tasks.reset();
}

// The held descriptor keeps pointing to the original directory even if that is renamed and another
// takes its name. Opening the configured path afresh and comparing the two reveals this.
base::Error Manager::configuredRootMatches() const {
  // False means that a missing root is an error here; creating a new one would hide the loss.
  auto fresh = openAbsoluteDirectoryNoFollow(root, false, 0);
  if (!fresh) {
    return base::Errorf("%w: configured root cannot be reopened without links: %v", ErrInvalidManagerOptions,
                        fresh.error());
  }
  auto held = rootDir.Stat();
  auto now = fresh->Stat();
  base::Error closeErr = fresh->Close();
  (void)closeErr;  // read-only descriptor: nothing to lose
  if (!held || !now) {
    return base::Errorf("%w: stat configured root identity: %v", ErrInvalidManagerOptions,
                        base::Join(base::internal::ToError(held), base::internal::ToError(now)));
  }
  if (!sameFile(*held, *now)) return base::Errorf("%w: configured root identity changed", ErrInvalidManagerOptions);
  return {};
}

// The result is the form used both for opening below rootDir and as the key of ownedDirectory, so
// both uses depend on the same cleaning.
base::Result<std::string> Manager::relativePath(std::string_view path) const {
  if (!pathWithin(root, path)) return base::Err(base::Errorf("%w: path escapes anchored root", ErrInvalidManagerOptions));
  std::string clean = base::path::Clean(path);
  if (clean == root) return std::string(".");
  // Skips the root and the slash after it. With root "/var/cache", ten characters long,
  // "/var/cache/recovery" is cut at 11 and gives "recovery"; for root "/" only one character goes.
  return clean.substr(root == "/" ? 1 : root.size() + 1);
}

// Works only for directories recorded by OpenManager, as a path without a record is refused. On
// success the caller receives the very descriptor that was checked, so it need not open the name
// again.
base::Result<base::File> Manager::openStableOwnedDirectory(const std::string& path) const {
  RETURN_IF_ERROR(configuredRootMatches());
  ASSIGN_OR_RETURN(std::string rel, relativePath(path));
  auto dir = openReadNoFollow(rootDir, rel, true);
  if (!dir) {
    return base::Err(
        base::Errorf("%w: open cache directory descriptor: %v", ErrInvalidManagerOptions, dir.error()));
  }
  auto rec = ownedDirectory.find(rel);
  auto st = dir->Stat();
  // The order of the tests protects the dereferences: the record and the Stat result are used only
  // once both are known to exist.
  if (rec == ownedDirectory.end() || !st || !sameFile(rec->second, *st)) {
    (void)dir->Close();
    return base::Err(base::Errorf("%w: cache-owned directory identity changed", ErrInvalidManagerOptions));
  }
  return std::move(*dir);
}

// Compares with the caller's own descriptor instead of the record, so it also serves directories
// below the root that ownedDirectory does not list.
base::Error Manager::ownedDirectoryMatches(const std::string& path, const base::File& held) const {
  RETURN_IF_ERROR(configuredRootMatches());
  ASSIGN_OR_RETURN(std::string rel, relativePath(path));
  auto fresh = openReadNoFollow(rootDir, rel, true);
  if (!fresh) return base::Errorf("%w: cache directory was replaced: %v", ErrInvalidManagerOptions, fresh.error());
  auto a = held.Stat();
  auto b = fresh->Stat();
  (void)fresh->Close();
  if (!a || !b) {
    return base::Errorf("%w: stat cache directory identity: %v", ErrInvalidManagerOptions,
                        base::Join(base::internal::ToError(a), base::internal::ToError(b)));
  }
  if (!sameFile(*a, *b)) return base::Errorf("%w: cache directory identity changed", ErrInvalidManagerOptions);
  return {};
}

base::Error Manager::validateOwnedDirectories(std::initializer_list<const std::string*> paths) const {
  // The root is checked once for the whole list; the directories are then checked in turn, and the
  // first failure ends the call.
  RETURN_IF_ERROR(configuredRootMatches());
  for (const std::string* path : paths) {
    ASSIGN_OR_RETURN(std::string rel, relativePath(*path));
    auto fresh = openReadNoFollow(rootDir, rel, true);
    if (!fresh) {
      return base::Errorf("%w: cache-owned directory was replaced: %v", ErrInvalidManagerOptions, fresh.error());
    }
    auto st = fresh->Stat();
    base::Error closeErr = fresh->Close();
    auto rec = ownedDirectory.find(rel);
    if (rec == ownedDirectory.end() || !st || closeErr || !sameFile(rec->second, *st)) {
      return base::Errorf("%w: cache-owned directory identity changed", ErrInvalidManagerOptions);
    }
  }
  return {};
}

base::Error Manager::syncOwnedDirectory(const std::string& path) const {
  ASSIGN_OR_RETURN(base::File dir, openStableOwnedDirectory(path));
  // A statement of its own because C++ leaves the evaluation order of arguments open: inside the
  // Join call, Close could run before Sync. The directory is closed even when the sync fails.
  base::Error syncErr = dir.Sync();
  return base::Join(syncErr, dir.Close());
}

// Reaches the entry by two routes, from the held root and by its absolute path, and requires the
// same directory at both ends. This matters because a FullHandle gives out the absolute path.
base::Error Manager::configuredFinalMatches(const std::string& finalPath) const {
  RETURN_IF_ERROR(configuredRootMatches());
  ASSIGN_OR_RETURN(std::string rel, relativePath(finalPath));
  auto held = openReadNoFollow(rootDir, rel, true);
  if (!held) return base::Errorf("%w: open held final: %v", ErrInvalidManagerOptions, held.error());
  auto named = openAbsoluteDirectoryNoFollow(finalPath, false, 0);
  if (!named) return base::Errorf("%w: reopen configured final: %v", ErrInvalidManagerOptions, named.error());
  auto a = held->Stat();
  auto b = named->Stat();
  (void)held->Close();
  (void)named->Close();
  if (!a || !b || !sameFile(*a, *b)) {
    return base::Errorf("%w: configured final does not map to held cache entry", ErrInvalidManagerOptions);
  }
  return {};
}

base::Result<std::shared_ptr<Manager>> OpenManager(ManagerOptions in) {
  ASSIGN_OR_RETURN(ManagerOptions options, normalizeOptions(std::move(in)));
  ASSIGN_OR_RETURN(preparedRoot prepared, prepareManagerRoot(options.Root));

  auto m = std::make_shared<Manager>();
  m->root = prepared.path;
  m->rootDir = std::move(prepared.dir);
  m->options = options;
  // Replaces the root as the caller wrote it with the cleaned absolute one, so that both copies in
  // the manager agree.
  m->options.Root = m->root;
  auto under = [&](std::initializer_list<std::string_view> parts) {
    std::string p = m->root;
    for (std::string_view part : parts) p = base::path::Join(p, part);
    return p;
  };
  m->fullRoot = under({"segments", "sha256"});
  m->quarantineRoot = under({"quarantine", "full"});
  m->recoveryRoot = under({"recovery"});
  m->blockContentRoot = under({"blocks", "content", "sha256"});
  m->blockRefRoot = under({"blocks", "refs", "sha256"});
  m->blockQuarantineRoot = under({"quarantine", "blocks"});
  m->blockRecoveryRoot = under({"blocks", "recovery"});
  {
    base::UniqueLock l(m->mu);  // nobody else has m yet; the analysis cannot know
    m->partials.setScope(under({"blocks"}));
    m->quarantine.setScope(m->blockQuarantineRoot);
  }
  m->blockNotes.setLog(options.Log);
  m->metrics = newCacheCounters(options.Metrics);

  // Each directory is created if needed, opened without following links and recorded from that
  // descriptor. The later identity checks accept only what is stored here, under the same relative
  // path that relativePath returns.
  for (const std::string* owned : {&m->fullRoot, &m->quarantineRoot, &m->recoveryRoot, &m->blockContentRoot,
                                   &m->blockRefRoot, &m->blockQuarantineRoot, &m->blockRecoveryRoot}) {
    ASSIGN_OR_RETURN(std::string rel, m->relativePath(*owned));
    RETURN_IF_ERROR(makeDirectoriesNoFollow(m->rootDir, rel, 0700));
    ASSIGN_OR_RETURN(base::File dir, openReadNoFollow(m->rootDir, rel, true));
    auto st = dir.Stat();
    base::Error closeErr = dir.Close();
    if (!st || closeErr) return base::Err(base::Join(base::internal::ToError(st), closeErr));
    m->ownedDirectory[rel] = *st;
  }

  // This second descriptor is opened by name, so it could be a different directory if the root was
  // replaced after prepareManagerRoot; the comparison below rules that out.
  auto anchored = openAbsoluteDirectoryNoFollow(m->root, false, 0);
  if (!anchored) {
    return base::Err(base::Errorf("%w: open anchored root: %v", ErrInvalidManagerOptions, anchored.error()));
  }
  m->rootFS = std::move(*anchored);
  {
    auto dot = duplicateDirectory(m->rootFS);
    if (!dot) {
      return base::Err(base::Errorf("%w: validate anchored root: %v", ErrInvalidManagerOptions, dot.error()));
    }
    auto a = m->rootDir.Stat();
    auto b = dot->Stat();
    base::Error closeErr = dot->Close();
    if (!a || !b || closeErr || !sameFile(*a, *b)) {
      return base::Err(base::Errorf("%w: configured root changed while opening", ErrInvalidManagerOptions));
    }
  }
  RETURN_IF_ERROR(m->configuredRootMatches());

  // The order matters: the access log is read before the tiers are scanned, and the budgets are
  // enforced only after finalizeRecoveredAccess, because eviction chooses by recency. Occupancy is
  // published last, when the entries have settled. An error in any step but the last abandons the
  // open, and no manager is returned.
  RETURN_IF_ERROR(m->recoverAccessLogPartials());
  RETURN_IF_ERROR(m->loadAccessLog());
  RETURN_IF_ERROR(m->recoverFull());
  RETURN_IF_ERROR(m->recoverBlocks());
  m->finalizeRecoveredAccess();
  RETURN_IF_ERROR(m->enforceRecoveredFullBudget());
  RETURN_IF_ERROR(m->enforceRecoveredBlockBudget());
  RETURN_IF_ERROR(m->finishAccessRecovery());
  m->PublishOccupancy();
  return m;
}

}  // namespace quorvantis::cache
