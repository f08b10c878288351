// Scratch MariaDB and Redis servers for tests. A test run may share one
// pair: scripts/test starts it with scripts/dbservers and exports its
// variables (KEEL_TEST_MYSQL_*, KEEL_TEST_REDIS_ADDR). Without them, the
// first test that asks starts a pair of its own through the same script and
// it is stopped when the test program ends, so a single test program runs
// on its own too. Tests that stop a server on purpose start a private one.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace keel::testing {

class DbServers {
 public:
  /// The servers of the run: the exported ones, or a pair started now.
  /// Null, with the reason in `error`, when none could be started.
  static DbServers* Shared(std::string* error);

  /// A private instance of "mysql", "redis" or "both", stopped (by PID) and
  /// removed when the object goes away. Null, with the reason, on failure.
  static std::unique_ptr<DbServers> StartPrivate(const std::string& which, std::string* error);

  ~DbServers();
  DbServers(const DbServers&) = delete;
  DbServers& operator=(const DbServers&) = delete;

  std::string MysqlHost, MysqlSocket, MysqlUser, MysqlPassword, MysqlDb;
  int MysqlPort = 0;
  std::string RedisAddr;  // host:port

  /// user:password@tcp(host:port)/db?params
  std::string MysqlConnString(const std::string& db, const std::string& params = "") const;

  /// Stops one server of a private instance ("mysql" or "redis") and starts
  /// it again on the same port and data; false with the reason on failure.
  bool Stop(const std::string& which, std::string* error);
  bool Restart(const std::string& which, std::string* error);

 private:
  DbServers() = default;
  bool owned_ = false;
  int ownerPid_ = 0;
  std::filesystem::path dir_;
};

}  // namespace keel::testing
