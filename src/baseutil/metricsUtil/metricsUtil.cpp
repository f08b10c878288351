/*
 * Builds a Prometheus text exposition: a Registry owns families of counters, gauges, histograms
 * and function metrics, and each family owns its series keyed by label values. Registering a name
 * again returns the existing family when the definition matches and throws otherwise. Expose
 * copies the family list under the registry lock, then each family writes its HELP and TYPE header
 * and samples under its own lock. CodeCounters puts a small lock-free cache of per-code counters
 * in front of a family, and process figures are read from /proc at each exposition.
 */
#include "baseutil/metricsUtil/metricsUtil.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "baseutil/typeUtil/utf8.h"

namespace keel::baseutil::metricsUtil {

namespace {

std::string_view typeName(Type t) {
  switch (t) {
    case Type::Counter: return "counter";
    case Type::Gauge: return "gauge";
    case Type::Histogram: return "histogram";
  }
  return "untyped";
}

// HELP text escapes only backslash and line feed; quotes stay as they are, unlike in label values.
void appendHelp(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
}

void appendHeader(std::string& out, const internal::FamilyBase& f) {
  out += "# HELP ";
  out += f.name;
  out += ' ';
  appendHelp(out, f.help);
  out += "\n# TYPE ";
  out += f.name;
  out += ' ';
  out += typeName(f.type);
  out += '\n';
}

// name{l1="v1",l2="v2"[,extra="x"]} value
void appendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<std::string>& labelNames, const std::vector<std::string>& values,
                  std::string_view extraName, std::string_view extraValue, std::string_view value) {
  out += name;
  out += suffix;
  // Braces appear only when there is some label. Family labels come first, escaped, with a missing
  // value written as empty; the extra label is added last and unescaped, e.g. name "x", suffix
  // "_bucket", labels {code} = {"200"}, extra le = "0.5" and value "3" give
  // x_bucket{code="200",le="0.5"} 3.
  if (!labelNames.empty() || !extraName.empty()) {
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < labelNames.size(); ++i) {
      if (!first) out += ',';
      first = false;
      out += labelNames[i];
      out += "=\"";
      out += EscapeLabelValue(i < values.size() ? values[i] : std::string());
      out += '"';
    }
    if (!extraName.empty()) {
      if (!first) out += ',';
      out += extraName;
      out += "=\"";
      out += extraValue;
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

// Counter names must end in _total, and a histogram may not take "le" because its bucket lines add
// that label themselves. Each label is compared only with those before it, so {"a","b","a"} fails
// on the third.
void checkNames(std::string_view name, const std::vector<std::string>& labelNames, Type type) {
  if (!IsValidMetricName(name)) throw std::invalid_argument("invalid metric name \"" + std::string(name) + "\"");
  if (type == Type::Counter && !name.ends_with("_total")) {
    throw std::invalid_argument("counter name \"" + std::string(name) + "\" does not end with _total");
  }
  for (std::size_t i = 0; i < labelNames.size(); ++i) {
    const std::string& l = labelNames[i];
    if (!IsValidLabelName(l) || (type == Type::Histogram && l == "le")) {
      throw std::invalid_argument("invalid label name \"" + l + "\" of metric \"" + std::string(name) + "\"");
    }
    if (std::find(labelNames.begin(), labelNames.begin() + static_cast<std::ptrdiff_t>(i), l) !=
        labelNames.begin() + static_cast<std::ptrdiff_t>(i)) {
      throw std::invalid_argument("label name \"" + l + "\" given twice for metric \"" + std::string(name) + "\"");
    }
  }
}

// Label values must match the family's label names one for one; a wrong count throws instead of
// making a series with missing labels.
std::vector<std::string> keyOf(std::span<const std::string_view> values, const internal::FamilyBase& f) {
  if (values.size() != f.labelNames.size()) {
    throw std::invalid_argument("metric \"" + f.name + "\" takes " + std::to_string(f.labelNames.size()) +
                                " label values, not " + std::to_string(values.size()));
  }
  return {values.begin(), values.end()};
}

}  // namespace

// ---- text helpers ----------------------------------------------------------

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(v.data());
  for (std::size_t i = 0; i < v.size();) {
    const char c = v[i];
    // Backslash, double quote and line feed get a backslash escape, e.g. a"b becomes a\"b.
    if (const char* esc = c == '\\' ? "\\\\" : c == '"' ? "\\\"" : c == '\n' ? "\\n" : nullptr) {
      out += esc;
      ++i;
      continue;
    }
    // A scraper refuses the whole exposition over one label value that is
    // not UTF-8, so each byte that starts no valid sequence becomes U+FFFD.
    const std::size_t n = typeUtil::Utf8SequenceLength(bytes + i, v.size() - i);
    // A length of zero marks a byte that starts no valid sequence; one replacement character is
    // written for that byte alone and scanning resumes at the next byte, so a valid sequence right
    // after it is kept.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(v.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest text that reads back the same value; plain decimals in the
  // usual range (le="0.0001", not "1e-04").
  char buf[400];
  const double a = std::fabs(v);
  // Fixed notation for magnitudes from 1e-5 up to 1e15, the shortest round-trip form otherwise:
  // 0.0001 gives "0.0001", 2.5e20 gives "2.5e+20".
  const auto r = a >= 1e-5 && a < 1e15 ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                                       : std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The first character must be a letter, underscore or colon; digits are allowed from the second
// on, so "9x" is refused and "x9" accepted.
bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// ---- Histogram -------------------------------------------------------------

Histogram::Histogram(std::span<const double> bounds) : bounds_(bounds.begin(), bounds.end()) {
  // Bounds must be strictly rising and finite: {1, 1} fails on adjacent_find, {2, 1} on is_sorted,
  // and an infinite bound is refused since the last bucket already stands for +Inf.
  if (!std::is_sorted(bounds_.begin(), bounds_.end()) ||
      std::adjacent_find(bounds_.begin(), bounds_.end()) != bounds_.end() ||
      std::any_of(bounds_.begin(), bounds_.end(), [](double b) { return std::isnan(b) || std::isinf(b); })) {
    throw std::invalid_argument("histogram bounds must be finite and strictly rising");
  }
  // One bucket per bound plus a final one for values above every bound, so bounds {0.1, 1} give
  // three buckets.
  buckets_ = std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1);
}

void Histogram::Observe(double v) noexcept {
  // The first bound that is >= v ("le"); values above every bound land in
  // +Inf. A NaN is not counted: it would turn the sum into NaN for good.
  if (std::isnan(v)) return;
  // With bounds {0.1, 1}: v = 0.1 goes to bucket 0, v = 0.5 and v = 1 to bucket 1, v = 5 to bucket
  // 2 (+Inf). Bucket and sum are updated separately with relaxed order, so a concurrent Collect
  // may see one without the other.
  const std::size_t i = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Collect() const {
  Snapshot s;
  s.Cumulative.resize(bounds_.size() + 1);
  // Per-bucket counts become running totals, as le buckets are cumulative; Count is the last
  // total, so _count always equals the +Inf bucket.
  std::uint64_t acc = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    acc += buckets_[i].load(std::memory_order_relaxed);
    s.Cumulative[i] = acc;
  }
  s.Count = acc;
  s.Sum = sum_.load(std::memory_order_relaxed);
  return s;
}

// ---- Family ----------------------------------------------------------------

template <class T>
T& Family<T>::Register(std::span<const std::string_view> values) {
  std::vector<std::string> key = keyOf(values, *this);
  std::lock_guard lk(mu);
  if (auto it = index_.find(key); it != index_.end()) return *it->second;
  if constexpr (std::is_same_v<T, Histogram>) {
    series_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(bounds));
  } else {
    series_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
  }
  T& t = series_.back().second;
  // index_ points at the series held in series_, so Find and later Register calls with the same
  // values hand out this same object.
  index_.emplace(std::move(key), &t);
  return t;
}

template <class T>
T* Family<T>::Find(std::span<const std::string_view> values) const {
  // Unlike Register, a wrong label count gives nullptr instead of throwing, and no series is ever
  // created here.
  if (values.size() != labelNames.size()) return nullptr;
  const std::vector<std::string> key(values.begin(), values.end());
  std::lock_guard lk(mu);
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : it->second;
}

template <class T>
std::size_t Family<T>::Size() const {
  std::lock_guard lk(mu);
  return series_.size();
}

template <class T>
void Family<T>::write(std::string& out) const {
  appendHeader(out, *this);
  std::lock_guard lk(mu);
  for (const auto& [values, s] : series_) {
    if constexpr (std::is_same_v<T, Counter>) {
      appendSample(out, name, "", labelNames, values, "", "", std::to_string(s.Value()));
    } else if constexpr (std::is_same_v<T, Gauge>) {
      appendSample(out, name, "", labelNames, values, "", "", FormatValue(s.Value()));
    } else {
      // A histogram series writes one _bucket line per bound with its running total, a +Inf bucket
      // with the count, then _sum and _count; bounds {1} with observations 0.5 and 3 give le="1"
      // 1, le="+Inf" 2, _sum 3.5, _count 2.
      const Histogram::Snapshot snap = s.Collect();
      const auto b = s.Bounds();
      for (std::size_t i = 0; i < b.size(); ++i) {
        appendSample(out, name, "_bucket", labelNames, values, "le", FormatValue(b[i]),
                     std::to_string(snap.Cumulative[i]));
      }
      appendSample(out, name, "_bucket", labelNames, values, "le", "+Inf", std::to_string(snap.Count));
      appendSample(out, name, "_sum", labelNames, values, "", "", FormatValue(snap.Sum));
      appendSample(out, name, "_count", labelNames, values, "", "", std::to_string(snap.Count));
    }
  }
}

// The member templates are defined only in this file, so these three instantiations are the Family
// types other files can use.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

// ---- CodeCounters ----------------------------------------------------------

CodeCounters::CodeCounters(Family<Counter>& family, std::vector<std::string> prefix)
    : family_(family), prefix_(std::move(prefix)) {}

// The series' label values are the fixed prefix followed by the code text; an allocation failure
// gives nullptr.
Counter* CodeCounters::seriesFor(std::string_view code) noexcept {
  try {
    std::vector<std::string_view> values(prefix_.begin(), prefix_.end());
    values.push_back(code);
    return &family_.Register(values);
  } catch (...) {
    return nullptr;  // out of memory: the count is lost, the caller goes on
  }
}

void CodeCounters::Inc(std::int64_t code) noexcept {
  // Fast path without the lock: the acquire load pairs with the release store below, so every slot
  // counted in used_ already has its counter and code written.
  int n = used_.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    if (slots_[i].code.load(std::memory_order_relaxed) == code) {
      slots_[i].counter->Inc();
      return;
    }
  }
  std::lock_guard lk(mu_);
  // Checked again under the lock, since another thread may have added this code between the fast
  // path and here; without it the code could take a second slot.
  n = used_.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    if (slots_[i].code.load(std::memory_order_relaxed) == code) {
      slots_[i].counter->Inc();
      return;
    }
  }
  // Up to kMaxCodes distinct codes each get a slot and a series named by the code; any later new
  // code goes to the shared "other" series, made on first need. If a series cannot be made, the
  // slot stays free and this count is lost.
  if (n < kMaxCodes) {
    if (Counter* c = seriesFor(std::to_string(code))) {
      slots_[n].counter = c;
      slots_[n].code.store(code, std::memory_order_relaxed);
      used_.store(n + 1, std::memory_order_release);
      c->Inc();
    }
    return;
  }
  if (other_ == nullptr) other_ = seriesFor("other");
  if (other_ != nullptr) other_->Inc();
}

