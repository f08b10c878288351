// keel-demo watched by a real Prometheus: Debian's prometheus scrapes
// /metrics on loopback from a scratch folder, and the test reads
// Prometheus' own query API. promtool checks the live exposition.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "e2eSupport.h"
#include "testing/testing.h"

namespace {

using namespace e2e;

// A Prometheus server in a scratch folder, scraping one target every
// second; stopped by its PID.
class Prometheus {
 public:
  // The free port is picked before anything starts. The config has Prometheus scrape only the
  // service's port, once a second. Every argument string is built before fork, so the child
  // process only opens the log, redirects its output and execs.
  explicit Prometheus(int targetPort) : port_(FreePort()) {
    keel::testing::WriteFile(dir_ / "prometheus.yml",
                             "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                             "scrape_configs:\n  - job_name: keel\n    static_configs:\n"
                             "      - targets: ['127.0.0.1:" +
                                 std::to_string(targetPort) + "']\n");
    const std::string config = "--config.file=" + (dir_ / "prometheus.yml").string();
    const std::string data = "--storage.tsdb.path=" + (dir_ / "data").string();
    const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
    const std::string log = (dir_ / "prometheus.log").string();
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Both stdout and stderr go to prometheus.log, which Log() reads for failure messages.
      dup2(fd, 1);
      dup2(fd, 2);
      execlp("prometheus", "prometheus", config.c_str(), data.c_str(), listen.c_str(), "--log.level=warn",
             static_cast<char*>(nullptr));
      // This is reached only if execlp fails; the destructor still reaps the child.
      _exit(127);
    }
  }
  // SIGTERM, then up to 200 polls of 50 ms (about 10 s), then SIGKILL and a blocking wait, so the
  // child is always reaped. The destructor body runs before dir_ is destroyed, so the process has
  // ended before its folder is removed.
  ~Prometheus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 200 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
  }
  int Port() const { return port_; }
  std::string Log() const { return keel::testing::ReadFile(dir_ / "prometheus.log"); }

  // The first sample value of an instant query ("" when there is none).
  std::string Query(const std::string& promql) {
    std::string escaped;
    for (char c : promql) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') escaped += c;
      else {
        char b[4];
        std::snprintf(b, sizeof b, "%%%02X", static_cast<unsigned char>(c));
        escaped += b;
      }
    }
    const Reply r = Http(port_, "GET", "/api/v1/query?query=" + escaped);
    // {"status":"success","data":{"resultType":"vector","result":[{"metric":{...},"value":[1700000000.1,"3"]}]}}
    const std::size_t at = r.Body.find("\"value\":[");
    // Returns empty when the result holds no sample, for example before the series has been
    // scraped.
    if (at == std::string::npos) return "";
    const std::size_t q = r.Body.find('"', r.Body.find(',', at));
    return r.Body.substr(q + 1, r.Body.find('"', q + 1) - q - 1);
  }

 private:
  keel::testing::TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

// Polls every 200 ms and checks once more at the deadline, so a condition that turns true late
// still counts.
template <class F>
bool Within(std::chrono::seconds limit, F cond) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return cond();
}

TEST(Prometheus, ScrapesTheServiceAndSeesAnApiCounterRise) {
  // Both programs must be on PATH; otherwise the test fails here rather than later.
  ASSERT_EQ(Shell("command -v prometheus promtool").first, 0) << "install prometheus (scripts/deps)";
  Service s("keel-demo", false);  // DEBUG off: the demo allows 127.0.0.1
  ASSERT_TRUE(s.WaitListening()) << s.Stderr();

  // promtool accepts what the live service exposes.
  Http(s.Port(), "POST", "/Api/Kinds/Pair", R"(["abc",5])");
  // One Pair call before reading, so its counter series already exists when the output is checked
  // and later scraped.
  const Reply metrics = Http(s.Port(), "GET", "/metrics");
  ASSERT_EQ(metrics.Status, 200);
  EXPECT_EQ(metrics.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  keel::testing::TempDir tmp;
  keel::testing::WriteFile(tmp / "metrics.txt", metrics.Body);
  // promtool reads the saved text on stdin; a clean check exits 0 and prints nothing.
  const auto [status, lint] = Shell("promtool check metrics < '" + (tmp / "metrics.txt").string() + "'");
  EXPECT_EQ(status, 0) << lint;
  EXPECT_EQ(lint, "");

  Prometheus prom(s.Port());
  // The port must accept a connection before /-/ready is asked.
  ASSERT_TRUE(Within(60s, [&] {
    const int fd = Connect(prom.Port());
    if (fd < 0) return false;
    close(fd);
    return Http(prom.Port(), "GET", "/-/ready").Status == 200;
  })) << prom.Log();
  // up equal to "1" means at least one scrape of the service succeeded.
  ASSERT_TRUE(Within(60s, [&] { return prom.Query("up{job=\"keel\"}") == "1"; })) << prom.Log();
  const Reply targets = Http(prom.Port(), "GET", "/api/v1/targets");
  EXPECT_NE(targets.Body.find("\"health\":\"up\""), std::string::npos) << targets.Body;

  const std::string series = "keel_api_calls_total{module=\"Kinds\",method=\"Pair\",code=\"0\"}";
  ASSERT_TRUE(Within(30s, [&] { return !prom.Query(series).empty(); })) << prom.Log();
  // Counters are never lowered while the service runs, so the earlier call already makes this at
  // least 1.
  const long before = std::atol(prom.Query(series).c_str());
  EXPECT_GE(before, 1);
  // Exactly 7 more calls, so the value Prometheus reports must reach before + 7.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Http(s.Port(), "POST", "/Api/Kinds/Pair", R"(["abc",5])").Status, 200);
  EXPECT_TRUE(Within(30s, [&] { return std::atol(prom.Query(series).c_str()) == before + 7; }))
      << prom.Query(series) << " after " << before;
  EXPECT_EQ(s.Stop(), 0);
}

}  // namespace
