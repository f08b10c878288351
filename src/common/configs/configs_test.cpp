// Tests of the settings and their loading from a settings file.
#include "common/configs/configs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "baseutil/debugUtil/debugUtil.h"
#include "baseutil/logUtil/logUtil.h"
#include "framework/ipMgr/ipMgr.h"
#include "framework/reloadMgr/reloadMgr.h"
#include "testing/captureLog.h"
#include "testing/testing.h"

namespace keel::common::configs {
namespace {

using baseutil::typeUtil::AnyValue;
using namespace std::chrono_literals;

// Tests the settings loader by writing XML files into a temporary directory and checking the
// process-wide values, records and logs they produce. The fixture clears all settings and the log
// state around each test and captures log lines, so tests see no state from earlier ones. Plain
// loads go through Load with a full path. The Init and reload tests change the working directory,
// because those functions read "config.xml" by its relative name. kRequired holds the six base
// settings that must be present, with BigGroupId 3 so that TagId may be left out.
constexpr std::string_view kRequired =
    "<WerbServerAddress>127.0.0.1:8080</WerbServerAddress>"
    "<GrpcServerAddress>127.0.0.1:9090</GrpcServerAddress>"
    "<BigGroupId>3</BigGroupId>"
    "<FightServerAddress>127.0.0.1:7070</FightServerAddress>"
    "<EsUrls>http://es:9200</EsUrls>"
    "<BaseDay>20200101</BaseDay>";

class ConfigsTest : public ::testing::Test {
 protected:
  // The settings and the logger are process-wide, so they are reset before each test; log_ is
  // registered after the logger reset so that the reset does not drop it.
  void SetUp() override {
    ResetForTesting();
    baseutil::logUtil::ResetForTesting();
    baseutil::logUtil::Register(&log_);
  }
  // Loads set the global debug mode through debugUtil, which ResetForTesting does not touch, so it
  // is turned off here as well.
  void TearDown() override {
    baseutil::logUtil::ResetForTesting();
    ResetForTesting();
    baseutil::debugUtil::SetDebug(false);
  }
  // Loads a file whose document element holds `body`.
  Expected<void> loadRoot(std::string_view body, std::string_view rootName = "root") {
    return loadText("<" + std::string(rootName) + ">" + std::string(body) + "</" + std::string(rootName) + ">");
  }
  // Loads by full path, so the working directory does not matter here.
  Expected<void> loadText(std::string_view text) {
    testing::WriteFile(dir_ / "config.xml", text);
    return Load((dir_ / "config.xml").string());
  }
  testing::TempDir dir_;
  testing::CaptureLog log_;
};

// With only the required elements, every record is still published, holding defaults: empty
// database records, built-in feature values and zero limits.
TEST_F(ConfigsTest, OnlyRequiredSettings) {
  auto r = loadRoot(kRequired);
  ASSERT_TRUE(r.has_value()) << r.error().Message;
  EXPECT_FALSE(DEBUG());
  EXPECT_EQ(WerbServerAddress(), "127.0.0.1:8080");
  EXPECT_EQ(GrpcServerAddress(), "127.0.0.1:9090");
  EXPECT_EQ(BigGroupId(), 3);
  EXPECT_EQ(TagId(), 0);
  EXPECT_EQ(FightServerAddress(), "127.0.0.1:7070");
  EXPECT_EQ(EsUrls(), "http://es:9200");
  EXPECT_EQ(BaseDay(), 20200101);

  auto db = GetDbConfig();
  ASSERT_NE(db, nullptr);
  for (const DBConfig* d :
       {&db->AdminConfig(), &db->UserConfig(), &db->GameModelConfig(), &db->GameConfig(), &db->PlayerConfig()}) {
    EXPECT_EQ(*d, DBConfig{});
  }
  EXPECT_EQ(db->GetRedisConfig(), RedisConfig{});
  auto f = GetFunctionConfig();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GameCode, "mw");
  EXPECT_EQ(f->MagicCopyTeamOutTime, 5);
  EXPECT_EQ(f->YRSdk_Url, "https://sdk-test.example.com/api");
  EXPECT_EQ(f->YRSdk_GameCode, "moonwell");
  EXPECT_EQ(f->YRSdk_GameId, "58");
  EXPECT_EQ(f->YRSdk_SignKey, "");
  ASSERT_NE(GetManageCenterConfig(), nullptr);
  EXPECT_EQ(GetManageCenterConfig()->RefreshInterval, 0);
  ASSERT_NE(GetMonitorConfig(), nullptr);
  EXPECT_EQ(GetMonitorConfig()->ServerIP, "");
  ASSERT_NE(GetLogMgrConfig(), nullptr);
  EXPECT_EQ(GetLogMgrConfig()->GroupId, "");
  ASSERT_NE(GetWebServerConfig(), nullptr);
  EXPECT_EQ(GetWebServerConfig()->Threads, 0);

