/*
 * Tests the metrics registry end to end: the exact exposition text for each metric type, escaping
 * of label values and formatting of numbers, refusal of bad names and conflicting registrations,
 * histogram bucket placement, counting from several threads, the capped per-code counters, the
 * process figures read from /proc, and acceptance of the output by promtool. Each test builds its
 * own Registry, so no family carries over between tests. SampleValue pulls one number out of
 * exposition text, and Promtool runs the external checker on a text.
 */
#include "baseutil/metricsUtil/metricsUtil.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/testing.h"

namespace keel::baseutil::metricsUtil {
namespace {

using ::testing::HasSubstr;

// The value of the first sample line that starts with `series` + " ".
double SampleValue(const std::string& text, const std::string& series) {
  // Prefixing both the text and the key with "\n" lets the first line match too, and the trailing
  // space in the key stops "keel_x" from matching "keel_x_total".
  const std::string key = "\n" + series + " ";
  const std::size_t at = ("\n" + text).find(key);
  if (at == std::string::npos) throw std::runtime_error("no sample " + series);
  // `at` indexes the text with one extra leading byte, so at + key.size() - 1 lands just past the
  // space in `text`: for "a 5\n" and series "a", at = 0 and the key has 3 bytes, so parsing starts
  // at offset 2, "5".
  return std::strtod(text.c_str() + at + key.size() - 1, nullptr);
}

TEST(MetricsRegistry, WritesEveryTypeInTheTextFormat) {
  Registry r;
  // The help text holds a real line feed and a backslash; the expected output shows them written
  // as \n and \\.
  auto& calls = r.AddCounter("keel_calls_total", "Calls by module.\nSecond line with a \\.", {"module", "code"});
  calls.Register({"Kinds", "0"}).Inc(3);
  calls.Register({"we\"ird\\na\nme", "-4"}).Inc();
  r.AddGauge("keel_open", "Open things.").Register({}).Set(2.5);
  const double bounds[] = {0.001, 0.5, 2};
  auto& lat = r.AddHistogram("keel_latency_seconds", "Latency.", {"module"}, bounds);
  Histogram& h = lat.Register({"Kinds"});
  // With bounds 0.001, 0.5 and 2, the values 0.0005 and 0.001 fall in le="0.001" (a bound equal to
  // the value counts), 0.3 raises the count to 3, 1.0 to 4, and 7.0 lands only in +Inf, giving 5.
  // The sum is 0.0005 + 0.001 + 0.3 + 1 + 7 = 8.3015.
  for (double v : {0.0005, 0.001, 0.3, 1.0, 7.0}) h.Observe(v);
  r.AddFunc(Type::Gauge, "keel_depth", "Depth by level.", {"level"}, [](std::vector<Sample>& out) {
    out.push_back({{"info"}, 4});
    out.push_back({{"error"}, 0});
  });

  // Families appear in registration order, series in registration order, and function samples in
  // the order the function pushed them.
  EXPECT_EQ(r.Expose(),
            "# HELP keel_calls_total Calls by module.\\nSecond line with a \\\\.\n"
            "# TYPE keel_calls_total counter\n"
            "keel_calls_total{module=\"Kinds\",code=\"0\"} 3\n"
            "keel_calls_total{module=\"we\\\"ird\\\\na\\nme\",code=\"-4\"} 1\n"
            "# HELP keel_open Open things.\n"
            "# TYPE keel_open gauge\n"
            "keel_open 2.5\n"
            "# HELP keel_latency_seconds Latency.\n"
            "# TYPE keel_latency_seconds histogram\n"
            "keel_latency_seconds_bucket{module=\"Kinds\",le=\"0.001\"} 2\n"
            "keel_latency_seconds_bucket{module=\"Kinds\",le=\"0.5\"} 3\n"
            "keel_latency_seconds_bucket{module=\"Kinds\",le=\"2\"} 4\n"
            "keel_latency_seconds_bucket{module=\"Kinds\",le=\"+Inf\"} 5\n"
            "keel_latency_seconds_sum{module=\"Kinds\"} 8.3015\n"
            "keel_latency_seconds_count{module=\"Kinds\"} 5\n"
            "# HELP keel_depth Depth by level.\n"
            "# TYPE keel_depth gauge\n"
            "keel_depth{level=\"info\"} 4\n"
            "keel_depth{level=\"error\"} 0\n");
}

TEST(MetricsRegistry, SeriesExistOnlyForRegisteredLabelValues) {
  Registry r;
  auto& f = r.AddCounter("keel_x_total", "x", {"module", "method"});
  Counter& known = f.Register({"Kinds", "Int8"});
  EXPECT_EQ(&f.Register({"Kinds", "Int8"}), &known);  // registered once
  // Ten thousand unregistered values each find nothing, and the later Size() of 1 shows that Find
  // never creates a series.
  for (int i = 0; i < 10000; ++i) {
    const std::string m = "Nope" + std::to_string(i);
    EXPECT_EQ(f.Find({"Kinds", m}), nullptr);
  }
  EXPECT_EQ(f.Find({"Kinds"}), nullptr);  // wrong count is not a match either
  EXPECT_EQ(f.Find({"Kinds", "Int8"}), &known);
  EXPECT_EQ(f.Size(), 1u);
  // A wrong count of values throws on Register instead of making a series.
  EXPECT_THROW(f.Register({"Kinds"}), std::invalid_argument);
  EXPECT_THAT(r.Expose(), ::testing::Not(HasSubstr("Nope")));
}

TEST(MetricsRegistry, RefusesBadNamesAndConflicts) {
  Registry r;
  const double bounds[] = {1, 2};
  const double unsorted[] = {2, 1};
  struct Case {
    const char* what;
    std::function<void()> add;
  };
  const Case cases[] = {
      {"empty name", [&] { r.AddGauge("", "h"); }},
      {"digit first", [&] { r.AddGauge("1abc", "h"); }},
      {"dash", [&] { r.AddGauge("keel-x", "h"); }},
      {"counter without _total", [&] { r.AddCounter("keel_calls", "h"); }},
      {"label with dash", [&] { r.AddGauge("keel_g", "h", {"a-b"}); }},
      {"reserved label", [&] { r.AddGauge("keel_g", "h", {"__name"}); }},
      {"label twice",
       [&] {
         r.AddGauge("keel_g", "h", {"a", "a"});
       }},
      {"le on histogram", [&] { r.AddHistogram("keel_h", "h", {"le"}, bounds); }},
      {"unsorted bounds", [&] { r.AddHistogram("keel_h", "h", {}, unsorted); }},
      {"func histogram", [&] { r.AddFunc(Type::Histogram, "keel_f", "h", {}, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(c.add(), std::invalid_argument);
  }
  // An empty exposition shows that no refused call left a family behind.
  EXPECT_EQ(r.Expose(), "");  // nothing half-registered

  auto& g = r.AddGauge("keel_g", "h", {"a"});
  // The same name, type and label names return the same family, even when the help text differs.
  EXPECT_EQ(&r.AddGauge("keel_g", "other help", {"a"}), &g);
  // Reusing a name with different label names or a different type is refused, whichever Add method
  // is called.
  EXPECT_THROW(r.AddGauge("keel_g", "h", {"b"}), std::invalid_argument);
  EXPECT_THROW(r.AddHistogram("keel_g", "h", {"a"}, bounds), std::invalid_argument);
  EXPECT_THROW(r.AddFunc(Type::Gauge, "keel_g", "h", {"a"}, nullptr), std::invalid_argument);
  r.AddHistogram("keel_h", "h", {}, bounds);
  const double others[] = {1, 3};
  // A histogram registered again with other bucket bounds is refused.
  EXPECT_THROW(r.AddHistogram("keel_h", "h", {}, others), std::invalid_argument);
}

// Integers print without a fraction, large and tiny values use exponent form, infinities and NaN
// use the format's spellings, and other values print as the shortest text that reads back to the
// same double.
TEST(MetricsFormat, Values) {
  struct Case {
    double v;
    const char* want;
  };
  // clang-format off
  const Case cases[] = {{0, "0"},           {1, "1"},          {0.0001, "0.0001"}, {-2.5, "-2.5"},
                        {1e21, "1e+21"},    {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {NAN, "NaN"},
                        {123456789, "123456789"}, {0.00025, "0.00025"}, {1e-7, "1e-07"}, {0.1 + 0.2, "0.30000000000000004"}};
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.v;
}

// Tab and carriage return pass through unchanged; only the backslash, the double quote and the
// line feed are escaped, and invalid bytes are replaced.
TEST(MetricsFormat, LabelValuesAreEscapedAndAlwaysUtf8) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"q\"b\\n\nx", "q\\\"b\\\\n\\nx"},
      {"tab\tcr\r", "tab\tcr\r"},                                        // allowed as they are
      {"\xE6\xA8\xA1\xF0\x9F\x98\x80", "\xE6\xA8\xA1\xF0\x9F\x98\x80"},  // valid multi-byte text is kept
      {"a\xFF-b", "a\xEF\xBF\xBD-b"},                                    // a byte that starts nothing
      {"\xC3", "\xEF\xBF\xBD"},                                          // a sequence cut short
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                          // an overlong form
      {"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\\\""},    // a surrogate, then a quote
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeLabelValue(c.in), c.want) << c.in;
}

TEST(MetricsHistogram, BoundaryValuesGoToTheirOwnBucket) {
  const double bounds[] = {0.1, 1};
  Histogram h(bounds);
  for (double v : {0.1, 0.1000001, 1.0, -5.0, 1.5, double(NAN)}) h.Observe(v);
  const Histogram::Snapshot s = h.Collect();
  // le="0.1": 0.1 and -5; le="1": + 0.1000001 and 1.0; +Inf: + 1.5; NaN
  // is left out (it would poison the sum).
  EXPECT_EQ(s.Cumulative, (std::vector<std::uint64_t>{2, 4, 5}));
  // Six values were observed, but NaN adds nothing, so the count equals the last cumulative
  // bucket.
  EXPECT_EQ(s.Count, 5u);
  EXPECT_DOUBLE_EQ(s.Sum, 0.1 + 0.1000001 + 1.0 - 5.0 + 1.5);
}

// The gauge rises by one net on each iteration (Inc, Dec, Inc), so it ends at 4 × 50000 = 200000.
TEST(MetricsRegistry, CountsFromManyThreadsWithoutLoss) {
  Registry r;
  Counter& c = r.AddCounter("keel_c_total", "c").Register({});
  Histogram& h = r.AddHistogram("keel_h_seconds", "h", {}).Register({});
  Gauge& g = r.AddGauge("keel_g", "g").Register({});
  constexpr int kThreads = 4, kEach = 50000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        c.Inc();
        h.Observe(0.5);
        g.Inc();
        g.Dec();
        g.Inc();
      }
    });
  }
  // Exposition runs while the counting goes on.
  for (int i = 0; i < 20; ++i) EXPECT_THAT(r.Expose(), HasSubstr("keel_c_total "));
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), std::uint64_t{kThreads} * kEach);
  const Histogram::Snapshot s = h.Collect();
  EXPECT_EQ(s.Count, std::uint64_t{kThreads} * kEach);
  // Exact equality holds because every partial sum is a multiple of 0.5 far below 2^53, so no sum
  // is rounded.
  EXPECT_EQ(s.Sum, 0.5 * kThreads * kEach);
  EXPECT_EQ(g.Value(), kThreads * kEach);
}

