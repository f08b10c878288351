// Tests of the reload registry.
#include "framework/reloadMgr/reloadMgr.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "baseutil/logUtil/logUtil.h"
#include "testing/captureLog.h"

namespace keel::framework::reloadMgr {
namespace {

using baseutil::typeUtil::AnyValue;

class ReloadMgrTest : public ::testing::Test {
 protected:
  // Clears the registry and the loggers left by other tests, then registers the capturing logger
  // before anything logs.
  void SetUp() override {
    ResetForTesting();
    baseutil::logUtil::ResetForTesting();
    baseutil::logUtil::Register(&log_);
    Init();
  }
  void TearDown() override {
    baseutil::logUtil::ResetForTesting();
    ResetForTesting();
  }
  // Receives the Info and Error lines that the registry writes.
  testing::CaptureLog log_;
};

TEST_F(ReloadMgrTest, RegisterWritesTheCountAndCallRunsByName) {
  int calls = 0;
  RegisterReloadFunc("config.reloadConfig", [&]() -> Expected<void> {
    ++calls;
    return {};
  });
  RegisterReloadFunc("other", []() -> Expected<void> { return Fail("broken"); });
  // The count in each line is the registry size after that registration.
  EXPECT_EQ(log_.Texts(baseutil::logUtil::Info),
            (std::vector<std::string>{"RegisterReloadFunc funcName:config.reloadConfig，当前共有1个注册",
                                      "RegisterReloadFunc funcName:other，当前共有2个注册"}));
  // FuncNames is in name order; these two names happen to be registered in that order as well.
  EXPECT_EQ(FuncNames(), (std::vector<std::string>{"config.reloadConfig", "other"}));

  EXPECT_TRUE(CallReloadFunc("config.reloadConfig").has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(CallReloadFunc("other").error().Message, "broken");
  auto unknown = CallReloadFunc("nope");
  ASSERT_FALSE(unknown.has_value());
  // The unknown-name error carries the name in its text.
  EXPECT_NE(unknown.error().Message.find("nope"), std::string::npos);
}

TEST_F(ReloadMgrTest, DuplicateNameIsFatalAndKeepsTheFirst) {
  int first = 0, second = 0;
  RegisterReloadFunc("config.reloadConfig", [&]() -> Expected<void> {
    ++first;
    return {};
  });
  try {
    RegisterReloadFunc("config.reloadConfig", [&]() -> Expected<void> {
      ++second;
      return {};
    });
    // Reached only if the duplicate registration does not throw.
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "config.reloadConfig已经存在，请重新取名");
  }
  EXPECT_EQ(FuncNames().size(), 1u);
  // The refused registration writes no Info line.
  EXPECT_EQ(log_.Texts(baseutil::logUtil::Info).size(), 1u);
  ASSERT_TRUE(CallReloadFunc("config.reloadConfig").has_value());
  EXPECT_EQ(first, 1);
  // The first function stays, and the second was never stored.
  EXPECT_EQ(second, 0);
}

TEST_F(ReloadMgrTest, ReloadAllRunsEveryFunctionInRegistrationOrder) {
  std::vector<std::string> ran;
  // The names are registered out of alphabetical order, so the run order proves registration order
  // rather than name order.
  RegisterReloadFunc("zeta", [&]() -> Expected<void> {
    ran.push_back("zeta");
    return {};
  });
  RegisterReloadFunc("alpha", [&]() -> Expected<void> {
    ran.push_back("alpha");
    return Fail("bad file");
  });
  RegisterReloadFunc("mid", [&]() -> Expected<void> {
    ran.push_back("mid");
    // A throwing function must become a failed outcome that carries the exception's text.
    throw std::runtime_error("thrown");
  });
  RegisterReloadFunc("last", [&]() -> Expected<void> {
    ran.push_back("last");
    return {};
  });
  // Drops the four registration lines so that only the reload lines are checked.
  log_.Clear();
  const std::vector<Outcome> out = ReloadAll();
  EXPECT_EQ(ran, (std::vector<std::string>{"zeta", "alpha", "mid", "last"}));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(out[0].Result.has_value());
  EXPECT_EQ(out[1].Result.error().Message, "bad file");
  EXPECT_EQ(out[2].Result.error().Message, "thrown");
  EXPECT_TRUE(out[3].Result.has_value());
  EXPECT_EQ(log_.Texts(baseutil::logUtil::Info), (std::vector<std::string>{"reload zeta: done", "reload last: done"}));
  // Failures, whether returned or thrown, go to the Error level with their reasons.
  EXPECT_EQ(log_.Texts(baseutil::logUtil::Error),
            (std::vector<std::string>{"reload alpha failed: bad file", "reload mid failed: thrown"}));
}

}  // namespace
}  // namespace keel::framework::reloadMgr
