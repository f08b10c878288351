// The per-request failure catcher.
#include "common/utils/utils.h"

#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "baseutil/jsonUtil/jsonUtil.h"
#include "baseutil/logUtilPlus/logUtilPlus.h"
#include "baseutil/typeUtil/anyValue.h"

namespace keel::common::utils {

namespace {

// Message texts of this module.
constexpr std::string_view kRecoverFormat = "RequestInfo:%s .err msg:%s  stack:%s";  // a failed request
constexpr std::string_view kUnknownFailure = "unknown failure";  // a thrown value that is no std::exception
constexpr std::string_view kRedacted = "[REDACTED]";  // the value of a credential header in the log

namespace typeUtil = baseutil::typeUtil;
using typeUtil::AnyValue;

bool isCredentialHeader(std::string_view name) {
  using baseutil::httpUtil::ResponseWriter;
  return ResponseWriter::SameHeaderName(name, "Authorization") ||
         ResponseWriter::SameHeaderName(name, "Proxy-Authorization") ||
         ResponseWriter::SameHeaderName(name, "Cookie");
}

// Turns frame addresses into text on one thread of its own. The stack
// trace library keeps its symbol tables per formatting thread and never
// frees them (tens of MiB each with debug information): formatting on
// whichever worker caught a failure would pin one copy per worker. Raising
// is rare, so the hand-off costs nothing that matters.
class FrameFormatter {
 public:
  static FrameFormatter& Get() {
    static auto* f = new FrameFormatter;  // lives as long as the process
    return *f;
  }

  std::string Format(std::vector<boost::stacktrace::frame> frames) {
    std::packaged_task<std::string()> task([fs = std::move(frames)] {
      return boost::stacktrace::detail::to_string(fs.data(), fs.size());
    });
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  FrameFormatter() { std::thread([this] { run(); }).detach(); }

  [[noreturn]] void run() {
    for (;;) {
      std::packaged_task<std::string()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<std::string()>> tasks_;
};

std::string framesToString(const std::vector<const void*>& frames) {
  std::vector<boost::stacktrace::frame> fs;
  fs.reserve(frames.size());
  for (const void* f : frames) fs.emplace_back(f);
  if (fs.empty()) return std::string();
  return FrameFormatter::Get().Format(std::move(fs));
}

std::vector<const void*> captureFrames(std::size_t skip) {
  boost::stacktrace::stacktrace st(skip, static_cast<std::size_t>(-1));
  std::vector<const void*> frames;
  frames.reserve(st.size());
  for (const auto& f : st) frames.push_back(f.address());
  return frames;
}

}  // namespace

Failure::Failure(const std::string& message)
    : std::runtime_error(message), frames_(captureFrames(1)) {}

std::string Failure::StackTrace() const { return framesToString(frames_); }

void Raise(const std::string& message) { throw Failure(message); }

std::string RequestJson(const baseutil::httpUtil::Request& r) {
  typeUtil::MapData headers;
  for (const auto& [name, value] : r.Headers) {
    AnyValue v = isCredentialHeader(name) ? AnyValue(kRedacted) : AnyValue(value);
    auto it = headers.find(name);
    if (it == headers.end()) {
      headers.emplace(name, typeUtil::List{std::move(v)});
    } else {
      typeUtil::List values = it->second.AsList();
      values.push_back(std::move(v));
      it->second = AnyValue(std::move(values));
    }
  }
  typeUtil::Record rec;
  rec.TypeName = "Request";
  rec.Fields = {{"Method", AnyValue(r.Method)},
                {"Target", AnyValue(r.Target)},
                {"RemoteAddr", AnyValue(r.RemoteAddr)},
                {"Headers", AnyValue(std::move(headers))}};
  auto text = baseutil::jsonUtil::Marshal(AnyValue(std::move(rec)));
  return text ? std::move(*text) : std::string();
}

void LogReqErrorRecover(const baseutil::httpUtil::Request& r) noexcept {
  try {
    std::string message(kUnknownFailure);
    std::string stack;
    try {
      throw;
    } catch (const Failure& e) {
      message = e.what();
      stack = e.StackTrace();
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    if (stack.empty()) stack = framesToString(captureFrames(1));
    baseutil::logUtilPlus::ErrorLogf(kRecoverFormat, RequestJson(r), message, stack);
  } catch (...) {
    // Logging the failure must not fail the request a second time.
  }
}

}  // namespace keel::common::utils
