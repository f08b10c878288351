#include "baseutil/logUtil/impl-localfile/implLocalfile.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "testing/archive.h"
#include "testing/testing.h"

namespace keel::baseutil::logUtil::implLocalfile {
namespace {

namespace fs = std::filesystem;
using keel::testing::ReadArchive;
using keel::testing::ReadFile;
using keel::testing::TempDir;
using keel::testing::WriteFile;

// The test clock: a settable time, and optionally another time seen by every
// thread except the test's own (the writers and the archive job).
std::atomic<std::int64_t> gNowMs{0};
std::atomic<std::int64_t> gOthersMs{0};
std::thread::id gTestThread;

TimePoint FromMs(std::int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }
TimePoint TestClock() {
  if (std::this_thread::get_id() != gTestThread && gOthersMs.load() != 0) return FromMs(gOthersMs.load());
  return FromMs(gNowMs.load());
}

TimePoint Local(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return timeUtil::FromLocalTime(tm) + std::chrono::milliseconds(ms);
}

void SetNow(TimePoint t) {
  gNowMs = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Redirects a file descriptor into a pipe until Read().
class Capture {
 public:
  explicit Capture(int fd) : fd_(fd) {
    EXPECT_EQ(pipe(pipe_), 0);
    saved_ = dup(fd_);
    dup2(pipe_[1], fd_);
  }
  ~Capture() { Read(); }
  std::string Read() {
    if (saved_ < 0) return text_;
    dup2(saved_, fd_);
    close(saved_);
    close(pipe_[1]);
    saved_ = -1;
    char buf[4096];
    for (ssize_t n; (n = read(pipe_[0], buf, sizeof buf)) > 0;) text_.append(buf, static_cast<std::size_t>(n));
    close(pipe_[0]);
    return text_;
  }

 private:
  int fd_;
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

std::string Block(std::string_view stamp, std::string_view message) {
  return std::string(stamp) + "---->\n" + std::string(message) + "\n" + std::string(54, '-') + "\n";
}

class FileLogger : public ::testing::Test {
 protected:
  void SetUp() override {
    gTestThread = std::this_thread::get_id();
    gOthersMs = 0;
    SetNow(Local(2024, 3, 5, 14, 7, 9));
    SetClockForTesting(&TestClock);
    root_ = (dir_ / "LOG").string();
  }
  void TearDown() override { SetClockForTesting(nullptr); }

  std::unique_ptr<Logger> Make(LoggerOptions options = {}) {
    auto l = std::make_unique<Logger>(std::move(options));
    l->SetLogPath(root_);
    return l;
  }
  std::string Read(std::string_view rel) { return ReadFile(dir_ / "LOG" / rel); }
  std::vector<std::string> Files(std::string_view rel) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / "LOG" / rel)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  std::string root_;
};

TEST_F(FileLogger, WritesEntryBlocksIntoPerLevelHourFiles) {
  auto l = Make();
  const AnyValue args[] = {AnyValue("abc"), AnyValue(typeUtil::PlainInt{5})};
  l->InfoLog("first", {});
  l->InfoLog("second\nspans two lines", {});
  l->ErrorLog("name %s, count %d", args);
  l->WarnLog("100%d kept as is without arguments", {});
  l->DebugLog("d", {});
  l->FatalLog("fatal does not stop anything", {});
  l->Flush();
  EXPECT_EQ(Files("2024/3"),
            (std::vector<std::string>{"2024-03-05-14.debug.txt", "2024-03-05-14.error.txt", "2024-03-05-14.fatal.txt",
                                      "2024-03-05-14.info.txt", "2024-03-05-14.warn.txt"}));
  EXPECT_EQ(Read("2024/3/2024-03-05-14.info.txt"),
            Block("2024-03-05 14:07:09", "first") + Block("2024-03-05 14:07:09", "second\nspans two lines"));
  EXPECT_EQ(Read("2024/3/2024-03-05-14.error.txt"), Block("2024-03-05 14:07:09", "name abc, count 5"));
  EXPECT_EQ(Read("2024/3/2024-03-05-14.warn.txt"), Block("2024-03-05 14:07:09", "100%d kept as is without arguments"));
  EXPECT_EQ(Read("2024/3/2024-03-05-14.fatal.txt"), Block("2024-03-05 14:07:09", "fatal does not stop anything"));
  // Readable by all, executable by none (the process's mask still applies).
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "LOG/2024/3/2024-03-05-14.info.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u & ~mask);
}

TEST_F(FileLogger, FollowsTheHourDayAndMonth) {
  auto l = Make();
  struct Step {
    TimePoint At;
    const char* File;
    const char* Stamp;
  };
  const Step steps[] = {
      {Local(2024, 3, 5, 14, 59, 59), "2024/3/2024-03-05-14.info.txt", "2024-03-05 14:59:59"},
      {Local(2024, 3, 5, 15, 0, 0), "2024/3/2024-03-05-15.info.txt", "2024-03-05 15:00:00"},
      {Local(2024, 11, 30, 23, 0, 0), "2024/11/2024-11-30-23.info.txt", "2024-11-30 23:00:00"},
      {Local(2024, 12, 1, 0, 0, 1), "2024/12/2024-12-01-00.info.txt", "2024-12-01 00:00:01"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.File);
    SetNow(s.At);
    l->InfoLog(s.Stamp, {});
    l->Flush();
    EXPECT_EQ(Read(s.File), Block(s.Stamp, s.Stamp));
    l->WaitArchiveJobs();  // the day changes between steps
  }
  // The first entry of 1 December packed 30 November.
  EXPECT_FALSE(fs::exists(dir_ / "LOG" / steps[2].File));
  EXPECT_TRUE(fs::exists(dir_ / "LOG/2024/11/2024-11-30.tar.gz"));
}

TEST_F(FileLogger, FileComesFromTheWritersClockNotTheEntrys) {
  auto l = Make();
  SetNow(Local(2024, 3, 5, 13, 59, 59));
  l->InfoLog("warm-up", {});  // runs the first-entry archive step at 13:59:59
  l->Flush();
  l->WaitArchiveJobs();
  gOthersMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Local(2024, 3, 5, 14, 0, 0).time_since_epoch()).count();
  l->InfoLog("produced before the hour", {});
  l->Flush();
  EXPECT_EQ(Read("2024/3/2024-03-05-14.info.txt"), Block("2024-03-05 13:59:59", "produced before the hour"));
}

// Blocks of these tests are 84 bytes long ("one", "two", ...).
TEST_F(FileLogger, AppendsToAnExistingFileAndCountsItsSize) {
  SetNow(Local(2024, 3, 5, 14, 59, 7, 250));
  const std::string before(915, 'x');
  WriteFile(dir_ / "LOG/2024/3/2024-03-05-14.info.txt", before);
  auto l = Make({.RotateBytes = 1000, .BeforeWriteForTesting = {}});
  l->InfoLog("one", {});  // 999 bytes after it: one byte short of the limit
  l->InfoLog("two", {});  // still appended
  l->InfoLog("six", {});  // rotates first
  l->Flush();
  const std::string stamp = "2024-03-05 14:59:07";
  EXPECT_EQ(Read("2024/3/2024-03-05-14.info.txt.14-59-07.25.txt"), before + Block(stamp, "one") + Block(stamp, "two"));
  EXPECT_EQ(Read("2024/3/2024-03-05-14.info.txt"), Block(stamp, "six"));
}

TEST_F(FileLogger, RotatesAFileAtTheLimitBeforeTheNextEntry) {
  SetNow(Local(2024, 3, 5, 14, 59, 7, 0));
  const std::string before(916, 'x');
  WriteFile(dir_ / "LOG/2024/3/2024-03-05-14.info.txt", before);
  auto l = Make({.RotateBytes = 1000, .BeforeWriteForTesting = {}});
  l->InfoLog("one", {});  // exactly 1000 bytes after it
  l->InfoLog("two", {});
  l->Flush();
  EXPECT_EQ(Read("2024/3/2024-03-05-14.info.txt.14-59-07.txt"), before + Block("2024-03-05 14:59:07", "one"));
  EXPECT_EQ(Read("2024/3/2024-03-05-14.info.txt"), Block("2024-03-05 14:59:07", "two"));

  // Several rotations in one hour are told apart by their times.
  const std::string big(1200, 'b');
  // (Flushed one by one: the writer reads the clock when it writes.)
  SetNow(Local(2024, 3, 5, 14, 59, 8, 120));
  l->InfoLog(big, {});
  l->Flush();
  SetNow(Local(2024, 3, 5, 14, 59, 9, 5));
  l->InfoLog(big, {});
  l->Flush();
  SetNow(Local(2024, 3, 5, 14, 59, 10, 0));
  l->InfoLog("last", {});
  l->Flush();
  EXPECT_EQ(Files("2024/3"), (std::vector<std::string>{"2024-03-05-14.info.txt", "2024-03-05-14.info.txt.14-59-07.txt",
                                                       "2024-03-05-14.info.txt.14-59-09.005.txt",
                                                       "2024-03-05-14.info.txt.14-59-10.txt"}));
  EXPECT_EQ(Read("2024/3/2024-03-05-14.info.txt.14-59-09.005.txt"),
            Block("2024-03-05 14:59:07", "two") + Block("2024-03-05 14:59:08", big));
  EXPECT_EQ(Read("2024/3/2024-03-05-14.info.txt.14-59-10.txt"), Block("2024-03-05 14:59:09", big));
  EXPECT_EQ(Read("2024/3/2024-03-05-14.info.txt"), Block("2024-03-05 14:59:10", "last"));
}

TEST_F(FileLogger, RotatesAtExactly128MiBWithTheDefaultLimit) {
  // The first entry opens the existing (sparse) file and brings it to
  // exactly the limit, or one byte below it; the size test before the next
  // entry then rotates the first file only.
  SetNow(Local(2024, 3, 5, 14, 59, 7, 0));
  const fs::path folder = dir_ / "LOG/2024/3";
  fs::create_directories(folder);
  const std::string first = Block("2024-03-05 14:59:07", "first");
  const std::string second = Block("2024-03-05 14:59:07", "second");
  struct Case {
    const char* Level;
    std::uintmax_t SizeAfterFirst;
  };
  for (const Case& c : {Case{"info", 134217728}, Case{"warn", 134217727}}) {
    const fs::path file = folder / ("2024-03-05-14." + std::string(c.Level) + ".txt");
    WriteFile(file, "");
    fs::resize_file(file, c.SizeAfterFirst - first.size());  // sparse: costs no disk space
  }
  auto l = Make();
  l->InfoLog("first", {});
  l->WarnLog("first", {});
  l->Flush();
  l->InfoLog("second", {});
  l->WarnLog("second", {});
  l->Flush();
  EXPECT_EQ(fs::file_size(folder / "2024-03-05-14.info.txt.14-59-07.txt"), 134217728u);
  EXPECT_EQ(Read("2024/3/2024-03-05-14.info.txt"), second);
  EXPECT_FALSE(fs::exists(folder / "2024-03-05-14.warn.txt.14-59-07.txt"));
  EXPECT_EQ(fs::file_size(folder / "2024-03-05-14.warn.txt"), 134217727u + second.size());
}

TEST_F(FileLogger, ManyProducersLoseNothingAndKeepEachOrder) {
  auto l = Make();
  constexpr int kThreads = 4;
  constexpr int kEach = 4000;  // more than one queue's capacity in all
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) l->InfoLog("p" + std::to_string(t) + " " + std::to_string(i), {});
    });
  }
  for (auto& th : threads) th.join();
  l->Flush();
  const std::string text = Read("2024/3/2024-03-05-14.info.txt");
  int next[kThreads] = {};
  std::size_t pos = 0, blocks = 0;
  const std::string head = "2024-03-05 14:07:09---->\n";
  while (pos < text.size()) {
    ASSERT_EQ(text.compare(pos, head.size(), head), 0) << "at " << pos;
    pos += head.size();
    const std::size_t nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string msg = text.substr(pos, nl - pos);
    const int t = msg[1] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << msg;
    EXPECT_EQ(msg, "p" + std::to_string(t) + " " + std::to_string(next[t]));
    ++next[t];
    pos = nl + 1 + 55;
    ++blocks;
  }
  EXPECT_EQ(blocks, static_cast<std::size_t>(kThreads * kEach));
}