  // Only four groups log a start line at Debug level, and they appear in registration order:
  // database, manage center, monitor, log manager.
  EXPECT_EQ(log_.Texts(baseutil::logUtil::Debug),
            (std::vector<std::string>{"开始加载DbConfig", "开始加载ManageCenterConfig", "开始加载MonitorConfig",
                                      "开始加载LogMgr"}));
}

TEST_F(ConfigsTest, RequiredSettingsMissing) {
  struct Case {
    std::string_view leaveOut;
    std::string_view message;
  };
  const Case cases[] = {
      {"WerbServerAddress", "no find target node:root/WerbServerAddress"},
      {"GrpcServerAddress", "no find target node:root/GrpcServerAddress"},
      {"BigGroupId", "no find target node:root/BigGroupId"},
      {"FightServerAddress", "no find target node:root/FightServerAddress"},
      {"EsUrls", "no find target node:root/EsUrls"},
      {"BaseDay", "no find target node:root/BaseDay"},
  };
  // ResetForTesting runs for each case because the values stored by the previous case would
  // otherwise remain.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leaveOut);
    ResetForTesting();
    std::string body(kRequired);
    const std::string open = "<" + std::string(c.leaveOut) + ">";
    const std::string close = "</" + std::string(c.leaveOut) + ">";
    // Removes the element together with its tags. For "<BaseDay>20200101</BaseDay>" the length is
    // the position of "</BaseDay>", plus its 10 characters, minus the start of "<BaseDay>".
    body.erase(body.find(open), body.find(close) + close.size() - body.find(open));
    auto r = loadRoot(body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message, c.message);
    EXPECT_EQ(GetDbConfig(), nullptr);  // later groups never ran
  }
}

// The base group stores each value before it checks that value's error, so everything before the
// bad BigGroupId stays published. The bad value itself is stored as 0.
TEST_F(ConfigsTest, ValuesStoredBeforeTheFailingOne) {
  auto r = loadRoot(
      "<DEBUG>true</DEBUG><WerbServerAddress>a:1</WerbServerAddress><GrpcServerAddress>b:2</GrpcServerAddress>"
      "<BigGroupId>x</BigGroupId>");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message.find("invalid syntax"), std::string::npos) << r.error().Message;
  EXPECT_TRUE(DEBUG());
  EXPECT_TRUE(baseutil::debugUtil::IsDebug());
  EXPECT_EQ(WerbServerAddress(), "a:1");
  EXPECT_EQ(GrpcServerAddress(), "b:2");
  EXPECT_EQ(BigGroupId(), 0);
}

TEST_F(ConfigsTest, TagIdRules) {
  std::string noGroup(kRequired);
  // The 13 characters are "<BigGroupId>" (12) plus the digit, so only the value changes, from 3 to
  // 0.
  noGroup.replace(noGroup.find("<BigGroupId>3"), 13, "<BigGroupId>0");
  auto r = loadRoot(noGroup);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message, "no find target node:root/TagId");

  // With BigGroupId 0, TagId becomes required, and adding it makes the load succeed.
  ASSERT_TRUE(loadRoot(noGroup + "<TagId>12</TagId>").has_value());
  EXPECT_EQ(TagId(), 12);

  std::string group7(kRequired);
  group7.replace(group7.find("<BigGroupId>3"), 13, "<BigGroupId>7");
  // A nonzero BigGroupId makes a bad TagId harmless: the load succeeds, and TagId holds the 0 that
  // was stored for the failed read.
  auto ok = loadRoot(group7 + "<TagId>x</TagId>");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message;
  EXPECT_EQ(BigGroupId(), 7);
  EXPECT_EQ(TagId(), 0);
}

