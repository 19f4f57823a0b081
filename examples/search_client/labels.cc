#include "examples/search_client/labels.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/format.h"
#include "base/json.h"
#include "base/path.h"

namespace qvclient {
namespace {

// The index file: a header of the magic and the documents file's size,
// modification time (nanoseconds), inode and number of entries, then the
// entries, each four 64-bit words (ID high, ID low, line offset, line
// length), sorted by ID. Words in the machine's order: the file is a cache
// of this machine's, rebuilt whenever it does not match.
constexpr char kMagic[8] = {'Q', 'V', 'O', 'F', 'F', 'S', '0', '1'};
constexpr size_t kHeaderBytes = 40;
constexpr size_t kEntryBytes = 32;
constexpr size_t kReadChunk = 1 << 20;

int64_t mtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::string header(const struct stat& st, uint64_t count) {
  std::string h(kHeaderBytes, '\0');
  const uint64_t words[4] = {static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(mtimeNanos(st)),
                             static_cast<uint64_t>(st.st_ino), count};
  std::memcpy(h.data(), kMagic, sizeof kMagic);
  std::memcpy(h.data() + sizeof kMagic, words, sizeof words);
  return h;
}

// A word of an ID: a JSON number in plain decimal (absent is 0).
base::Result<uint64_t> parseWord(const base::json::Value* v) {
  if (v == nullptr) return 0;
  const std::string& t = v->text();
  uint64_t out = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) {
    return base::Err(base::Errorf("id word %q is not an unsigned 64-bit integer", t));
  }
  return out;
}

// The document's ID, from one line of the file.
base::Result<DocKey> documentID(const base::json::Value& doc) {
  const base::json::Value* id = doc.Find("id");
  if (id == nullptr || doc.Find("fields") == nullptr) return base::Err(base::NewError("no id or fields"));
  ASSIGN_OR_RETURN(uint64_t high, parseWord(id->Find("high")));
  ASSIGN_OR_RETURN(uint64_t low, parseWord(id->Find("low")));
  return DocKey{high, low};
}

}  // namespace

base::Result<Labeller> Labeller::Open(const std::string& documents) {
  ASSIGN_OR_RETURN(base::File f, base::File::Open(documents, O_RDONLY));
  Labeller l(documents, std::move(f));
  l.indexPath_ = documents + ".offsets";
  RETURN_IF_ERROR(l.load());
  return l;
}

base::Error Labeller::load() {
  ASSIGN_OR_RETURN(struct stat st, file_.Stat());
  if (auto idx = base::File::Open(indexPath_, O_RDONLY)) {
    std::string h(kHeaderBytes, '\0');
    auto n = idx->ReadAt(std::span<char>(h.data(), h.size()), 0);
    auto ist = idx->Stat();
    if (n && *n == kHeaderBytes && ist) {
      bytesRead_ += static_cast<int64_t>(*n);
      uint64_t count = 0;
      std::memcpy(&count, h.data() + kHeaderBytes - 8, 8);
      if (h == header(st, count) && static_cast<uint64_t>(ist->st_size) == kHeaderBytes + count * kEntryBytes) {
        index_ = std::move(*idx);
        count_ = count;
        return {};
      }
    }
  }
  return build(st);
}

base::Error Labeller::build(const struct stat& st) {
  built_ = true;
  index_.reset();
  std::vector<entry> entries;
  std::string buf(kReadChunk, '\0'), carry;
  uint64_t offset = 0, lineStart = 0, lineNo = 0;
  auto line = [&](std::string_view text) -> base::Error {
    lineNo++;
    const uint64_t start = lineStart;
    lineStart += text.size() + 1;
    if (text.empty()) return {};
    auto doc = base::json::Parse(text);
    if (!doc) return base::Errorf("%s line %d: %v", documents_, lineNo, doc.error());
    auto id = documentID(*doc);
    if (!id) return base::Errorf("%s line %d: %v", documents_, lineNo, id.error());
    entries.push_back({id->first, id->second, start, text.size()});
    return {};
  };
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, file_.ReadAt(std::span<char>(buf.data(), buf.size()), static_cast<int64_t>(offset)));
    bytesRead_ += static_cast<int64_t>(n);
    if (n == 0) break;
    offset += n;
    std::string_view chunk(buf.data(), n);
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
      if (carry.empty()) {
        RETURN_IF_ERROR(line(chunk.substr(0, nl)));
      } else {
        carry.append(chunk.substr(0, nl));
        RETURN_IF_ERROR(line(carry));
        carry.clear();
      }
    }
    carry.append(chunk);
  }
  if (!carry.empty()) RETURN_IF_ERROR(line(carry));
  // The first of two lines with one ID wins, as a lookup would find it.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const entry& a, const entry& b) { return std::tie(a.high, a.low) < std::tie(b.high, b.low); });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const entry& a, const entry& b) { return a.high == b.high && a.low == b.low; }),
                entries.end());

  // Written under a temporary name and renamed, so a reader never sees half
  // an index; one that cannot be written only costs the next call a scan.
  std::string bytes = header(st, entries.size());
  for (const entry& e : entries) {
    const uint64_t words[4] = {e.high, e.low, e.offset, e.length};
    bytes.append(reinterpret_cast<const char*>(words), sizeof words);
  }
  // A file of that name that is not an index of ours is left alone.
  auto tmp = foreignIndexFile() ? base::Result<base::File>(base::Err(base::NewError("foreign")))
                                : base::File::CreateTemp(std::string(base::path::Dir(indexPath_)), ".offsets-*");
  if (tmp) {
    const std::string tmpPath = tmp->path();
    if (!tmp->WriteAll(bytes) && !tmp->Close() && !base::RenameFile(tmpPath, indexPath_)) {
      // Nothing more to do: this call looks up in memory all the same.
    } else {
      (void)base::RemoveFile(tmpPath);
    }
  }
  memory_ = std::move(entries);
  count_ = memory_.size();
  return {};
}

