// Tests of the init function list.
#include "framework/configMgr/configMgr.h"

#include <gtest/gtest.h>

#include <string>

namespace keel::framework::configMgr {
namespace {

using baseutil::configUtil::XmlConfig;

TEST(ConfigManager, RunsInOrderAndStopsAtTheFirstError) {
  std::string trace;
  ConfigManager m = NewConfigManager();
  // With no function registered, Init succeeds without looking at the reader.
  EXPECT_TRUE(m.Init(baseutil::configUtil::NewXmlConfig()).has_value());  // empty list
  m.RegisterInitFunc([&](const XmlConfig&) -> Expected<void> {
    trace += "a";
    return {};
  });
  m.RegisterInitFunc([&](const XmlConfig&) -> Expected<void> {
    trace += "b";
    // This failure is the one Init must hand back.
    return Fail("b failed");
  });
  m.RegisterInitFunc([&](const XmlConfig&) -> Expected<void> {
    trace += "c";
    return {};
  });
  // Init runs a, then b fails, so c never runs: the trace is "ab" and b's message comes back.
  auto r = m.Init(baseutil::configUtil::NewXmlConfig());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message, "b failed");
  EXPECT_EQ(trace, "ab");
}

}  // namespace
}  // namespace keel::framework::configMgr
