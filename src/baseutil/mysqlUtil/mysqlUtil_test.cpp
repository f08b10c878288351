// Tests of the database settings record.
#include "baseutil/mysqlUtil/mysqlUtil.h"

#include <gtest/gtest.h>

namespace keel::baseutil::mysqlUtil {
namespace {

TEST(DBConfig, StringIsItsJsonObject) {
  EXPECT_EQ(newMysqlConfig().String(), R"({"ConnectionString":"","MaxOpenConns":0,"MaxIdleConns":0})");
  const DBConfig d{"user:p\"w@tcp(db:3306)/game?charset=utf8&x=<1>", 20, -3};
  EXPECT_EQ(d.String(),
            R"({"ConnectionString":"user:p\"w@tcp(db:3306)/game?charset=utf8\u0026x=\u003c1\u003e","MaxOpenConns":20,"MaxIdleConns":-3})");
}

}  // namespace
}  // namespace keel::baseutil::mysqlUtil
