// Spans of served requests, collected while a trace is being taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keel::common::webServer::internal {

struct RequestSpan {
  std::string Name;       // the request target
  std::int64_t TsUs = 0;  // start, in microseconds since the trace began
  std::int64_t DurUs = 0;
  std::uint32_t Tid = 0;  // small number of the worker thread
};

/// Whether a trace is being taken (cheap; checked before RecordSpan).
bool SpansActive();

/// Records one span while a trace is active; the ring keeps the most recent
/// kMaxSpans spans, each with at most kMaxSpanNameBytes of its name.
void RecordSpan(std::string_view name, std::chrono::steady_clock::time_point start,
                std::chrono::steady_clock::time_point end);

inline constexpr std::size_t kMaxSpans = 8192;
inline constexpr std::size_t kMaxSpanNameBytes = 256;

/// Starts collecting; false when a trace is already being taken.
bool BeginSpans();
/// Stops collecting and returns the spans in the order they ended, with the
/// number of spans dropped because the ring was full.
std::vector<RequestSpan> EndSpans(std::size_t& dropped);

}  // namespace keel::common::webServer::internal
