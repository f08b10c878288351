// End-to-end tests: the real keel and keel-demo executables, started in a
// scratch folder with a config.xml on a free loopback port, spoken to over
// HTTP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "e2eSupport.h"
#include "testing/testing.h"

namespace {

using namespace e2e;

// One row of the table below: the target, the request body and the exact reply body expected.
struct Call {
  const char* Target;
  const char* Body;
  std::string Want;
};

TEST(DemoService, AnswersEveryKindAndStatusThenStopsOnSigterm) {
  Service s("keel-demo", false);
  ASSERT_TRUE(s.WaitListening()) << s.Stderr();
  const int p = s.Port();

  Reply pair = Http(p, "POST", "/Api/Kinds/Pair", R"(["abc",5])");
  EXPECT_EQ(pair.Status, 200);
  EXPECT_EQ(pair.Body, R"({"Code":0,"Status":0,"Message":"","Value":["abc",5]})");
  // 52 is the byte length of the body above.
  EXPECT_EQ(pair.Header("content-length"), "52");
  EXPECT_EQ(pair.Header("content-type"), "text/plain; charset=utf-8");

  // Every row answers HTTP 200, with errors carried in the JSON Code. Out-of-range numbers wrap:
  // Int8 200.7 gives 200 − 256 = −56, Int16 40000 gives 40000 − 65536 = −25536, Uint32 4294967297
  // gives 2^32 + 1 − 2^32 = 1, and Uint −1 gives 2^64 − 1. Int64 takes strings only, and 2^63 is
  // refused.
  const Call calls[] = {
      {"/Api/Kinds/Bool", "[true]", Ok("true")},
      {"/Api/Kinds/Bool", R"(["true"])", Json(-4, "ParamInValid")},
      {"/Api/Kinds/Int", "[1]", Json(-4, "ParamInValid")},
      {"/Api/Kinds/Int8", "[200.7]", Ok("-56")},
      {"/Api/Kinds/Int8", "[3e9]", Ok("0")},
      {"/Api/Kinds/Int16", "[40000]", Ok("-25536")},
      {"/Api/Kinds/Int32", "[1]", Json(-4, "ParamInValid")},
      {"/Api/Kinds/Int64", R"(["123"])", Ok("123")},
      {"/Api/Kinds/Int64", "[123]", Json(-4, "ParamInValid")},
      {"/Api/Kinds/Int64", R"(["9223372036854775808"])", Json(-4, "ParamInValid")},
      {"/Api/Kinds/Uint", "[-1]", Ok("18446744073709551615")},
      {"/Api/Kinds/Uint8", "[1]", Json(-4, "ParamInValid")},
      {"/Api/Kinds/Uint16", "[1]", Json(-4, "ParamInValid")},
      {"/Api/Kinds/Uint32", "[4294967297]", Ok("1")},
      {"/Api/Kinds/Uint64", "[-0.5]", Ok("0")},
      {"/Api/Kinds/Float32", "[0.1]", Ok("0.1")},
      {"/Api/Kinds/Float64", "[1e-7]", Ok("1e-7")},
      {"/Api/Kinds/String", R"(["a<b"])", Ok(R"("a\u003cb")")},
      {"/Api/Kinds/Bytes", R"(["abc"])", Ok("[97,98,99]")},
      {"/Api/Kinds/Bytes", "[[97]]", Json(-4, "ParamInValid")},
      {"/Api/Kinds/Int32List", "[[1,2]]", Ok("[0,0]")},
      {"/Api/Kinds/Int64List", R"([["5",6,"x"]])", Ok("[5,0,0]")},
      {"/Api/Kinds/StringList", R"([["a",1]])", Ok(R"(["a",""])")},
      {"/Api/Kinds/None", "null", Ok(R"("ok")")},
      {"/Api/Kinds/None", "[]", Ok(R"("ok")")},
      {"/Api/Kinds/GetRefreshData", "[]", Ok(R"("refresh")")},
      {"/Api/Kinds/NotRecord", "[]", Json(-4, "ParamInValid")},
      {"/Api/Kinds/Null", "[]", "null"},
      {"/Api/Kinds/Pair", "[1]", Json(-5, "ParamNotMatch")},
      {"/Api/Kinds/Nope", "[]", Json(-16, "NotSpecificMethod")},
      {"/Api/Kinds/Pair?x=1", R"(["a",1])", Json(-16, "NotSpecificMethod")},
      {"/Api/Kinds/", "[]", Json(-16, "NotSpecificMethod")},
      {"/Api/Kinds/Pair", "{}", Json(-9, "APIDataError")},
      {"/Api/Kinds/Pair", "", Json(-9, "APIDataError")},
      {"/Api/Special", "not json", Ok(R"("not json")")},
      {"/Api/Special?a=1", "[]", Json(-16, "NotSpecificMethod")},
  };
  for (const Call& c : calls) {
    // Names the row when an expectation fails.
    SCOPED_TRACE(std::string(c.Target) + " " + c.Body);
    Reply r = Http(p, "POST", c.Target, c.Body);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, c.Want);
    // Content-Length must match the body of every reply, errors included.
    EXPECT_EQ(r.Header("content-length"), std::to_string(r.Body.size()));
  }

