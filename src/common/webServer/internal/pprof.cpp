// Profiling handlers in the pprof formats: index, command line, CPU profile
// (gperftools), symbol lookup and a trace of request spans.
#include "common/webServer/internal/httpServer.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "baseutil/jsonUtil/jsonUtil.h"
#include "common/webServer/internal/requestSpans.h"

namespace keel::common::webServer::internal {
namespace {

// Texts of the profiling replies.
constexpr std::string_view kUnknownProfile = "Unknown profile\n";
constexpr std::string_view kProfileBusy = "Could not enable CPU profiling: cpu profiling already in use\n";
constexpr std::string_view kProfileFailed = "Could not enable CPU profiling: ";
constexpr std::string_view kProfileTooLong = "profile duration exceeds the limit of 120 seconds\n";
constexpr std::string_view kTraceBusy = "Could not enable tracing: tracing already in use\n";
constexpr std::string_view kTraceTooLong = "trace duration exceeds the limit of 10 seconds\n";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
// Paths under this prefix name a profile, which ProfIndex looks up in kProfiles.
constexpr std::string_view kPrefix = "/debug/pprof/";

// Durations in seconds. The defaults apply when ?seconds is absent or unusable; requests above a
// cap are refused with 400.
constexpr long kProfileDefaultSeconds = 30;
constexpr long kProfileMaxSeconds = 120;
constexpr long kTraceDefaultSeconds = 1;
constexpr long kTraceMaxSeconds = 10;

// Handler builds the HandlerFunc on demand; the capture-free lambdas in kProfiles convert to this
// plain function pointer.
struct ProfileEntry {
  std::string_view Name;
  std::string_view Description;
  HandlerFunc (*Handler)();
};

// The order of this table sets both the order of the index page and the order in which names are
// looked up.
const ProfileEntry kProfiles[] = {
    {"cmdline", "The command line invoking the current program", [] { return HandlerFunc(ProfCmdline); }},
    {"profile",
     "CPU profile. You can specify the duration in the seconds GET parameter. After you get the profile "
     "file, use the google-pprof tool to look at the profile.",
     [] { return HandlerFunc(ProfProfile); }},
    {"symbol", "Maps program counters to function names (pprof remote-symbol protocol).",
     [] { return HandlerFunc(ProfSymbol); }},
    {"trace",
     "A trace of the requests served, as Chrome trace-event JSON. You can specify the duration in the seconds "
     "GET parameter.",
     [] { return HandlerFunc(ProfTrace); }},
};

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// The first value of a query parameter (no percent-decoding is needed for
// the numbers read here).
std::optional<std::string_view> queryValue(std::string_view target, std::string_view key) {
  // Pairs are split on '&', and only the first pair whose key matches counts. For "?a=1&seconds=5"
  // the pair "a=1" is skipped and "5" is returned. A bare "seconds" with no '=' gives an empty
  // value.
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// ?seconds=N: a missing, malformed or non-positive value gives the default;
// a number too large for a long counts as over every cap (it used to fall
// back to the default).
long secondsParam(const Request& r, long dflt) {
  // Traced cases: "5x" stops parsing at x, so it gets the default; "abc" and the empty value also
  // get the default. "99999999999999999999" is out of range, which gives LONG_MAX and so the 400
  // reply; "-0" parses to 0, which is not positive, so it gets the default.
  const auto v = queryValue(r.Target, "seconds");
  if (!v) return dflt;
  long n = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (end != v->data() + v->size()) return dflt;
  if (ec == std::errc::result_out_of_range) return (*v)[0] == '-' ? dflt : LONG_MAX;
  if (ec != std::errc{} || n <= 0) return dflt;
  return n;
}

// A file that cannot be opened reads as an empty string.
std::string readWholeFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The flag is allocated once and never freed, so it remains valid through static destruction. It
// lets only one CPU profile run at a time.
std::atomic<bool>& profiling() {
  static auto* busy = new std::atomic<bool>(false);
  return *busy;
}

}  // namespace

// For "/debug/pprof/trace?seconds=2" the name is "trace", which dispatches to ProfTrace; an
// unknown name gets 404. The bare prefix, or any path outside it, gets the HTML index.
void ProfIndex(ResponseWriter& w, const Request& r) {
  const std::string_view path = pathOf(r.Target);
  if (path.starts_with(kPrefix) && path.size() > kPrefix.size()) {
    const std::string_view name = path.substr(kPrefix.size());
    for (const ProfileEntry& p : kProfiles) {
      // The handler is built from the table entry and called at once with the same writer and
      // request.
      if (p.Name == name) return p.Handler()(w, r);
    }
    return PlainTextError(w, 404, kUnknownProfile);
  }
  std::string html =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/\n<br>\n"
      "<p>Set debug=1 as a query parameter to export in legacy text format</p>\n<br>\n"
      "Types of profiles available:\n<table>\n<thead><td>Count</td><td>Profile</td></thead>\n";
  for (const ProfileEntry& p : kProfiles) {
    html += "<tr><td></td><td><a href='";
    html += p.Name;
    html += "'>";
    html += p.Name;
    html += "</a></td></tr>\n";
  }
  html += "</table>\n<br>\n<p>\nProfile Descriptions:\n<ul>\n";
  for (const ProfileEntry& p : kProfiles) {
    html += "<li><div class=profile-name>";
    html += p.Name;
    html += ": </div> ";
    html += p.Description;
    html += "</li>\n";
  }
  html += "</ul>\n</p>\n</body>\n</html>\n";
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.Write(html);
}

void ProfCmdline(ResponseWriter& w, const Request&) {
  std::string args = readWholeFile("/proc/self/cmdline");
  // The kernel ends every argument with NUL; the arguments are joined with NUL.
  if (!args.empty() && args.back() == '\0') args.pop_back();
  w.SetHeader("Content-Type", kTextPlain);
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.Write(args);
}

// The duration cap is checked before the flag is claimed, so a refused request never blocks
// profiling. Once the flag is claimed, Release clears it on every return path.
void ProfProfile(ResponseWriter& w, const Request& r) {
  const long seconds = secondsParam(r, kProfileDefaultSeconds);
  if (seconds > kProfileMaxSeconds) return PlainTextError(w, 400, kProfileTooLong);
  bool expected = false;
  if (!profiling().compare_exchange_strong(expected, true)) return PlainTextError(w, 500, kProfileBusy);
  struct Release {
    ~Release() { profiling().store(false); }
  } release;

  std::error_code ec;
  // The error code is ignored. On failure temp_directory_path yields an empty path, so the
  // template becomes relative to the working directory.
  std::string file = (std::filesystem::temp_directory_path(ec) / "keel-profile-XXXXXX").string();
  // mkstemp rewrites the XXXXXX in the buffer, so file then names the created file. The descriptor
  // is closed because the profiler opens the path itself.
  const int fd = mkstemp(file.data());
  if (fd < 0) return PlainTextError(w, 500, std::string(kProfileFailed) + "cannot create a temporary file\n");
  ::close(fd);
  // Remove is declared after Release, so it is destroyed first: the temporary file is deleted
  // before the busy flag is cleared.
  struct Remove {
    std::string Path;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove(Path, ignored);
    }
  } remove{file};

