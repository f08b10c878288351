// Shared by the soak programs (keel_soak, keel_hostile): keel-demo started
// in a scratch folder on a free loopback port, watched and stopped, and the
// few readings of the host they print.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace soak {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

// The resident memory of `pid` in KiB, or -1.
inline long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The 1, 5 and 15 minute load averages.
inline std::string LoadAvg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A port on 127.0.0.1 that was free a moment ago.
inline int FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A POST request with a body of Content-Length bytes.
inline std::string Post(std::string_view target, std::string_view body, bool close = false) {
  std::string r = "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (close) r += "Connection: close\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

// The keel-demo under test; a program's run record derives from it.
struct Service {
  const char* Program = "";  // the soak program, for its messages
  pid_t Pid = -1;
  int Port = 0;
  bool ServiceDied = false;
};

// Writes config.xml into `dir` (DEBUG off, listening on `svc.Port`, and
// `settings`, elements of root, after the required ones) and starts `demo`
// there in a process group of its own, its output in stdout.txt and
// stderr.txt. Sets and returns the pid (-1 when fork fails).
inline pid_t StartService(Service& svc, const std::string& demo, const fs::path& dir, std::string_view settings = {}) {
  std::ofstream(dir / "config.xml")
      << "<root><DEBUG>false</DEBUG><WerbServerAddress>127.0.0.1:" << svc.Port
      << "</WerbServerAddress><GrpcServerAddress>127.0.0.1:9090</GrpcServerAddress><BigGroupId>1</BigGroupId>"
         "<FightServerAddress>127.0.0.1:7070</FightServerAddress><EsUrls>http://127.0.0.1:9200</EsUrls>"
         "<BaseDay>20200101</BaseDay>"
      << settings << "</root>\n";
  const std::string path = fs::absolute(demo).string();  // started from the scratch folder
  svc.Pid = fork();
  if (svc.Pid == 0) {
    setpgid(0, 0);
    if (chdir(dir.c_str()) != 0) _exit(127);
    if (!freopen("stdout.txt", "w", stdout) || !freopen("stderr.txt", "w", stderr)) _exit(127);
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return svc.Pid;
}

// Whether the service still runs; the first time it is found ended, says
// so on standard error.
inline bool Alive(Service& svc) {
  if (svc.ServiceDied) return false;
  int st = 0;
  if (waitpid(svc.Pid, &st, WNOHANG) == svc.Pid) {
    svc.ServiceDied = true;
    std::fprintf(stderr, "%s: keel-demo ended during the run (status %d)\n", svc.Program, st);
    return false;
  }
  return true;
}

// Waits up to 30 s for the service to accept a connection.
inline bool WaitListening(Service& svc) {
  for (int i = 0; i < 600; ++i) {
    if (!Alive(svc)) return false;
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(svc.Port)), ec);
    if (!ec) return true;
    usleep(50000);
  }
  return false;
}

// SIGTERM, then the exit status (128 + the signal when a signal ended it;
// -1 when it had ended before or does not end within 60 s, after which it
// is killed).
inline int StopService(Service& svc) {
  if (svc.ServiceDied) return -1;
  kill(svc.Pid, SIGTERM);
  for (int i = 0; i < 1200; ++i) {
    int st = 0;
    if (waitpid(svc.Pid, &st, WNOHANG) == svc.Pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    usleep(50000);
  }
  kill(svc.Pid, SIGKILL);
  waitpid(svc.Pid, nullptr, 0);
  return -1;
}

}  // namespace soak
