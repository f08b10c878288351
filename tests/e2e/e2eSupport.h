// Shared by the end-to-end tests: a loopback HTTP client and a service
// process started in a scratch folder with its own config.xml.
#pragma once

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
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/testing.h"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A port that was free a moment ago.
inline int FreePort() {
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

// A connected socket with 10 s send and receive time-outs, or -1.
inline int Connect(int port) {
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

// Status line and headers of `head` (without the blank line) into `reply`.
inline bool ParseHead(const std::string& head, Reply& reply) {
  if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return false;
  reply.Status = std::atoi(head.substr(9, 3).c_str());
  for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      auto start = line.find_first_not_of(' ', colon + 1);
      reply.Headers[name] = start == std::string::npos ? "" : line.substr(start);
    }
    pos = next;
  }
  return true;
}

// One request on its own connection ("Connection: close"), read to the end.
inline Reply Http(int port, const std::string& method, const std::string& target, const std::string& body = "") {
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
  if (headEnd == std::string::npos || !ParseHead(raw.substr(0, headEnd), reply)) {
    ADD_FAILURE() << "no HTTP reply for " << method << " " << target << ": " << raw;
    return reply;
  }
  reply.Body = raw.substr(headEnd + 4);
  return reply;
}

// A keep-alive connection that sends POSTs one after another and reads each
// reply by its Content-Length. Failures are returned, not asserted, so that
// it can be used from many threads and against a stopping service.
class Conn {
 public:
  explicit Conn(int port) : fd_(Connect(port)) {}
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool Ok() const { return fd_ >= 0; }

  // The reply to one POST, or nothing when the connection failed or closed.
  std::optional<Reply> Post(const std::string& target, const std::string& body) {
    if (fd_ < 0) return std::nullopt;
    std::string req = "POST " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                      body;
    if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return fail();
    std::size_t headEnd;
    for (int i = 0; (headEnd = buf_.find("\r\n\r\n")) == std::string::npos; ++i) {
      if (i > 10000 || !fill()) return fail();
    }
    Reply reply;
    if (!ParseHead(buf_.substr(0, headEnd), reply)) return fail();
    const std::string cl = reply.Header("content-length");
    if (cl == "<none>") return fail();
    const std::size_t len = std::stoul(cl);
    for (int i = 0; buf_.size() < headEnd + 4 + len; ++i) {
      if (i > 100000 || !fill()) return fail();
    }
    reply.Body = buf_.substr(headEnd + 4, len);
    buf_.erase(0, headEnd + 4 + len);
    return reply;
  }

 private:
  bool fill() {
    char b[8192];
    const ssize_t n = recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }
  std::optional<Reply> fail() {
    close(fd_);
    fd_ = -1;
    return std::nullopt;
  }

  int fd_;
  std::string buf_;
};

inline std::string Json(long code, const std::string& message, const std::string& value = "null") {
  return "{\"Code\":" + std::to_string(code) + ",\"Status\":0,\"Message\":\"" + message + "\",\"Value\":" + value + "}";
}
inline std::string Ok(const std::string& value) { return Json(0, "", value); }

// How many times `needle` occurs in `text`.
inline std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
  return n;
}

// Runs a shell command; its exit status (-1 when it did not exit normally)
// and its output (both streams).
inline std::pair<int, std::string> Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Extra steps around the start of a service process.
struct ServiceSetup {
  // In the test process before the fork, with the scratch folder (which
  // already holds config.xml).
  std::function<void(const fs::path& dir)> BeforeStart;
  // In the child before exec: only async-signal-safe calls.
  std::function<void()> InChild;
};

// One service process in its own scratch folder.
class Service {
 public:
  Service(const std::string& binary, bool debug, int port = 0, const std::string& webServer = "<Threads>4</Threads>",
          const std::string& extra = "", const ServiceSetup& setup = {})
      : port_(port ? port : FreePort()) {
    keel::testing::WriteFile(dir_ / "config.xml",
                             "<root><DEBUG>" + std::string(debug ? "true" : "false") +
                                 "</DEBUG><WerbServerAddress>127.0.0.1:" + std::to_string(port_) +
                                 "</WerbServerAddress><GrpcServerAddress>127.0.0.1:9090</GrpcServerAddress>"
                                 "<BigGroupId>1</BigGroupId><FightServerAddress>127.0.0.1:7070</FightServerAddress>"
                                 "<EsUrls>http://127.0.0.1:9200</EsUrls><BaseDay>20200101</BaseDay>"
                                 "<WebServer>" +
                                 webServer + "</WebServer>" + extra + "</root>");
    if (setup.BeforeStart) setup.BeforeStart(dir_.Path());
    std::string path = (keel::testing::BinaryDir() / binary).string();
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      if (chdir(dir_.Path().c_str()) != 0) _exit(127);
      int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      if (setup.InChild) setup.InChild();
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
  pid_t Pid() const { return pid_; }
  const fs::path& Dir() const { return dir_.Path(); }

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

  std::string Stdout() const { return keel::testing::ReadFile(dir_ / "stdout.txt"); }
  std::string Stderr() const { return keel::testing::ReadFile(dir_ / "stderr.txt"); }

  // Every log file below LOG whose name ends in `suffix`, concatenated in
  // name order.
  std::string Logs(const std::string& suffix = "") const {
    std::vector<fs::path> files;
    std::error_code ec;
    if (fs::is_directory(dir_ / "LOG", ec)) {
      for (const auto& e : fs::recursive_directory_iterator(dir_ / "LOG")) {
        if (e.is_regular_file() && e.path().string().ends_with(suffix)) files.push_back(e.path());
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

}  // namespace e2e
