// The connection string of a database and the durations in it.
#include <charconv>
#include <cmath>

#include "baseutil/mysqlUtil/mysqlUtil.h"
#include "baseutil/stringUtil/ascii/ascii.h"

namespace keel::baseutil::mysqlUtil {

namespace {

// Every message starts with the same prefix, so the caller can tell which input was refused.
Unexpected bad(std::string_view why) { return Fail("bad database connection string: " + std::string(why)); }

// Percent-decoding of a parameter value ('+' stays '+').
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A '%' needs two more characters; "a%2" fails here instead of reading past the end.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = stringUtil::ascii::HexValue(s[i + 1]), lo = stringUtil::ascii::HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two hex digits give one byte, such as "%2F" → 2 × 16 + 15 = 47. Any byte value can result,
    // including zero.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// A short, printable excerpt of outside text for a message.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  // Only the first 64 bytes are shown, with control bytes and DEL turned into '?', so the message
  // stays on one line; "..." marks text that was cut.
  for (char c : s.substr(0, 64)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (s.size() > 64) out += "...";
  return out + "\"";
}

Expected<void> parseAddress(std::string_view addr, ConnParams& p) {
  // An empty address leaves Host and Port as the caller set them.
  if (addr.empty()) return {};  // tcp, default host and port
  if (addr.front() == '[') {    // [v6]:port
    auto close = addr.find(']');
    if (close == std::string_view::npos) return bad("unclosed '[' in the address " + quoted(addr));
    // The brackets are stripped: "[::1]:3306" gives Host "::1" and, further on, Port 3306. "[::1]"
    // alone keeps the default port.
    p.Host = std::string(addr.substr(1, close - 1));
    addr.remove_prefix(close + 1);
    if (addr.empty()) return {};
    if (addr.front() != ':') return bad("text after ']' in the address must be ':port'");
    addr.remove_prefix(1);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      p.Host = std::string(addr);
      return {};
    }
    // More than one colon without brackets, as in "::1:3306", is refused, because the port could
    // not be told apart from the address.
    if (addr.find(':') != colon) return bad("an IPv6 address must be in brackets: [address]:port");
    p.Host = std::string(addr.substr(0, colon));
    addr.remove_prefix(colon + 1);
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(addr.data(), addr.data() + addr.size(), port);
  // from_chars into an unsigned rejects an empty port, a sign or trailing text, so "host:" and
  // "host:33a" fail, and so do 0 and anything above 65535.
  if (addr.empty() || ec != std::errc() || end != addr.data() + addr.size() || port == 0 || port > 65535) {
    return bad("the port " + quoted(addr) + " is not a number from 1 to 65535");
  }
  p.Port = port;
  return {};
}

Expected<void> parseParams(std::string_view query, ConnParams& p) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pieces from "&&" or a trailing '&' are skipped.
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) return bad("the parameter " + quoted(pair) + " has no '=value'");
    std::string_view key = pair.substr(0, eq);
    // Only the value is percent-decoded; the key must match a known name as written.
    auto value = unescape(pair.substr(eq + 1));
    if (!value) return bad("the value of " + quoted(key) + " has a bad %-escape");
    // A charset is 1 to 32 letters, digits or underscores.
    if (key == "charset") {
      if (value->empty() || value->size() > 32 ||
          value->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") !=
              std::string::npos) {
        return bad("charset " + quoted(*value) + " is not a character set name");
      }
      p.Charset = *value;
      continue;
    }
    // Each timeout key points at its field; a key given twice keeps the last value.
    std::chrono::nanoseconds* d = key == "timeout"        ? &p.Timeout
                                  : key == "readTimeout"  ? &p.ReadTimeout
                                  : key == "writeTimeout" ? &p.WriteTimeout
                                  : key == "poolTimeout"  ? &p.PoolTimeout
                                                          : nullptr;
    if (!d) {
      return bad("unknown parameter " + quoted(key) +
                 " (known: charset, timeout, readTimeout, writeTimeout, poolTimeout)");
    }
    auto parsed = ParseDuration(*value);
    if (!parsed) return bad(std::string(key) + ": " + parsed.error().Message);
    *d = *parsed;
  }
  return {};
}

}  // namespace