// Closes from other threads (CloseLog, as the day change does) while the
// writers are busy: no entry is lost or cut, and every level's file holds
// whole blocks. Run under ThreadSanitizer this also checks the hand-over of
// the file between the writer and the closing thread.
TEST_F(FileLogger, ClosingWhileWritingLosesNothing) {
  auto l = Make();
  constexpr int kThreads = 3;
  constexpr int kEach = 1500;
  std::atomic<bool> done{false};
  std::thread closer([&] {
    for (int i = 0; i < 2000 && !done.load(); ++i) {
      l->CloseLog(true);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (t == 0) l->InfoLog("m", {});
        else if (t == 1) l->ErrorLog("m", {});
        else l->WarnLog("m", {});
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  closer.join();
  l->Flush();
  const std::string block = Block("2024-03-05 14:07:09", "m");
  for (std::string_view level : {"info", "error", "warn"}) {
    const std::string text = Read("2024/3/2024-03-05-14." + std::string(level) + ".txt");
    ASSERT_EQ(text.size(), block.size() * kEach) << level;
    for (std::size_t pos = 0; pos < text.size(); pos += block.size()) {
      ASSERT_EQ(text.compare(pos, block.size(), block), 0) << level << " at " << pos;
    }
  }
}

TEST_F(FileLogger, ReportsAnUncreatableFolderAndResumesOnceItExists) {
  WriteFile(dir_ / "LOG/2024", "a file where the year folder belongs");
  auto l = Make();
  std::string err;
  {
    Capture capture(STDERR_FILENO);
    l->InfoLog("lost 1", {});
    l->InfoLog("lost 2", {});  // same batch or the next: only the open fails again
    l->Flush();
    l->InfoLog("lost 3", {});
    l->Flush();
    err = capture.Read();
  }
  auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t p = err.find(needle); p != std::string::npos; p = err.find(needle, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("make dir all is err : mkdir " + root_ + "/2024: Not a directory\n"), 1u) << err;
  EXPECT_EQ(count(" open file is err : open " + root_ + "/2024/3/2024-03-05-14.info.txt: Not a directory\n"), 3u)
      << err;
  fs::remove(dir_ / "LOG/2024");
  fs::create_directories(dir_ / "LOG/2024/3");
  l->InfoLog("written", {});
  l->Flush();
  EXPECT_EQ(Read("2024/3/2024-03-05-14.info.txt"), Block("2024-03-05 14:07:09", "written"));
}

TEST_F(FileLogger, MakesTheMonthFolderAgainWhenItWasRemoved) {
  auto l = Make();
  l->InfoLog("before", {});
  l->Flush();
  fs::remove_all(dir_ / "LOG");
  SetNow(Local(2024, 3, 5, 15, 0, 0));  // next hour: a new file in the same month folder
  l->InfoLog("after", {});
  l->Flush();
  EXPECT_EQ(Read("2024/3/2024-03-05-15.info.txt"), Block("2024-03-05 15:00:00", "after"));
}

// The log folder removed or moved away within the hour: the writer notices
// at its next write, says so once, and writes the entry into a new file
// under the same path instead of into the file that is gone.
TEST_F(FileLogger, LogFolderRemovedOrMovedAwayWithinTheHour) {
  struct Case {
    const char* Name;
    std::function<void()> Act;
  };
  const Case cases[] = {
      {"removed", [&] { fs::remove_all(dir_ / "LOG"); }},
      {"moved away", [&] { fs::rename(dir_ / "LOG", dir_ / "LOG.old"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(dir_ / "LOG");
    fs::remove_all(dir_ / "LOG.old");
    auto l = Make();
    l->InfoLog("before", {});
    l->Flush();
    c.Act();
    std::string err;
    {
      Capture capture(STDERR_FILENO);
      l->InfoLog("after 1", {});
      l->Flush();
      l->InfoLog("after 2", {});
      l->Flush();
      err = capture.Read();
    }
    const std::string stamp = "2024-03-05 14:07:09";
    EXPECT_EQ(Read("2024/3/2024-03-05-14.info.txt"), Block(stamp, "after 1") + Block(stamp, "after 2"));
    const std::string report =
        " log file was removed, writing to a new one : " + root_ + "/2024/3/2024-03-05-14.info.txt\n";
    EXPECT_NE(err.find(report), std::string::npos) << err;
    EXPECT_EQ(err.find(report, err.find(report) + 1), std::string::npos) << err;
  }
}

TEST_F(FileLogger, WriterSurvivesAFailureAndLosesOnlyThatEntry) {
  std::atomic<int> failures{1};
  auto l = Make({.RotateBytes = kRotateBytes, .BeforeWriteForTesting = [&](int lv) {
                   if (lv == 1 && failures.fetch_sub(1) > 0) throw std::runtime_error("disk on fire");
                 }});
  std::string out;
  {
    Capture capture(STDOUT_FILENO);
    l->WarnLog("lost", {});
    l->Flush();
    l->WarnLog("kept", {});
    l->Flush();
    out = capture.Read();
  }
  EXPECT_EQ(out, "log file lv: warn  err: disk on fire\n");
  EXPECT_EQ(Read("2024/3/2024-03-05-14.warn.txt"), Block("2024-03-05 14:07:09", "kept"));
  const LoggerStats st = l->Stats();
  EXPECT_EQ(st.Levels[1].Written, 1u);
  EXPECT_EQ(st.Levels[1].Failed, 1u);
  EXPECT_EQ(st.Levels[1].Queued, 0u);
  EXPECT_EQ(st.Levels[0].Written + st.Levels[0].Failed, 0u);
}

// Failures spread over more than 5 whole seconds restart the writer for
// good; the tenth within one window ends the process.
TEST_F(FileLogger, ThinFailuresKeepTheWriterGoing) {
  std::atomic<bool> fail{true};
  auto l = Make({.RotateBytes = kRotateBytes, .BeforeWriteForTesting = [&](int) {
                   if (fail) throw std::runtime_error("boom");
                 }});
  Capture capture(STDOUT_FILENO);
  for (int round = 0; round < 3; ++round) {
    SetNow(Local(2024, 3, 5, 14, 7, 9 + 6 * round));
    for (int i = 0; i < 9; ++i) {
      l->InfoLog("lost", {});
      l->Flush();
    }
  }
  fail = false;
  l->InfoLog("still writing", {});
  l->Flush();
  std::string want;
  for (int i = 0; i < 27; ++i) want += "log file lv: info  err: boom\n";
  EXPECT_EQ(capture.Read(), want);
  EXPECT_EQ(Read("2024/3/2024-03-05-14.info.txt"), Block("2024-03-05 14:07:21", "still writing"));
}

TEST_F(FileLogger, TenthFailureWithinFiveSecondsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto l = Make(
            {.RotateBytes = kRotateBytes, .BeforeWriteForTesting = [](int) { throw std::runtime_error("disk gone"); }});
        for (int i = 0; i < 10; ++i) {
          SetNow(Local(2024, 3, 5, 14, 7, 9 + i / 2));  // 4.5 seconds in all
          l->ErrorLog("x", {});
          l->Flush();
        }
      },
      "log file writer stopped after repeated failures: disk gone");
}

TEST_F(FileLogger, FirstEntryOfADayPacksThePreviousDay) {
  struct Case {
    TimePoint Today;
    const char* Folder;
    const char* Day;
  };
  const Case cases[] = {
      {Local(2024, 3, 6, 9, 30, 0), "2024/3", "2024-03-05"},
      {Local(2024, 3, 1, 0, 0, 0), "2024/2", "2024-02-29"},
      {Local(2024, 1, 1, 0, 10, 0), "2023/12", "2023-12-31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Day);
    TempDir dir;
    const fs::path folder = dir / "LOG" / c.Folder;
    const std::string day = c.Day;
    WriteFile(folder / (day + "-14.info.txt"), "info 14");
    WriteFile(folder / (day + "-14.info.txt.14-59-07.25.txt"), "rotated");
    WriteFile(folder / (day + "-23.error.txt"), "error 23");
    WriteFile(folder / "1999-01-01-00.info.txt", "another day");
    WriteFile(folder / (day + "-notes.md"), "not a log file");
    SetNow(c.Today);
    auto l = std::make_unique<Logger>();
    l->SetLogPath((dir / "LOG").string());
    std::string out;
    {
      Capture capture(STDOUT_FILENO);
      l->InfoLog("first of the day", {});
      l->Flush();
      l->WaitArchiveJobs();
      out = capture.Read();
    }
    EXPECT_EQ(out, "");
    const auto entries = ReadArchive(folder / (day + ".tar.gz"));
    EXPECT_EQ(entries,
              (std::vector<std::pair<std::string, std::string>>{{day + "-14.info.txt", "info 14"},
                                                                {day + "-14.info.txt.14-59-07.25.txt", "rotated"},
                                                                {day + "-23.error.txt", "error 23"}}));
    for (const std::string& gone :
         {day + "-14.info.txt", day + "-14.info.txt.14-59-07.25.txt", day + "-23.error.txt", day + ".tar"}) {
      EXPECT_FALSE(fs::exists(folder / gone)) << gone;
    }
    EXPECT_TRUE(fs::exists(folder / "1999-01-01-00.info.txt"));
    EXPECT_TRUE(fs::exists(folder / (day + "-notes.md")));
    const LoggerStats st = l->Stats();
    EXPECT_EQ(std::tuple(st.ArchivePacked, st.ArchiveNothing, st.ArchiveFailed), std::tuple(1u, 0u, 0u));
  }
}

TEST_F(FileLogger, AnExistingArchiveOrNoFilesMeansNothingToDo) {
  SetNow(Local(2024, 3, 6, 8, 0, 0));
  WriteFile(dir_ / "LOG/2024/3/2024-03-05.tar.gz", "packed by an earlier start");
  WriteFile(dir_ / "LOG/2024/3/2024-03-05-10.info.txt", "written after the packing");
  {
    auto l = Make();
    l->InfoLog("x", {});
    l->WaitArchiveJobs();
    EXPECT_EQ(l->Stats().ArchiveNothing, 1u);
  }
  EXPECT_EQ(Read("2024/3/2024-03-05.tar.gz"), "packed by an earlier start");
  EXPECT_EQ(Read("2024/3/2024-03-05-10.info.txt"), "written after the packing");

  SetNow(Local(2024, 5, 6, 8, 0, 0));  // no folder for 5 May
  Capture capture(STDOUT_FILENO);
  {
    auto l = Make();
    l->InfoLog("x", {});
  }
  EXPECT_EQ(capture.Read(), "");
  EXPECT_FALSE(fs::exists(dir_ / "LOG/2024/5/2024-05-05.tar.gz"));
}

// With the intermediate's name taken by a folder, both steps fail: every
// job prints its lines, which also counts the jobs.
TEST_F(FileLogger, ArchiveFailureKeepsTheFilesAndRunsOncePerDay) {
  const fs::path folder = dir_ / "LOG/2024/3";
  WriteFile(folder / "2024-03-05-14.info.txt", "keep me");
  fs::create_directories(folder / "2024-03-05.tar");
  SetNow(Local(2024, 3, 6, 0, 0, 0));
  auto l = Make();
  std::string out;
  {
    Capture capture(STDOUT_FILENO);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) l->InfoLog("first entries of the day", {});
      });
    }
    for (auto& th : threads) th.join();
    l->InfoLog("later that day", {});
    l->Flush();
    l->WaitArchiveJobs();
    out = capture.Read();
  }
  const std::string tarPath = (folder / "2024-03-05.tar").string();
  EXPECT_EQ(out, "logUtil.compress.fileUtil.Tar err:open " + tarPath + ": Is a directory\n" +
                     "logUtil.compress.fileUtil.Gzip err:read " + tarPath + ": Is a directory\n");
  EXPECT_EQ(Read("2024/3/2024-03-05-14.info.txt"), "keep me");
  EXPECT_FALSE(fs::exists(folder / "2024-03-05.tar.gz"));
  EXPECT_EQ(l->Stats().ArchiveFailed, 1u);
  EXPECT_EQ(l->Stats().Levels[0].Written, 301u);

  // The next day runs the step again (and finds nothing for 6 March).
  SetNow(Local(2024, 3, 7, 0, 0, 1));
  Capture again(STDOUT_FILENO);
  l->InfoLog("next day", {});
  l->Flush();
  l->WaitArchiveJobs();
  EXPECT_EQ(again.Read(), "");
  EXPECT_EQ(ReadArchive(folder / "2024-03-06.tar.gz").size(), 1u);
  EXPECT_EQ(l->Stats().ArchivePacked, 1u);
}

// Only the first entry of a new day starts the step: a reading from just
// before midnight that arrives late starts nothing, while a clock set back
// by more than a day (a wrong date corrected) packs again from then on.
TEST_F(FileLogger, DayChangeAfterLateReadingsAndAClockSetBack) {
  const fs::path folder = dir_ / "LOG/2024/3";
  auto l = Make();
  struct Step {
    TimePoint At;
    const char* Day;
    bool Packed;
  };
  const Step steps[] = {
      {Local(2024, 3, 10, 8, 0, 0), "2024-03-09", true},
      {Local(2024, 3, 9, 23, 59, 59), "2024-03-08", false},  // late reading: nothing
      {Local(2024, 3, 6, 8, 0, 0), "2024-03-05", true},      // set back four days
      {Local(2024, 3, 6, 9, 0, 0), "2024-03-05", false},     // same day: nothing again
      {Local(2024, 3, 7, 0, 0, 1), "2024-03-06", true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.Day) + (s.Packed ? " packed" : " left"));
    const fs::path file = folder / (std::string(s.Day) + "-12.info.txt");
    const fs::path archive = folder / (std::string(s.Day) + ".tar.gz");
    fs::remove(archive);
    WriteFile(file, s.Day);
    SetNow(s.At);
    l->InfoLog("entry", {});
    l->Flush();
    l->WaitArchiveJobs();
    EXPECT_EQ(fs::exists(archive), s.Packed);
    EXPECT_EQ(fs::exists(file), !s.Packed);
  }
}

