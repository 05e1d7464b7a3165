// Load on an HTTP server for the benchmarks: keep-alive clients, each on a thread of its own,
// GET one target over and over for a while.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace arx::bench {

struct HttpLoad {
  uint64_t answers = 0;              // accepted by the check
  uint64_t failures = 0;             // no answer, or refused by the check
  double seconds = 0;                // from the first request to the last answer
  std::vector<double> latencies_us;  // of the accepted answers, sorted

  double per_second() const { return seconds > 0 ? static_cast<double>(answers) / seconds : 0; }
  // The latency below which `share` (0 to 1) of the accepted answers came; 0 without any.
  double Percentile(double share) const;
};

struct HttpLoadOptions {
  int port = 0;
  std::string target;
  int clients = 4;
  double seconds = 3;
  // Targets that are already encoded go out as they are.
  bool url_encode = true;
  // Whether an answer counts; any answer by default.
  std::function<bool(const httplib::Result&)> accept;
};

HttpLoad RunHttpLoad(const HttpLoadOptions& options);

}  // namespace arx::bench
