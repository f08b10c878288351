/*
 * Runs the Player module: settings from config.xml, an IP allow-list, a MySQL "player" table and
 * an optional Redis read cache, served as the methods Create, Get, AddExp and List and the handler
 * /Api/ServerInfo. LoadSettings must come before Register, because the registered lambdas copy the
 * Settings they are given. Every request reaches the database through database(), which retries
 * table creation until the shared tableReady flag is set, so a failed CreateTable at startup is
 * repaired on first use. Get fills the cache with "<level> <exp>" text, and AddExp deletes that
 * entry both before and after its locked transaction.
 */
#include "player.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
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
constexpr std::string_view kDatabase = "Player: database unavailable in %s: %s";
constexpr std::string_view kCache = "Player: cache unavailable in %s: %s";
}  // namespace messages

// The ascii_bin collation makes names compare byte for byte and case-sensitively. The primary key
// makes a second insert of the same name fail, which Create maps to PlayerExists.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS player ("
    " Name VARCHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL PRIMARY KEY,"
    " Level BIGINT NOT NULL,"
    " Exp DOUBLE NOT NULL"
    ") ENGINE=InnoDB";

// One row of the table; the defaults Level 1 and Exp 0 are the values Create inserts.
struct Player {
  std::string Name;
  std::int64_t Level = 1;
  double Exp = 0;  // experience towards the next level

  keel::AnyValue ToAnyValue() const { return keel::Record{"Player", {{"Name", Name}, {"Level", Level}, {"Exp", Exp}}}; }

  static Player FromRow(const keel::mysqlUtil::Row& r) {
    // Reads columns by name, so every SELECT feeding it lists Name, Level and Exp.
    return Player{r.Get<std::string>("Name"), r.Get<std::int64_t>("Level"), r.Get<double>("Exp")};
  }

  // The cache entry: "<level> <exp>", the experience in its shortest exact form.
  std::string CacheText() const {
    char buf[64];
    // Writes the shortest text that reads back to the same double. If it fails, the experience
    // part is left empty, so FromCacheText rejects the entry and Get falls back to the database.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, Exp);
    return std::to_string(Level) + " " + std::string(buf, ec == std::errc() ? end : buf);
  }
  // Level 3 and Exp 12.5 are stored as "3 12.5" and parse back exactly. A text with no space, a
  // bad number or trailing characters after the experience yields nullopt. The name comes from the
  // caller, not from the cache.
  static std::optional<Player> FromCacheText(std::string name, std::string_view text) {
    Player p{std::move(name)};
    auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto [e1, c1] = std::from_chars(text.data(), text.data() + space, p.Level);
    auto [e2, c2] = std::from_chars(text.data() + space + 1, text.data() + text.size(), p.Exp);
    if (c1 != std::errc() || c2 != std::errc() || e2 != text.data() + text.size()) return std::nullopt;
    return p;
  }
};

// The prefix is joined directly to the name, e.g. a CachePrefix of "p:" and the name Ann give
// "p:Ann".
std::string cacheKey(const Settings& settings, std::string_view name) {
  return settings.CachePrefix + std::string(name);
}

