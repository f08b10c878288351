// Fault tests against the real keel-demo: an unusable log folder, a full
// disk, a method that blocks, failing handlers and methods under load, and
// SIGTERM while many clients are calling.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2eSupport.h"
#include "testing/testing.h"

namespace {

using namespace e2e;

const std::string kNotFound = Json(-16, "NotSpecificMethod");

// Polls `cond` for up to 20 s.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// Whether `text` is a sequence of whole entry blocks.
bool WholeBlocks(const std::string& text) {
  const std::string closing = "\n" + std::string(54, '-') + "\n";
  return Count(text, "---->\n") == Count(text, closing) && (text.empty() || text.ends_with(closing));
}

// The log root is a plain file when the service starts (which stops writes
// even for root); the service answers every request, reports each failed
// open on standard error, and writes again once the file is gone, without
// a restart.
TEST(Faults, LogFolderUnusableThenUsableWhileServing) {
  ServiceSetup setup{
      .BeforeStart =
          [](const fs::path& dir) { keel::testing::WriteFile(dir / "LOG", "a file where the log folder belongs"); },
      .InChild = {}};
  Service s("keel-demo", false, 0, "<Threads>4</Threads>", "", setup);
  ASSERT_TRUE(s.WaitListening()) << s.Stderr();
  const int p = s.Port();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Http(p, "POST", "/Api/Kinds/Lost" + std::to_string(i), "[]").Body, kNotFound);
  // Each of the five error entries tried to open its file.
  EXPECT_TRUE(Eventually([&] { return Count(s.Stderr(), ".error.txt: Not a directory") >= 5; })) << s.Stderr();
  EXPECT_NE(s.Stderr().find("make dir all is err : mkdir LOG: Not a directory"), std::string::npos) << s.Stderr();

  fs::remove(s.Dir() / "LOG");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Http(p, "POST", "/Api/Kinds/Back" + std::to_string(i), "[]").Body, kNotFound);
  EXPECT_EQ(s.Stop(), 0);
  const std::string logs = s.Logs(".error.txt");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Count(logs, "找不到指定的方法：Kinds_Back" + std::to_string(i) + "\n"), 1u) << logs;
  EXPECT_EQ(logs.find("Kinds_Lost"), std::string::npos);
  EXPECT_TRUE(WholeBlocks(logs));
}

// Standard output and standard error are pipes whose readers have gone (a
// `keel | tee` whose tee was stopped). In debug mode every line goes to
// both: the writes fail, and the service goes on serving and logging to its
// files.
TEST(Faults, ClosedOutputPipesDoNotEndTheProcess) {
  ServiceSetup setup{.BeforeStart = {}, .InChild = [] {
                       for (int fd : {1, 2}) {
                         int p[2];
                         if (pipe(p) != 0) _exit(126);
                         dup2(p[1], fd);
                         close(p[0]);
                         close(p[1]);
                       }
                     }};
  Service s("keel-demo", true, 0, "<Threads>4</Threads>", "", setup);
  ASSERT_TRUE(s.WaitListening()) << "exit status " << s.Status().value_or(-1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Http(s.Port(), "POST", "/Api/Kinds/Piped" + std::to_string(i), "[]").Body, kNotFound);
  }
  EXPECT_EQ(Http(s.Port(), "POST", "/Api/Kinds/Int8", "[200]").Body, Ok("-56"));
  EXPECT_EQ(s.Stop(), 0);
  const std::string logs = s.Logs(".error.txt");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Count(logs, "找不到指定的方法：Kinds_Piped" + std::to_string(i) + "\n"), 1u) << logs;
}

