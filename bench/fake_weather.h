// A fake weather service for load runs, on the loopback interface.
//
// It is an HTTPS CONNECT proxy on 127.0.0.1: after "CONNECT host:port" it
// answers 200 and terminates TLS itself with a certificate for that host,
// signed by a throw-away CA made at start-up. A server process told to use
// ProxyURL() (HTTPS_PROXY) and to trust CAFile() (SSL_CERT_FILE) reaches
// https://api.weather.gov here without any change of its own. Inside the
// tunnel it answers
//   GET /points/LAT,LON                     a recorded points answer whose
//                                           forecast URL names a grid cell
//                                           derived from LAT,LON
//   GET /gridpoints/WFO/X,Y/forecast        a recorded 14-period forecast
//   GET /alerts/active/area/XX              a recorded area's alerts
// and anything else with a 404 problem body. Every answer is sent after a
// fixed delay, kept with a timer: a waiting answer holds no thread, so a few
// threads carry tens of thousands of connections. In the silent mode a
// request is read and counted but never answered; its connection is held
// until the client closes it.
//
// Threading: every method may be called from any thread. The destructor
// stops the service and joins its threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace weather::bench {

struct FakeWeatherOptions {
  // Waited before each answer is written.
  std::chrono::milliseconds delay{200};
  // Threads that run every connection.
  int threads = 4;
  // The folder of the recorded service answers (testdata/nws).
  std::string testdata;
};

// What the fake saw since it started. Counters only grow, except the gauges
// open and held; Minus gives what happened between two snapshots.
struct FakeWeatherCounts {
  uint64_t accepted = 0;       // TCP connections
  uint64_t connects = 0;       // CONNECT requests answered with 200
  uint64_t handshakes = 0;     // TLS handshakes completed
  uint64_t points = 0;         // requests per path
  uint64_t forecasts = 0;
  uint64_t alerts = 0;
  uint64_t unknown = 0;        // answered with 404
  uint64_t no_user_agent = 0;  // requests without a User-Agent header
  uint64_t answered = 0;       // answers written in full
  uint64_t proxy_errors = 0;   // not a CONNECT, a bad head, data before the tunnel
  uint64_t tls_errors = 0;     // failed handshakes
  uint64_t io_errors = 0;      // broken requests, failed reads and writes
  uint64_t open = 0;           // connections open now
  uint64_t peak_open = 0;      // the most open at once
  uint64_t held = 0;           // requests held unanswered now (silent mode)
  // How late answers were: from a request read to its answer written, less
  // the delay. A fake that keeps up stays far below the delay.
  uint64_t lag_us_sum = 0;
  uint64_t lag_us_max = 0;     // since the last ResetPeak

  FakeWeatherCounts Minus(const FakeWeatherCounts& before) const;
  uint64_t Errors() const { return proxy_errors + tls_errors + io_errors; }
  // One line: every counter by name.
  std::string Format() const;
};

class FakeWeather {
 public:
  // Starts listening on 127.0.0.1 with a port the system picks. Failing to
  // start (no recorded answers, no port) ends the process with a message.
  explicit FakeWeather(FakeWeatherOptions options);
  ~FakeWeather();
  FakeWeather(const FakeWeather&) = delete;
  FakeWeather& operator=(const FakeWeather&) = delete;

  std::string ProxyURL() const;  // "http://127.0.0.1:<port>"
  // The throw-away CA's certificate as a PEM file, removed with the fake.
  const std::string& CAFile() const;

  // In silent mode requests that arrive from now on are never answered.
  void SetSilent(bool silent);

  FakeWeatherCounts Counts() const;
  // Starts peak_open again from the connections open now, and lag_us_max
  // from zero.
  void ResetPeak();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace weather::bench
