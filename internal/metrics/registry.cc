/*
 * Holds a set of metric collectors and turns what they report into one sorted list of families.
 * Register checks a collector's descriptions and, once they have all passed, updates the name, ID,
 * description and collector tables together under the exclusive lock. Gather takes the same lock
 * shared while it runs the collectors, then groups, sorts and looks for duplicates in local data.
 * sortedLabelNames ties the two together: the order it yields is the order a series' labels must
 * have in strict mode.
 */
#include "internal/metrics/registry.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/utf8.h"

namespace quorvantis::metrics {
namespace {

// A digit is refused in first place only: "a1:b" passes, "1a" does not. An empty name fails.
bool validMetricName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Unlike metric names, label names may not hold a colon or start with two underscores: "_x"
// passes, "__x" fails.
bool validLabelName(std::string_view n) {
  if (n.empty() || n.starts_with("__")) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Repeated names are kept, since checkDesc finds them as equal neighbours in this sorted list.
std::vector<std::string> sortedLabelNames(const Desc& d) {
  std::vector<std::string> names;
  for (const auto& p : d.ConstLabels) names.push_back(p.Name);
  for (const auto& n : d.VariableLabels) names.push_back(n);
  std::sort(names.begin(), names.end());
  return names;
}

base::Error checkDesc(const Desc& d) {
  if (!validMetricName(d.FQName)) return base::Errorf("metrics: invalid metric name %q", d.FQName);
  std::vector<std::string> names = sortedLabelNames(d);
  for (const auto& n : names) {
    if (!validLabelName(n)) return base::Errorf("metrics: %s has invalid label name %q", d.FQName, n);
  }
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) {
    return base::Errorf("metrics: %s has a repeated label name", d.FQName);
  }
  for (const auto& p : d.ConstLabels) {
    if (!base::utf8::Valid(p.Value)) {
      return base::Errorf("metrics: %s has constant label %q with a value that is not valid UTF-8", d.FQName, p.Name);
    }
  }
  return {};
}

// Joins the name and the constant label values, ordered by label name, so declaration order does
// not matter: name "m" with b=2, a=1 gives m, 0xff, 1, 0xff, 2. The separator cannot occur in a
// value, because Register runs checkDesc first and that demands valid UTF-8; so "a","bc" and
// "ab","c" stay distinct.
std::string descID(const Desc& d) {
  std::vector<LabelPair> cl = d.ConstLabels;
  std::sort(cl.begin(), cl.end(), [](const LabelPair& a, const LabelPair& b) { return a.Name < b.Name; });
  std::string id = d.FQName;
  for (const auto& p : cl) {
    id.push_back('\xff');
    id += p.Value;
  }
  return id;
}

// Checks one collected series against its description.
base::Error checkSeries(const Desc& d, const Metric& m) {
  std::vector<std::string> want = sortedLabelNames(d);
  if (m.Labels.size() != want.size()) {
    return base::Errorf("metrics: a series of %s has %d labels, its description %d", d.FQName, m.Labels.size(),
                        want.size());
  }
  // Compares position by position, so a collector must deliver its labels sorted by name, constant
  // and variable ones mixed.
  for (size_t i = 0; i < want.size(); ++i) {
    if (m.Labels[i].Name != want[i]) {
      return base::Errorf("metrics: a series of %s has label %q where its description has %q", d.FQName,
                          m.Labels[i].Name, want[i]);
    }
    if (!base::utf8::Valid(m.Labels[i].Value)) {
      return base::Errorf("metrics: a series of %s has a label value that is not valid UTF-8", d.FQName);
    }
  }
  for (const auto& p : d.ConstLabels) {
    auto it = std::find_if(m.Labels.begin(), m.Labels.end(), [&](const LabelPair& l) { return l.Name == p.Name; });
    // The search cannot come up empty: the loop above has matched the series' names to a list that
    // includes each constant label.
    if (it->Value != p.Value) {
      return base::Errorf("metrics: a series of %s has %s=%q, its description %q", d.FQName, p.Name, it->Value,
                          p.Value);
    }
  }
  // Only unexpected buckets are an error. A histogram without any passes, as one with no finite
  // bounds has none to report.
  bool distribution = d.Type == MetricType::kHistogram || d.Type == MetricType::kGaugeHistogram;
  if (!distribution && !m.Buckets.empty()) {
    return base::Errorf("metrics: a series of %s has buckets but the family is a %s", d.FQName,
                        MetricTypeName(d.Type));
  }
  return {};
}

}  // namespace

base::Error CollectorRegistry::Register(std::shared_ptr<Collector> c) {
  if (!c) return base::Errorf("metrics: cannot register an absent collector");
  // Describe runs before the lock is taken, so a slow collector does not hold up a gathering here.
  std::vector<const Desc*> descs = c->Describe();
  if (descs.empty()) return base::Errorf("metrics: a collector must describe at least one family");
  std::unique_lock lock(mu_);
  std::unordered_set<std::string> newIDs;
  for (const Desc* d : descs) {
    RETURN_IF_ERROR(checkDesc(*d));
    std::string id = descID(*d);
    // The first test catches a clash with earlier collectors, the second a collector that
    // describes the same ID twice.
    if (ids_.contains(id) || !newIDs.insert(id).second) {
      return base::Errorf("metrics: duplicate registration of %s", d->FQName);
    }
    std::vector<std::string> names = sortedLabelNames(*d);
    if (auto it = byName_.find(d->FQName); it != byName_.end()) {
      if (it->second.help != d->Help || it->second.labelNames != names || it->second.type != d->Type) {
        return base::Errorf(
            "metrics: %s is already registered with a different help, type or label names", d->FQName);
      }
    }
  }
  // Nothing is stored until each description has passed, so a refused collector leaves the
  // registry as it was.
  for (const Desc* d : descs) {
    ids_.insert(descID(*d));
    // For a name already known this keeps the existing entry, which the check above found equal.
    byName_.try_emplace(d->FQName, Known{d->Help, d->Type, sortedLabelNames(*d)});
    // Stored by address, so a collector must hand out the same Desc objects in Describe and
    // Collect and keep them alive. The registry's shared pointer keeps the collector itself alive.
    descs_.insert(d);
  }
  collectors_.push_back(std::move(c));
  return {};
}

base::Result<std::vector<MetricFamily>> CollectorRegistry::Gather() const {
  std::vector<Collected> all;
  {
    // Collectors run under the shared lock: gatherings may overlap, but a Collect that called
    // Register on this registry would deadlock.
    std::shared_lock lock(mu_);
    std::vector<base::Error> errs;
    for (const auto& c : collectors_) {
      // One failure does not stop the remaining collectors; the errors are joined and the whole
      // gathering then fails.
      if (base::Error e = c->Collect(all); e) errs.push_back(std::move(e));
    }
    if (base::Error e = base::Join(std::span<const base::Error>(errs)); e) return base::Err(e);
    if (strict_) {
      for (const Collected& c : all) {
        if (!descs_.contains(c.desc)) {
          return base::Err(base::Errorf("metrics: collected a series of %s, which no collector described",
                                        c.desc->FQName));
        }
        RETURN_IF_ERROR(checkSeries(*c.desc, c.metric));
      }
    }
  }
  // The ordered map yields the families sorted by name, and merges series of one name from several
  // collectors.
  std::map<std::string, MetricFamily> families;
  for (Collected& c : all) {
    MetricFamily& f = families[c.desc->FQName];
    // An empty name marks a family just created by the lookup; its help and type come from the
    // first series seen.
    if (f.Name.empty()) {
      f.Name = c.desc->FQName;
      f.Help = c.desc->Help;
      f.Type = c.desc->Type;
    }
    f.Metrics.push_back(std::move(c.metric));
  }
  std::vector<MetricFamily> out;
  out.reserve(families.size());
  for (auto& [name, f] : families) {
    // Comparing values alone is enough when the series of a family share their label names in the
    // same order.
    auto byValues = [](const Metric& a, const Metric& b) {
      return std::lexicographical_compare(
          a.Labels.begin(), a.Labels.end(), b.Labels.begin(), b.Labels.end(),
          [](const LabelPair& x, const LabelPair& y) { return x.Value < y.Value; });
    };
    std::sort(f.Metrics.begin(), f.Metrics.end(), byValues);
    // After the sort, series with equal labels are neighbours, so comparing each with the one
    // before finds duplicates.
    for (size_t i = 1; i < f.Metrics.size(); ++i) {
      if (f.Metrics[i - 1].Labels == f.Metrics[i].Labels) {
        return base::Err(base::Errorf("metrics: %s was collected twice with the same label values", name));
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace quorvantis::metrics