  if (ProfilerStart(file.c_str()) == 0)
    return PlainTextError(w, 500, std::string(kProfileFailed) + "profiler did not start\n");
  // The handler's thread blocks for the whole duration. The profile is read only after
  // ProfilerStop, which completes the file.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ProfilerStop();

  w.SetHeader("Content-Type", "application/octet-stream");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("Content-Disposition", "attachment; filename=\"profile\"");
  w.Write(readWholeFile(file));
}

// Addresses come from the POST body, or else from the query string, separated by '+', as in
// "0x4005d0+0x4006a0". Trailing CR, LF and spaces are trimmed, and the 0x prefix is optional.
// Words that do not parse as hexadecimal, or that dladdr cannot resolve to a symbol, are skipped
// without output.
void ProfSymbol(ResponseWriter& w, const Request& r) {
  w.SetHeader("Content-Type", kTextPlain);
  w.SetHeader("X-Content-Type-Options", "nosniff");
  // The caller learns that symbol lookup is available.
  std::string out = "num_symbols: 1\n";
  std::string_view input;
  if (r.Method == "POST") {
    input = r.Body;
  } else if (const auto q = r.Target.find('?'); q != std::string::npos) {
    input = std::string_view(r.Target).substr(q + 1);
  }
  while (!input.empty()) {
    const auto plus = input.find('+');
    std::string_view word = input.substr(0, plus);
    input = plus == std::string_view::npos ? std::string_view{} : input.substr(plus + 1);
    while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' ')) word.remove_suffix(1);
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    std::uintptr_t addr = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), addr, 16);
    if (word.empty() || ec != std::errc{} || end != word.data() + word.size()) continue;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) continue;
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status),
                                                     std::free);
    // The buffer holds "0x", two hex digits per byte of a pointer, and the terminating NUL.
    char hex[2 + 2 * sizeof(std::uintptr_t) + 1];
    std::snprintf(hex, sizeof hex, "%#zx", static_cast<std::size_t>(addr));
    out += hex;
    out.push_back('\t');
    // When demangling fails, as it does for C symbols, the raw symbol name is written.
    out += status == 0 && demangled ? demangled.get() : info.dli_sname;
    out.push_back('\n');
  }
  w.Write(out);
}

// The cap is checked before BeginSpans, so a refused request does not start collection. BeginSpans
// fails while another trace is running.
void ProfTrace(ResponseWriter& w, const Request& r) {
  const long seconds = secondsParam(r, kTraceDefaultSeconds);
  if (seconds > kTraceMaxSeconds) return PlainTextError(w, 400, kTraceTooLong);
  if (!BeginSpans()) return PlainTextError(w, 500, kTraceBusy);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::size_t dropped = 0;
  // EndSpans hands back the collected spans and reports through dropped how many were not kept.
  const std::vector<RequestSpan> spans = EndSpans(dropped);

  const std::string pid = std::to_string(::getpid());
  std::string out = "{\"traceEvents\":[";
  bool first = true;
  for (const RequestSpan& s : spans) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"name\":";
    // Only the span name needs JSON escaping; every other field is a number written directly. Each
    // span becomes a complete ("X") event with ts and dur in microseconds.
    baseutil::jsonUtil::AppendJsonString(out, s.Name, baseutil::jsonUtil::StringEscape::Minimal);
    out += ",\"cat\":\"request\",\"ph\":\"X\",\"ts\":" + std::to_string(s.TsUs) +
           ",\"dur\":" + std::to_string(s.DurUs) + ",\"pid\":" + pid + ",\"tid\":" + std::to_string(s.Tid) + "}";
  }
  // droppedSpans is written as a JSON string, not a number.
  out += "],\"displayTimeUnit\":\"ms\",\"otherData\":{\"droppedSpans\":\"" + std::to_string(dropped) + "\"}}\n";
  w.SetHeader("Content-Type", "application/json");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("Content-Disposition", "attachment; filename=\"trace.json\"");
  w.Write(out);
}

}  // namespace keel::common::webServer::internal
