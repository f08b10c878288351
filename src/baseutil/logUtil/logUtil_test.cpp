/*
 * Tests the logger registry and the dispatch by level against in-memory recorders, the level
 * names, and that the file logger's counters reach both a fresh metrics registry and the default
 * one. Each test empties the registry at its start and end, since registered loggers are plain
 * pointers to locals that die with the test.
 */
#include "baseutil/logUtil/logUtil.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/testing.h"

namespace keel::baseutil::logUtil {
namespace {

// Records every call as "<method>:<format>:<argument count>".
struct Recorder : ILog {
  std::vector<std::string> Calls;
  // Formatting is left to each logger: only the format as given and the count of arguments are
  // stored, so the expected strings show that Log passes its finished text with zero arguments and
  // InfoLog forwards the unformatted format with its arguments.
  void add(const char* m, std::string_view f, std::span<const AnyValue> a) {
    Calls.push_back(std::string(m) + ":" + std::string(f) + ":" + std::to_string(a.size()));
  }
  void CloseLog(bool) override { Calls.push_back("close"); }
  void DebugLog(std::string_view f, std::span<const AnyValue> a) override { add("debug", f, a); }
  void ErrorLog(std::string_view f, std::span<const AnyValue> a) override { add("error", f, a); }
  void FatalLog(std::string_view f, std::span<const AnyValue> a) override { add("fatal", f, a); }
  void InfoLog(std::string_view f, std::span<const AnyValue> a) override { add("info", f, a); }
  void WarnLog(std::string_view f, std::span<const AnyValue> a) override { add("warn", f, a); }
};

// Throws from every info call; because it is registered first, the test checks that its failure
// does not keep the two recorders behind it from getting the same calls.
struct Throwing : Recorder {
  void InfoLog(std::string_view, std::span<const AnyValue>) override { throw std::runtime_error("broken"); }
};

TEST(LogUtil, DispatchesByLevelToEveryLoggerInOrder) {
  ResetForTesting();
  Throwing broken;  // a failing logger does not stop the next one
  Recorder a, b;
  Register(&broken);
  Register(&a);
  Register(&b);
  // Levels 7 and -1 add nothing, so each recorder sees exactly eight calls: five from this loop,
  // then NormalLog, InfoLog and FatalLog.
  for (LogType lv : {0, 1, 2, 3, 4, 7, -1}) Log("m%d", lv, true);
  NormalLog("normal", Error);
  const AnyValue args[] = {AnyValue(1), AnyValue(2)};
  InfoLog("i %d %d", args);
  FatalLog("f", {});
  const std::vector<std::string> want = {"info:m%d:0",  "warn:m%d:0",     "debug:m%d:0",    "error:m%d:0",
                                         "fatal:m%d:0", "error:normal:0", "info:i %d %d:2", "fatal:f:0"};
  EXPECT_EQ(a.Calls, want);
  EXPECT_EQ(b.Calls, want);
  ResetForTesting();
}

TEST(LogUtil, LogTypeText) {
  const std::pair<LogType, std::string_view> cases[] = {{0, "Info"},           {1, "Warn"},  {2, "Debug"},
                                                        {3, "Error"},          {4, "Fatal"}, {5, "LogTypeDefault"},
                                                        {-1, "LogTypeDefault"}};
  for (const auto& [lv, text] : cases) EXPECT_EQ(LogTypeString(lv), text) << lv;
}

TEST(LogUtil, FileLoggerFiguresReachTheMetrics) {
  ResetForTesting();
  keel::testing::TempDir dir;
  // SetLogPath comes before the first entry, so every entry lands under the temporary folder;
  // Flush makes the written counts final before they are read: three warn entries and one error
  // entry, nothing else.
  Init();
  SetLogPath((dir / "LOG").string());
  for (int i = 0; i < 3; ++i) NormalLog("an entry", Warn);
  ErrorLog("one error", {});
  Flush();
  metricsUtil::Registry r;
  RegisterMetrics(r);
  const std::string text = r.Expose();
  for (const char* line :
       {"keel_log_entries_written_total{level=\"warn\"} 3\n", "keel_log_entries_written_total{level=\"error\"} 1\n",
        "keel_log_entries_written_total{level=\"info\"} 0\n", "keel_log_write_failures_total{level=\"warn\"} 0\n",
        "keel_log_queue_depth{level=\"fatal\"} 0\n", "# TYPE keel_log_archive_runs_total counter\n",
        "keel_log_archive_runs_total{outcome=\"failed\"} 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // Init registered the same figures in the service's registry.
  EXPECT_NE(metricsUtil::Default().Expose().find("keel_log_entries_written_total{level=\"warn\"} 3\n"),
            std::string::npos);
  ResetForTesting();
}

}  // namespace
}  // namespace keel::baseutil::logUtil
