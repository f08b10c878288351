// The process entry shared by the service and by services that host API
// modules: start-up of every module, registration, the listener, the wait.
#pragma once

#include <functional>

namespace keel::entry {

/// Runs the start-up step of every module in order (debugUtil, stringUtil,
/// logUtil, reloadMgr, esLogUtil, configs, ipMgr, the allow-list entries of
/// the settings (root/AllowedIps), webServer), then
/// `registerModules` (when set; it registers handlers, methods and
/// allow-list entries), then serves until SIGTERM or SIGINT and returns the
/// process's exit status: 0 after a normal end, 2 when a start-up step or
/// the registration failed (its text goes to standard error), and 2 when
/// the listener cannot serve (its report and stack trace go to standard
/// error). No other code of the service ends the process, except the file
/// logger when it cannot write at all (see implLocalfile.h). The logs are
/// flushed on every way out.
int RunService(const std::function<void()>& registerModules = {});

}  // namespace keel::entry
