// A fake weather service for tests, on the loopback interface.
//
// One port speaks three ways, told apart by the first bytes a client sends:
//   - HTTPS (the usual case): the server's certificate names 127.0.0.1 and
//     localhost and is signed by a throw-away CA made at test time;
//   - an HTTP CONNECT proxy: after "CONNECT host:port" it terminates TLS
//     itself with a certificate for that host signed by the same CA, so a
//     client told to use ProxyURL() and to trust CAFile() reaches "any" host
//     (https://api.weather.gov included) without leaving the machine;
//   - plain HTTP (also absolute-form requests of a forwarding proxy).
// Every request is recorded and answered from the scripted routes; an
// unknown path gets a 404. Answers can be delayed or hang until released.
//
// Threading: every method may be called from any thread while the server
// runs. The destructor stops the server and joins all of its threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "weather/http.h"

namespace weather::fake {

namespace detail {
class Stream;
}

// What the fake sends back for a request.
struct Answer {
  int status = 200;
  std::string body;
  // Extra headers (Location for a redirect, say). Content-Length is added.
  std::vector<std::pair<std::string, std::string>> headers;
  // Waited before the status line is written.
  std::chrono::milliseconds delay{0};
  // Write only this many bytes of the body (Content-Length still announces
  // all of it), then close the connection, or hold it when hang is set.
  std::optional<size_t> cut_after;
  // Hold the connection open where writing stops (before the status line,
  // or after cut_after bytes of body) until ReleaseHanging() or the server
  // stops, then close it.
  bool hang = false;
  // Write the whole answer (status line, headers, body) one byte at a time,
  // pausing this long before each byte.
  std::chrono::milliseconds byte_interval{0};
  // Send the head without a length and then body repeated without end, until
  // the client goes away or the server stops; with byte_interval, pausing
  // that long before each repetition instead.
  bool endless = false;

  static Answer OK(std::string body) { return Status(200, std::move(body)); }
  static Answer Status(int status, std::string body = "") {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    return a;
  }
  static Answer Redirect(int status, std::string location) {
    return Status(status).WithHeader("Location", std::move(location));
  }
  static Answer Hang() {
    Answer a;
    a.hang = true;
    return a;
  }
  Answer WithHeader(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }
  Answer WithDelay(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
  static Answer Endless(std::string chunk) {
    Answer a = OK(std::move(chunk));
    a.endless = true;
    return a;
  }
  Answer Trickle(std::chrono::milliseconds interval) && {
    byte_interval = interval;
    return std::move(*this);
  }
  Answer CutAfter(size_t n, bool then_hang = false) && {
    cut_after = n;
    hang = then_hang;
    return std::move(*this);
  }
};

// A request as the fake received it.
struct Request {
  std::string method;
  std::string target;  // as sent: origin form, or absolute form through a forwarding proxy
  std::string path;    // the target's path, without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string tunnel;  // "host:port" of the CONNECT tunnel it came through; "" when direct
  bool tls = false;
  int connection = 0;  // serial number of the TCP connection, from 1

  // The first value of the header (name compared ignoring letter case), or "".
  std::string Header(std::string_view name) const;
};

class FakeNWS {
 public:
  // Starts listening on 127.0.0.1 with a port chosen by the system.
  FakeNWS();
  ~FakeNWS();
  FakeNWS(const FakeNWS&) = delete;
  FakeNWS& operator=(const FakeNWS&) = delete;

  uint16_t port() const { return port_; }
  std::string URL() const;       // "https://127.0.0.1:<port>"
  std::string PlainURL() const;  // "http://127.0.0.1:<port>"
  std::string ProxyURL() const;  // "http://127.0.0.1:<port>", for CONNECT

  // The test CA as a PEM file, and as a hashed directory (for SSL_CERT_DIR).
  // One CA per test process, removed when it exits.
  static const std::string& CAFile();
  static const std::string& CADir();

  // Route answers requests for path (query ignored) with answer.
  void Route(std::string path, Answer answer);
  // SetHandler answers what no route covers; std::nullopt falls through to 404.
  void SetHandler(std::function<std::optional<Answer>(const Request&)> handler);

  std::vector<Request> Requests() const;
  size_t RequestCount() const;
  // Blocks until at least n requests arrived, or timeout; reports which.
  bool WaitForRequests(size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The number of TLS handshakes completed (direct and tunnelled).
  int TLSConnections() const;
  // The number of TCP connections accepted.
  int Connections() const;
  // The CONNECT targets, in order.
  std::vector<std::string> Tunnels() const;
  // Blocks until at least n connections are held by hanging answers (after
  // whatever they write first), or timeout; reports which.
  bool WaitForHanging(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Closes the connections held by hanging answers.
  void ReleaseHanging();

  // Client options that trust the test CA and use no proxy.
  HTTPClientOptions ClientOptions() const;
  // The same with every http and https request sent through ProxyURL().
  HTTPClientOptions ProxyClientOptions() const;
  // Environment variables that send a process's requests (the real
  // executable's, whatever its base URL) through this fake: HTTPS_PROXY and
  // HTTP_PROXY naming ProxyURL(), SSL_CERT_FILE naming CAFile(), NO_PROXY
  // and SSL_CERT_DIR empty; each in both letter cases where it has two.
  std::vector<std::pair<std::string, std::string>> ProxyEnvironment() const;

 private:
  void AcceptLoop();
  void Serve(int fd, int serial);
  void ServeHTTP(detail::Stream& s, std::string& buffer, const std::string& tunnel, bool tls,
                 int serial);
  Answer Lookup(const Request& r) const;
  // Sleeps for d or until the server stops; false when it stopped.
  bool Pause(std::chrono::milliseconds d);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable cv_;                   // stopping_ or release_gen_ changed
  mutable std::condition_variable arrivals_cv_;  // requests_ or hanging_ changed
  bool stopping_ = false;
  uint64_t release_gen_ = 0;
  std::map<std::string, Answer> routes_;
  std::function<std::optional<Answer>(const Request&)> handler_;
  std::vector<Request> requests_;
  std::vector<std::string> tunnels_;
  size_t hanging_ = 0;
  int tls_connections_ = 0;
  int connections_ = 0;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
};

}  // namespace weather::fake