// Reads only the cached slots: a code counted under "other", or never seen, gives 0.
std::uint64_t CodeCounters::Value(std::int64_t code) const noexcept {
  const int n = used_.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    if (slots_[i].code.load(std::memory_order_relaxed) == code) return slots_[i].counter->Value();
  }
  return 0;
}

// ---- Registry --------------------------------------------------------------

struct Registry::FuncMetric final : internal::FamilyBase {
  using internal::FamilyBase::FamilyBase;
  CollectFn fn;  // guarded by mu

  void write(std::string& out) const override {
    // The callback is copied under the lock and run outside it, so a slow callback does not hold
    // the lock and AddFunc can replace it meanwhile; with no samples only the header is written.
    CollectFn f;
    {
      std::lock_guard lk(mu);
      f = fn;
    }
    std::vector<Sample> samples;
    if (f) f(samples);
    appendHeader(out, *this);
    for (const Sample& s : samples) appendSample(out, name, "", labelNames, s.Labels, "", "", FormatValue(s.Value));
  }
};

template <class T>
Family<T>& Registry::add(Type type, std::string name, std::string help, std::vector<std::string> labelNames,
                         std::span<const double> bounds) {
  // Names and, for histograms, bounds are checked before the lock, the bounds by building a
  // throwaway Histogram.
  checkNames(name, labelNames, type);
  if constexpr (std::is_same_v<T, Histogram>) Histogram check(bounds);  // throws on bad bounds
  std::lock_guard lk(mu_);
  // A name already in use returns the existing family only if it has the same kind, label names
  // and, for histograms, bounds; anything else throws. The help text of a repeat registration is
  // not compared.
  for (const auto& f : families_) {
    if (f->name != name) continue;
    auto* same = dynamic_cast<Family<T>*>(f.get());
    if (same == nullptr || f->labelNames != labelNames ||
        (type == Type::Histogram &&
         !std::equal(bounds.begin(), bounds.end(), same->bounds.begin(), same->bounds.end()))) {
      throw std::invalid_argument("metric \"" + name + "\" is already registered differently");
    }
    return *same;
  }
  auto f = std::make_unique<Family<T>>(type, std::move(name), std::move(help), std::move(labelNames));
  f->bounds.assign(bounds.begin(), bounds.end());
  Family<T>& ref = *f;
  families_.push_back(std::move(f));
  return ref;
}