TEST_F(ConfigsTest, LooseDebugValues) {
  struct Case {
    std::string_view text;
    bool debug;
  };
  const Case cases[] = {
      {"banana", false}, {"2", true},    {"true", true}, {" 1 ", true}, {"0", false},
      {"False", false},  {"0.5", false}, {"1.5", true},  {"-1", false}};  // numbers are cut to their whole part
  // Each case also checks debugUtil, because the load copies the parsed flag into the console
  // debug mode.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(loadRoot(std::string(kRequired) + "<DEBUG>" + std::string(c.text) + "</DEBUG>").has_value());
    EXPECT_EQ(DEBUG(), c.debug);
    EXPECT_EQ(baseutil::debugUtil::IsDebug(), c.debug);
  }
}

// Record fields can come from attributes or child elements, even mixed in one record. Child text
// is trimmed ("  admin-dsn  ") but attribute values are not (" pw "). Redis durations are whole
// seconds, so 300 becomes 300s.
TEST_F(ConfigsTest, DatabaseRecordsAndRedisDurations) {
  auto r = loadRoot(std::string(kRequired) + R"(
    <DbConfig>
      <GameModel ConnectionString="model-dsn" MaxOpenConns="10" MaxIdleConns="5"/>
      <AdminDB><ConnectionString>  admin-dsn  </ConnectionString><MaxOpenConns>20</MaxOpenConns></AdminDB>
      <UserDB ConnectionString="user-dsn"/>
      <GameDB ConnectionString="game-dsn"/>
      <PlayerDB ConnectionString="player-dsn"/>
      <RedisConfig DialConnectTimeout="5" Password=" pw ">
        <ConnectionString>redis:6379</ConnectionString>
        <Database>2</Database><MaxActive>100</MaxActive><MaxIdle>10</MaxIdle>
        <IdleTimeout>300</IdleTimeout>
      </RedisConfig>
    </DbConfig>)");
  ASSERT_TRUE(r.has_value()) << r.error().Message;
  auto db = GetDbConfig();
  ASSERT_NE(db, nullptr);
  // GameModel has no element-name mismatch with its accessor, yet it is listed first in the file;
  // records are matched by element name, not by position.
  EXPECT_EQ(db->GameModelConfig(), (DBConfig{"model-dsn", 10, 5}));
  EXPECT_EQ(db->AdminConfig(), (DBConfig{"admin-dsn", 20, 0}));
  EXPECT_EQ(db->UserConfig().ConnectionString, "user-dsn");
  EXPECT_EQ(db->GameConfig().ConnectionString, "game-dsn");
  EXPECT_EQ(db->PlayerConfig().ConnectionString, "player-dsn");
  const RedisConfig& redis = db->GetRedisConfig();
  EXPECT_EQ(redis.ConnectionString, "redis:6379");
  EXPECT_EQ(redis.Password, " pw ");
  EXPECT_EQ(redis.Database, 2);
  EXPECT_EQ(redis.MaxActive, 100);
  EXPECT_EQ(redis.MaxIdle, 10);
  EXPECT_EQ(redis.IdleTimeout, 300s);
  EXPECT_EQ(redis.DialConnectTimeout, 5s);
}

TEST_F(ConfigsTest, RecordConversionErrorsNameTypeAndField) {
  struct Case {
    std::string_view element;
    std::string_view prefix;
  };
  const Case cases[] = {
      {"<DbConfig><AdminDB><MaxOpenConns>ten</MaxOpenConns></AdminDB></DbConfig>",
       "读取字段失败, DataType:DBConfig FieldName:MaxOpenConns Value:ten 错误信息:"},
      {"<DbConfig><RedisConfig MaxIdle=\"many\"/></DbConfig>",
       "读取字段失败, DataType:RedisConfig FieldName:MaxIdle Value:many 错误信息:"},
      {"<DbConfig><RedisConfig IdleTimeout=\"99999999999\"/></DbConfig>",
       "读取字段失败, DataType:RedisConfig FieldName:IdleTimeout Value:99999999999 错误信息:"},
      {"<ManagerCenterConfig RefreshInterval=\"often\"/>",
       "读取字段失败, DataType:ManageCenterConfig FieldName:RefreshInterval Value:often 错误信息:"},
      {"<MonitorConfig><Interval>1m</Interval></MonitorConfig>",
       "读取字段失败, DataType:monitorConfig FieldName:Interval Value:1m 错误信息:"},
      {"<WebServer Threads=\"-\"/>", "读取字段失败, DataType:WebServerConfig FieldName:Threads Value:- 错误信息:"},
      {"<WebServer WriteTimeout=\"9223372036854775807\"/>",
       "读取字段失败, DataType:WebServerConfig FieldName:WriteTimeout Value:9223372036854775807 错误信息:a time-out "
       "must be at most 31536000 seconds"},
  };
  // Each error names the type, the field and the raw value, and the message ends in a space. The
  // WriteTimeout case also shows the upper limit of 31536000 seconds for time-outs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    ResetForTesting();
    auto r = loadRoot(std::string(kRequired) + std::string(c.element));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message.starts_with(c.prefix)) << r.error().Message;
    EXPECT_TRUE(r.error().Message.ends_with(" ")) << r.error().Message;
  }
  // A failing database record publishes nothing of its group.
  ResetForTesting();
  // BaseDay is still set because the base group is registered before the database group, so it has
  // already published when the database record fails.
  ASSERT_FALSE(loadRoot(std::string(kRequired) + std::string(cases[0].element)).has_value());
  EXPECT_EQ(GetDbConfig(), nullptr);
  EXPECT_EQ(BaseDay(), 20200101);  // the base group before it is stored
}