TEST(MetricsCodeCounters, OneSeriesPerCodeUpToTheCapThenOther) {
  Registry r;
  auto& f = r.AddCounter("keel_calls_total", "c", {"module", "code"});
  CodeCounters codes(f, {"Kinds"});
  codes.Inc(0);
  codes.Inc(0);
  codes.Inc(-4);
  EXPECT_EQ(codes.Value(0), 2u);
  EXPECT_EQ(codes.Value(-4), 1u);
  EXPECT_EQ(f.Find({"Kinds", "-4"})->Value(), 1u);
  for (int code = 1; code <= 1000; ++code) codes.Inc(code * 7);
  // Codes 0 and -4 take two of the 16 slots. The positive multiples 7 through 7000 fill the other
  // 14, and the rest go to "other", so the family has 16 + 1 = 17 series.
  EXPECT_EQ(f.Size(), std::size_t{CodeCounters::kMaxCodes} + 1);  // the cap, plus "other"
  ASSERT_NE(f.Find({"Kinds", "other"}), nullptr);
  // Of the 1000 codes, 14 got slots, so 1000 - 14 = 986 counts land in "other".
  EXPECT_EQ(f.Find({"Kinds", "other"})->Value(), 1000u - (CodeCounters::kMaxCodes - 2));
  codes.Inc(0);  // a code seen before the cap keeps its own series
  EXPECT_EQ(codes.Value(0), 3u);

  // From several threads at once: every count lands, each code in one series.
  CodeCounters shared(f, {"Shared"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Another CodeCounters on the same family, with prefix "Shared", keeps its own slots and
      // series.
      for (int i = 0; i < 20000; ++i) shared.Inc(i % 5);
    });
  }
  for (auto& t : threads) t.join();
  // Four threads each run 20000 increments spread over five codes, so each code receives 4 × 20000
  // / 5 = 16000.
  for (int code = 0; code < 5; ++code) EXPECT_EQ(shared.Value(code), 16000u) << code;
}

