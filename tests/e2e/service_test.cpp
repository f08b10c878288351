// End-to-end tests: the real keel and keel-demo executables, started in a
// scratch folder with a config.xml on a free loopback port, spoken to over
// HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A port that was free a moment ago.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Reply {
  int Status = 0;
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Body;
  std::string Header(const std::string& name) const {
    auto it = Headers.find(name);
    return it == Headers.end() ? std::string("<none>") : it->second;
  }
};

// One request on its own connection ("Connection: close"), read to the end.
Reply Http(int port, const std::string& method, const std::string& target, const std::string& body = "") {
  Reply reply;
  int fd = Connect(port);
  if (fd < 0) {
    ADD_FAILURE() << "cannot connect to port " << port;
    return reply;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (method == "POST" || !body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  EXPECT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string raw;
  char buf[8192];
  for (int i = 0; i < 100000; ++i) {  // bounded: each read waits at most 10 s
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos || raw.size() < 12) {
    ADD_FAILURE() << "no HTTP reply for " << method << " " << target << ": " << raw;
    return reply;
  }
  reply.Status = std::stoi(raw.substr(9, 3));
  std::string head = raw.substr(0, headEnd);
  for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      reply.Headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    pos = next;
  }
  reply.Body = raw.substr(headEnd + 4);
  return reply;
}

std::string Json(long code, const std::string& message, const std::string& value = "null") {
  return "{\"Code\":" + std::to_string(code) + ",\"Status\":0,\"Message\":\"" + message + "\",\"Value\":" + value + "}";
}
std::string Ok(const std::string& value) { return Json(0, "", value); }

// One service process in its own scratch folder.
class Service {
 public:
  Service(const std::string& binary, bool debug, int port = 0,
          const std::string& webServer = "<Threads>4</Threads>", const std::string& extra = "")
      : port_(port ? port : FreePort()) {
    keel::testing::WriteFile(dir_ / "config.xml",
                             "<root><DEBUG>" + std::string(debug ? "true" : "false") +
                                 "</DEBUG><WerbServerAddress>127.0.0.1:" + std::to_string(port_) +
                                 "</WerbServerAddress><GrpcServerAddress>127.0.0.1:9090</GrpcServerAddress>"
                                 "<BigGroupId>1</BigGroupId><FightServerAddress>127.0.0.1:7070</FightServerAddress>"
                                 "<EsUrls>http://127.0.0.1:9200</EsUrls><BaseDay>20200101</BaseDay>"
                                 "<WebServer>" + webServer + "</WebServer>" + extra + "</root>");
    std::string path = (keel::testing::BinaryDir() / binary).string();
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      if (chdir(dir_.Path().c_str()) != 0) _exit(127);
      int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Service() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  int Port() const { return port_; }

  // Waits until the port accepts connections (false if the process ended first).
  bool WaitListening() {
    for (int i = 0; i < 400; ++i) {  // up to 20 s (a sanitizer build starts slowly)
      if (Exited(0ms)) return false;
      int fd = Connect(port_);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Whether the process has ended within `wait`; its exit status is kept.
  bool Exited(std::chrono::milliseconds wait) {
    if (status_) return true;
    auto until = std::chrono::steady_clock::now() + wait;
    for (int i = 0; i < 100000; ++i) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // SIGTERM, then the exit status (-1 if it did not end within 20 s).
  int Stop() {
    if (!status_) kill(pid_, SIGTERM);
    return Exited(20s) ? *status_ : -1;
  }
  std::optional<int> Status() const { return status_; }

  std::string Stderr() const { return keel::testing::ReadFile(dir_ / "stderr.txt"); }

  // Every log file below LOG, concatenated in name order.
  std::string Logs() const {
    std::vector<fs::path> files;
    if (fs::exists(dir_ / "LOG")) {
      for (const auto& e : fs::recursive_directory_iterator(dir_ / "LOG")) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    }
    std::sort(files.begin(), files.end());
    std::string all;
    for (const auto& f : files) all += keel::testing::ReadFile(f);
    return all;
  }

 private:
  keel::testing::TempDir dir_;
  int port_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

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
  EXPECT_EQ(pair.Header("content-length"), "52");
  EXPECT_EQ(pair.Header("content-type"), "text/plain; charset=utf-8");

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
    SCOPED_TRACE(std::string(c.Target) + " " + c.Body);
    Reply r = Http(p, "POST", c.Target, c.Body);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, c.Want);
    EXPECT_EQ(r.Header("content-length"), std::to_string(r.Body.size()));
  }

  EXPECT_EQ(Http(p, "GET", "/Api/Kinds/Pair").Body, Json(-7, "OnlySupportPOST"));
  EXPECT_EQ(Http(p, "PUT", "/Api/Kinds/Pair", "[]").Body, Json(-7, "OnlySupportPOST"));
  Reply remarks = Http(p, "GET", "/Api/Remarks");
  EXPECT_EQ(remarks.Status, 200);
  EXPECT_NE(remarks.Body.find("Methods: Bool"), std::string::npos) << remarks.Body;

  Reply redirect = Http(p, "POST", "/a/../Api/Kinds/None", "[]");
  EXPECT_EQ(redirect.Status, 301);
  EXPECT_EQ(redirect.Header("location"), "/Api/Kinds/None");
  EXPECT_EQ(Http(p, "GET", "/debug/pprof").Header("location"), "/debug/pprof/");
  Reply cmdline = Http(p, "GET", "/debug/pprof/cmdline");  // 127.0.0.1 is on the demo's allow-list
  EXPECT_EQ(cmdline.Status, 200);
  EXPECT_NE(cmdline.Body.find("keel-demo"), std::string::npos);

  Reply boom = Http(p, "POST", "/Api/Boom", "[]");
  EXPECT_EQ(boom.Status, 200);
  EXPECT_EQ(boom.Body, "");
  EXPECT_EQ(boom.Header("content-length"), "0");
  Reply fail = Http(p, "POST", "/Api/Kinds/Fail", "[]");
  EXPECT_EQ(fail.Body, "");
  // The service goes on after failures.
  EXPECT_EQ(Http(p, "POST", "/Api/Kinds/None", "[]").Body, Ok(R"("ok")"));

  EXPECT_EQ(s.Stop(), 0);
  std::string logs = s.Logs();
  EXPECT_NE(logs.find("Web服务器开始监听:127.0.0.1:" + std::to_string(p)), std::string::npos);
  EXPECT_NE(logs.find(R"(RequestInfo:{"Method":"POST","Target":"/Api/Boom","RemoteAddr":"127.0.0.1:)"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find(".err msg:Api.Boom: failing on purpose  stack:"), std::string::npos);
  EXPECT_NE(logs.find(".err msg:Kinds.Fail: failing on purpose  stack:"), std::string::npos);
  EXPECT_NE(logs.find("type:webServer.Value,value:<invalid Value>.方法Kinds_Int64传入的参数[123]无效"),
            std::string::npos);
  EXPECT_NE(logs.find("传入的参数数量不符，本地方法Kinds_Pair的参数数量：2，传入的参数数量为：1"), std::string::npos);
  EXPECT_NE(logs.find("找不到指定的方法：Kinds_Pair?x=1"), std::string::npos);
  EXPECT_NE(logs.find("返回值类型推断为ResponseObject 出错, tyep is :int32"), std::string::npos);
  EXPECT_EQ(logs.find("Begin Call Func"), std::string::npos);  // DEBUG is off
}

TEST(DemoService, DebugModeTracesHandlersAndCalls) {
  Service s("keel-demo", true, 0, "<Threads>2</Threads><MaxBodyBytes>1000</MaxBodyBytes>");
  ASSERT_TRUE(s.WaitListening()) << s.Stderr();
  const int p = s.Port();
  // A body over the configured limit is refused cleanly.
  Reply big = Http(p, "POST", "/Api/Special", std::string(1001, 'x'));
  EXPECT_EQ(big.Status, 200);
  EXPECT_EQ(big.Body, Json(-9, "APIDataError"));
  EXPECT_EQ(Http(p, "POST", "/Api/Special", "hi").Body, Ok(R"("hi")"));
  EXPECT_EQ(Http(p, "POST", "/Api/Boom", "x").Body, "");
  EXPECT_EQ(Http(p, "POST", "/Api/Kinds/Pair", R"(["abc",5])").Status, 200);
  EXPECT_EQ(Http(p, "POST", "/Api/Kinds/GetRefreshData", "[]").Body, Ok(R"("refresh")"));
  EXPECT_EQ(s.Stop(), 0);

  std::string logs = s.Logs();
  EXPECT_NE(logs.find(R"(API:/Api/Special 请求数据：hi;返回数据：{"Code":0,"Status":0,"Message":"","Value":"hi"};)"),
            std::string::npos)
      << logs;
  auto trace = logs.find(R"(API:/Api/Boom 请求数据：x;返回数据：{"Code":0,"Status":0,"Message":"","Value":null};)");
  auto recovery = logs.find(".err msg:Api.Boom: failing on purpose");
  ASSERT_NE(trace, std::string::npos);
  ASSERT_NE(recovery, std::string::npos);
  EXPECT_NE(logs.find("Begin Call Func:module:Kinds, method:Pair,inParams:[abc 5]"), std::string::npos);
  EXPECT_NE(logs.find("返回数据:code:0, data:[abc 5], mess:"), std::string::npos);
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

  Service second("keel", false, p);
  ASSERT_TRUE(second.Exited(20s));
  EXPECT_EQ(second.Status(), 2);
  std::string err = second.Stderr();
  EXPECT_NE(err.find("ListenAndServe失败，错误信息为："), std::string::npos) << err;
  EXPECT_NE(second.Logs().find("Web服务器开始监听:127.0.0.1:" + std::to_string(p)), std::string::npos);

  EXPECT_EQ(Http(p, "POST", "/Api/User/Login", "[]").Body, Json(-11, "IPForbid"));  // the first one still serves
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

  Service bad("keel", false, 0, "<Threads>4</Threads>", "<AllowedIps>127.0.0.0/40</AllowedIps>");
  ASSERT_TRUE(bad.Exited(20s));
  EXPECT_EQ(bad.Status(), 2);
  EXPECT_NE(bad.Stderr().find("invalid CIDR address: 127.0.0.0/40"), std::string::npos) << bad.Stderr();
}

TEST(PlainService, MissingConfigEndsWithStatus2) {
  keel::testing::TempDir dir;
  std::string cmd = "cd '" + dir.Path().string() + "' && '" + (keel::testing::BinaryDir() / "keel").string() +
                    "' >out.txt 2>err.txt";
  int st = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 2);
  EXPECT_NE(keel::testing::ReadFile(dir / "err.txt").find("config.xml"), std::string::npos);
}

}  // namespace
