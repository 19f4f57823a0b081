/*
 * Reports a process's CPU time, memory, descriptors and start time as six series without labels.
 * Each collection reads the stat file of the process, then the system's stat file for the boot
 * time, then the descriptor directory and the descriptor limit. Values are converted from ticks
 * and pages to seconds and bytes. Results are appended only after every source has been read, so a
 * failure leaves the output as it was.
 */
#include "internal/metrics/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/format.h"

namespace quorvantis::metrics {
namespace {

Desc gauge(std::string name, std::string help) { return Desc{std::move(name), std::move(help), MetricType::kGauge, {}, {}}; }

// Splits on runs of blanks and line breaks. The pieces are views into s, so the text behind it
// must outlive them.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\n') ++j;
    // Separators at the end of the text leave an empty piece, which is dropped here, so a final
    // line break does not add a field.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

base::Result<double> number(std::string_view s, std::string_view what) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be an unsigned number: an empty string, "-1", "12x" and a value beyond 64
  // bits are all errors.
  if (ec != std::errc() || p != s.data() + s.size()) {
    return base::Err(base::Errorf("metrics: cannot parse %s %q", what, s));
  }
  return static_cast<double>(v);
}

class ProcessCollector final : public Collector {
 public:
  explicit ProcessCollector(std::string root) : root_(std::move(root)) {}

  // The pointers lead to members of this object, which is what keeps them valid for as long as the
  // collector lives.
  std::vector<const Desc*> Describe() const override {
    return {&cpu_, &openFDs_, &maxFDs_, &virtualMemory_, &residentMemory_, &startTime_};
  }

  base::Error Collect(std::vector<Collected>& out) const override {
    const std::string self = root_ + "/self";
    ASSIGN_OR_RETURN(std::string stat, base::ReadFile(self + "/stat"));
    // The command name is in parentheses and may hold blanks: fields are
    // counted from its closing parenthesis (field 3 is the first after it).
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return base::Errorf("metrics: malformed %s/stat", self);
    std::vector<std::string_view> f = fields(std::string_view(stat).substr(close + 1));
    // The first piece is field 3, so field n is at index n - 3: utime, field 14, is f[11], and
    // rss, field 24, is f[21]. That last index is why at least 22 pieces are needed.
    if (f.size() < 22) return base::Errorf("metrics: malformed %s/stat", self);
    ASSIGN_OR_RETURN(double utime, number(f[11], "utime"));
    ASSIGN_OR_RETURN(double stime, number(f[12], "stime"));
    ASSIGN_OR_RETURN(double start, number(f[19], "starttime"));
    ASSIGN_OR_RETURN(double vsize, number(f[20], "vsize"));
    ASSIGN_OR_RETURN(double rss, number(f[21], "rss"));
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));

    ASSIGN_OR_RETURN(std::string procStat, base::ReadFile(root_ + "/stat"));
    double bootTime = -1;
    {
      std::string_view s = procStat;
      // The leading line break makes the match start at the beginning of a line; it counts among
      // the 7 characters skipped below.
      size_t at = s.find("\nbtime ");
      if (at == std::string_view::npos) return base::Errorf("metrics: no btime in %s/stat", root_);
      s.remove_prefix(at + 7);
      // If no line break follows, find returns npos and the rest of the text is taken.
      s = s.substr(0, s.find('\n'));
      ASSIGN_OR_RETURN(bootTime, number(s, "btime"));
    }

    ASSIGN_OR_RETURN(std::vector<std::string> fds, base::ListDir(self + "/fd"));
    struct rlimit lim {};
    // The limit is that of the calling process, whatever root_ points to.
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return base::NewSysError("getrlimit", "", errno);

    auto add = [&](const Desc& d, double v) {
      Collected c;
      c.desc = &d;
      c.metric.Value = v;
      out.push_back(std::move(c));
    };
    // Both times are in clock ticks: 300 + 100 at 100 ticks per second are 4 seconds.
    add(cpu_, (utime + stime) / ticks);
    add(openFDs_, static_cast<double>(fds.size()));
    // RLIM_INFINITY is a very large integer, so it is reported as -1 rather than as a real limit.
    add(maxFDs_, lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(lim.rlim_cur));
    add(virtualMemory_, vsize);
    add(residentMemory_, rss * page);
    // The start is counted in ticks since boot, so adding the boot time makes it a Unix time.
    add(startTime_, bootTime + start / ticks);
    return {};
  }

 private:
  std::string root_;
  Desc cpu_{"process_cpu_seconds_total", "User and system CPU time the process has used, in seconds.",
            MetricType::kCounter, {}, {}};
  Desc openFDs_ = gauge("process_open_fds", "File descriptors the process holds open.");
  Desc maxFDs_ = gauge("process_max_fds", "The process's limit of open file descriptors (-1: unlimited).");
  Desc virtualMemory_ = gauge("process_virtual_memory_bytes", "Virtual memory size of the process in bytes.");
  Desc residentMemory_ = gauge("process_resident_memory_bytes", "Resident memory size of the process in bytes.");
  Desc startTime_ = gauge("process_start_time_seconds", "Start time of the process since the Unix epoch, in seconds.");
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector(std::string procRoot) {
  return std::make_shared<ProcessCollector>(std::move(procRoot));
}

}  // namespace quorvantis::metrics