Family<Counter>& Registry::AddCounter(std::string name, std::string help, std::vector<std::string> labelNames) {
  return add<Counter>(Type::Counter, std::move(name), std::move(help), std::move(labelNames));
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help, std::vector<std::string> labelNames) {
  return add<Gauge>(Type::Gauge, std::move(name), std::move(help), std::move(labelNames));
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help, std::vector<std::string> labelNames,
                                          std::span<const double> bounds) {
  return add<Histogram>(Type::Histogram, std::move(name), std::move(help), std::move(labelNames), bounds);
}

void Registry::AddFunc(Type type, std::string name, std::string help, std::vector<std::string> labelNames,
                       CollectFn fn) {
  // Re-registering the same name, type and labels keeps the family and swaps in the new callback
  // under the family's lock.
  if (type == Type::Histogram) throw std::invalid_argument("a function metric is a counter or a gauge");
  checkNames(name, labelNames, type);
  std::lock_guard lk(mu_);
  for (const auto& f : families_) {
    if (f->name != name) continue;
    auto* same = dynamic_cast<FuncMetric*>(f.get());
    if (same == nullptr || same->type != type || f->labelNames != labelNames) {
      throw std::invalid_argument("metric \"" + name + "\" is already registered differently");
    }
    std::lock_guard fl(same->mu);
    same->fn = std::move(fn);
    return;
  }
  auto f = std::make_unique<FuncMetric>(type, std::move(name), std::move(help), std::move(labelNames));
  f->fn = std::move(fn);
  families_.push_back(std::move(f));
}

