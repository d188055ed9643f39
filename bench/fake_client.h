// A client of the fake weather service that makes the calls a server under
// test makes (CONNECT, TLS with the fake's CA, GET /points/..., then the
// forecast URL it names), many at once on a few threads. It measures the
// rig without a server: how close to the ideal the fake itself answers a
// wave of C concurrent calls, so that a server's figures can be read
// against the rig's own floor.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace weather::bench {

struct FakeClientResult {
  std::vector<double> wave_ms;  // per wave; the connections of one wave are reused by the next
  long failures = 0;            // calls that did not end with a 14-period forecast
  std::string first_failure;
  bool timed_out = false;
};

// Runs waves of concurrency calls through the fake at proxy_url (trusting
// ca_file) on threads threads, each wave waited for at most timeout.
FakeClientResult RunFakeClient(const std::string& proxy_url, const std::string& ca_file, long concurrency,
                               long waves, int threads, std::chrono::duration<double> timeout);

}  // namespace weather::bench
