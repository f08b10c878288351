// The connection settings of one MySQL database.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "baseutil/configUtil/configUtil.h"

namespace keel::baseutil::mysqlUtil {

/// Connection settings of a database, read from a settings record element.
struct DBConfig {
  std::string ConnectionString;
  std::int64_t MaxOpenConns = 0;
  std::int64_t MaxIdleConns = 0;

  /// The JSON object of the three fields under their own names, in order:
  /// {"ConnectionString":"...","MaxOpenConns":0,"MaxIdleConns":0}.
  std::string String() const;

  static constexpr std::string_view TypeName = "DBConfig";
  static constexpr auto Fields() {
    return std::array{
        configUtil::Field<&DBConfig::ConnectionString>("ConnectionString"),
        configUtil::Field<&DBConfig::MaxOpenConns>("MaxOpenConns"),
        configUtil::Field<&DBConfig::MaxIdleConns>("MaxIdleConns"),
    };
  }

  bool operator==(const DBConfig&) const = default;
};

/// An empty DBConfig, ready to be filled.
DBConfig newMysqlConfig();

}  // namespace keel::baseutil::mysqlUtil
