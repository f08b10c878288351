// The connection settings of one MySQL database.
#include "baseutil/mysqlUtil/mysqlUtil.h"

#include "baseutil/jsonUtil/jsonUtil.h"
#include "baseutil/typeUtil/anyValue.h"

namespace keel::baseutil::mysqlUtil {

std::string DBConfig::String() const {
  using typeUtil::AnyValue;
  const typeUtil::Record r{std::string(TypeName),
                           {{"ConnectionString", AnyValue(ConnectionString)},
                            {"MaxOpenConns", AnyValue(MaxOpenConns)},
                            {"MaxIdleConns", AnyValue(MaxIdleConns)}}};
  // Only finite floats can fail to encode; this record has none.
  return jsonUtil::Marshal(AnyValue(r)).value_or("{}");
}

DBConfig newMysqlConfig() { return DBConfig{}; }

}  // namespace keel::baseutil::mysqlUtil
