// Concurrency of the file logger: many producers on every level while the
// clock crosses hours, two days and a month, with size rotation and the
// archive job of each previous day running beside the writers. Every entry
// must end up exactly once in a log file or a day's archive. The clock moves
// on with every read, so the run never waits on real time; the interleaving
// differs from run to run, the outcome must not.
#include "baseutil/logUtil/impl-localfile/implLocalfile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/archive.h"
#include "testing/testing.h"

namespace keel::baseutil::logUtil::implLocalfile {
namespace {

namespace fs = std::filesystem;
using keel::testing::ReadArchive;
using keel::testing::ReadFile;
using keel::testing::TempDir;

// A producer's read of the clock moves it on by 8 s, so the test time is
// fixed by the number of entries (24000 entries: about 53 hours); any other
// read (writers, archive jobs) by 1 ms, so that two rotations of one file
// never share a time.
constexpr std::int64_t kProducerTickMs = 8000;
std::atomic<std::int64_t> gNowMs{0};
thread_local bool tProducer = false;

TimePoint TickingClock() {
  return TimePoint(std::chrono::milliseconds(gNowMs.fetch_add(tProducer ? kProducerTickMs : 1)));
}

TimePoint Local(int y, int mo, int d, int h) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  return timeUtil::FromLocalTime(tm);
}

// Splits a log file into its entries: checks each block's layout and that
// its stamp is not later than the hour named by the file (entries are
// stamped when made and filed by the clock when written), and counts each
// message.
void CountEntries(const std::string& name, const std::string& text, std::map<std::string, int>& seen) {
  ASSERT_GE(name.size(), 13u) << name;
  const std::string fileHour = name.substr(0, 10) + " " + name.substr(11, 2);  // "YYYY-MM-DD HH"
  const std::string closing = "\n" + std::string(54, '-') + "\n";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t headEnd = text.find("---->\n", pos);
    ASSERT_EQ(headEnd, pos + 19) << name << " at " << pos;
    const std::string stamp = text.substr(pos, 19);
    EXPECT_LE(stamp.substr(0, 13), fileHour) << name;
    const std::size_t msgStart = headEnd + 6;
    const std::size_t msgEnd = text.find(closing, msgStart);
    ASSERT_NE(msgEnd, std::string::npos) << name << " at " << pos;
    ++seen[text.substr(msgStart, msgEnd - msgStart)];
    pos = msgEnd + closing.size();
  }
}

TEST(FileLoggerStress, ManyProducersAcrossHoursDaysAndAMonthLoseNothing) {
  TempDir dir;
  const fs::path root = dir / "LOG";
  gNowMs = std::chrono::duration_cast<std::chrono::milliseconds>(Local(2024, 2, 28, 12).time_since_epoch()).count();
  SetClockForTesting(&TickingClock);

  constexpr int kProducers = 4;
  constexpr int kEach = 6000;
  // Eight rounds of about 6.7 hours each; after each round every entry is
  // written before the next begins, so every day has files of its own
  // however the threads are scheduled.
  constexpr int kRounds = 8;
  {
    // Small files, so that rotations happen in every hour as well.
    LoggerOptions options;
    options.RotateBytes = 4096;
    auto l = std::make_unique<Logger>(std::move(options));
    l->SetLogPath(root.string());
    std::barrier roundEnd(kProducers, [&]() noexcept { l->Flush(); });
    std::vector<std::thread> producers;
    for (int t = 0; t < kProducers; ++t) {
      producers.emplace_back([&, t] {
        tProducer = true;
        for (int i = 0; i < kEach; ++i) {
          const std::string msg = "p" + std::to_string(t) + " " + std::to_string(i);
          switch ((i + t) % 5) {
            case 0: l->InfoLog(msg, {}); break;
            case 1: l->WarnLog(msg, {}); break;
            case 2: l->DebugLog(msg, {}); break;
            case 3: l->ErrorLog(msg, {}); break;
            default: l->FatalLog(msg, {}); break;
          }
          if ((i + 1) % (kEach / kRounds) == 0) roundEnd.arrive_and_wait();
        }
      });
    }
    for (auto& p : producers) p.join();
    l->Flush();
    l->WaitArchiveJobs();
  }
  SetClockForTesting(nullptr);
  const TimePoint end(std::chrono::milliseconds(gNowMs.load()));
  ASSERT_GE(end, Local(2024, 3, 1, 1)) << "the run must cross two days and a month";

  // Every file below the log root: hour files and rotated files of the
  // current day, and one archive per packed day, nothing else.
  std::map<std::string, int> seen;
  std::set<std::string> archives;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    const std::string rel = fs::relative(e.path(), root).string();
    if (name.ends_with(".tar.gz")) {
      archives.insert(rel);
      const std::string day = name.substr(0, 10);
      for (const auto& [member, content] : ReadArchive(e.path())) {
        EXPECT_TRUE(member.starts_with(day) && member.ends_with("txt")) << rel << ": " << member;
        CountEntries(member, content, seen);
      }
    } else {
      EXPECT_TRUE(name.starts_with("2024-03-01-") && name.ends_with(".txt")) << "left behind: " << rel;
      CountEntries(name, ReadFile(e.path()), seen);
    }
  }
  EXPECT_EQ(archives, (std::set<std::string>{"2024/2/2024-02-28.tar.gz", "2024/2/2024-02-29.tar.gz"}));

  int missing = 0, repeated = 0;
  for (int t = 0; t < kProducers; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const auto it = seen.find("p" + std::to_string(t) + " " + std::to_string(i));
      if (it == seen.end()) ++missing;
      else if (it->second != 1) ++repeated;
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(repeated, 0);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kEach));
}

}  // namespace
}  // namespace keel::baseutil::logUtil::implLocalfile
