// JSON round trip of one API call: decode a typical request body and encode
// the reply record that carries the decoded arguments back, with jsonUtil
// and with Boost.JSON's DOM (boost::json::parse + boost::json::serialize) on
// the same bytes. The two run alternately in rounds of one batch each (the
// order swapped every round), and the table gives the medians over rounds.
// The ratio is the median of the per-round ratios, as the shared anchor
// scripts take it: on a noisy machine the two sides of one round see the
// same conditions, while medians of separate series need not.
//
// usage: keel_jsonbench [--rounds R] [--iters N]
// The last line is "RESULT json_time_ratio=<keel ns ÷ Boost.JSON ns>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "baseutil/jsonUtil/jsonUtil.h"

namespace jsonUtil = keel::baseutil::jsonUtil;
namespace typeUtil = keel::baseutil::typeUtil;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kBody = R"(["player-10023",5,true,{"items":[1,2,3],"name":"abc \u00e9"},12.5,null,)"
                                   R"("a longer text of some forty characters...",{"zone":"north-east","level":37},)"
                                   R"("session-7f3a9c0e2b5d4e61",[7,8.25,-3]])";

// Keeps results alive so that the optimiser cannot drop the work.
volatile std::size_t g_sink = 0;

bool KeelOnce(std::string_view body) {
  auto decoded = jsonUtil::Unmarshal(body);
  if (!decoded) return false;
  typeUtil::Record rec;
  rec.TypeName = "ResponseObject";
  rec.Fields.reserve(4);
  rec.Fields.emplace_back("Code", typeUtil::AnyValue(std::int64_t{0}));
  rec.Fields.emplace_back("Status", typeUtil::AnyValue(std::int32_t{0}));
  rec.Fields.emplace_back("Message", typeUtil::AnyValue(std::string()));
  rec.Fields.emplace_back("Value", std::move(*decoded));
  auto text = jsonUtil::Marshal(typeUtil::AnyValue(std::move(rec)));
  if (!text) return false;
  g_sink = g_sink + text->size();
  return true;
}

bool BoostOnce(std::string_view body) {
  boost::json::error_code ec;
  boost::json::value decoded = boost::json::parse(body, ec);
  if (ec) return false;
  boost::json::object reply;
  reply.reserve(4);
  reply.emplace("Code", std::int64_t{0});
  reply.emplace("Status", std::int32_t{0});
  reply.emplace("Message", "");
  reply.emplace("Value", std::move(decoded));
  std::string text = boost::json::serialize(reply);
  g_sink = g_sink + text.size();
  return true;
}

// Nanoseconds per call over a batch of `iters` calls.
template <class F>
double TimeBatch(F&& f, long iters) {
  const auto t0 = Clock::now();
  for (long i = 0; i < iters; ++i) {
    if (!f(kBody)) {
      std::fprintf(stderr, "jsonbench: a round trip failed\n");
      std::exit(1);
    }
  }
  const std::chrono::duration<double, std::nano> d = Clock::now() - t0;
  return d.count() / static_cast<double>(iters);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

long ArgValue(int argc, char** argv, const char* name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) {
      char* end = nullptr;
      const long v = std::strtol(argv[i + 1], &end, 10);
      if (end == argv[i + 1] || *end != '\0' || v <= 0 || v > 100000000) {
        std::fprintf(stderr, "jsonbench: bad value for %s: %s\n", name, argv[i + 1]);
        std::exit(2);
      }
      return v;
    }
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const long rounds = ArgValue(argc, argv, "--rounds", 21);
  const long iters = ArgValue(argc, argv, "--iters", 20000);

  // Both sides must understand the body before anything is timed.
  auto sample = jsonUtil::Unmarshal(kBody);
  if (!sample) {
    std::fprintf(stderr, "jsonbench: keel cannot decode the body: %s\n", sample.error().Message.c_str());
    return 1;
  }
  if (!KeelOnce(kBody) || !BoostOnce(kBody)) {
    std::fprintf(stderr, "jsonbench: warm-up round trip failed\n");
    return 1;
  }
  std::printf("body: %zu bytes, %ld rounds x %ld round trips per target\n", kBody.size(), rounds, iters);

  // Warm-up batch of each, untimed.
  TimeBatch(KeelOnce, iters / 4 + 1);
  TimeBatch(BoostOnce, iters / 4 + 1);

  std::vector<double> keel, boost, ratios;
  for (long r = 0; r < rounds; ++r) {
    double k = 0, b = 0;
    if (r % 2 == 0) {
      k = TimeBatch(KeelOnce, iters);
      b = TimeBatch(BoostOnce, iters);
    } else {
      b = TimeBatch(BoostOnce, iters);
      k = TimeBatch(KeelOnce, iters);
    }
    keel.push_back(k);
    boost.push_back(b);
    ratios.push_back(k / b);
  }
  const double mk = Median(keel), mb = Median(boost), ratio = Median(ratios);
  const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("%-22s %14s   %s\n", "target", "ns/round-trip", "ratio (median of per-round ratios [min..max])");
  std::printf("%-22s %14.0f   %s\n", "boost.json DOM", mb, "1 (base)");
  std::printf("%-22s %14.0f   %.3f [%.3f..%.3f]\n", "keel jsonUtil", mk, ratio, *lo, *hi);
  std::printf("RESULT json_time_ratio=%.3f\n", ratio);
  return 0;
}