  // Calls other than POST get OnlySupportPOST; /Api/Remarks is the GET that is served.
  EXPECT_EQ(Http(p, "GET", "/Api/Kinds/Pair").Body, Json(-7, "OnlySupportPOST"));
  EXPECT_EQ(Http(p, "PUT", "/Api/Kinds/Pair", "[]").Body, Json(-7, "OnlySupportPOST"));
  Reply remarks = Http(p, "GET", "/Api/Remarks");
  EXPECT_EQ(remarks.Status, 200);
  EXPECT_NE(remarks.Body.find("Methods: Bool"), std::string::npos) << remarks.Body;

  // A path containing .. is answered with a 301 redirect to its cleaned form, and /debug/pprof is
  // redirected to the same path with a trailing slash.
  Reply redirect = Http(p, "POST", "/a/../Api/Kinds/None", "[]");
  EXPECT_EQ(redirect.Status, 301);
  EXPECT_EQ(redirect.Header("location"), "/Api/Kinds/None");
  EXPECT_EQ(Http(p, "GET", "/debug/pprof").Header("location"), "/debug/pprof/");
  Reply cmdline = Http(p, "GET", "/debug/pprof/cmdline");  // 127.0.0.1 is on the demo's allow-list
  EXPECT_EQ(cmdline.Status, 200);
  EXPECT_NE(cmdline.Body.find("keel-demo"), std::string::npos);

  // A failing handler still answers 200, with an empty body and Content-Length 0.
  Reply boom = Http(p, "POST", "/Api/Boom", "[]");
  EXPECT_EQ(boom.Status, 200);
  EXPECT_EQ(boom.Body, "");
  EXPECT_EQ(boom.Header("content-length"), "0");
  Reply fail = Http(p, "POST", "/Api/Kinds/Fail", "[]");
  EXPECT_EQ(fail.Body, "");
  // The service goes on after failures.
  EXPECT_EQ(Http(p, "POST", "/Api/Kinds/None", "[]").Body, Ok(R"("ok")"));

