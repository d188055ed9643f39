// A small HTTPS client for GET requests, built on libcurl.
//
// It behaves like a platform's default client: proxies come from the
// standard environment variables (see proxy.h), server certificates are
// always verified against the system's CA store (or the one SSL_CERT_FILE /
// SSL_CERT_DIR name), redirects are followed (at most 10), only http and
// https are ever spoken, response bodies are cut off beyond 16 MiB, and no
// time limit applies beyond the caller's context.
//
// Threading: one HTTPClient serves any number of concurrent callers. Its
// first request opens libcurl and starts the worker threads that drive the
// transfers (options().workers of them, Workers() by default), each with a
// libcurl multi handle and a connection cache of its own; a client that
// never sends anything costs neither. A request goes to the worker with the
// fewest transfers running (the first one among equals), so calls one
// after another share one worker. Connections are kept alive and reused
// across calls (up to kMaxIdleConnections of them). The client must
// outlive the calls made through it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tavrin/base/context.h>
#include <tavrin/base/coro.h>
#include <tavrin/base/error.h>
#include "weather/proxy.h"

namespace weather {

// At most this many connections are kept open and idle for reuse, shared
// evenly among the workers; beyond a worker's share its oldest idle one is
// closed. Enough for ten thousand calls in flight to find their
// connections again.
inline constexpr long kMaxIdleConnections = 16384;

// The number of the client's worker threads: one per core, at most 16.
// More than one, because libcurl walks its whole connection cache for each
// transfer it starts and ends (so a cache split in k costs k times less
// per transfer), and one thread can only make so many TLS handshakes at
// once.
size_t Workers();

struct HTTPClientOptions {
  ProxyConfig proxy;
  // CA certificates (PEM file; empty means the system's bundle) and hashed
  // CA directories (':'-separated; empty means none).
  std::string ca_file;
  std::string ca_dir;
  int max_redirects = 10;
  // The worker threads that drive the transfers; 0 means Workers().
  size_t workers = 0;

  // Proxies from ProxyConfig::FromEnvironment, CAs from SSL_CERT_FILE and
  // SSL_CERT_DIR, all through lookup.
  static HTTPClientOptions FromEnvironment(const Getenv& lookup = ProcessEnvironment);
};

// HTTPRequest is a GET request for an absolute URL.
struct HTTPRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;

  // SetHeader replaces any value set before for the name (letter case ignored).
  void SetHeader(std::string_view name, std::string_view value);
};

// NewRequest checks that url parses as a URL reference. The scheme and host
// are checked when the request is made, like a platform client does.
tavrin::base::Result<HTTPRequest> NewRequest(std::string_view url);

struct HTTPResponse {
  long status = 0;
  std::string body;  // decoded from any content encoding
  std::string url;   // the URL that answered, after redirects
  // Why the body ended early (the connection broke, the body went beyond
  // 16 MiB, or the context was cancelled after the response head arrived);
  // nil when body is whole.
  tavrin::base::Error body_error;
};

class EventLoop;

class HTTPClient {
 public:
  explicit HTTPClient(HTTPClientOptions options = {});
  // Fails transfers still in flight, then stops and joins the worker.
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Do sends the request and returns the final response of any status once
  // its body has ended (see body_error). Errors, when no response head
  // arrived, read `Get "URL": cause` with the URL of the hop that failed:
  // the network, TLS, a proxy, a redirect that cannot be followed, libcurl
  // missing, or ctx (its error is wrapped, so
  // tavrin::base::Is(err, tavrin::base::ErrCanceled) holds after a
  // cancellation, which ends the transfer at once).
  tavrin::base::Result<HTTPResponse> Do(const tavrin::base::Context& ctx, const HTTPRequest& request);

  // Start is Do without blocking: done receives what Do would return, once,
  // on the client's worker thread (or on this thread before Start returns,
  // for a request that cannot be sent). done must be short and must not
  // block or call Do: every other transfer waits for it. Cancelling ctx ends
  // the request at once, as for Do.
  using Callback = std::function<void(tavrin::base::Result<HTTPResponse>)>;
  void Start(const tavrin::base::Context& ctx, const HTTPRequest& request, Callback done);

  // DoAsync is Do for coroutines: it holds no thread while the transfer
  // runs, and the awaiting coroutine goes on with what Do would return on
  // the coroutine pool, so the worker is not held up by what follows.
  // Cancelling ctx ends the transfer and completes the call at once.
  tavrin::base::Task<tavrin::base::Result<HTTPResponse>> DoAsync(const tavrin::base::Context& ctx,
                                                                  const HTTPRequest& request);

  const HTTPClientOptions& options() const { return options_; }

 private:
  // The least busy event loop; the loops are started by the first request,
  // and a failed start is tried again by the next one.
  tavrin::base::Result<EventLoop*> Loop();

  HTTPClientOptions options_;
  std::atomic<bool> started_{false};
  std::mutex start_mu_;  // serialises starting the loops
  std::vector<std::unique_ptr<EventLoop>> loops_;  // fixed once started_
};

}  // namespace weather