std::atomic<bool>& tableReady() {
  // A function-local static shared by all requests; only a successful CreateTable sets it, and
  // nothing resets it.
  static std::atomic<bool> ready{false};
  return ready;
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
  // The 32-character limit and ASCII-only set match the VARCHAR(32) ascii column, so every
  // accepted name fits the key.
  if (name.empty() || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

keel::Expected<std::int64_t> intSetting(const keel::configUtil::XmlConfig& xml, std::string_view field,
                                        std::int64_t defaultVal) {
  std::string xpath = "root/Player/" + std::string(field);
  // Reading the raw text first separates an absent setting, which takes the default, from one that
  // is present but not an integer. For example, MaxLevel "ten" fails with "root/Player/MaxLevel is
  // not a base-10 integer: ten".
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
  s.CachePrefix = xml.DefaultString("root/Player/CachePrefix", "", s.CachePrefix);
  auto maxLevel = intSetting(xml, "MaxLevel", s.MaxLevel);
  if (!maxLevel) return keel::Unexpected(maxLevel.error());
  auto expPerLevel = intSetting(xml, "ExpPerLevel", s.ExpPerLevel);
  if (!expPerLevel) return keel::Unexpected(expPerLevel.error());
  auto cacheSeconds = intSetting(xml, "CacheSeconds", s.CacheSeconds);
  if (!cacheSeconds) return keel::Unexpected(cacheSeconds.error());
  // Clamping happens only after all three settings have parsed. CacheSeconds of 0 or less turns
  // the cache off, and MaxLevel and ExpPerLevel are raised to at least 1, so AddExp never levels
  // up against a zero threshold.
  s.CacheSeconds = std::max<std::int64_t>(0, *cacheSeconds);
  s.MaxLevel = std::max<std::int64_t>(1, *maxLevel);
  s.ExpPerLevel = std::max<std::int64_t>(1, *expPerLevel);
  return s;
}

void ApplyAllowList(const std::string& allowIps) {
  std::string_view rest = allowIps;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    // With no comma left, rest becomes empty and this entry is the last.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry.empty()) continue;
    if (entry.back() == '*') {
      std::string prefix(entry.substr(0, entry.size() - 1));
      logUtilPlus::PrintAndWriteLogf(0, messages::kAllowPrefix, prefix);
      // The prefix is captured by value, so the check keeps its own copy after the loop.
      keel::ipMgr::AddCheckFunc([prefix](const std::string& ip) { return ip.starts_with(prefix); });
    } else {
      keel::ipMgr::AddIp(std::string(entry));
    }
  }
}

// IF NOT EXISTS lets this run again and again; the flag is set only when the statement succeeds.
keel::Expected<void> CreateTable() {
  auto db = keel::configs::GetDbPool("PlayerDB");
  if (!db) return keel::Unexpected(db.error());
  auto made = (*db)->Exec(kCreateTable);
  if (!made) return keel::Fail(made.error().Message);
  tableReady() = true;
  return {};
}

namespace {

// The database pool, with the table in place; DatabaseUnavailable (and an
// error line naming `method`) when either fails.
std::shared_ptr<keel::mysqlUtil::Pool> database(std::string_view method) {
  // While the flag is unset, every call tries to create the table again, and each failure is
  // logged under the calling method's name.
  if (!tableReady()) {
    if (auto made = CreateTable(); !made) {
      logUtilPlus::ErrorLogf(messages::kDatabase, method, made.error().Message);
      return nullptr;
    }
  }
  auto db = keel::configs::GetDbPool("PlayerDB");
  if (!db) {
    logUtilPlus::ErrorLogf(messages::kDatabase, method, db.error().Message);
    return nullptr;
  }
  return *db;
}

keel::ResponseObject databaseFailed(std::string_view method, const keel::mysqlUtil::DbError& e) {
  logUtilPlus::ErrorLogf(messages::kDatabase, method, e.Message);
  return fail(DatabaseUnavailable);
}

// The cache pool, or null when the module runs without one.
std::shared_ptr<keel::redisUtil::Pool> cache(const Settings& settings) {
  // Returns null when caching is off or Redis has no pool; callers then use only the database, and
  // unlike dropCached nothing is logged.
  if (settings.CacheSeconds <= 0) return nullptr;
  auto c = keel::configs::GetRedisPool();
  return c ? *c : nullptr;
}

// Drops a player's cache entry; false (with an error line) when the cache
// could not be reached.
bool dropCached(const Settings& settings, std::string_view method, const std::string& name) {
  // With caching off there is no entry to drop, so this counts as success.
  if (settings.CacheSeconds <= 0) return true;
  auto c = keel::configs::GetRedisPool();
  if (!c) {
    logUtilPlus::ErrorLogf(messages::kCache, method, c.error().Message);
    return false;
  }
  auto r = (*c)->Do({"DEL", cacheKey(settings, name)});
  if (!r) logUtilPlus::ErrorLogf(messages::kCache, method, r.error().Message);
  return r.has_value();
}

}  // namespace

void Register(const Settings& settings) {
  keel::RegisterMethod("Player", "Create", [](const std::string& name) {
    if (!validName(name)) return fail(BadName);
    auto db = database("Create");
    if (!db) return fail(DatabaseUnavailable);
    auto added = db->Exec("INSERT INTO player (Name, Level, Exp) VALUES (?, 1, 0)", {name});
    if (!added) {
      // 1062 is MySQL's duplicate-entry error, here an existing player of that name.
      if (added.error().Code == 1062) return fail(PlayerExists);  // duplicate key
      return databaseFailed("Create", added.error());
    }
    logUtilPlus::PrintAndWriteLogf(0, messages::kCreated, name);
    return ok(Player{name}.ToAnyValue());
  });

  // Read through the cache: a hit answers at once; a miss (or a cache that
  // is down) reads the database and fills the entry for CacheSeconds.
  keel::RegisterMethod("Player", "Get", [settings](const std::string& name) {
    auto c = cache(settings);
    if (c) {
      // A missing key, a non-string reply or an unparsable entry all fall through to the database.
      if (auto hit = c->Do({"GET", cacheKey(settings, name)}); hit && hit->kind() == keel::typeUtil::Kind::String) {
        if (auto p = Player::FromCacheText(name, hit->AsString())) return ok(p->ToAnyValue());
      }
    }
    auto db = database("Get");
    if (!db) return fail(DatabaseUnavailable);
    auto rows = db->Query("SELECT Name, Level, Exp FROM player WHERE Name = ?", {name});
    if (!rows) return databaseFailed("Get", rows.error());
    if (rows->Rows.empty()) {
      logUtilPlus::ErrorLogf(messages::kNoSuchPlayer, name);
      return fail(NoSuchPlayer);
    }
    Player p = Player::FromRow(rows->Rows.front());
    // The SET result is ignored; if it fails, the next Get simply reads the database again.
    if (c) c->Do({"SET", cacheKey(settings, name), p.CacheText(), "EX", std::to_string(settings.CacheSeconds)});
    return ok(p.ToAnyValue());
  });

  // Experience is a JSON number (float64); a negative or non-finite amount
  // is refused. The row is locked for the read-modify-write, so concurrent
  // calls never lose experience.
  keel::RegisterMethod("Player", "AddExp", [settings](const std::string& name, double exp) {
    // Written as a negated conjunction so NaN, which fails both comparisons, is refused along with
    // negatives, infinities and amounts above 1e12.
    if (!(exp >= 0 && exp <= 1e12)) return fail(keel::resultStatus::ParamInValid);
    auto db = database("AddExp");
    if (!db) return fail(DatabaseUnavailable);
    // If the entry cannot be dropped, the change is refused before the database is touched.
    if (!dropCached(settings, "AddExp", name)) return fail(CacheUnavailable);
    std::optional<Player> found;
    std::vector<std::int64_t> levelsReached;
    auto done = db->Transaction([&](keel::mysqlUtil::Tx& tx) -> keel::mysqlUtil::Result<void> {
      auto rows = tx.Query("SELECT Name, Level, Exp FROM player WHERE Name = ? FOR UPDATE", {name});
      if (!rows) return rows.error();
      // The transaction changes nothing, and found stays empty, which becomes NoSuchPlayer below.
      if (rows->Rows.empty()) return {};  // nothing to change
      Player p = Player::FromRow(rows->Rows.front());
      p.Exp += exp;
      const double perLevel = static_cast<double>(settings.ExpPerLevel);
      // Emptied on each run of the callback, so the list holds only the levels of the run that set
      // found.
      levelsReached.clear();
      // With ExpPerLevel 100 and MaxLevel 3, Level 1 with Exp 50 plus 260 gives Exp 310. That
      // reaches level 2 with 210 left, then level 3 with 110, and stops there with the 110 kept.
      while (p.Level < settings.MaxLevel && p.Exp >= perLevel) {  // at most MaxLevel rounds
        p.Exp -= perLevel;
        ++p.Level;
        levelsReached.push_back(p.Level);
      }
      auto updated = tx.Exec("UPDATE player SET Level = ?, Exp = ? WHERE Name = ?", {p.Level, p.Exp, name});
      if (!updated) return updated.error();
      // Set only after the UPDATE succeeds, so a reply is built only from a written row.
      found = std::move(p);
      return {};
    });
    if (!done) return databaseFailed("AddExp", done.error());
    if (!found) return fail(NoSuchPlayer);
    // Again after the commit: a read between the first drop and the commit
    // may have filled the entry with the old values.
    dropCached(settings, "AddExp", name);
    // One log line per level gained, written only after the commit.
    for (std::int64_t level : levelsReached) logUtilPlus::PrintAndWriteLogf(0, messages::kLevelUp, name, level);
    return ok(found->ToAnyValue());
  });

  keel::RegisterMethod("Player", "List", [] {
    auto db = database("List");
    if (!db) return fail(DatabaseUnavailable);
    // Not cached. The binary collation sorts uppercase before lowercase, e.g. "Bob" before "ann".
    auto rows = db->Query("SELECT Name, Level, Exp FROM player ORDER BY Name");
    if (!rows) return databaseFailed("List", rows.error());
    keel::List out;
    for (const auto& r : rows->Rows) out.push_back(Player::FromRow(r).ToAnyValue());
    return ok(std::move(out));
  });

  // A handler: the whole request is its own, here only to read settings.
  keel::RegisterHandler("/Api/ServerInfo", [](keel::ApiContext&) {
    auto db = database("ServerInfo");
    if (!db) return fail(DatabaseUnavailable);
    // COUNT(*) always returns exactly one row, so Rows.at(0) below exists.
    auto rows = db->Query("SELECT COUNT(*) AS n FROM player");
    if (!rows) return databaseFailed("ServerInfo", rows.error());
    // When the function config is unavailable, GameCode is sent as an empty string.
    auto functions = keel::configs::GetFunctionConfig();
    return ok(keel::Record{"ServerInfo",
                           {{"GameCode", functions ? functions->GameCode : std::string()},
                            {"BigGroupId", keel::configs::BigGroupId()},
                            {"Players", rows->Rows.at(0).Get<std::int64_t>("n")}}});
  });
}

}  // namespace player