// Sets the local time zone (a POSIX rule, no time-zone database needed)
// for one test and restores the one the test main fixed.
class ZoneForTest {
 public:
  explicit ZoneForTest(const char* rule) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", rule, 1);
    tzset();
  }
  ~ZoneForTest() {
    setenv("TZ", old_.c_str(), 1);
    tzset();
  }
  ZoneForTest(const ZoneForTest&) = delete;
  ZoneForTest& operator=(const ZoneForTest&) = delete;

 private:
  std::string old_;
};

// Under a zone with daylight saving time the day that ends summer time has
// 25 hours. A reading from its last second that arrives after the next day
// began is still the day just before, and starts nothing; a day earlier
// than that is a clock set back, and packs again.
TEST_F(FileLogger, DayThatEndsSummerTimeHasTwentyFiveHours) {
  ZoneForTest zone("CET-1CEST,M3.5.0,M10.5.0/3");  // summer time ends on 27 October 2024
  ASSERT_EQ(Local(2024, 10, 28, 0, 0, 0) - Local(2024, 10, 27, 0, 0, 0), std::chrono::hours(25));
  const fs::path folder = dir_ / "LOG/2024/10";
  auto l = Make();
  struct Step {
    TimePoint At;
    const char* Day;
    bool Packed;
  };
  const Step steps[] = {
      {Local(2024, 10, 28, 8, 0, 0), "2024-10-27", true},
      {Local(2024, 10, 27, 23, 59, 59), "2024-10-26", false},  // late reading: nothing
      {Local(2024, 10, 26, 23, 0, 0), "2024-10-25", true},     // a day further back: set back
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.Day) + (s.Packed ? " packed" : " left"));
    const fs::path file = folder / (std::string(s.Day) + "-12.info.txt");
    const fs::path archive = folder / (std::string(s.Day) + ".tar.gz");
    WriteFile(file, s.Day);
    SetNow(s.At);
    l->InfoLog("entry", {});
    l->Flush();
    l->WaitArchiveJobs();
    EXPECT_EQ(fs::exists(archive), s.Packed);
    EXPECT_EQ(fs::exists(file), !s.Packed);
  }
}