Expected<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string shown = quoted(text);
  // A bare "0" is the only duration accepted without a unit.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return Fail("empty duration (write a number and a unit, such as 5s or 500ms)");
  long double total = 0;
  while (!text.empty()) {
    std::size_t n = 0;
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
    if (n == 0) return Fail("bad duration " + shown + " (write a number and a unit, such as 5s or 500ms)");
    std::string_view num = text.substr(0, n);
    // A part with two dots or only a dot is refused; "1." and ".5" are accepted.
    if (num.find('.') != num.rfind('.') || num == ".") return Fail("bad number in the duration " + shown);
    text.remove_prefix(n);
    std::size_t u = 0;
    while (u < text.size() && !((text[u] >= '0' && text[u] <= '9') || text[u] == '.')) ++u;
    std::string_view unit = text.substr(0, u);
    text.remove_prefix(u);
    long double scale = unit == "ns"                   ? 1
                        : unit == "us" || unit == "µs" ? 1e3
                        : unit == "ms"                 ? 1e6
                        : unit == "s"                  ? 1e9
                        : unit == "m"                  ? 60e9
                        : unit == "h"                  ? 3600e9
                                                       : 0;
    if (scale == 0) {
      return Fail(unit.empty()
                      ? "missing unit in the duration " + shown + " (ns, us, ms, s, m or h)"
                      : "unknown unit " + quoted(unit) + " in the duration " + shown + " (ns, us, ms, s, m or h)");
    }
    // Digits read by hand: from_chars for long double is not everywhere.
    long double value = 0, frac = 0.1L;
    bool afterPoint = false;
    for (char c : num) {
      if (c == '.') {
        afterPoint = true;
      } else if (!afterPoint) {
        // Integer digits shift the value left, and fraction digits add with falling weight: "2.5"
        // gives 2, then 2 + 5 × 0.1 = 2.5.
        value = value * 10 + (c - '0');
      } else {
        value += (c - '0') * frac;
        frac /= 10;
      }
    }
    total += value * scale;
    // The check after each part keeps the later cast to int64 in range.
    if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) {
      return Fail("the duration " + shown + " is too long");
    }
  }
  // The total is rounded to the nearest nanosecond, so "1.5ns" becomes 2 ns.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(total)));
}

Expected<ConnParams> ParseConnectionString(std::string_view text) {
  ConnParams p;
  if (text.empty()) return bad("empty (expected user:password@tcp(host:port)/dbname)");
  // The database name follows the last '/'; parameters follow the first '?' after it.
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return bad("no '/dbname' (expected user:password@tcp(host:port)/dbname)");
  std::string_view head = text.substr(0, slash), tail = text.substr(slash + 1);
  auto q = tail.find('?');
  std::string_view db = tail.substr(0, q);
  // An empty database name is allowed; backticks, backslashes and more than 64 bytes are not.
  if (db.find_first_of("`\\") != std::string_view::npos || db.size() > 64) {
    return bad("the database name " + quoted(db) + " is not a plain name");
  }
  p.DbName = std::string(db);
  if (q != std::string_view::npos) {
    // Parameters are parsed before the head, so a bad parameter is reported even when the head is
    // also wrong.
    if (auto r = parseParams(tail.substr(q + 1), p); !r) return Unexpected(r.error());
  }
  // head: [user[:password]@][net[(address)]]
  auto at = head.rfind('@');
  std::string_view net = head;
  if (at != std::string_view::npos) {
    std::string_view cred = head.substr(0, at);
    net = head.substr(at + 1);
    auto colon = cred.find(':');
    p.User = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) p.Password = std::string(cred.substr(colon + 1));
  }
  // Without an '@' the user stays empty, so a user name is always required.
  if (p.User.empty()) return bad("no user name before '@'");
  if (net.empty() || net == "tcp") {
    p.Host = "127.0.0.1";
    return p;
  }
  auto open = net.find('(');
  if (open == std::string_view::npos || net.back() != ')') {
    return bad("the address " + quoted(net) + " must be tcp(host:port) or unix(/path)");
  }
  // The address is the text between the first '(' and the final ')'.
  std::string_view kind = net.substr(0, open), addr = net.substr(open + 1, net.size() - open - 2);
  if (kind == "tcp") {
    p.Host = "127.0.0.1";
    if (auto r = parseAddress(addr, p); !r) return Unexpected(r.error());
    // "tcp(:3306)" leaves the host empty, so it falls back to 127.0.0.1.
    if (p.Host.empty()) p.Host = "127.0.0.1";
    // A host name, an IPv4 address or an IPv6 address (with a %zone).
    const bool v6 = p.Host.find(':') != std::string::npos;
    for (char c : p.Host) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_' || (v6 && (c == ':' || c == '%'));
      if (!ok) return bad("the host " + quoted(p.Host) + " is not a host name or address");
    }
  } else if (kind == "unix") {
    // For a unix socket, Host is set to "localhost" and the path goes, unchecked, into Socket.
    if (addr.empty()) return bad("unix() needs the socket's path");
    p.Unix = true;
    p.Host = "localhost";
    p.Socket = std::string(addr);
  } else {
    return bad("unknown network " + quoted(kind) + " (tcp or unix)");
  }
  return p;
}

}  // namespace keel::baseutil::mysqlUtil