// The element names ManagerCenterConfig and LogMgr differ from the type names ManageCenterConfig
// and LogMgrConfig. FunctionConfig entries are read from their Value attribute.
TEST_F(ConfigsTest, RecordGroups) {
  auto r = loadRoot(std::string(kRequired) + R"(
    <FunctionConfig>
      <GameCode Value=" gc "/>
      <MagicCopyTeamOutTime>9</MagicCopyTeamOutTime>
      <YRSdk_Url Value="https://sdk.example.com"/>
      <YRSdk_GameCode Value="code"/>
      <YRSdk_GameId Value="61"/>
      <YRSdk_SignKey Value="0123456789abcdef0123"/>
    </FunctionConfig>
    <ManagerCenterConfig ManageCenterAPIUrl="http://mc/api"><GroupType>g</GroupType><RefreshInterval>30</RefreshInterval></ManagerCenterConfig>
    <MonitorConfig ServerIP="10.0.0.1" ServerName="srv" Interval="60"/>
    <LogMgr GroupId="1" GroupSecret="s" ProductId="p"/>
    <WebServer ReadHeaderTimeout="10" ReadTimeout="30" WriteTimeout="30" IdleTimeout="60"
               MaxHeaderBytes="65536" MaxBodyBytes="1048576" MaxConnections="10000"><Threads>64</Threads>
               <MaxConnectionsPerIP>2048</MaxConnectionsPerIP><MaxInFlightBytes>268435456</MaxInFlightBytes></WebServer>)");
  ASSERT_TRUE(r.has_value()) << r.error().Message;
  auto f = GetFunctionConfig();
  EXPECT_EQ(f->GameCode, " gc ");
  // Text content in a FunctionConfig entry is ignored, so the default of 5 is kept.
  EXPECT_EQ(f->MagicCopyTeamOutTime, 5);  // text content is not the Value attribute
  EXPECT_EQ(f->YRSdk_Url, "https://sdk.example.com");
  EXPECT_EQ(f->YRSdk_GameCode, "code");
  EXPECT_EQ(f->YRSdk_GameId, "61");
  EXPECT_EQ(f->YRSdk_SignKey, "0123456789abcdef0123");
  auto mc = GetManageCenterConfig();
  EXPECT_EQ(mc->ManageCenterAPIUrl, "http://mc/api");
  EXPECT_EQ(mc->GroupType, "g");
  EXPECT_EQ(mc->RefreshInterval, 30);
  auto mon = GetMonitorConfig();
  EXPECT_EQ(mon->ServerIP, "10.0.0.1");
  EXPECT_EQ(mon->ServerName, "srv");
  EXPECT_EQ(mon->Interval, 60);
  auto lm = GetLogMgrConfig();
  EXPECT_EQ(lm->GroupId, "1");
  EXPECT_EQ(lm->GroupSecret, "s");
  EXPECT_EQ(lm->ProductId, "p");
  auto ws = GetWebServerConfig();
  EXPECT_EQ(ws->ReadHeaderTimeout, 10);
  EXPECT_EQ(ws->ReadTimeout, 30);
  EXPECT_EQ(ws->WriteTimeout, 30);
  EXPECT_EQ(ws->IdleTimeout, 60);
  EXPECT_EQ(ws->MaxHeaderBytes, 65536);
  EXPECT_EQ(ws->MaxBodyBytes, 1048576);
  EXPECT_EQ(ws->MaxConnections, 10000);
  EXPECT_EQ(ws->Threads, 64);
  EXPECT_EQ(ws->MaxConnectionsPerIP, 2048);
  EXPECT_EQ(ws->MaxInFlightBytes, 268435456);
}