// The month folder replaced by a plain file while the logger runs (as root
// that stops writes where permissions would not): every entry of the next
// hour reports the failed open and is dropped; once the file is gone the
// folder is made again and writing resumes.
TEST_F(FileLogger, MonthFolderReplacedByAFileWhileRunning) {
  auto l = Make();
  l->InfoLog("before", {});
  l->Flush();
  fs::remove_all(dir_ / "LOG/2024/3");
  WriteFile(dir_ / "LOG/2024/3", "not a folder");
  SetNow(Local(2024, 3, 5, 15, 0, 0));
  std::string err;
  {
    Capture capture(STDERR_FILENO);
    l->InfoLog("lost 1", {});
    l->Flush();
    l->InfoLog("lost 2", {});
    l->Flush();
    err = capture.Read();
  }
  const std::string openErr = " open file is err : open " + root_ + "/2024/3/2024-03-05-15.info.txt: Not a directory\n";
  std::size_t reports = 0;
  for (std::size_t p = err.find(openErr); p != std::string::npos; p = err.find(openErr, p + 1)) ++reports;
  EXPECT_EQ(reports, 2u) << err;
  fs::remove(dir_ / "LOG/2024/3");
  l->InfoLog("after", {});
  l->Flush();
  EXPECT_EQ(Read("2024/3/2024-03-05-15.info.txt"), Block("2024-03-05 15:00:00", "after"));
}

