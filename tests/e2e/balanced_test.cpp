// Two keel-player instances behind haproxy (scripts/balanced-players), one
// scratch MariaDB and Redis shared: calls go on through the balancer while
// each instance in turn is stopped with SIGTERM and started again. No call
// may fail, and every AddExp must count exactly once in the database.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2eSupport.h"
#include "testing/testing.h"

namespace {

using namespace e2e;

// The set-up of the script, stopped (servers, instances, haproxy, by PID)
// when the test ends, also when it fails.
class Balanced {
 public:
  Balanced() {
    script_ = (keel::testing::SourceDir() / "scripts/balanced-players").string();
    auto [status, out] = Shell("'" + script_ + "' start '" + dir_.Path().string() + "' '" +
                               (keel::testing::BinaryDir() / "keel-player").string() + "'");
    started_ = status == 0;
    output_ = out;
    std::ifstream env(dir_ / "env");
    for (std::string line; std::getline(env, line);) {
      // export NAME=value
      const auto eq = line.find('=');
      if (line.rfind("export ", 0) == 0 && eq != std::string::npos) vars_[line.substr(7, eq - 7)] = line.substr(eq + 1);
    }
  }
  ~Balanced() { Shell("'" + script_ + "' stop '" + dir_.Path().string() + "'"); }
  bool Started() const { return started_; }
  const std::string& Output() const { return output_; }
  std::string Var(const std::string& name) const {
    auto it = vars_.find(name);
    return it == vars_.end() ? "" : it->second;
  }
  std::pair<int, std::string> Restart(const std::string& instance) {
    return Shell("'" + script_ + "' restart '" + dir_.Path().string() + "' " + instance);
  }

 private:
  keel::testing::TempDir dir_;
  std::string script_, output_;
  bool started_ = false;
  std::map<std::string, std::string> vars_;
};

TEST(Balanced, InstancesStopAndStartUnderLoadWithoutAFailedCall) {
  ASSERT_EQ(Shell("command -v haproxy mariadbd redis-server").first, 0) << "scripts/deps installs them";
  Balanced b;
  ASSERT_TRUE(b.Started()) << b.Output();
  const int lb = std::stoi(b.Var("KEEL_LB_PORT"));
  ASSERT_EQ(Http(lb, "POST", "/Api/Player/Create", R"(["hero"])").Body.rfind(R"({"Code":0,)", 0), 0u);

  constexpr int kClients = 6;
  std::atomic<bool> stop{false};
  std::atomic<long> sent[kClients] = {}, failed{0};
  std::string firstFailure;
  std::mutex mu;
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      auto conn = std::make_unique<Conn>(lb);
      while (!stop.load()) {
        auto r = conn->Post("/Api/Player/AddExp", "[\"hero\", " + std::to_string(t + 1) + "]");
        if (r && r->Body.rfind(R"({"Code":0,)", 0) == 0) {
          ++sent[t];
          continue;
        }
        ++failed;
        std::lock_guard lock(mu);
        if (firstFailure.empty()) firstFailure = r ? r->Body : "connection to haproxy lost";
        conn = std::make_unique<Conn>(lb);
      }
    });
  }
  std::this_thread::sleep_for(1s);
  for (const char* instance : {"a", "b"}) {
    auto [status, out] = b.Restart(instance);
    EXPECT_EQ(status, 0) << out;
    std::this_thread::sleep_for(1s);
  }
  stop = true;
  for (auto& c : clients) c.join();

  long calls = 0, exp = 0;
  for (int t = 0; t < kClients; ++t) {
    calls += sent[t];
    exp += sent[t] * (t + 1);
  }
  EXPECT_EQ(failed.load(), 0) << firstFailure;
  EXPECT_GT(calls, 100);
  // Level 1 and no experience at creation; 7 experience a level.
  const auto [status, row] =
      Shell("mariadb --no-defaults --protocol=socket --socket='" + b.Var("KEEL_TEST_MYSQL_SOCKET") +
            "' -uroot -N -B -e \"SELECT Level, Exp FROM player.player WHERE Name='hero'\"");
  ASSERT_EQ(status, 0) << row;
  EXPECT_EQ(row, std::to_string(1 + exp / 7) + "\t" + std::to_string(exp % 7) + "\n") << calls << " calls";
}

}  // namespace
