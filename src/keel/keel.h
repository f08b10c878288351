// Everything an API module needs, in one header:
//
//   #include <keel/keel.h>
//
//   int main() {
//     return keel::RunService([] {
//       keel::RegisterMethod("Player", "Get", [](const std::string& name) {
//         keel::ResponseObject reply = keel::GetInitResponseObj();
//         reply.Value = name;
//         return reply;
//       });
//       keel::ipMgr::AddIp("127.0.0.1");
//     });
//   }
//
// It brings the reply record and the statuses, the any-value, handler and
// method registration, the allow-list operations, the settings accessors and
// the XML settings reader, the database and cache pools, the log facade and
// the process entry. The short
// names below are aliases of the modules' own names; both may be used.
#pragma once

#include "baseutil/configUtil/configUtil.h"
#include "baseutil/logUtilPlus/logUtilPlus.h"
#include "baseutil/typeUtil/anyValue.h"
#include "baseutil/typeUtil/error.h"
#include "baseutil/typeUtil/format.h"
#include "baseutil/typeUtil/typeUtil.h"
#include "common/configs/configs.h"
#include "common/resultStatus/resultStatus.h"
#include "common/utils/utils.h"
#include "common/webServer/webServer.h"
#include "entry/entry.h"
#include "framework/ipMgr/ipMgr.h"

namespace keel {

// Modules, by the names module code usually gives them.
namespace configs = common::configs;
namespace configUtil = baseutil::configUtil;
namespace ipMgr = framework::ipMgr;
namespace logUtilPlus = baseutil::logUtilPlus;
namespace mysqlUtil = baseutil::mysqlUtil;  // database pools: configs::GetDbPool
namespace redisUtil = baseutil::redisUtil;  // cache pool: configs::GetRedisPool
namespace resultStatus = common::resultStatus;
namespace typeUtil = baseutil::typeUtil;
namespace webServer = common::webServer;

// Values and replies.
using resultStatus::ResultStatus;
using typeUtil::AnyValue;
using typeUtil::List;
using typeUtil::MapData;
using typeUtil::PlainInt;
using typeUtil::PlainUint;
using typeUtil::Record;
using webServer::ApiContext;
using webServer::GetInitResponseObj;
using webServer::ResponseObject;

// Registration (before the listener starts).
using webServer::RegisterHandler;
using webServer::RegisterMethod;
using webServer::SetRemarkFunc;

// A failure that ends only the current request, logged with its stack.
using common::utils::Raise;

// The process entry: start-up of every module, `registerModules`, serving
// until SIGTERM or SIGINT; returns the exit status.
using entry::RunService;

}  // namespace keel
