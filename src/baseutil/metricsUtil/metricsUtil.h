// Counters, gauges and histograms with fixed label sets, written in the
// Prometheus text exposition format (version 0.0.4).
//
// A family is registered once with its name, help text and label names; each
// series of it is registered with its label values before it is counted, and
// the caller keeps the returned reference for the hot path. A value that was
// never registered finds no series (Find returns nullptr), so label values
// only ever come from names the program registered, never from a client.
// Counting is one relaxed atomic operation per figure; registration and
// exposition take the registry's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keel::baseutil::metricsUtil {

/// Latency buckets in seconds, 100 µs to 10 s.
inline constexpr double kLatencyBuckets[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                             0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};

/// A count that only rises.
class Counter {
 public:
  void Inc(std::uint64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

/// A value that goes up and down.
class Gauge {
 public:
  void Set(double v) noexcept { v_.store(v, std::memory_order_relaxed); }
  void Add(double d) noexcept { v_.fetch_add(d, std::memory_order_relaxed); }
  void Inc() noexcept { Add(1); }
  void Dec() noexcept { Add(-1); }
  double Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

/// Observations counted into fixed buckets (upper bounds, rising), with
/// their sum.
class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds);

  /// Counts `v` into the first bucket whose bound is >= v; NaN is ignored.
  void Observe(double v) noexcept;

  struct Snapshot {
    std::vector<std::uint64_t> Cumulative;  // one per bound, then +Inf
    std::uint64_t Count = 0;
    double Sum = 0;
  };
  Snapshot Collect() const;
  std::span<const double> Bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // bounds_.size() + 1, not cumulative
  std::atomic<double> sum_{0};
};

enum class Type { Counter, Gauge, Histogram };

namespace internal {
struct FamilyBase {
  FamilyBase(Type t, std::string n, std::string h, std::vector<std::string> labels)
      : type(t), name(std::move(n)), help(std::move(h)), labelNames(std::move(labels)) {}
  virtual ~FamilyBase() = default;
  virtual void write(std::string& out) const = 0;

  const Type type;
  const std::string name, help;
  const std::vector<std::string> labelNames;
  mutable std::mutex mu;  // guards the series list and index
};
}  // namespace internal

/// The series of one metric. Series are never removed; references to them
/// stay valid as long as the registry.
template <class T>
class Family final : public internal::FamilyBase {
 public:
  using internal::FamilyBase::FamilyBase;

  /// The series for these label values (one per label name), made on the
  /// first call. Throws std::invalid_argument for a wrong count of values.
  T& Register(std::initializer_list<std::string_view> values) {
    return Register(std::span(values.begin(), values.size()));
  }
  T& Register(std::span<const std::string_view> values);
  /// The registered series, or nullptr.
  T* Find(std::initializer_list<std::string_view> values) const {
    return Find(std::span(values.begin(), values.size()));
  }
  T* Find(std::span<const std::string_view> values) const;
  /// The number of series.
  std::size_t Size() const;

  /// For histograms: the bucket bounds every series of the family gets.
  std::vector<double> bounds;

 private:
  void write(std::string& out) const override;

  std::deque<std::pair<std::vector<std::string>, T>> series_;  // registration order
  std::map<std::vector<std::string>, T*, std::less<>> index_;
};

/// One sample reported by a collector function.
struct Sample {
  std::vector<std::string> Labels;  // one per label name
  double Value = 0;
};
/// Fills in the current samples of a metric read at exposition time.
using CollectFn = std::function<void(std::vector<Sample>&)>;

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  /// Registers a family, or returns the one already registered under the
  /// same name with the same type and label names. Throws
  /// std::invalid_argument for an invalid metric or label name, a counter
  /// name without "_total", or a name already taken otherwise.
  Family<Counter>& AddCounter(std::string name, std::string help, std::vector<std::string> labelNames = {});
  Family<Gauge>& AddGauge(std::string name, std::string help, std::vector<std::string> labelNames = {});
  Family<Histogram>& AddHistogram(std::string name, std::string help, std::vector<std::string> labelNames,
                                  std::span<const double> bounds = kLatencyBuckets);
  /// A counter or gauge whose samples `fn` reports at each exposition (it
  /// runs under no lock of the registry and must not call back into it).
  /// Registering the same name again replaces the function.
  void AddFunc(Type type, std::string name, std::string help, std::vector<std::string> labelNames, CollectFn fn);

  /// Every metric in registration order, as text exposition format 0.0.4.
  std::string Expose() const;

 private:
  template <class T>
  Family<T>& add(Type type, std::string name, std::string help, std::vector<std::string> labelNames,
                 std::span<const double> bounds = {});

  struct FuncMetric;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<internal::FamilyBase>> families_;  // guarded by mu_
};

/// Counters of one family told apart by a numeric code (an HTTP status, a
/// result code) after fixed label values: the series of a code is
/// registered the first time the code is counted, up to `kMaxCodes`
/// distinct codes; any code after that counts under code="other", so the
/// series stay bounded whatever codes arrive. Counting a known code is a
/// scan of at most kMaxCodes atomics and one relaxed increment.
class CodeCounters {
 public:
  static constexpr int kMaxCodes = 16;
  /// `family`'s last label is the code; `prefix` holds the values of the
  /// labels before it.
  CodeCounters(Family<Counter>& family, std::vector<std::string> prefix);
  CodeCounters(const CodeCounters&) = delete;
  CodeCounters& operator=(const CodeCounters&) = delete;

  void Inc(std::int64_t code) noexcept;
  /// The count of one code so far (0 when it has no series).
  std::uint64_t Value(std::int64_t code) const noexcept;

 private:
  Counter* seriesFor(std::string_view code) noexcept;

  Family<Counter>& family_;
  const std::vector<std::string> prefix_;
  struct Slot {
    std::atomic<std::int64_t> code{0};
    Counter* counter = nullptr;
  };
  Slot slots_[kMaxCodes];
  std::atomic<int> used_{0};  // slots published so far (release/acquire)
  std::mutex mu_;             // adding a slot
  Counter* other_ = nullptr;  // guarded by mu_
};

/// The process's registry (created on first use, never destroyed).
Registry& Default();

/// The content type of Expose()'s text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

/// Registers the process figures: CPU seconds, resident and virtual memory,
/// open and maximum file descriptors, start time, threads
/// (keel_process_*), read from /proc at each exposition.
void RegisterProcessMetrics(Registry& r);

/// Text helpers of the format, for tests and other writers.
/// EscapeLabelValue writes \\, \" and \n for a backslash, a double quote
/// and a line feed, and U+FFFD for each byte that is not part of valid UTF-8.
std::string EscapeLabelValue(std::string_view v);
std::string FormatValue(double v);
bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

}  // namespace keel::baseutil::metricsUtil
