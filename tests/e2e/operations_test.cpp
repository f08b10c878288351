// Operations of a running service: reload of config.xml on SIGHUP, health
// and readiness, the drain delay on SIGTERM.
#include <gtest/gtest.h>

#include <string>

#include "e2eSupport.h"
#include "testing/testing.h"

namespace {

using namespace e2e;

const std::string kForbid = Json(-11, "IPForbid");

std::string Config(int port, bool debug, const std::string& allowed) {
  return "<root><DEBUG>" + std::string(debug ? "true" : "false") +
         "</DEBUG><WerbServerAddress>127.0.0.1:" + std::to_string(port) +
         "</WerbServerAddress><GrpcServerAddress>127.0.0.1:9090</GrpcServerAddress>"
         "<BigGroupId>1</BigGroupId><FightServerAddress>127.0.0.1:7070</FightServerAddress>"
         "<EsUrls>http://127.0.0.1:9200</EsUrls><BaseDay>20200101</BaseDay><AllowedIps>" +
         allowed + "</AllowedIps></root>";
}

template <class F>
bool Within(std::chrono::milliseconds limit, F cond) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// The bare service allows nobody by itself: 127.0.0.1 is served only in
// debug mode or when the settings allow it.
TEST(Reload, SighupAppliesDebugAndTheAllowListOrKeepsEverythingOnABrokenFile) {
  Service s("keel", true);
  ASSERT_TRUE(s.WaitListening()) << s.Stderr();
  const int p = s.Port();
  const std::string unknown = Json(-16, "NotSpecificMethod");
  EXPECT_EQ(Http(p, "POST", "/Api/M/F", "[]").Body, unknown);  // DEBUG on: served

  keel::testing::WriteFile(s.Dir() / "config.xml", Config(p, false, "10.0.0.1"));
  kill(s.Pid(), SIGHUP);
  EXPECT_TRUE(Within(10s, [&] { return Http(p, "POST", "/Api/M/F", "[]").Body == kForbid; }));
  EXPECT_EQ(Http(p, "GET", "/metrics").Body, kForbid);  // the same address rule

  // The settings allow the client now: served again, DEBUG still off.
  keel::testing::WriteFile(s.Dir() / "config.xml", Config(p, false, "10.0.0.1, 127.0.0.0/8"));
  kill(s.Pid(), SIGHUP);
  EXPECT_TRUE(Within(10s, [&] { return Http(p, "POST", "/Api/M/F", "[]").Body == unknown; }));

  // A broken file changes nothing and says why.
  keel::testing::WriteFile(s.Dir() / "config.xml", "<root><DEBUG>true</DEBUG>");
  kill(s.Pid(), SIGHUP);
  EXPECT_TRUE(Within(10s, [&] {
    return s.Logs(".error.txt").find("reload config.reloadConfig failed:") != std::string::npos;
  })) << s.Logs();
  EXPECT_NE(s.Logs(".error.txt").find("no element found"), std::string::npos) << s.Logs(".error.txt");
  EXPECT_EQ(Http(p, "POST", "/Api/M/F", "[]").Body, unknown);
  EXPECT_EQ(Http(p, "GET", "/healthz").Status, 200);

  // A bad range in an otherwise good file: also nothing applied (DEBUG stays off).
  keel::testing::WriteFile(s.Dir() / "config.xml", Config(p, true, "10.0.0.0/99"));
  kill(s.Pid(), SIGHUP);
  EXPECT_TRUE(Within(10s, [&] { return s.Logs(".error.txt").find("10.0.0.0/99") != std::string::npos; }));
  EXPECT_EQ(Http(p, "POST", "/Api/M/F", "[]").Body, unknown);
  keel::testing::WriteFile(s.Dir() / "config.xml", Config(p, false, "10.0.0.1"));
  kill(s.Pid(), SIGHUP);
  EXPECT_TRUE(Within(10s, [&] { return Http(p, "POST", "/Api/M/F", "[]").Body == kForbid; }));
  EXPECT_NE(s.Logs(".info.txt").find("reload config.reloadConfig: done"), std::string::npos);
  EXPECT_EQ(s.Stop(), 0);
}

TEST(Readiness, SigtermTurnsReadyzAtOnceAndServesThroughTheDrainDelay) {
  Service s("keel-demo", false, 0, "<Threads>4</Threads><DrainDelay>2</DrainDelay>");
  ASSERT_TRUE(s.WaitListening()) << s.Stderr();
  const int p = s.Port();
  EXPECT_EQ(Http(p, "GET", "/healthz").Body, "ok\n");
  const Reply ready = Http(p, "GET", "/readyz");
  EXPECT_EQ(ready.Status, 200);
  EXPECT_EQ(ready.Body, "ready\n");

  const auto sent = std::chrono::steady_clock::now();
  kill(s.Pid(), SIGTERM);
  EXPECT_TRUE(Within(1s, [&] { return Http(p, "GET", "/readyz").Status == 503; }));
  // Still serving during the delay: calls and health answer as before.
  EXPECT_EQ(Http(p, "POST", "/Api/Kinds/Int16", "[300]").Body, Ok("300"));
  EXPECT_EQ(Http(p, "GET", "/healthz").Status, 200);
  EXPECT_EQ(Http(p, "GET", "/readyz").Body, "not ready\n");
  EXPECT_FALSE(s.Exited(0ms));
  EXPECT_TRUE(s.Exited(20s));
  EXPECT_EQ(s.Status(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 2s);
}

TEST(Readiness, WithoutADrainDelaySigtermStopsAtOnce) {
  Service s("keel-demo", false);
  ASSERT_TRUE(s.WaitListening()) << s.Stderr();
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(s.Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
}

}  // namespace