// A load without AllowedIps publishes an empty list, not null. Entries are trimmed, empty ones
// between commas are dropped, and file order is kept.
TEST_F(ConfigsTest, AllowedIpsListIsOptionalAndCommaSeparated) {
  ASSERT_TRUE(loadRoot(kRequired).has_value());
  ASSERT_NE(GetAllowedIps(), nullptr);
  EXPECT_TRUE(GetAllowedIps()->empty());
  ASSERT_TRUE(
      loadRoot(std::string(kRequired) + "<AllowedIps> 10.1.2.3, ::1,,192.168.0.0/16 \n</AllowedIps>").has_value());
  EXPECT_EQ(*GetAllowedIps(), (std::vector<std::string>{"10.1.2.3", "::1", "192.168.0.0/16"}));
}

// An unparsable Value, or an entry with no Value at all, keeps that field's default instead of
// failing the load.
TEST_F(ConfigsTest, FunctionConfigFallsBackOnBadValues) {
  ASSERT_TRUE(loadRoot(std::string(kRequired) +
                       "<FunctionConfig><MagicCopyTeamOutTime Value=\"soon\"/><GameCode/></FunctionConfig>")
                  .has_value());
  EXPECT_EQ(GetFunctionConfig()->MagicCopyTeamOutTime, 5);
  EXPECT_EQ(GetFunctionConfig()->GameCode, "mw");
}

// Every lookup path starts with "root/", so the first required base value fails under another
// document element.
TEST_F(ConfigsTest, DocumentElementNotNamedRoot) {
  auto r = loadRoot(kRequired, "config");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message, "no find target node:root/WerbServerAddress");
}

// Text content loses its surrounding whitespace, tabs and line breaks included, but keeps inner
// spaces ("e1, e2"). A Value attribute keeps its spaces exactly.
TEST_F(ConfigsTest, TrimmingOfTextButNotOfValueAttributes) {
  auto r = loadRoot(
      "<WerbServerAddress>\n\t 127.0.0.1:8080 \r\n</WerbServerAddress>"
      "<GrpcServerAddress>  g  </GrpcServerAddress><BigGroupId>\n 3\n</BigGroupId>"
      "<FightServerAddress>f</FightServerAddress><EsUrls> e1, e2 </EsUrls><BaseDay>1</BaseDay>"
      "<FunctionConfig><YRSdk_GameId Value=\"  58 \"/></FunctionConfig>");
  ASSERT_TRUE(r.has_value()) << r.error().Message;
  EXPECT_EQ(WerbServerAddress(), "127.0.0.1:8080");
  EXPECT_EQ(GrpcServerAddress(), "g");
  EXPECT_EQ(BigGroupId(), 3);
  EXPECT_EQ(EsUrls(), "e1, e2");
  EXPECT_EQ(GetFunctionConfig()->YRSdk_GameId, "  58 ");
}

// A missing file and malformed XML both fail in LoadFromFile, before any group runs, so
// WerbServerAddress stays empty.
TEST_F(ConfigsTest, FileErrors) {
  auto missing = Load((dir_ / "absent.xml").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message.find("No such file or directory"), std::string::npos);
  auto broken = loadText("<root><WerbServerAddress>x</root>");
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().Message.find("mismatched tag"), std::string::npos);
  EXPECT_EQ(WerbServerAddress(), "");
}

// A record is replaced by a new shared object on each load, so a pointer taken earlier still sees
// the old values.
TEST_F(ConfigsTest, ReloadReplacesRecordsAsAWhole) {
  ASSERT_TRUE(loadRoot(std::string(kRequired) + "<MonitorConfig ServerName=\"one\"/>").has_value());
  auto before = GetMonitorConfig();
  ASSERT_TRUE(loadRoot(std::string(kRequired) + "<MonitorConfig ServerName=\"two\"/>").has_value());
  EXPECT_EQ(before->ServerName, "one");  // a reader keeps the record it holds
  EXPECT_EQ(GetMonitorConfig()->ServerName, "two");
}