  EXPECT_EQ(s.Stop(), 0);
  // The logs are read after Stop, once the service has ended.
  std::string logs = s.Logs();
  EXPECT_NE(logs.find("Web服务器开始监听:127.0.0.1:" + std::to_string(p)), std::string::npos);
  EXPECT_NE(logs.find(R"(RequestInfo:{"Method":"POST","Target":"/Api/Boom","RemoteAddr":"127.0.0.1:)"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find(".err msg:Api.Boom: failing on purpose  stack:"), std::string::npos);
  EXPECT_NE(logs.find(".err msg:Kinds.Fail: failing on purpose  stack:"), std::string::npos);
  // The rejected rows of the table each leave a log line, matched here by their exact text.
  EXPECT_NE(logs.find("type:webServer.Value,value:<invalid Value>.方法Kinds_Int64传入的参数[123]无效"),
            std::string::npos);
  EXPECT_NE(logs.find("传入的参数数量不符，本地方法Kinds_Pair的参数数量：2，传入的参数数量为：1"), std::string::npos);
  EXPECT_NE(logs.find("找不到指定的方法：Kinds_Pair?x=1"), std::string::npos);
  EXPECT_NE(logs.find("返回值类型推断为ResponseObject 出错, tyep is :int32"), std::string::npos);
  // These call traces are written only in DEBUG mode.
  EXPECT_EQ(logs.find("Begin Call Func"), std::string::npos);  // DEBUG is off
}

TEST(DemoService, DebugModeTracesHandlersAndCalls) {
  // MaxBodyBytes 1000, so the 1001-byte body below is one byte over the limit.
  Service s("keel-demo", true, 0, "<Threads>2</Threads><MaxBodyBytes>1000</MaxBodyBytes>");
  ASSERT_TRUE(s.WaitListening()) << s.Stderr();
  const int p = s.Port();
  // A body over the configured limit is refused cleanly.
  Reply big = Http(p, "POST", "/Api/Special", std::string(1001, 'x'));
  EXPECT_EQ(big.Status, 200);
  EXPECT_EQ(big.Body, Json(-9, "APIDataError"));
  // Requests under the limit are still served after the refused one.
  EXPECT_EQ(Http(p, "POST", "/Api/Special", "hi").Body, Ok(R"("hi")"));
  EXPECT_EQ(Http(p, "POST", "/Api/Boom", "x").Body, "");
  EXPECT_EQ(Http(p, "POST", "/Api/Kinds/Pair", R"(["abc",5])").Status, 200);
  EXPECT_EQ(Http(p, "POST", "/Api/Kinds/GetRefreshData", "[]").Body, Ok(R"("refresh")"));
  EXPECT_EQ(s.Stop(), 0);

  std::string logs = s.Logs();
  EXPECT_NE(logs.find(R"(API:/Api/Special 请求数据：hi;返回数据：{"Code":0,"Status":0,"Message":"","Value":"hi"};)"),
            std::string::npos)
      << logs;
  // Boom is both traced and logged as failing.
  auto trace = logs.find(R"(API:/Api/Boom 请求数据：x;返回数据：{"Code":0,"Status":0,"Message":"","Value":null};)");
  auto recovery = logs.find(".err msg:Api.Boom: failing on purpose");
  ASSERT_NE(trace, std::string::npos);
  ASSERT_NE(recovery, std::string::npos);
  EXPECT_NE(logs.find("Begin Call Func:module:Kinds, method:Pair,inParams:[abc 5]"), std::string::npos);
  EXPECT_NE(logs.find("返回数据:code:0, data:[abc 5], mess:"), std::string::npos);
  // GetRefreshData was called above but leaves no trace line.
  EXPECT_EQ(logs.find("method:GetRefreshData"), std::string::npos);
  EXPECT_NE(logs.find("url:/Api/Special,读取数据出错，错误信息为："), std::string::npos);
}

TEST(PlainService, RefusesUnknownClientsAndEndsWhenThePortIsTaken) {
  Service s("keel", false);
  ASSERT_TRUE(s.WaitListening()) << s.Stderr();
  const int p = s.Port();
  EXPECT_EQ(Http(p, "POST", "/Api/User/Login", R"(["abc",5])").Body, Json(-11, "IPForbid"));
  // The profiling routes are filtered like the API.
  Reply prof = Http(p, "GET", "/debug/pprof/cmdline");
  EXPECT_EQ(prof.Status, 200);
  EXPECT_EQ(prof.Body, Json(-11, "IPForbid"));
  EXPECT_EQ(Http(p, "GET", "/Remarks").Body, Json(-7, "OnlySupportPOST"));  // no hook installed

  // A second instance on the port the first one holds must end with status 2.
  Service second("keel", false, p);
  ASSERT_TRUE(second.Exited(20s));
  EXPECT_EQ(second.Status(), 2);
  // The text, a blank line, then the stack of the listener task.
  std::string err = second.Stderr();
  const std::string text = "ListenAndServe失败，错误信息为：listen tcp 127.0.0.1:" + std::to_string(p) +
                           ": bind: Address already in use\n\n";
  EXPECT_EQ(err.rfind(text, 0), 0u) << err;
  EXPECT_GT(err.size(), text.size()) << err;
  // The second instance's own logs show the listen message even though its bind then failed.
  EXPECT_NE(second.Logs().find("Web服务器开始监听:127.0.0.1:" + std::to_string(p)), std::string::npos);

  // The first instance still answers after the second one has failed.
  EXPECT_EQ(Http(p, "POST", "/Api/User/Login", "[]").Body, Json(-11, "IPForbid"));  // the first one still serves
  EXPECT_EQ(s.Stop(), 0);
  EXPECT_NE(s.Logs().find("请求的IP：127.0.0.1无效"), std::string::npos);
}

// A refused client is answered from its header alone: the 1 MiB body it
// announces is never waited for (nor read), and its connection ends right
// after the IPForbid reply instead of staying open for the next request.
TEST(PlainService, RefusedClientIsAnsweredFromItsHeaderAndClosed) {
  Service s("keel", false);
  ASSERT_TRUE(s.WaitListening()) << s.Stderr();
  const int fd = Connect(s.Port());
  ASSERT_GE(fd, 0);
  // Only the header is sent; the 1 MiB body it announces never follows.
  const std::string head = "POST /Api/User/Login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n";
  ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string raw;
  char buf[4096];
  // This loop ends only when the server closes the connection, which is what the test requires.
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  close(fd);
  Reply reply;
  const auto headEnd = raw.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos) << raw;
  ASSERT_TRUE(ParseHead(raw.substr(0, headEnd), reply));
  EXPECT_EQ(raw.substr(headEnd + 4), Json(-11, "IPForbid"));
  // The reply header tells the client that the connection is being closed.
  EXPECT_EQ(reply.Header("connection"), "close");
  EXPECT_EQ(s.Stop(), 0);
  EXPECT_NE(s.Logs().find("请求的IP：127.0.0.1无效"), std::string::npos);
}

