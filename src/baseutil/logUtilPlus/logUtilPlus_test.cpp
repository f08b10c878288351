/*
 * Tests the logging facade end to end: standard output and standard error are captured through
 * pipes, and the file logger, started once with a fixed clock, writes into a fresh temporary
 * folder per test, so every file name and entry header is known in advance. The tests check which
 * of console line, standard-error line and level file each level and debug setting reaches, and
 * that a format goes through the formatter only when arguments are given, except on the console.
 */
#include "baseutil/logUtilPlus/logUtilPlus.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "baseutil/debugUtil/debugUtil.h"
#include "baseutil/logUtil/impl-localfile/implLocalfile.h"
#include "baseutil/logUtil/logUtil.h"
#include "testing/testing.h"

namespace keel::baseutil::logUtilPlus {
namespace {

namespace fs = std::filesystem;
namespace implLocalfile = logUtil::implLocalfile;

// 2024-03-05 14:07:09 local time (UTC+8).
implLocalfile::TimePoint FixedClock() { return implLocalfile::TimePoint(std::chrono::seconds(1709618829)); }

// Standard output and standard error, each into a pipe, until Stop().
class Console {
 public:
  // Each stream's descriptor is saved, then replaced by the pipe's write end; closing p[1] leaves
  // the redirected descriptor as the only writer, so the pipe reaches end of file once Stop puts
  // the original back.
  Console() {
    for (int i = 0; i < 2; ++i) {
      int p[2];
      EXPECT_EQ(pipe(p), 0);
      read_[i] = p[0];
      saved_[i] = dup(fds_[i]);
      dup2(p[1], fds_[i]);
      close(p[1]);
    }
  }
  ~Console() { Stop(); }
  // A second call does nothing, since saved_ is reset to -1; reading only after the restore lets
  // the read loop end at end of file instead of waiting for more output.
  void Stop() {
    for (int i = 0; i < 2; ++i) {
      if (saved_[i] < 0) continue;
      dup2(saved_[i], fds_[i]);
      close(saved_[i]);
      saved_[i] = -1;
      char buf[4096];
      for (ssize_t n; (n = read(read_[i], buf, sizeof buf)) > 0;) text_[i].append(buf, static_cast<std::size_t>(n));
      close(read_[i]);
    }
  }
  const std::string& Out() {
    Stop();
    return text_[0];
  }
  const std::string& Err() {
    Stop();
    return text_[1];
  }

 private:
  const int fds_[2] = {STDOUT_FILENO, STDERR_FILENO};
  int read_[2] = {-1, -1};
  int saved_[2] = {-1, -1};
  std::string text_[2];
};

class Facade : public ::testing::Test {
 protected:
  // The clock is fixed before Init, and Init, which starts the writer threads, runs once for the
  // whole suite, so every entry in every test carries the same hour and second.
  static void SetUpTestSuite() {
    implLocalfile::SetClockForTesting(&FixedClock);
    logUtil::Init();
  }
  static void TearDownTestSuite() { implLocalfile::SetClockForTesting(nullptr); }
  void SetUp() override { logUtil::SetLogPath((dir_ / "LOG").string()); }
  void TearDown() override { debugUtil::SetDebug(false); }

  // Flushes first so that every entry queued so far is in the file; the path is the year and month
  // folder and date-hour-level file name the logger derives from the fixed clock.
  std::string Read(std::string_view level) {
    logUtil::Flush();
    return keel::testing::ReadFile(dir_ / "LOG/2024/3" / ("2024-03-05-14." + std::string(level) + ".txt"));
  }
  // One entry as the file logger writes it: a timestamp line, the message unchanged, and a rule of
  // 54 dashes.
  static std::string Block(std::string_view message) {
    return "2024-03-05 14:07:09---->\n" + std::string(message) + "\n" + std::string(54, '-') + "\n";
  }

  keel::testing::TempDir dir_;
};

TEST_F(Facade, DebugOffWritesOnlyTheFiles) {
  debugUtil::SetDebug(false);
  Console console;
  for (int lv = 0; lv <= 4; ++lv) PrintAndWriteLogf(lv, "level %d", lv);
  ErrorLogf("请求的IP：%s无效", "10.0.0.1");
  DebugLog("debug logging is always on", {});
  logUtil::Flush();
  EXPECT_EQ(console.Out(), "");
  EXPECT_EQ(console.Err(), "");
  EXPECT_EQ(Read("info"), Block("level 0"));
  EXPECT_EQ(Read("warn"), Block("level 1"));
  EXPECT_EQ(Read("debug"), Block("level 2") + Block("debug logging is always on"));
  EXPECT_EQ(Read("error"), Block("level 3") + Block("请求的IP：10.0.0.1无效"));
  EXPECT_EQ(Read("fatal"), Block("level 4"));
}

TEST_F(Facade, DebugOnShowsConsoleLinesAndWarningsOnStandardError) {
  debugUtil::SetDebug(true);
  Console console;
  PrintAndWriteLogf(0, "info %s", "i");
  PrintAndWriteLogf(1, "warn %s", "w");
  DebugLog("debug", {});
  // The file keeps this line feed unescaped, and on the console Println adds a second one after
  // it.
  ErrorLog("error\n", {});
  PrintAndWriteLog(4, "fatal", {});
  // Stdout is a pipe here, so the lines come without colour sequences.
  EXPECT_EQ(console.Out(), "info i\nwarn w\ndebug\nerror\n\nfatal\n");
  const std::regex err(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d warn w\n)"
                       R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d error\n)"
                       R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d fatal\n)");
  const std::string errText = console.Err();
  EXPECT_TRUE(std::regex_match(errText, err)) << errText;
  EXPECT_EQ(Read("error"), Block("error\n"));
}

TEST_F(Facade, AStrayVerbIsKeptInTheFileAndMarkedOnTheConsole) {
  debugUtil::SetDebug(true);
  Console console;
  PrintAndWriteLog(0, "disk 100%d full", {});
  EXPECT_EQ(console.Out(), "disk 100%!d(MISSING) full\n");
  EXPECT_EQ(Read("info"), Block("disk 100%d full"));
}

TEST_F(Facade, UnknownLevelReachesTheConsoleButNoFile) {
  debugUtil::SetDebug(true);
  Console console;
  PrintAndWriteLog(7, "seven", {});
  logUtil::Log("also seven", 7, true);
  logUtil::Flush();
  EXPECT_EQ(console.Out(), "seven\n");
  EXPECT_EQ(console.Err(), "");
  EXPECT_FALSE(fs::exists(dir_ / "LOG"));
}

TEST_F(Facade, StdLogFormatsOnlyWithArguments) {
  Console console;
  StdLog("50%d", {});
  const AnyValue args[] = {AnyValue("x")};
  StdLog("v=%v", args);
  const std::regex err(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 50%d\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d v=x\n)");
  const std::string errText = console.Err();
  EXPECT_TRUE(std::regex_match(errText, err)) << errText;
  EXPECT_EQ(console.Out(), "");
}

}  // namespace
}  // namespace keel::baseutil::logUtilPlus