// A full disk: writes fail (after a part of the chunk reached the file).
// The failure is reported once per run of failures, the cut entry is taken
// off the file, and the next entry after space came back is written on a
// clean entry boundary.
TEST_F(FileLogger, FullDiskIsReportedOnceAndWritingResumes) {
  std::atomic<bool> full{false};
  std::atomic<bool> partDone{false};
  auto l = Make({.RotateBytes = kRotateBytes,
                 .BeforeWriteForTesting = {},
                 .WriteForTesting = [&](int fd, const char* data, std::size_t size) -> long {
                   if (!full) return ::write(fd, data, size);
                   if (!partDone && size > 10) {  // room for a few bytes only, once
                     partDone = true;
                     return ::write(fd, data, 10);
                   }
                   errno = ENOSPC;
                   return -1;
                 }});
  l->ErrorLog("kept 1", {});
  l->Flush();
  full = true;
  std::string err;
  {
    Capture capture(STDERR_FILENO);
    l->ErrorLog("lost 1", {});
    l->Flush();
    l->ErrorLog("lost 2", {});
    l->Flush();
    err = capture.Read();
  }
  const std::string path = root_ + "/2024/3/2024-03-05-14.error.txt";
  EXPECT_NE(err.find(" write file is err : write " + path + ": No space left on device\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("write file is err", err.find("write file is err") + 1), std::string::npos) << err;
  const std::string stamp = "2024-03-05 14:07:09";
  EXPECT_EQ(Read("2024/3/2024-03-05-14.error.txt"), Block(stamp, "kept 1"));
  full = false;
  l->ErrorLog("kept 2", {});
  l->Flush();
  EXPECT_EQ(Read("2024/3/2024-03-05-14.error.txt"), Block(stamp, "kept 1") + Block(stamp, "kept 2"));
  // The cut entry and the one refused outright both count as lost.
  EXPECT_EQ(l->Stats().Levels[3].Written, 2u);
  EXPECT_EQ(l->Stats().Levels[3].Failed, 2u);
}

// Archive steps that fail keep the day's files and the intermediate, and
// leave no archive behind that would stop a later start from packing the
// day again.
TEST_F(FileLogger, ArchiveFailuresKeepTheDaysFiles) {
  const fs::path folder = dir_ / "LOG/2024/3";
  const std::string tarPath = (folder / "2024-03-05.tar").string();
  const std::string archivePath = tarPath + ".gz";
  struct Case {
    const char* Name;
    std::function<std::string()> Arrange;  // returns the expected output
  };
  int sock = -1;
  const Case cases[] = {
      {"unreadable file",
       [&] {
         // A socket under a log file's name cannot be opened, not even by
         // root: the tar step fails; the gzip step still runs.
         const std::string path = (folder / "2024-03-05-15.info.txt").string();
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         if (path.size() >= sizeof addr.sun_path) return std::string("path too long");
         std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
         sock = socket(AF_UNIX, SOCK_STREAM, 0);
         EXPECT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         return "logUtil.compress.fileUtil.Tar err:open " + path + ": No such device or address\n";
       }},
      {"gzip failure",
       [&] {
         // The gzip step's output name is taken by a folder: the tar is
         // written, the gzip step cannot create its output.
         fs::create_directories(archivePath + ".part");
         return "logUtil.compress.fileUtil.Gzip err:open " + archivePath + ".part: Is a directory\n";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(dir_ / "LOG");
    WriteFile(folder / "2024-03-05-14.info.txt", "keep me");
    const std::string want = c.Arrange();
    SetNow(Local(2024, 3, 6, 0, 0, 0));
    auto l = Make();
    std::string out;
    {
      Capture capture(STDOUT_FILENO);
      l->InfoLog("first of the day", {});
      l->Flush();
      l->WaitArchiveJobs();
      out = capture.Read();
    }
    EXPECT_EQ(out, want);
    EXPECT_EQ(Read("2024/3/2024-03-05-14.info.txt"), "keep me");
    EXPECT_TRUE(fs::exists(tarPath));
    EXPECT_FALSE(fs::exists(fs::symlink_status(archivePath)));
    if (sock >= 0) {
      EXPECT_TRUE(fs::is_socket(folder / "2024-03-05-15.info.txt"));
      close(sock);
      sock = -1;
    }
  }
}

//------------------------------------------------------------------------------
// The archive step killed part way: the next start must find the day's files
// or a complete archive, never neither and never a partial archive under the
// archive's name (which would stop the day from being packed again).

// A member's name, size and a hash of its content (whole contents of many
// MiB make unreadable failure reports).
using Digest = std::vector<std::tuple<std::string, std::size_t, std::size_t>>;
Digest DigestOf(const std::vector<std::pair<std::string, std::string>>& members) {
  Digest d;
  for (const auto& [name, content] : members) d.emplace_back(name, content.size(), std::hash<std::string>{}(content));
  return d;
}

// Writes the day's files and returns them as the archive must hold them.
std::vector<std::pair<std::string, std::string>> WriteDay(const fs::path& folder, int files, std::size_t bytes) {
  std::vector<std::pair<std::string, std::string>> out;
  std::mt19937_64 random(42);
  for (int i = 0; i < files; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "2024-03-05-%02d.info.txt", i);
    std::string content(bytes, '\0');
    for (std::size_t at = 0; at + 8 <= content.size(); at += 8) {
      const std::uint64_t v = random();
      std::memcpy(content.data() + at, &v, 8);
    }
    WriteFile(folder / name, content);
    out.emplace_back(name, std::move(content));
  }
  return out;
}

// The files as they were, or a complete archive.
void ExpectDayKept(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& day) {
  const fs::path archive = folder / "2024-03-05.tar.gz";
  if (fs::exists(archive)) {
    EXPECT_EQ(DigestOf(ReadArchive(archive)), DigestOf(day)) << "a partial archive";
    return;
  }
  for (const auto& [name, content] : day) {
    const std::string now = ReadFile(folder / name);
    EXPECT_TRUE(now.size() == content.size() && now == content) << name << " lost or changed";
  }
}

// A child process running a logger whose first entry packs 2024-03-05; it
// is killed on every way out of the test.
class ArchiveChild {
 public:
  template <class F>
  explicit ArchiveChild(F makeLogger) {
    pid_ = fork();
    if (pid_ == 0) {
      auto l = makeLogger();
      l->InfoLog("first of the day", {});
      l->Flush();
      l->WaitArchiveJobs();
      _exit(3);  // finished without being stopped
    }
  }
  ~ArchiveChild() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Ended() {
    int st = 0;
    if (!status_ && waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_.has_value();
  }
  int Wait() {
    int st = 0;
    if (!status_ && waitpid(pid_, &st, 0) == pid_) status_ = st;
    return status_.value_or(-1);
  }
  void Kill() {
    if (!Ended()) kill(pid_, SIGKILL);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

TEST_F(FileLogger, ArchiveStoppedAtEachStepLosesNoDay) {
  const fs::path folder = dir_ / "LOG/2024/3";
  for (const char* step : {"tarred", "packed", "removed a file"}) {
    SCOPED_TRACE(step);
    fs::remove_all(dir_ / "LOG");
    const auto day = WriteDay(folder, 3, 1000);
    SetNow(Local(2024, 3, 6, 0, 0, 1));
    {
      ArchiveChild child([&] {
        LoggerOptions o;
        o.ArchiveStepForTesting = [step](std::string_view at) {
          if (at == step) _exit(0);
        };
        return Make(std::move(o));
      });
      const int st = child.Wait();
      ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "not stopped at the step: " << st;
    }
    ExpectDayKept(folder, day);

    // The next start packs what is left, or finds the archive complete.
    auto l = Make();
    l->InfoLog("after the restart", {});
    l->Flush();
    l->WaitArchiveJobs();
    ASSERT_TRUE(fs::exists(folder / "2024-03-05.tar.gz"));
    EXPECT_EQ(DigestOf(ReadArchive(folder / "2024-03-05.tar.gz")), DigestOf(day));
    EXPECT_FALSE(fs::exists(folder / "2024-03-05.tar.gz.part"));
  }
}

TEST_F(FileLogger, ArchiveKilledFromOutsideWhileALargeDayIsPacked) {
  const fs::path folder = dir_ / "LOG/2024/3";
  const fs::path tar = folder / "2024-03-05.tar";
  const fs::path part = folder / "2024-03-05.tar.gz.part";
  struct Moment {
    const char* Name;
    std::function<bool()> Reached;
  };
  const Moment moments[] = {
      {"while the tar is written", [&] { return fs::exists(tar) && !fs::exists(part); }},
      {"while the archive is compressed",
       [&] {
         std::error_code ec;
         const auto size = fs::file_size(part, ec);
         return !ec && size > 0;
       }},
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.Name);
    fs::remove_all(dir_ / "LOG");
    // Incompressible data, so that compressing takes a while.
    const auto day = WriteDay(folder, 8, 4 << 20);
    SetNow(Local(2024, 3, 6, 0, 0, 1));
    {
      ArchiveChild child([&] { return Make(); });
      bool reached = false;
      for (int i = 0; i < 200000 && !reached && !child.Ended(); ++i) {
        reached = m.Reached();
        if (!reached) std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      child.Kill();
      const int st = child.Wait();
      EXPECT_TRUE(reached) << "the job ended first";
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
    }
    ExpectDayKept(folder, day);

    auto l = Make();
    l->InfoLog("after the restart", {});
    l->Flush();
    l->WaitArchiveJobs();
    EXPECT_EQ(DigestOf(ReadArchive(folder / "2024-03-05.tar.gz")), DigestOf(day));
    for (const auto& [name, content] : day) EXPECT_FALSE(fs::exists(folder / name)) << name;
    EXPECT_FALSE(fs::exists(tar));
    EXPECT_FALSE(fs::exists(part));
  }
}

TEST(LevelString, NamesTheFiveLevels) {
  EXPECT_EQ(LevelString(0), "info");
  EXPECT_EQ(LevelString(4), "fatal");
  EXPECT_EQ(LevelString(5), "");
}

}  // namespace
}  // namespace keel::baseutil::logUtil::implLocalfile