TEST(ProcessMetrics, ReadTheRunningProcess) {
  Registry r;
  RegisterProcessMetrics(r);
  const std::string before = r.Expose();
  // One descriptor opened between two expositions must raise the open-descriptor figure by exactly
  // one.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string after = r.Expose();
  ::close(fd);
  EXPECT_EQ(SampleValue(after, "keel_process_open_fds"), SampleValue(before, "keel_process_open_fds") + 1);

  // Burn some CPU: the CPU seconds rise.
  const double cpu0 = SampleValue(before, "keel_process_cpu_seconds_total");
  // The volatile store keeps the busy loop from being optimised away, so it really uses CPU for
  // 300 ms.
  volatile double x = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) x = x + 1;
  EXPECT_GT(SampleValue(r.Expose(), "keel_process_cpu_seconds_total"), cpu0);

  // The resident size must exceed 1 MiB, and the virtual size must be at least the resident size.
  EXPECT_GT(SampleValue(after, "keel_process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(SampleValue(after, "keel_process_virtual_memory_bytes"),
            SampleValue(after, "keel_process_resident_memory_bytes"));
  EXPECT_GE(SampleValue(after, "keel_process_threads"), 1);
  EXPECT_GT(SampleValue(after, "keel_process_max_fds"), SampleValue(after, "keel_process_open_fds"));
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double start = SampleValue(after, "keel_process_start_time_seconds");
  // The start time must lie within the last hour, with one second allowed for rounding.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);
}