// Pointers are copied under the registry lock and written after it is released, so collect
// callbacks run without blocking registration; families come out in registration order.
std::string Registry::Expose() const {
  std::vector<const internal::FamilyBase*> families;
  {
    std::lock_guard lk(mu_);
    families.reserve(families_.size());
    for (const auto& f : families_) families.push_back(f.get());
  }
  std::string out;
  for (const auto* f : families) f->write(out);
  return out;
}

// Built on first use and never destroyed, so it stays usable from code that runs during process
// exit.
Registry& Default() {
  static auto* r = new Registry;
  return *r;
}

// ---- process figures -------------------------------------------------------

namespace {

struct ProcStat {
  bool ok = false;
  double utimeTicks = 0, stimeTicks = 0, startTicks = 0, vsize = 0, rssPages = 0, threads = 0;
};

// ok stays false if the file cannot be read or has too few fields, and each figure callback then
// adds no sample.
ProcStat readProcStat() {
  ProcStat s;
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return s;
  // The command name (field 2) is in parentheses and may hold blanks.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> f;  // f[0] is field 3 (state)
  for (std::string w; rest >> w;) f.push_back(std::move(w));
  // f[i] holds field i + 3, so field 24 (resident pages) needs at least 22 words.
  if (f.size() < 22) return s;
  auto num = [&](std::size_t field) { return std::strtod(f[field - 3].c_str(), nullptr); };
  s.utimeTicks = num(14);
  s.stimeTicks = num(15);
  s.threads = num(20);
  s.startTicks = num(22);
  s.vsize = num(23);
  s.rssPages = num(24);
  s.ok = true;
  return s;
}

double bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("btime ")) return std::strtod(line.c_str() + 6, nullptr);
  }
  return 0;
}

double openFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  double n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the folder's own descriptor
}

void one(std::vector<Sample>& out, double v) { out.push_back(Sample{{}, v}); }

}  // namespace

void RegisterProcessMetrics(Registry& r) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // The start time is fixed at registration: boot time plus start ticks over ticks per second,
  // e.g. 100 ticks per second and a start of 12345 ticks give 123.45 seconds after boot.
  const double start = bootTime() + readProcStat().startTicks / ticks;
  // Each callback rereads /proc at each exposition; where a read fails, the family appears with
  // its header only.
  r.AddFunc(Type::Counter, "keel_process_cpu_seconds_total", "User and system CPU time spent, in seconds.", {},
            [ticks](std::vector<Sample>& out) {
              const ProcStat s = readProcStat();
              if (s.ok) one(out, (s.utimeTicks + s.stimeTicks) / ticks);
            });
  r.AddFunc(Type::Gauge, "keel_process_resident_memory_bytes", "Resident memory size in bytes.", {},
            [page](std::vector<Sample>& out) {
              const ProcStat s = readProcStat();
              if (s.ok) one(out, s.rssPages * page);
            });
  r.AddFunc(Type::Gauge, "keel_process_virtual_memory_bytes", "Virtual memory size in bytes.", {},
            [](std::vector<Sample>& out) {
              const ProcStat s = readProcStat();
              if (s.ok) one(out, s.vsize);
            });
  r.AddFunc(Type::Gauge, "keel_process_threads", "Threads of the process.", {}, [](std::vector<Sample>& out) {
    const ProcStat s = readProcStat();
    if (s.ok) one(out, s.threads);
  });
  r.AddFunc(Type::Gauge, "keel_process_open_fds", "Open file descriptors.", {},
            [](std::vector<Sample>& out) { one(out, openFds()); });
  r.AddFunc(Type::Gauge, "keel_process_max_fds", "Limit of open file descriptors.", {}, [](std::vector<Sample>& out) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
      // An unlimited limit is written as +Inf.
      one(out, rl.rlim_cur == RLIM_INFINITY ? INFINITY : static_cast<double>(rl.rlim_cur));
    }
  });
  r.AddFunc(Type::Gauge, "keel_process_start_time_seconds",
            "Start time of the process since the Unix epoch, in seconds.", {},
            [start](std::vector<Sample>& out) { one(out, start); });
}

}  // namespace keel::baseutil::metricsUtil