// The expectations here must follow the contents of examples/config.xml in the source tree.
TEST_F(ConfigsTest, ExampleConfigLoads) {
  auto r = Load((testing::SourceDir() / "examples" / "config.xml").string());
  ASSERT_TRUE(r.has_value()) << r.error().Message;
  EXPECT_TRUE(DEBUG());
  EXPECT_EQ(WerbServerAddress(), "127.0.0.1:8080");
  auto ws = GetWebServerConfig();
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(ws->ReadHeaderTimeout, 10);
  EXPECT_EQ(ws->MaxBodyBytes, 1048576);
  EXPECT_EQ(ws->Threads, 64);
  EXPECT_EQ(GetDbConfig()->GetRedisConfig().IdleTimeout, 300s);
}

// Runs `body` with the working directory set to `dir`.
template <class F>
void inDirectory(const std::filesystem::path& dir, F body) {
  // ASSERT macros inside body only return from the lambda, so the previous directory is still
  // restored afterwards.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  body();
  std::filesystem::current_path(old);
}

// The reload registry is global, so it is cleared both before and after the test, leaving no name
// behind for other tests.
TEST_F(ConfigsTest, InitRegistersTheReloadFunction) {
  framework::reloadMgr::ResetForTesting();
  testing::WriteFile(dir_ / "config.xml", "<root>" + std::string(kRequired) + "</root>");
  inDirectory(dir_.Path(), [] { ASSERT_TRUE(Init()); });
  EXPECT_EQ(framework::reloadMgr::FuncNames(), std::vector<std::string>{"config.reloadConfig"});
  EXPECT_EQ(WerbServerAddress(), "127.0.0.1:8080");

  // The registered function reads "config.xml" of the working directory again.
  testing::WriteFile(dir_ / "config.xml",
                     "<root>" + std::string(kRequired) + "<MonitorConfig ServerName=\"again\"/></root>");
  // The reload is run through the registry by name, which shows that the registered function is
  // reloadConfig and that it reads the relative file again.
  inDirectory(dir_.Path(), [] { ASSERT_TRUE(framework::reloadMgr::CallReloadFunc("config.reloadConfig")); });
  EXPECT_EQ(GetMonitorConfig()->ServerName, "again");
  framework::reloadMgr::ResetForTesting();
}