TEST(PlainService, DebugModeServesEveryAddressWithNoMethodsRegistered) {
  Service s("keel", true);
  ASSERT_TRUE(s.WaitListening()) << s.Stderr();
  EXPECT_EQ(Http(s.Port(), "POST", "/Api/User/Login", R"(["abc",5])").Body, Json(-16, "NotSpecificMethod"));
  EXPECT_EQ(s.Stop(), 0);
  EXPECT_NE(s.Logs().find("找不到指定的方法：User_Login"), std::string::npos);
}

TEST(PlainService, AllowedIpsFromTheSettingsOpenTheApi) {
  Service s("keel", false, 0, "<Threads>4</Threads>", "<AllowedIps>10.0.0.1, 127.0.0.0/8</AllowedIps>");
  ASSERT_TRUE(s.WaitListening()) << s.Stderr();
  EXPECT_EQ(Http(s.Port(), "POST", "/Api/User/Login", "[]").Body, Json(-16, "NotSpecificMethod"));
  EXPECT_EQ(s.Stop(), 0);

  // A prefix of 40 is longer than the 32 bits of an IPv4 address, so startup fails with status 2.
  Service bad("keel", false, 0, "<Threads>4</Threads>", "<AllowedIps>127.0.0.0/40</AllowedIps>");
  ASSERT_TRUE(bad.Exited(20s));
  EXPECT_EQ(bad.Status(), 2);
  EXPECT_NE(bad.Stderr().find("invalid CIDR address: 127.0.0.0/40"), std::string::npos) << bad.Stderr();
}

TEST(PlainService, MissingConfigEndsWithStatus2) {
  keel::testing::TempDir dir;
  // The binary is run in an empty folder with its output captured in files, so a missing
  // config.xml is the only cause of failure.
  std::string cmd =
      "cd '" + dir.Path().string() + "' && '" + (keel::testing::BinaryDir() / "keel").string() + "' >out.txt 2>err.txt";
  int st = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 2);
  EXPECT_EQ(keel::testing::ReadFile(dir / "err.txt"), "open config.xml: No such file or directory\n");
}

}  // namespace
