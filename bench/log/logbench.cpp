// Drives keel's file logger for the shared logging benchmark: P producer
// threads log N pre-formatted messages at the info level below --dir, and
// the time runs from the first entry until every entry is written and the
// files are closed.
#include <string_view>
#include <thread>
#include <vector>

#include KEEL_LOGBENCH_HEADER

#include "baseutil/logUtil/impl-localfile/implLocalfile.h"

namespace implLocalfile = keel::baseutil::logUtil::implLocalfile;

int main(int argc, char** argv) {
  const logbench::Args args = logbench::parse_args(argc, argv);
  auto logger = implLocalfile::NewLogger();
  logger->SetLogPath(args.dir + "/LOG");

  std::vector<std::thread> producers;
  producers.reserve(static_cast<std::size_t>(args.producers));
  const auto t0 = logbench::Clock::now();
  for (int p = 0; p < args.producers; ++p) {
    producers.emplace_back([&, p] {
      char buf[logbench::kMsgLen + 1];
      const long long count = logbench::count_for(args, p);
      for (long long seq = 0; seq < count; ++seq) {
        const int len = logbench::format_message(buf, p, seq);
        logger->InfoLog(std::string_view(buf, static_cast<std::size_t>(len)), {});
      }
    });
  }
  for (auto& t : producers) t.join();
  logger.reset();  // drains the queues, writes and closes every file
  const auto t1 = logbench::Clock::now();
  logbench::print_result(t0, t1, args.n);
  return 0;
}
