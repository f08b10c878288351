// The API front door: reply records and the reply writer, the per-request
// context, the handler and method tables, the method dispatcher, the request
// multiplexer and the listener.
//
// A game team registers its API before the listener starts:
//
//   webServer::RegisterHandler("/Api/Status", [](webServer::ApiContext& ctx) {
//     auto reply = webServer::GetInitResponseObj();
//     reply.Value = "up";
//     return reply;
//   });
//   webServer::RegisterMethod("User", "Login",
//       [](const std::string& name, double level) -> webServer::ResponseObject { ... });
//
// Methods are called as POST /<prefix>/User/Login with the JSON array of the
// arguments as the body; each argument is converted to the declared C++ type.
//
// This header brings all of it; each concept also has a header of its own
// (reply.h, apiContext.h, methodTypes.h, registry.h, dispatch.h,
// listener.h).
#pragma once

#include "common/webServer/apiContext.h"
#include "common/webServer/dispatch.h"
#include "common/webServer/listener.h"
#include "common/webServer/methodTypes.h"
#include "common/webServer/registry.h"
#include "common/webServer/reply.h"
