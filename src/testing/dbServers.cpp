// Scratch MariaDB and Redis servers for tests, through scripts/dbservers.
#include "testing/dbServers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace keel::testing {

namespace {

namespace fs = std::filesystem;

// Runs `scripts/dbservers VERB DIR [WHICH]`; its output goes to
// DIR/script.log. Returns the script's exit status (the script bounds its
// own waits).
int runScript(const fs::path& dir, const std::string& verb, const std::string& which = "") {
  // Each path is wrapped in single quotes for the shell; output is appended to script.log, and
  // stdin is empty so the script cannot wait on input.
  const std::string cmd = "'" + std::string(KEEL_SOURCE_DIR) + "/scripts/dbservers' " + verb + " '" + dir.string() +
                          "' " + which + " >>'" + (dir / "script.log").string() + "' 2>&1 </dev/null";
  int st = std::system(cmd.c_str());
  // A script killed by a signal is reported as 128, which callers treat as failure.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> parseEnv(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // A leading "export " is dropped, so "export A=1" and "A=1" both give A -> "1"; lines without
    // '=' are skipped.
    if (line.rfind("export ", 0) == 0) line.erase(0, 7);
    auto eq = line.find('=');
    // Splits at the first '=', so a value may itself hold '='; no quotes are removed.
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

void fill(DbServers& s, const std::map<std::string, std::string>& vars) {
  auto get = [&](const char* k) {
    auto it = vars.find(k);
    return it == vars.end() ? std::string() : it->second;
  };
  s.MysqlHost = get("KEEL_TEST_MYSQL_HOST");
  // A missing or non-numeric port becomes 0 through atoi.
  s.MysqlPort = std::atoi(get("KEEL_TEST_MYSQL_PORT").c_str());
  s.MysqlSocket = get("KEEL_TEST_MYSQL_SOCKET");
  s.MysqlUser = get("KEEL_TEST_MYSQL_USER");
  s.MysqlPassword = get("KEEL_TEST_MYSQL_PASSWORD");
  s.MysqlDb = get("KEEL_TEST_MYSQL_DB");
  s.RedisAddr = get("KEEL_TEST_REDIS_ADDR");
}

}  // namespace

std::unique_ptr<DbServers> DbServers::StartPrivate(const std::string& which, std::string* error) {
  char tmpl[] = "/tmp/keel-dbservers.XXXXXX";  // short: a socket path has at most 107 bytes
  if (!mkdtemp(tmpl)) {
    *error = "cannot make a scratch folder for the database servers";
    return nullptr;
  }
  std::unique_ptr<DbServers> s(new DbServers);
  // Marks the servers as this process's own, so the destructor, Stop and Restart act on them.
  s->owned_ = true;
  s->ownerPid_ = getpid();
  s->dir_ = tmpl;
  // "both" is passed to the script as no selector at all; any other value is passed as given.
  if (runScript(s->dir_, "start", which == "both" ? "" : which) != 0) {
    *error =
        "scripts/dbservers could not start the scratch servers (mariadb-server and redis-server are needed; "
        "scripts/deps installs them):\n" +
        readAll(s->dir_ / "script.log");
    return nullptr;  // the destructor stops whatever did start
  }
  // The connection settings are read from DIR/env into the public fields.
  fill(*s, parseEnv(readAll(s->dir_ / "env")));
  return s;
}

DbServers* DbServers::Shared(std::string* error) {
  static std::unique_ptr<DbServers> shared;
  static std::string failure;
  static bool tried = false;
  // The first call decides once: later calls return the same instance or the same failure text
  // without trying again.
  if (!tried) {
    tried = true;
    // When the port and the Redis address are both set in the environment, those servers are used
    // and nothing is started; that instance is not owned, so it is never stopped.
    if (const char* port = std::getenv("KEEL_TEST_MYSQL_PORT"); port && std::getenv("KEEL_TEST_REDIS_ADDR")) {
      std::map<std::string, std::string> vars;
      for (const char* k :
           {"KEEL_TEST_MYSQL_HOST", "KEEL_TEST_MYSQL_PORT", "KEEL_TEST_MYSQL_SOCKET", "KEEL_TEST_MYSQL_USER",
            "KEEL_TEST_MYSQL_PASSWORD", "KEEL_TEST_MYSQL_DB", "KEEL_TEST_REDIS_ADDR"}) {
        if (const char* v = std::getenv(k)) vars[k] = v;
      }
      shared.reset(new DbServers);
      fill(*shared, vars);
    } else {
      shared = StartPrivate("both", &failure);
    }
  }
  // The failure text is copied only when the caller passed a place for it.
  if (!shared && error) *error = failure;
  return shared.get();
}

DbServers::~DbServers() {
  // A forked child that ends normally must not stop its parent's servers.
  if (!owned_ || getpid() != ownerPid_) return;
  runScript(dir_, "stop");
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string DbServers::MysqlConnString(const std::string& db, const std::string& params) const {
  // Example: user u, password p, host h, port 3306, database d and params x=1 give
  // "u:p@tcp(h:3306)/d?x=1".
  return MysqlUser + ":" + MysqlPassword + "@tcp(" + MysqlHost + ":" + std::to_string(MysqlPort) + ")/" + db +
         (params.empty() ? "" : "?" + params);
}

bool DbServers::Stop(const std::string& which, std::string* error) {
  // Servers taken from the environment are not owned, so they are never stopped here.
  if (!owned_) {
    *error = "only a private instance may be stopped";
    return false;
  }
  if (runScript(dir_, "stop", which) != 0) {
    *error = readAll(dir_ / "script.log");
    return false;
  }
  return true;
}

bool DbServers::Restart(const std::string& which, std::string* error) {
  if (!owned_) {
    *error = "only a private instance may be restarted";
    return false;
  }
  if (runScript(dir_, "restart", which) != 0) {
    *error = readAll(dir_ / "script.log");
    return false;
  }
  return true;
}

}  // namespace keel::testing
