// Tests of the Player module against the running service: each test starts
// keel-player in a scratch folder with a config.xml of its own on a free
// loopback port, with a fresh database on a real MariaDB and a real Redis,
// POSTs over loopback and checks the replies.
//
// The servers: the ones named by KEEL_TEST_MYSQL_* and KEEL_TEST_REDIS_ADDR
// (keel's scripts/dbservers writes them), or, inside keel's tree, a pair
// started through that script for this program and stopped at its end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <keel/keel.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int connectTo(int port) {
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

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The database and cache servers of this run.
struct Servers {
  std::string mysql, redis;  // "user:password@tcp(host:port)/", "host:port"
  std::string error;
  fs::path ownDir;  // set when this program started them

  Servers() {
    if (env("KEEL_TEST_MYSQL_PORT").empty() || env("KEEL_TEST_REDIS_ADDR").empty()) start();
    if (!error.empty()) return;
    mysql = env("KEEL_TEST_MYSQL_USER") + ":" + env("KEEL_TEST_MYSQL_PASSWORD") + "@tcp(" +
            env("KEEL_TEST_MYSQL_HOST") + ":" + env("KEEL_TEST_MYSQL_PORT") + ")/";
    redis = env("KEEL_TEST_REDIS_ADDR");
  }
  ~Servers() {
    if (ownDir.empty() || getpid() != owner) return;
#ifdef PLAYER_DBSERVERS
    std::system(("'" PLAYER_DBSERVERS "' stop '" + ownDir.string() + "' >/dev/null 2>&1").c_str());
#endif
    std::error_code ec;
    fs::remove_all(ownDir, ec);
  }

 private:
  void start() {
#ifdef PLAYER_DBSERVERS
    char tmpl[] = "/tmp/player_test_db.XXXXXX";
    ownDir = mkdtemp(tmpl);
    owner = getpid();
    const std::string cmd =
        "'" PLAYER_DBSERVERS "' start '" + ownDir.string() + "' >'" + ownDir.string() + "/script.log' 2>&1 </dev/null";
    if (std::system(cmd.c_str()) != 0) {
      error = "scripts/dbservers could not start MariaDB and Redis: " + readFile(ownDir / "script.log");
      return;
    }
    std::istringstream in(readFile(ownDir / "env"));
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (line.rfind("export ", 0) == 0 && eq != std::string::npos) {
        setenv(line.substr(7, eq - 7).c_str(), line.substr(eq + 1).c_str(), 1);
      }
    }
#else
    error =
        "set KEEL_TEST_MYSQL_* and KEEL_TEST_REDIS_ADDR (keel's scripts/dbservers start DIR writes them to DIR/env)";
#endif
  }
  pid_t owner = 0;
};

Servers& servers() {
  static Servers s;
  return s;
}

// A database of its own for one service, dropped when the object goes away.
class ScratchDb {
 public:
  ScratchDb() {
    static int n = 0;
    name_ = "player_" + std::to_string(getpid()) + "_" + std::to_string(++n);
    auto admin = keel::mysqlUtil::Pool::Open({servers().mysql, 1, 0});
    if (admin) admin_ = *admin;
    if (!admin_ || !admin_->Exec("CREATE DATABASE " + name_)) name_.clear();
  }
  ~ScratchDb() {
    if (!name_.empty()) admin_->Exec("DROP DATABASE " + name_);
  }
  const std::string& Name() const { return name_; }

 private:
  std::shared_ptr<keel::mysqlUtil::Pool> admin_;
  std::string name_;
};

