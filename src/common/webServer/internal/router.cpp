// The path router: exact and subtree patterns, longest match, redirects to
// canonical paths.
#include "common/webServer/internal/httpServer.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "baseutil/stringUtil/ascii/ascii.h"

namespace keel::common::webServer::internal {

namespace {

namespace metricsUtil = baseutil::metricsUtil;

metricsUtil::Family<metricsUtil::Counter>& httpRequests() {
  static auto& f = metricsUtil::Default().AddCounter("keel_http_requests_total", "HTTP requests by route and status.",
                                                     {"route", "code"});
  return f;
}

}  // namespace
namespace {

constexpr std::string_view kBadRequestBody = "400 Bad Request\n";
constexpr std::string_view kNotFoundBody = "404 page not found\n";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kTextHtml = "text/html; charset=utf-8";

// Decodes %XX escapes of a path; false for a malformed escape.
bool unescapePath(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = baseutil::stringUtil::ascii::HexValue(in[i + 1]);
    const int lo = baseutil::stringUtil::ascii::HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Escapes a decoded path for a Location header: everything but the
// unreserved characters, the sub-delimiters, ':', '@' and '/'.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~!$&'()*+,;=:@/").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Whether cleanPath would return the path unchanged: it starts with "/"
// and has no empty, "." or ".." segment (a trailing "/" is kept). Nearly
// every request's path is, and then no copy is made.
bool isCleanPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  std::size_t pos = 1;
  while (pos < p.size()) {
    std::size_t next = p.find('/', pos);
    if (next == std::string_view::npos) next = p.size();
    const std::string_view seg = p.substr(pos, next - pos);
    if (seg == "." || seg == "..") return false;
    if (seg.empty()) return false;  // "//"
    pos = next + 1;
  }
  return true;
}

// Lexical clean-up of a rooted path: drops empty and "." segments, resolves
// ".." (never above the root). Keeps the trailing slash of a path that has
// one.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= p.size()) {
    std::size_t next = p.find('/', pos);
    if (next == std::string_view::npos) next = p.size();
    std::string_view seg = p.substr(pos, next - pos);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = next + 1;
  }
  std::string out;
  out.reserve(p.size() + 1);
  for (std::string_view seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out.push_back('/');
  return out;
}

void redirect(ResponseWriter& w, std::string_view path, std::string_view query) {
  std::string location = escapePath(path);
  if (!query.empty()) {
    location.push_back('?');
    location.append(query);
  }
  w.SetHeader("Location", location);
  w.SetHeader("Content-Type", kTextHtml);
  w.SetStatus(301);
  w.Write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

}  // namespace

void PlainTextError(ResponseWriter& w, int status, std::string_view body) {
  w.SetHeader("Content-Type", kTextPlain);
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetStatus(status);
  w.Write(body);
}

void Router::Handle(std::string pattern, HandlerFunc handler) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("http: invalid pattern \"" + pattern + "\"");
  }
  if (!handler) throw std::invalid_argument("http: empty handler for " + pattern);
  for (const Entry& e : entries_) {
    if (e.Pattern == pattern) {
      throw std::invalid_argument("http: multiple registrations for " + pattern);
    }
  }
  auto requests = std::make_shared<metricsUtil::CodeCounters>(httpRequests(), std::vector<std::string>{pattern});
  entries_.push_back(Entry{std::move(pattern), std::move(handler), std::move(requests)});
}

Router::Router()
    : other_(std::make_shared<metricsUtil::CodeCounters>(httpRequests(), std::vector<std::string>{"other"})) {}

void Router::Serve(ResponseWriter& w, const Request& r) const {
  const Entry* served = nullptr;
  struct count {
    const Router& router;
    ResponseWriter& w;
    const Entry*& served;
    ~count() { (served != nullptr ? *served->Requests : *router.other_).Inc(w.Status()); }
  } counted{*this, w, served};
  serve(w, r, served);
}

void Router::serve(ResponseWriter& w, const Request& r, const Entry*& served) const {
  std::string_view target = r.Target;
  if (target == "*") {
    // "OPTIONS *" asks about the server as a whole: an empty 200 reply.
    if (r.Method == "OPTIONS") {
      w.SetHeader("Content-Length", "0");
    } else {
      PlainTextError(w, 400, kBadRequestBody);
    }
    return;
  }
  // Only origin-form targets ("/path?query") name a resource of this
  // server; absolute-form is for proxies.
  if (target.empty() || target.front() != '/') {
    PlainTextError(w, 400, kBadRequestBody);
    return;
  }
  const std::size_t q = target.find('?');
  const std::string_view rawPath = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);

  std::string decoded;
  std::string_view path = rawPath;
  if (rawPath.find('%') != std::string_view::npos) {
    if (!unescapePath(rawPath, decoded)) {
      PlainTextError(w, 400, kBadRequestBody);
      return;
    }
    path = decoded;
  }

  std::string cleaned;
  const bool alreadyClean = isCleanPath(path);
  if (!alreadyClean) cleaned = cleanPath(path);
  const std::string_view clean = alreadyClean ? path : std::string_view(cleaned);

  // Longest match: an exact pattern equal to the path, or a subtree
  // pattern that is a prefix of it.
  auto match = [this](std::string_view p, bool exactOnly) -> const Entry* {
    const Entry* best = nullptr;
    for (const Entry& e : entries_) {
      const bool subtree = e.Pattern.back() == '/';
      const bool hit = subtree && !exactOnly ? p.starts_with(e.Pattern) : p == e.Pattern;
      if (hit && (best == nullptr || e.Pattern.size() > best->Pattern.size())) best = &e;
    }
    return best;
  };

  // "/debug/pprof" when only "/debug/pprof/" is registered.
  if (clean.back() != '/' && match(clean, true) == nullptr) {
    for (const Entry& e : entries_) {
      if (e.Pattern.size() == clean.size() + 1 && e.Pattern.back() == '/' && e.Pattern.starts_with(clean)) {
        redirect(w, e.Pattern, query);
        return;
      }
    }
  }
  if (clean != path) {
    redirect(w, clean, query);
    return;
  }
  if (const Entry* e = match(clean, false)) {
    served = e;
    e->Handler(w, r);
    return;
  }
  PlainTextError(w, 404, kNotFoundBody);
}

}  // namespace keel::common::webServer::internal
