/*
 * Keeps a process-wide debug switch and writes three kinds of console output with raw write calls:
 * debug lines on standard output, shown only while the switch is on and wrapped in a colour
 * sequence when the output is a terminal that wants colour; dated log lines on standard error; and
 * plain text on standard output. The colour start sequence and the switch live in heap objects
 * created on first use and never freed, so they can be reached at any point in the process's life.
 * Every output goes through writeAll, which retries short and interrupted writes and gives up
 * quietly on any other error.
 */
#include "baseutil/debugUtil/debugUtil.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "baseutil/typeUtil/format.h"

namespace keel::baseutil::debugUtil {

namespace {

constexpr int foregroundColor = 35;  // magenta
constexpr int code = 1;              // bold
constexpr std::string_view kReset = "\x1b[0m";

// The colour object: its start sequence, built from the attribute list.
struct ColorObj {
  std::string Start;
};

// The start sequence is built once, on first use, from the attribute list: {35, 1} joins to
// ESC[35;1m.
const ColorObj& colorObj() {
  static const auto* c = [] {
    auto* obj = new ColorObj;
    const std::vector<int> attributes = {foregroundColor, code};
    obj->Start = "\x1b[";
    for (std::size_t i = 0; i < attributes.size(); ++i) {
      if (i > 0) obj->Start += ';';
      obj->Start += std::to_string(attributes[i]);
    }
    obj->Start += 'm';
    return obj;
  }();
  return *c;
}

// The switch is heap-allocated and never destroyed, so it stays readable while static objects are
// torn down.
std::atomic<bool>& isDebug() {
  static auto* flag = new std::atomic<bool>(false);
  return *flag;
}

void writeAll(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  // A write may take only part of the text, so the loop moves past what was written and writes the
  // rest.
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a console that cannot be written to is not the caller's problem
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Checked on every call, so changes to NO_COLOR or TERM take effect at once; an empty NO_COLOR
// keeps colour on.
bool colourWanted() {
  if (::isatty(STDOUT_FILENO) != 1) return false;
  if (const char* nc = std::getenv("NO_COLOR"); nc != nullptr && *nc != '\0') return false;
  if (const char* term = std::getenv("TERM"); term != nullptr && std::string_view(term) == "dumb") return false;
  return true;
}

}  // namespace

void Init() { (void)colorObj(); }

void SetDebug(bool debug) { isDebug().store(debug, std::memory_order_relaxed); }

bool IsDebug() { return isDebug().load(std::memory_order_relaxed); }

void Println(std::string_view line) {
  if (!IsDebug()) return;
  std::string body;
  body.reserve(line.size() + 1);
  body.append(line);
  body += '\n';
  if (colourWanted()) {
    writeAll(STDOUT_FILENO, colorObj().Start);
    writeAll(STDOUT_FILENO, body);
    writeAll(STDOUT_FILENO, kReset);
  } else {
    writeAll(STDOUT_FILENO, body);
  }
}

void Println(std::span<const typeUtil::AnyValue> values) {
  if (!IsDebug()) return;
  std::string line;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) line += ' ';
    line += typeUtil::FormatValue(values[i]);
  }
  Println(line);
}

void WriteStdLog(std::string_view text) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions; the fixed fields take 20
  // characters, which fit in stamp.
  const int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(static_cast<std::size_t>(n) + text.size() + 1);
  line.append(stamp, static_cast<std::size_t>(n));
  line.append(text);
  // An empty text still gets a newline, so each call ends in exactly one line.
  if (text.empty() || text.back() != '\n') line += '\n';
  writeAll(STDERR_FILENO, line);
}

void WriteStdout(std::string_view text) { writeAll(STDOUT_FILENO, text); }

}  // namespace keel::baseutil::debugUtil
