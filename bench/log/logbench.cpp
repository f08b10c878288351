// Drives keel's logging for the shared logging benchmark through the facade
// that the service's code calls: P producer threads log N pre-formatted
// messages with logUtilPlus::PrintAndWriteLog at level 3 (Error), which
// reaches the registered file logger (and the search-index sink, which
// drops records while no indexer is attached). The time runs from the first
// entry until logUtil::Flush() returns, that is until every entry is written
// to its file below --dir.
#include <string_view>
#include <thread>
#include <vector>

#include KEEL_LOGBENCH_HEADER

#include "baseutil/debugUtil/debugUtil.h"
#include "baseutil/esLogUtil/esLogUtil.h"
#include "baseutil/logUtil/logUtil.h"
#include "baseutil/logUtilPlus/logUtilPlus.h"

namespace debugUtil = keel::baseutil::debugUtil;
namespace esLogUtil = keel::baseutil::esLogUtil;
namespace logUtil = keel::baseutil::logUtil;
namespace logUtilPlus = keel::baseutil::logUtilPlus;

int main(int argc, char** argv) {
  const logbench::Args args = logbench::parse_args(argc, argv);
  // The start-up order of the service, as far as logging goes; debug mode
  // stays off, so nothing goes to the console or standard error.
  debugUtil::Init();
  debugUtil::SetDebug(false);
  logUtil::Init();
  logUtil::SetLogPath(args.dir + "/LOG");
  esLogUtil::Init();

  constexpr int kLevel = 3;  // Error
  std::vector<std::thread> producers;
  producers.reserve(static_cast<std::size_t>(args.producers));
  const auto t0 = logbench::Clock::now();
  for (int p = 0; p < args.producers; ++p) {
    producers.emplace_back([&, p] {
      char buf[logbench::kMsgLen + 1];
      const long long count = logbench::count_for(args, p);
      for (long long seq = 0; seq < count; ++seq) {
        const int len = logbench::format_message(buf, p, seq);
        logUtilPlus::PrintAndWriteLog(kLevel, std::string_view(buf, static_cast<std::size_t>(len)), {});
      }
    });
  }
  for (auto& t : producers) t.join();
  logUtil::Flush();  // every queued entry is in its file
  const auto t1 = logbench::Clock::now();
  logbench::print_result(t0, t1, args.n);
  return 0;
}