// Runs promtool on `text`; returns its exit status and output.
std::pair<int, std::string> Promtool(const std::string& text) {
  keel::testing::TempDir dir;
  keel::testing::WriteFile(dir / "metrics.txt", text);
  // The file is fed on standard input, and stderr is merged so that error messages reach `out`.
  const std::string cmd = "promtool check metrics < '" + (dir / "metrics.txt").string() + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  // An exit by a signal is reported as -1, the same value as a popen failure.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(MetricsPromtool, AcceptsTheExposition) {
  Registry r;
  RegisterProcessMetrics(r);
  auto& calls = r.AddCounter("keel_api_calls_total", "API calls.", {"module", "method", "code"});
  calls.Register({"Kinds", "Int8", "0"}).Inc();
  calls.Register({"a\"b\\c\nd", "x", "-4"}).Inc();
  calls.Register({"not UTF-8 \xFF\xC3", "x", "-4"}).Inc();  // a scraper refuses such bytes
  r.AddHistogram("keel_api_call_duration_seconds", "API call latency.", {"module"}).Register({"Kinds"}).Observe(0.002);
  r.AddGauge("keel_http_open_connections", "Open connections.").Register({}).Set(3);
  const auto [status, out] = Promtool(r.Expose());
  EXPECT_EQ(status, 0) << out;
  // An exit status of 0 is not enough: any output at all means promtool had lint findings.
  EXPECT_EQ(out, "") << "lint findings";

  // And it does find faults, so the pass above means something.
  const auto [badStatus, badOut] = Promtool("# TYPE keel_x counter\nkeel_x{a=\"1\"} 1\nkeel_x{a=\"1\"} 2\n");
  EXPECT_NE(badStatus, 0) << badOut;
}

}  // namespace
}  // namespace keel::baseutil::metricsUtil
