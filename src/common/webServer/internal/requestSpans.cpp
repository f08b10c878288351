#include "common/webServer/internal/requestSpans.h"

#include <atomic>
#include <mutex>

namespace keel::common::webServer::internal {
namespace {

struct SpanRing {
  std::atomic<bool> active{false};
  std::mutex mutex;
  std::chrono::steady_clock::time_point epoch;  // guarded by mutex
  std::vector<RequestSpan> ring;                // guarded by mutex
  std::size_t next = 0;                         // guarded by mutex
  std::size_t total = 0;                        // guarded by mutex
};

SpanRing& spanRing() {
  static auto* ring = new SpanRing;
  return *ring;
}

std::uint32_t threadNumber() {
  static std::atomic<std::uint32_t> counter{0};
  thread_local const std::uint32_t number = ++counter;
  return number;
}

// A span keeps at most kMaxSpanNameBytes of its request target (cut at a
// character boundary), so that the ring is bounded in bytes, not only in
// spans: 8192 spans of 60 KB targets held half a gigabyte.
std::string_view spanName(std::string_view name) {
  if (name.size() <= kMaxSpanNameBytes) return name;
  std::size_t cut = kMaxSpanNameBytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

std::int64_t micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace

bool SpansActive() { return spanRing().active.load(std::memory_order_relaxed); }

void RecordSpan(std::string_view name, std::chrono::steady_clock::time_point start,
                std::chrono::steady_clock::time_point end) {
  SpanRing& r = spanRing();
  if (!r.active.load(std::memory_order_acquire)) return;
  const std::uint32_t tid = threadNumber();
  std::lock_guard lock(r.mutex);
  if (!r.active.load(std::memory_order_relaxed)) return;
  RequestSpan span{std::string(spanName(name)), micros(start - r.epoch), micros(end - start), tid};
  if (span.TsUs < 0) {  // began before the trace did
    span.DurUs += span.TsUs;
    span.TsUs = 0;
  }
  if (r.ring.size() < kMaxSpans) {
    r.ring.push_back(std::move(span));
  } else {
    r.ring[r.next] = std::move(span);
  }
  r.next = (r.next + 1) % kMaxSpans;
  ++r.total;
}

bool BeginSpans() {
  SpanRing& r = spanRing();
  std::lock_guard lock(r.mutex);
  if (r.active.load(std::memory_order_relaxed)) return false;
  r.ring.clear();
  r.next = 0;
  r.total = 0;
  r.epoch = std::chrono::steady_clock::now();
  r.active.store(true, std::memory_order_release);
  return true;
}

std::vector<RequestSpan> EndSpans(std::size_t& dropped) {
  SpanRing& r = spanRing();
  std::lock_guard lock(r.mutex);
  r.active.store(false, std::memory_order_release);
  std::vector<RequestSpan> out;
  out.reserve(r.ring.size());
  if (r.ring.size() < kMaxSpans) {
    out = std::move(r.ring);
  } else {  // oldest first
    for (std::size_t i = 0; i < kMaxSpans; ++i) out.push_back(std::move(r.ring[(r.next + i) % kMaxSpans]));
  }
  dropped = r.total - out.size();
  r.ring = {};
  r.next = 0;
  r.total = 0;
  return out;
}

}  // namespace keel::common::webServer::internal
