// Fuzz target for the metrics label values of module and method names. The
// input is a list of names separated by NUL bytes, taken in pairs (module,
// method):
//  - each pair gets the figures an API target gets (calls by result code,
//    failures, a latency histogram) in a registry of its own, counted with
//    codes and latencies taken from the names' bytes; the exposition must be
//    well formed and give back exactly the registered names;
//  - each pair is also called on the service's multiplexer as a method, and
//    the first name as a handler target, next to a few registered targets
//    with awkward names (quotes, backslashes, line feeds, other scripts,
//    bytes that are not UTF-8); the process's exposition must stay well
//    formed and hold no label value that was not registered.
// Well formed: every line is a HELP or TYPE line or a sample
// `name{label="value",...} value`, label values use only the escapes \\, \"
// and \n and are UTF-8, and sample values are numbers, NaN or +-Inf. A
// violation aborts.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "baseutil/metricsUtil/metricsUtil.h"
#include "common/webServer/webServer.h"
#include "framework/ipMgr/ipMgr.h"

namespace {

namespace metricsUtil = keel::baseutil::metricsUtil;
namespace webServer = keel::common::webServer;

constexpr std::size_t kMaxInput = 16 * 1024;
constexpr std::size_t kMaxNames = 32;

void check(bool ok) {
  if (!ok) std::abort();
}

// ---- UTF-8, decoded independently of the writer under test ----------------

// The code point of the valid UTF-8 sequence at the start of `s` and its
// length, or nothing.
std::optional<std::pair<char32_t, std::size_t>> decodeUtf8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len;
  char32_t cp;
  if (b0 < 0x80) return std::pair{char32_t{b0}, std::size_t{1}};
  if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F;
  else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F;
  else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07;
  else return std::nullopt;
  if (s.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, len};
}

bool isUtf8(std::string_view s) {
  while (!s.empty()) {
    const auto d = decodeUtf8(s);
    if (!d) return false;
    s.remove_prefix(d->second);
  }
  return true;
}

// What a scraper reads back for a registered name: the name itself, each
// byte outside a valid UTF-8 sequence replaced by U+FFFD.
std::string readBack(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const auto d = decodeUtf8(s);
    const std::size_t n = d ? d->second : 1;
    out += d ? s.substr(0, n) : std::string_view("\xEF\xBF\xBD");
    s.remove_prefix(n);
  }
  return out;
}

// ---- the exposition reader ---------------------------------------------------

struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;  // unescaped values
  double value = 0;
};

bool isNameChar(char c, bool first, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':') ||
         (!first && c >= '0' && c <= '9');
}

// Takes a metric name (colon true) or label name from the front of `s`.
std::string_view takeName(std::string_view& s, bool colon) {
  std::size_t n = 0;
  while (n < s.size() && isNameChar(s[n], n == 0, colon)) ++n;
  check(n > 0);
  const std::string_view name = s.substr(0, n);
  s.remove_prefix(n);
  return name;
}

void expect(std::string_view& s, char c) {
  check(!s.empty() && s.front() == c);
  s.remove_prefix(1);
}

double parseValue(std::string_view s) {
  if (s == "NaN") return __builtin_nan("");
  if (s == "+Inf") return __builtin_inf();
  if (s == "-Inf") return -__builtin_inf();
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  check(!s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size());
  return v;
}

// Reads every line of `text`; aborts on anything malformed. A sample belongs
// to the family of the TYPE line before it (for a histogram, its _bucket,
// _sum and _count lines).
std::vector<Sample> readExposition(std::string_view text) {
  std::vector<Sample> out;
  check(text.empty() || text.back() == '\n');
  std::set<std::string, std::less<>> typed;
  std::string family, type;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    if (line.starts_with("# HELP ")) {
      line.remove_prefix(7);
      takeName(line, true);
      expect(line, ' ');
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\') continue;
        check(i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == 'n'));
        ++i;
      }
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      line.remove_prefix(7);
      family = takeName(line, true);
      check(typed.insert(family).second);  // one TYPE line per family
      expect(line, ' ');
      type = line;
      check(type == "counter" || type == "gauge" || type == "histogram" || type == "untyped");
      continue;
    }
    check(!line.empty() && line.front() != '#');
    Sample s;
    s.name = takeName(line, true);
    const bool ofFamily = s.name == family ||
                          (type == "histogram" &&
                           (s.name == family + "_bucket" || s.name == family + "_sum" || s.name == family + "_count"));
    check(ofFamily);
    if (!line.empty() && line.front() == '{') {
      line.remove_prefix(1);
      while (true) {
        const std::string label(takeName(line, false));
        expect(line, '=');
        expect(line, '"');
        std::string value;
        while (true) {
          check(!line.empty());
          const char c = line.front();
          line.remove_prefix(1);
          if (c == '"') break;
          if (c == '\\') {
            check(!line.empty());
            const char e = line.front();
            line.remove_prefix(1);
            check(e == '\\' || e == '"' || e == 'n');
            value += e == 'n' ? '\n' : e;
          } else {
            value += c;
          }
        }
        check(isUtf8(value));
        check(s.labels.emplace(label, std::move(value)).second);  // no label twice
        check(!line.empty());
        if (line.front() == '}') break;
        expect(line, ',');
      }
      expect(line, '}');
    }
    expect(line, ' ');
    s.value = parseValue(line);
    out.push_back(std::move(s));
  }
  return out;
}

// ---- the names ----------------------------------------------------------------