// keel-player running in a scratch folder; killed when the object goes away.
class PlayerService {
 public:
  // `player` is the content of the root/Player element.
  explicit PlayerService(const std::string& player, bool debug = false) : port_(freePort()) {
    // Each service gets an empty roster and cache keys of its own.
    if (!servers().error.empty()) ADD_FAILURE() << servers().error;
    if (db_.Name().empty()) ADD_FAILURE() << "could not make a scratch database on " << servers().mysql;
    const std::string dbConfig = "<DbConfig><PlayerDB ConnectionString=\"" + servers().mysql + db_.Name() +
                                 "\" MaxOpenConns=\"8\" MaxIdleConns=\"4\"/><RedisConfig ConnectionString=\"" +
                                 servers().redis + "\" MaxIdle=\"4\"/></DbConfig>";
    char tmpl[] = "/tmp/player_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ / "config.xml")
        << "<root><DEBUG>" << (debug ? "true" : "false") << "</DEBUG>"
        << "<WerbServerAddress>127.0.0.1:" << port_ << "</WerbServerAddress>"
        << "<GrpcServerAddress>127.0.0.1:9090</GrpcServerAddress><BigGroupId>7</BigGroupId>"
        << "<FightServerAddress>127.0.0.1:7070</FightServerAddress><EsUrls>http://127.0.0.1:9200</EsUrls>"
        << "<BaseDay>20200101</BaseDay><FunctionConfig><GameCode Value=\"mw2\"/></FunctionConfig>"
        << "<WebServer><Threads>4</Threads></WebServer>" << dbConfig << "<Player><CachePrefix>" << db_.Name()
        << ":</CachePrefix>" << player << "</Player></root>";
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      execl(PLAYER_BINARY, PLAYER_BINARY, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~PlayerService() {
    if (status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Waits until the port accepts connections; false when the process ended first.
  bool WaitListening() {
    for (int i = 0; i < 400; ++i) {  // up to 20 s (sanitizer builds start slowly)
      if (exited()) return false;
      if (int fd = connectTo(port_); fd >= 0) {
        close(fd);
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // SIGTERM and the exit status (-1 when it did not end within 20 s).
  int Stop() {
    if (status_ < 0) kill(pid_, SIGTERM);
    for (int i = 0; i < 1000 && !exited(); ++i) std::this_thread::sleep_for(20ms);
    return status_;
  }

  // The body of the reply to a POST of `body` to `target`.
  std::string Post(const std::string& target, const std::string& body) {
    int fd = connectTo(port_);
    if (fd < 0) return "<no connection>";
    std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[4096];
    for (int i = 0; i < 10000; ++i) {  // bounded: each read waits at most 10 s
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    auto head = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 200", 0) != 0 || head == std::string::npos) return "<bad reply> " + raw;
    return raw.substr(head + 4);
  }

  std::string Stderr() const { return readFile(dir_ / "stderr.txt"); }

  // Every log file below LOG, concatenated.
  std::string Logs() const {
    std::string all;
    if (!fs::exists(dir_ / "LOG")) return all;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "LOG")) {
      if (e.is_regular_file()) all += readFile(e.path());
    }
    return all;
  }

 private:
  bool exited() {
    if (status_ >= 0) return true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }

  ScratchDb db_;
  int port_;
  fs::path dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

std::string ok(const std::string& value) { return R"({"Code":0,"Status":0,"Message":"","Value":)" + value + "}"; }
std::string failed(int code, const std::string& name) {
  return R"({"Code":)" + std::to_string(code) + R"(,"Status":0,"Message":")" + name + R"(","Value":null})";
}
std::string player(const std::string& name, int level, const std::string& exp) {
  return R"({"Name":")" + name + R"(","Level":)" + std::to_string(level) + R"(,"Exp":)" + exp + "}";
}

TEST(PlayerTest, RosterMethodsAndTheirFailures) {
  PlayerService s("<AllowIps>127.0.0.1</AllowIps><MaxLevel>3</MaxLevel><ExpPerLevel>100</ExpPerLevel>");
  ASSERT_TRUE(s.WaitListening()) << s.Stderr();

  struct Case {
    std::string target, body, want;
  } cases[] = {
      {"/Api/Player/Create", R"(["alice"])", ok(player("alice", 1, "0"))},
      {"/Api/Player/Create", R"(["alice"])", failed(-1002, "PlayerExists")},
      {"/Api/Player/Create", R"(["no spaces"])", failed(-1003, "BadName")},
      {"/Api/Player/Get", R"(["alice"])", ok(player("alice", 1, "0"))},
      {"/Api/Player/Get", R"(["bob"])", failed(-1001, "NoSuchPlayer")},
      // 250 experience: two levels and 50 over.
      {"/Api/Player/AddExp", R"(["alice", 250])", ok(player("alice", 3, "50"))},
      // Level 3 is the highest: experience gathers without levelling.
      {"/Api/Player/AddExp", R"(["alice", 500])", ok(player("alice", 3, "550"))},
      {"/Api/Player/AddExp", R"(["alice", -1])", failed(-4, "ParamInValid")},
      {"/Api/Player/AddExp", R"(["bob", 1])", failed(-1001, "NoSuchPlayer")},
      // The service's own checks of the arguments come before the module's code.
      {"/Api/Player/AddExp", R"(["alice", "12"])", failed(-4, "ParamInValid")},
      {"/Api/Player/AddExp", R"(["alice"])", failed(-5, "ParamNotMatch")},
      {"/Api/Player/Delete", R"(["alice"])", failed(-16, "NotSpecificMethod")},
      {"/Api/Player/Create", R"(["bob"])", ok(player("bob", 1, "0"))},
      {"/Api/Player/List", "[]", ok("[" + player("alice", 3, "550") + "," + player("bob", 1, "0") + "]")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.Post(c.target, c.body), c.want) << c.target << " " << c.body;
  }

  // Settings reach the handler through the accessors.
  EXPECT_EQ(s.Post("/Api/ServerInfo", ""), ok(R"({"GameCode":"mw2","BigGroupId":7,"Players":2})"));

  // The facade's lines are in the files once the service has stopped.
  EXPECT_EQ(s.Stop(), 0);
  std::string logs = s.Logs();
  EXPECT_NE(logs.find("player alice created"), std::string::npos) << logs;
  EXPECT_NE(logs.find("player alice reached level 3"), std::string::npos) << logs;
  EXPECT_NE(logs.find("no such player: bob"), std::string::npos) << logs;
}

TEST(PlayerTest, AllowListFromConfig) {
  struct Case {
    std::string allowIps;
    bool served;
  } cases[] = {
      {"127.0.0.1", true},
      {"10.0.0.1, 127.0.0.*", true},  // a prefix entry becomes a check function
      {"10.0.0.1, ::1", false},
      {"", false},  // nothing allowed
  };
  for (const Case& c : cases) {
    PlayerService s("<AllowIps>" + c.allowIps + "</AllowIps>");
    ASSERT_TRUE(s.WaitListening()) << s.Stderr();
    EXPECT_EQ(s.Post("/Api/Player/List", "[]"), c.served ? ok("[]") : failed(-11, "IPForbid"))
        << "AllowIps " << c.allowIps;
  }
}

TEST(PlayerTest, DebugModeServesEveryAddress) {
  PlayerService s("", /*debug=*/true);
  ASSERT_TRUE(s.WaitListening()) << s.Stderr();
  EXPECT_EQ(s.Post("/Api/Player/List", "[]"), ok("[]"));
}

TEST(PlayerTest, BadModuleSettingStopsTheStart) {
  PlayerService s("<MaxLevel>sixty</MaxLevel>");
  EXPECT_FALSE(s.WaitListening());
  EXPECT_EQ(s.Stop(), 2);
  EXPECT_NE(s.Stderr().find("root/Player/MaxLevel is not a base-10 integer: sixty"), std::string::npos) << s.Stderr();
}

}  // namespace