// A reload applies a file only as a whole: a file that does not load, a
// bad value in a later group or a malformed allow-list range leaves every
// running setting (DEBUG, the records, the allow-list) as it was.
TEST_F(ConfigsTest, ReloadAppliesAWholeFileOrNothing) {
  // The ip manager is reset as well, because this test fills its allow-list.
  framework::reloadMgr::ResetForTesting();
  framework::ipMgr::ResetForTesting();
  const std::string good = "<root><DEBUG>true</DEBUG>" + std::string(kRequired) +
                           "<MonitorConfig ServerName=\"one\"/><AllowedIps>10.1.1.1, 10.2.0.0/16</AllowedIps></root>";
  testing::WriteFile(dir_ / "config.xml", good);
  inDirectory(dir_.Path(), [] { ASSERT_TRUE(Init()); });
  // An entry added directly through ipMgr must survive reloads, because SetSettingsEntries
  // replaces only the entries that came from the settings.
  framework::ipMgr::AddIp("10.9.9.9");  // added by code: no reload touches it
  // Init only publishes the list; the service copies it into the allow-list at start, so the test
  // does the same here.
  ASSERT_TRUE(framework::ipMgr::SetSettingsEntries(*GetAllowedIps()));
  auto reload = [&] {
    Expected<void> r;
    inDirectory(dir_.Path(), [&] { r = reloadConfig(); });
    return r;
  };
  auto expectUnchanged = [&] {
    EXPECT_TRUE(DEBUG());
    EXPECT_TRUE(baseutil::debugUtil::IsDebug());
    EXPECT_EQ(GetMonitorConfig()->ServerName, "one");
    EXPECT_EQ(BigGroupId(), 3);
    EXPECT_EQ(*GetAllowedIps(), (std::vector<std::string>{"10.1.1.1", "10.2.0.0/16"}));
    EXPECT_TRUE(framework::ipMgr::IsIpValid("10.1.1.1"));
    EXPECT_TRUE(framework::ipMgr::IsIpValid("10.2.3.4"));
    EXPECT_FALSE(framework::ipMgr::IsIpValid("10.3.3.3"));
  };
  struct Case {
    const char* what;
    std::string file;
    const char* error;
  };
  const std::string tail = "<FightServerAddress>f</FightServerAddress><EsUrls>e</EsUrls><BaseDay>1</BaseDay>";
  // Each case fails at a different stage: file parsing, the base group, a later record group, and
  // range checking after the check pass. The second case would leave DEBUG false under a plain
  // Load; during a reload the check pass publishes nothing, so DEBUG stays true.
  const Case cases[] = {
      {"not XML", "<root><DEBUG>false</root>", "mismatched tag"},
      {"a bad number after DEBUG and the addresses",
       "<root><DEBUG>false</DEBUG><WerbServerAddress>a</WerbServerAddress><GrpcServerAddress>g</GrpcServerAddress>"
       "<BigGroupId>many</BigGroupId>" +
           tail + "<MonitorConfig ServerName=\"two\"/></root>",
       "\"many\""},
      {"a bad record field",
       "<root><DEBUG>false</DEBUG>" + std::string(kRequired) + "<WebServer><Threads>lots</Threads></WebServer></root>",
       "Threads"},
      {"a malformed range",
       "<root><DEBUG>false</DEBUG>" + std::string(kRequired) + "<AllowedIps>10.3.3.3, 10.0.0.0/99</AllowedIps></root>",
       "10.0.0.0/99"},
  };
  // The same file is rewritten for each case, and the state from the first Init must survive every
  // one of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::WriteFile(dir_ / "config.xml", c.file);
    auto r = reload();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message.find(c.error), std::string::npos) << r.error().Message;
    expectUnchanged();
  }

  // A good file: DEBUG off at once, the allow-list entries replaced as a
  // whole, the code's own entry kept; a changed address and limit are
  // logged as needing a restart.
  testing::WriteFile(dir_ / "config.xml",
                     "<root><DEBUG>false</DEBUG>" +
                         std::string(kRequired).replace(std::string(kRequired).find("8080"), 4, "8181") +
                         "<WebServer><Threads>9</Threads></WebServer><AllowedIps>10.3.3.3</AllowedIps></root>");
  // The log is cleared so that only the warnings from this reload are compared.
  log_.Clear();
  ASSERT_TRUE(reload());
  EXPECT_FALSE(DEBUG());
  EXPECT_FALSE(baseutil::debugUtil::IsDebug());
  EXPECT_FALSE(framework::ipMgr::IsIpValid("10.1.1.1"));
  EXPECT_FALSE(framework::ipMgr::IsIpValid("10.2.3.4"));
  EXPECT_TRUE(framework::ipMgr::IsIpValid("10.3.3.3"));
  EXPECT_TRUE(framework::ipMgr::IsIpValid("10.9.9.9"));
  // The address warning comes first, then the limits in their fixed table order. Threads goes from
  // the default 0 to 9.
  EXPECT_EQ(log_.Texts(baseutil::logUtil::Warn),
            (std::vector<std::string>{
                "config.xml reload: root/WerbServerAddress changed from 127.0.0.1:8080 to 127.0.0.1:8181; it takes "
                "effect after a restart",
                "config.xml reload: root/WebServer/Threads changed from 0 to 9; it takes effect after a restart"}));
  framework::reloadMgr::ResetForTesting();
  framework::ipMgr::ResetForTesting();
}

// Init registers the reload function only after a successful load, so after both failures the
// registry stays empty.
TEST_F(ConfigsTest, InitReportsAMissingOrBadFileAndRegistersNothing) {
  framework::reloadMgr::ResetForTesting();
  Expected<void> missing, bad;
  inDirectory(dir_.Path(), [&] { missing = Init(); });
  ASSERT_FALSE(missing);
  // The message names the relative path, because Init opens "config.xml" from the working
  // directory.
  EXPECT_EQ(missing.error().Message, "open config.xml: No such file or directory");
  testing::WriteFile(dir_ / "config.xml", "<root><BaseDay>1</BaseDay></root>");
  inDirectory(dir_.Path(), [&] { bad = Init(); });
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message.find("no find target node:root/WerbServerAddress"), std::string::npos)
      << bad.error().Message;
  EXPECT_TRUE(framework::reloadMgr::FuncNames().empty());
}

}  // namespace
}  // namespace keel::common::configs
