// The per-request failure catcher.
#include "common/utils/utils.h"

#include <cxxabi.h>
#include <dlfcn.h>

#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace.hpp>

#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <vector>

#include "baseutil/jsonUtil/jsonUtil.h"
#include "baseutil/logUtilPlus/logUtilPlus.h"
#include "baseutil/typeUtil/anyValue.h"

namespace keel::common::utils {

namespace {

// Message texts of this module.
constexpr std::string_view kRecoverFormat = "RequestInfo:%s .err msg:%s  stack:%s";  // a failed request
constexpr std::string_view kUnknownFailure = "unknown failure";  // a thrown value that is no std::exception
constexpr std::string_view kRedacted = "[REDACTED]";             // the value of a credential header in the log

namespace typeUtil = baseutil::typeUtil;
using typeUtil::AnyValue;

// Whether `name` holds `word`, without regard to ASCII case.
bool containsWord(std::string_view name, std::string_view word) {
  if (word.size() > name.size()) return false;
  for (std::size_t at = 0; at + word.size() <= name.size(); ++at) {
    if (baseutil::httpUtil::ResponseWriter::SameHeaderName(name.substr(at, word.size()), word)) return true;
  }
  return false;
}

// Headers that carry a secret: the standard credential headers, and any
// name that says it holds a key, token, secret, password or session (such
// as X-Api-Key, X-Auth-Token, X-Session-Id).
bool isCredentialHeader(std::string_view name) {
  using baseutil::httpUtil::ResponseWriter;
  if (ResponseWriter::SameHeaderName(name, "Authorization") ||
      ResponseWriter::SameHeaderName(name, "Proxy-Authorization") || ResponseWriter::SameHeaderName(name, "Cookie")) {
    return true;
  }
  for (std::string_view word : {"token", "secret", "password", "api-key", "session"}) {
    if (containsWord(name, word)) return true;
  }
  return false;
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
    std::packaged_task<std::string()> task(
        [fs = std::move(frames)] { return boost::stacktrace::detail::to_string(fs.data(), fs.size()); });
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  FrameFormatter() {
    std::thread([this] { run(); }).detach();
  }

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

// The frames of the last exception thrown on this thread and the thrown
// object, noted by the throw entry point below. The catcher compares the
// object with the one it caught, so frames of an earlier throw are never
// shown for a later one.
struct LastThrow {
  const void* Object = nullptr;
  std::array<boost::stacktrace::frame::native_frame_ptr_t, 64> Frames{};
  std::size_t Count = 0;
};
thread_local LastThrow tlsLastThrow;

// The frames where `e` was thrown, when it is the last exception thrown on
// this thread; empty otherwise (a rethrow of an older one, another thread).
std::vector<const void*> throwFrames(const std::exception& e) {
  std::vector<const void*> frames;
  if (tlsLastThrow.Object != dynamic_cast<const void*>(&e)) return frames;
  frames.assign(tlsLastThrow.Frames.begin(), tlsLastThrow.Frames.begin() + tlsLastThrow.Count);
  return frames;
}

}  // namespace

}  // namespace keel::common::utils

// The C++ runtime's throw entry point, wrapped: a standard exception raised
// by module code (a failed at(), an empty std::function, bad_alloc) carries
// no stack of its own, and by the time the failure catcher runs the frames
// of the raise point are gone. So every throw notes its frames (no
// allocation: a fixed buffer per thread) before the runtime's own entry
// point, found next in the symbol search order, does the throwing.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));
  static const auto runtimeThrow = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  auto& last = keel::common::utils::tlsLastThrow;
  last.Object = object;
  // The count includes the zero that ends the stored frames.
  const std::size_t stored = boost::stacktrace::safe_dump_to(1, last.Frames.data(), sizeof last.Frames);
  last.Count = stored > 0 ? stored - 1 : 0;
  runtimeThrow(object, type, destructor);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1

namespace keel::common::utils {

Failure::Failure(const std::string& message) : std::runtime_error(message), frames_(captureFrames(1)) {}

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
      stack = framesToString(throwFrames(e));
    } catch (...) {
    }
    if (stack.empty()) stack = framesToString(captureFrames(1));
    baseutil::logUtilPlus::ErrorLogf(kRecoverFormat, RequestJson(r), message, stack);
  } catch (...) {
    // Logging the failure must not fail the request a second time.
  }
}

}  // namespace keel::common::utils