std::vector<std::string> splitNames(std::string_view in) {
  std::vector<std::string> names;
  while (names.size() < kMaxNames) {
    const std::size_t end = in.find('\0');
    names.emplace_back(in.substr(0, end));
    if (end == std::string_view::npos) break;
    in.remove_prefix(end + 1);
  }
  return names;
}

using Pair = std::pair<std::string, std::string>;

// A value for a latency observation from the bytes of a name: any double,
// NaN and the infinities included.
double latencyOf(const std::string& name) {
  if (name.size() < sizeof(double)) return static_cast<double>(name.size()) / 1000;
  double v;
  std::memcpy(&v, name.data(), sizeof v);
  return v;
}

// The registry of one input with the figures of every pair.
void checkOwnRegistry(const std::vector<Pair>& pairs) {
  metricsUtil::Registry reg;
  auto& calls = reg.AddCounter("keel_api_calls_total", "API calls by module, method and result code.",
                               {"module", "method", "code"});
  auto& failures = reg.AddCounter("keel_api_call_failures_total", "API calls ended by a failure raised in module code.",
                                  {"module", "method"});
  auto& latency = reg.AddHistogram("keel_api_call_duration_seconds", "Time to serve an API call, in seconds.",
                                   {"module", "method"});
  std::vector<std::unique_ptr<metricsUtil::CodeCounters>> codes;
  std::set<Pair> distinct;
  for (const auto& [module, method] : pairs) {
    distinct.emplace(module, method);
    codes.push_back(std::make_unique<metricsUtil::CodeCounters>(calls, std::vector<std::string>{module, method}));
    // Every byte of the method name is a result code: more than the
    // distinct codes a target keeps reach code="other".
    for (const char c : method) codes.back()->Inc(static_cast<signed char>(c));
    failures.Register({module, method}).Inc(module.size());
    latency.Register({module, method}).Observe(latencyOf(module));
  }

  // Each distinct pair comes back once per series, as a scraper reads it
  // (two names that differ only in bytes that are not UTF-8 read the same).
  std::multiset<Pair> want;
  for (const auto& [module, method] : distinct) want.emplace(readBack(module), readBack(method));
  std::multiset<Pair> failuresSeen, countsSeen;
  for (const Sample& s : readExposition(reg.Expose())) {
    check(s.labels.contains("module") && s.labels.contains("method"));
    Pair p{s.labels.at("module"), s.labels.at("method")};
    check(want.contains(p));
    if (s.name == "keel_api_calls_total") {
      check(s.labels.size() == 3);
      const std::string& code = s.labels.at("code");
      std::int64_t n = 0;
      const auto r = std::from_chars(code.data(), code.data() + code.size(), n);
      check(code == "other" || (r.ec == std::errc() && r.ptr == code.data() + code.size()));
    } else if (s.name == "keel_api_call_failures_total") {
      check(s.labels.size() == 2);
      failuresSeen.insert(std::move(p));
    } else if (s.name == "keel_api_call_duration_seconds_count") {
      check(s.labels.size() == 2);
      countsSeen.insert(std::move(p));
    } else if (s.name == "keel_api_call_duration_seconds_bucket") {
      check(s.labels.size() == 3 && s.labels.contains("le"));
      parseValue(s.labels.at("le"));
    }
  }
  check(failuresSeen == want);
  check(countsSeen == want);
}

// The registered targets with awkward names, as their labels read back.
std::set<Pair>& registeredLabels() {
  static auto* labels = new std::set<Pair>{{"unknown", "unknown"}};
  return *labels;
}

void registerAwkwardTargets() {
  auto ok = [] { return webServer::GetInitResponseObj(); };
  const Pair methods[] = {{"Mod\"q", "a\\b\nc"}, {"\xE6\xA8\xA1\xE5\x9D\x97", "M\xFF\xFE"}, {"Plain", "Call"}};
  for (const auto& [module, method] : methods) {
    webServer::RegisterMethod(module, method, ok);
    registeredLabels().emplace(readBack(module), readBack(method));
  }
  const std::string handler = "/h\"\\\n\xC3";
  webServer::RegisterHandler(handler,
                             [](webServer::ApiContext&) -> std::optional<webServer::ResponseObject> { return {}; });
  registeredLabels().emplace("handler", readBack(handler));
}

void serve(std::string target) {
  webServer::Request r;
  r.Method = "POST";
  r.Target = std::move(target);
  r.RemoteAddr = "127.0.0.1:40000";
  r.Body = "[]";
  r.Headers = {{"Host", "fuzz"}};
  webServer::ResponseWriter w;
  webServer::ServeHTTP(w, r);
}

// The service's own figures: calls to any names add no label value.
void checkServiceFigures(const std::vector<std::string>& names, const std::vector<Pair>& pairs) {
  if (!names.empty()) serve(names.front());
  for (const auto& [module, method] : pairs) serve("/Api/" + module + "/" + method);
  for (const Sample& s : readExposition(metricsUtil::Default().Expose())) {
    if (!s.name.starts_with("keel_api_")) continue;
    check(s.labels.contains("module") && s.labels.contains("method"));
    check(registeredLabels().contains({s.labels.at("module"), s.labels.at("method")}));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  static const bool ready = [] {
    keel::framework::ipMgr::AddIp("127.0.0.1");
    registerAwkwardTargets();
    return true;
  }();
  (void)ready;

  const std::vector<std::string> names = splitNames(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i + 1 < names.size(); i += 2) pairs.emplace_back(names[i], names[i + 1]);
  checkOwnRegistry(pairs);
  checkServiceFigures(names, pairs);
  return 0;
}
