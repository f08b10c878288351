#include "player.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

namespace player {

namespace {

namespace logUtilPlus = keel::logUtilPlus;

// Message texts of this module.
namespace messages {
constexpr std::string_view kCreated = "player %s created";
constexpr std::string_view kLevelUp = "player %s reached level %d";
constexpr std::string_view kNoSuchPlayer = "no such player: %s";
constexpr std::string_view kAllowPrefix = "allow-list: prefix %s*";
constexpr std::string_view kNotNumber = "root/Player/%s is not a base-10 integer: %s";
}  // namespace messages

struct Player {
  std::string Name;
  std::int64_t Level = 1;
  double Exp = 0;  // experience towards the next level

  keel::AnyValue ToAnyValue() const {
    return keel::Record{"Player", {{"Name", Name}, {"Level", Level}, {"Exp", Exp}}};
  }
};

// The roster. Methods run on several request threads at once.
struct Roster {
  std::mutex mu;
  std::map<std::string, Player, std::less<>> players;
};

Roster& roster() {
  static auto* r = new Roster;
  return *r;
}

keel::ResponseObject ok(keel::AnyValue value) {
  keel::ResponseObject reply = keel::GetInitResponseObj();
  reply.Value = std::move(value);
  return reply;
}

keel::ResponseObject fail(const keel::ResultStatus& status) {
  keel::ResponseObject reply = keel::GetInitResponseObj();
  reply.SetResultStatus(status);
  return reply;
}

// A name is 1 to 32 letters, digits or '_'.
bool validName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

keel::Expected<std::int64_t> intSetting(const keel::configUtil::XmlConfig& xml, std::string_view field,
                                        std::int64_t defaultVal) {
  std::string xpath = "root/Player/" + std::string(field);
  auto text = xml.getVal(xpath, "");
  if (!text) return defaultVal;  // not set
  auto value = xml.Int(xpath, "");
  if (!value) return keel::Fail(keel::typeUtil::Sprintf(messages::kNotNumber, {std::string(field), *text}));
  return *value;
}

}  // namespace

keel::Expected<Settings> LoadSettings(const std::string& path) {
  keel::configUtil::XmlConfig xml = keel::configUtil::NewXmlConfig();
  if (auto loaded = xml.LoadFromFile(path); !loaded) return keel::Unexpected(loaded.error());
  Settings s;
  s.AllowIps = xml.DefaultString("root/Player/AllowIps", "", "");
  auto maxLevel = intSetting(xml, "MaxLevel", s.MaxLevel);
  if (!maxLevel) return keel::Unexpected(maxLevel.error());
  auto expPerLevel = intSetting(xml, "ExpPerLevel", s.ExpPerLevel);
  if (!expPerLevel) return keel::Unexpected(expPerLevel.error());
  s.MaxLevel = std::max<std::int64_t>(1, *maxLevel);
  s.ExpPerLevel = std::max<std::int64_t>(1, *expPerLevel);
  return s;
}

void ApplyAllowList(const std::string& allowIps) {
  std::string_view rest = allowIps;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry.empty()) continue;
    if (entry.back() == '*') {
      std::string prefix(entry.substr(0, entry.size() - 1));
      logUtilPlus::PrintAndWriteLogf(0, messages::kAllowPrefix, prefix);
      keel::ipMgr::AddCheckFunc([prefix](const std::string& ip) { return ip.starts_with(prefix); });
    } else {
      keel::ipMgr::AddIp(std::string(entry));
    }
  }
}

void Register(const Settings& settings) {
  keel::RegisterMethod("Player", "Create", [](const std::string& name) {
    if (!validName(name)) return fail(BadName);
    std::lock_guard lock(roster().mu);
    auto [it, added] = roster().players.try_emplace(name, Player{name});
    if (!added) return fail(PlayerExists);
    logUtilPlus::PrintAndWriteLogf(0, messages::kCreated, name);
    return ok(it->second.ToAnyValue());
  });

  keel::RegisterMethod("Player", "Get", [](const std::string& name) {
    std::lock_guard lock(roster().mu);
    auto it = roster().players.find(name);
    if (it == roster().players.end()) {
      logUtilPlus::ErrorLogf(messages::kNoSuchPlayer, name);
      return fail(NoSuchPlayer);
    }
    return ok(it->second.ToAnyValue());
  });

  // Experience is a JSON number (float64); a negative or non-finite amount is refused.
  keel::RegisterMethod("Player", "AddExp", [settings](const std::string& name, double exp) {
    if (!(exp >= 0 && exp <= 1e12)) return fail(keel::resultStatus::ParamInValid);
    std::lock_guard lock(roster().mu);
    auto it = roster().players.find(name);
    if (it == roster().players.end()) return fail(NoSuchPlayer);
    Player& p = it->second;
    p.Exp += exp;
    const double perLevel = static_cast<double>(settings.ExpPerLevel);
    while (p.Level < settings.MaxLevel && p.Exp >= perLevel) {  // at most MaxLevel rounds
      p.Exp -= perLevel;
      ++p.Level;
      logUtilPlus::PrintAndWriteLogf(0, messages::kLevelUp, p.Name, p.Level);
    }
    return ok(p.ToAnyValue());
  });

  keel::RegisterMethod("Player", "List", [] {
    std::lock_guard lock(roster().mu);
    keel::List out;
    for (const auto& [name, p] : roster().players) out.push_back(p.ToAnyValue());
    return ok(std::move(out));
  });

  // A handler: the whole request is its own, here only to read settings.
  keel::RegisterHandler("/Api/ServerInfo", [](keel::ApiContext&) {
    std::size_t count;
    {
      std::lock_guard lock(roster().mu);
      count = roster().players.size();
    }
    auto functions = keel::configs::GetFunctionConfig();
    return ok(keel::Record{"ServerInfo",
                           {{"GameCode", functions ? functions->GameCode : std::string()},
                            {"BigGroupId", keel::configs::BigGroupId()},
                            {"Players", static_cast<std::int64_t>(count)}}});
  });
}

void ResetForTesting() {
  std::lock_guard lock(roster().mu);
  roster().players.clear();
}

}  // namespace player