bool Labeller::foreignIndexFile() const {
  auto f = base::File::Open(indexPath_, O_RDONLY);
  if (!f) return !base::Is(f.error(), base::ErrNotExist);
  char magic[sizeof kMagic];
  auto n = f->ReadAt(std::span<char>(magic, sizeof magic), 0);
  return !n || *n != sizeof magic || std::memcmp(magic, kMagic, sizeof magic) != 0;
}

base::Result<std::optional<Labeller::entry>> Labeller::find(const DocKey& id) {
  auto less = [&](const entry& e) { return std::tie(e.high, e.low) < std::tie(id.first, id.second); };
  if (!index_) {
    auto it = std::partition_point(memory_.begin(), memory_.end(), less);
    if (it == memory_.end() || it->high != id.first || it->low != id.second) return std::nullopt;
    return *it;
  }
  uint64_t lo = 0, hi = count_;
  std::optional<entry> found;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    uint64_t words[4];
    ASSIGN_OR_RETURN(size_t n, index_->ReadAt(std::span<char>(reinterpret_cast<char*>(words), sizeof words),
                                              static_cast<int64_t>(kHeaderBytes + mid * kEntryBytes)));
    bytesRead_ += static_cast<int64_t>(n);
    if (n != sizeof words) return base::Err(base::Errorf("%s: short read", indexPath_));
    const entry e{words[0], words[1], words[2], words[3]};
    if (less(e)) {
      lo = mid + 1;
    } else {
      if (e.high == id.first && e.low == id.second) found = e;
      hi = mid;
    }
  }
  return found;
}

base::Result<std::string> Labeller::readAt(const base::File& f, uint64_t offset, uint64_t length) {
  std::string out(length, '\0');
  size_t done = 0;
  while (done < length) {
    ASSIGN_OR_RETURN(size_t n, f.ReadAt(std::span<char>(out.data() + done, length - done),
                                        static_cast<int64_t>(offset + done)));
    bytesRead_ += static_cast<int64_t>(n);
    if (n == 0) return base::Err(base::Errorf("%s: the file is shorter than its index says", documents_));
    done += n;
  }
  return out;
}

base::Result<std::map<DocKey, std::string>> Labeller::Labels(std::span<const DocKey> ids, const std::string& field) {
  for (int attempt = 0;; attempt++) {
    std::map<DocKey, std::string> out;
    bool stale = false;
    for (const DocKey& id : ids) {
      ASSIGN_OR_RETURN(std::optional<entry> e, find(id));
      if (!e) continue;
      ASSIGN_OR_RETURN(std::string line, readAt(file_, e->offset, e->length));
      auto doc = base::json::Parse(line);
      auto got = doc ? documentID(*doc) : base::Result<DocKey>(base::Err(doc.error()));
      if (!got || *got != id) {
        stale = true;  // the file changed under an index that still matched it
        break;
      }
      const base::json::Value* value = doc->Find("fields")->Find(field);
      out[id] = value != nullptr ? value->text() : "";
    }
    if (!stale) return out;
    if (attempt > 0) return base::Err(base::Errorf("%s: lines are not where its index says", documents_));
    ASSIGN_OR_RETURN(struct stat st, file_.Stat());
    RETURN_IF_ERROR(build(st));
  }
}

}  // namespace qvclient
