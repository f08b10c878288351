// The registry of reload functions, each under a unique name.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "baseutil/typeUtil/error.h"

namespace keel::framework::reloadMgr {

/// Reloads some part of the service's state.
using ReloadFunc = std::function<Expected<void>()>;

/// Creates the empty registry. Called once at start-up, before any module
/// registers.
void Init();

/// Stores `reloadFunc` under `funcName` and writes an Info line to the
/// registered loggers. A name that is already taken throws
/// std::runtime_error("<name>已经存在，请重新取名") and changes nothing; at
/// start-up nothing catches it, so the process ends. Start-up only: the
/// registry has no lock.
void RegisterReloadFunc(std::string funcName, ReloadFunc reloadFunc);

/// Runs the function registered under `funcName` and returns its result;
/// an unknown name is an error.
Expected<void> CallReloadFunc(std::string_view funcName);

/// The registered names, in name order.
std::vector<std::string> FuncNames();

/// What one reload function gave.
struct Outcome {
  std::string Name;
  Expected<void> Result;
};

/// Runs every registered function in registration order (a failing one does
/// not stop the others; one that throws counts as failed with its text),
/// logs each outcome (Info on success, Error with the reason) and returns
/// them. Reload requests are run one at a time.
std::vector<Outcome> ReloadAll();

/// Empties the registry.
void ResetForTesting();

}  // namespace keel::framework::reloadMgr