// A full disk, made real by a file-size limit on the service process (a
// size-limited mount needs privileges a CI machine may not grant): writes
// past 64 KiB fail with EFBIG. Every request is answered, the failure is
// reported, the log file keeps whole entries only, and writing resumes once
// the limit is lifted.
TEST(Faults, DiskFullThenSpaceBack) {
  constexpr rlim_t kLimit = 64 * 1024;
  ServiceSetup setup{.BeforeStart = {}, .InChild = [] {
                       signal(SIGXFSZ, SIG_IGN);  // kept across exec: writes fail instead
                       rlimit r{kLimit, RLIM_INFINITY};
                       setrlimit(RLIMIT_FSIZE, &r);
                     }};
  Service s("keel-demo", false, 0, "<Threads>4</Threads>", "", setup);
  ASSERT_TRUE(s.WaitListening()) << s.Stderr();
  const int p = s.Port();
  const std::string pad(2000, 'x');
  for (int i = 0; i < 64; ++i) {  // about 128 KiB of error entries
    EXPECT_EQ(Http(p, "POST", "/Api/Kinds/Full" + std::to_string(i) + "_" + pad, "[]").Body, kNotFound);
  }
  EXPECT_TRUE(Eventually([&] { return s.Stderr().find("write file is err :") != std::string::npos; })) << s.Stderr();
  EXPECT_NE(s.Stderr().find(".error.txt: File too large"), std::string::npos) << s.Stderr();
  EXPECT_EQ(Count(s.Stderr(), "write file is err :"), 1u) << s.Stderr();
  EXPECT_LE(s.Logs(".error.txt").size(), kLimit);

  rlimit lifted{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(prlimit(s.Pid(), RLIMIT_FSIZE, &lifted, nullptr), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Http(p, "POST", "/Api/Kinds/Back" + std::to_string(i), "[]").Body, kNotFound);
  EXPECT_EQ(s.Stop(), 0);
  const std::string logs = s.Logs(".error.txt");
  EXPECT_TRUE(WholeBlocks(logs));
  const std::size_t full = Count(logs, "找不到指定的方法：Kinds_Full");
  EXPECT_GT(full, 10u);
  EXPECT_LT(full, 64u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Count(logs, "找不到指定的方法：Kinds_Back" + std::to_string(i) + "\n"), 1u);
}

// Methods that hold their workers for seconds (a slow database) do not hold
// up other clients: their calls are all answered while the slow ones still
// run.
TEST(Faults, SlowMethodsDoNotStallOtherClients) {
  Service s("keel-demo", false, 0, "<Threads>8</Threads>");
  ASSERT_TRUE(s.WaitListening()) << s.Stderr();
  const int p = s.Port();
  std::atomic<int> slowDone{0};
  std::vector<std::thread> slow;
  std::vector<std::string> slowBodies(4);
  for (int i = 0; i < 4; ++i) {
    slow.emplace_back([&, i] {
      slowBodies[i] = Http(p, "POST", "/Api/Kinds/Sleep", "[4]").Body;
      ++slowDone;
    });
  }
  std::this_thread::sleep_for(300ms);  // let the slow calls reach their workers
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Http(p, "POST", "/Api/Kinds/Pair", R"(["a",1])").Body, Ok(R"(["a",1])"));
  }
  EXPECT_EQ(slowDone.load(), 0) << "the other calls waited for the slow ones";
  for (auto& t : slow) t.join();
  for (const std::string& b : slowBodies) EXPECT_EQ(b, Ok(R"("slept")"));
  EXPECT_EQ(s.Stop(), 0);
}

// Many clients call methods and a raising handler on keep-alive connections
// while the service gets SIGTERM. Every call that got its reply left its
// error entry in the files, and every raising request that was answered
// left its recovery entry: nothing queued is lost at the stop.
TEST(Faults, SigtermUnderLoadLosesNoLogEntry) {
  Service s("keel-demo", false, 0, "<Threads>8</Threads>");
  ASSERT_TRUE(s.WaitListening()) << s.Stderr();
  const int p = s.Port();
  constexpr int kClients = 8;
  std::atomic<bool> stop{false};
  std::atomic<int> replies{0};
  std::atomic<int> badReplies{0};
  std::atomic<int> boomReplies{0};
  std::atomic<int> sent{0};
  std::mutex mu;
  std::vector<std::string> answered;  // ids of the calls that got a reply
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto conn = std::make_unique<Conn>(p);
      for (int i = 0; i < 100000 && !stop; ++i) {
        const bool boom = i % 5 == 4;
        const std::string id = std::to_string(c) + "_" + std::to_string(i);
        ++sent;
        auto r = conn->Post(boom ? "/Api/Boom" : "/Api/Kinds/T" + id, "[]");
        if (!r) {
          conn = std::make_unique<Conn>(p);  // closed by the stop, or refused
          if (!conn->Ok()) break;
          continue;
        }
        ++replies;
        if (boom) {
          if (r->Status == 200 && r->Body.empty() && r->Header("content-length") == "0") ++boomReplies;
          else ++badReplies;
        } else if (r->Body == kNotFound) {
          std::lock_guard lk(mu);
          answered.push_back(id);
        } else {
          ++badReplies;
        }
      }
    });
  }
  EXPECT_TRUE(Eventually([&] { return replies.load() >= 300; }));
  kill(s.Pid(), SIGTERM);
  std::this_thread::sleep_for(2s);
  stop = true;
  for (auto& t : clients) t.join();
  ASSERT_TRUE(s.Exited(30s));
  EXPECT_EQ(s.Status(), 0);
  EXPECT_EQ(badReplies.load(), 0);

  const std::string logs = s.Logs(".error.txt");
  std::set<std::string> logged;
  const std::string head = "找不到指定的方法：Kinds_T";
  for (std::size_t pos = logs.find(head); pos != std::string::npos; pos = logs.find(head, pos + 1)) {
    const std::size_t start = pos + head.size();
    logged.insert(logs.substr(start, logs.find('\n', start) - start));
  }
  std::size_t missing = 0;
  for (const std::string& id : answered) missing += logged.count(id) == 0;
  EXPECT_EQ(missing, 0u) << "of " << answered.size() << " answered calls";
  std::printf(
      "[ figures  ] %d requests sent, %zu calls and %d raising requests answered, %zu error entries "
      "of calls logged\n",
      sent.load(), answered.size(), boomReplies.load(), logged.size());
  EXPECT_LE(logged.size() + Count(logs, ".err msg:Api.Boom: failing on purpose"),
            static_cast<std::size_t>(sent.load()));
  EXPECT_GE(Count(logs, ".err msg:Api.Boom: failing on purpose"), static_cast<std::size_t>(boomReplies.load()));
  EXPECT_GT(boomReplies.load(), 0);
  EXPECT_TRUE(WholeBlocks(logs));
}

}  // namespace
