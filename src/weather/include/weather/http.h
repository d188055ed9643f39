// A small HTTPS client for GET requests, built on libcurl.
//
// It behaves like a platform's default client: proxies come from the
// standard environment variables, server certificates are always verified
// against the system's CA store (or the one SSL_CERT_FILE / SSL_CERT_DIR
// name), redirects are followed (at most 10), only http and https are ever
// spoken, and no time limit applies beyond the caller's context.
//
// Threading: one HTTPClient serves any number of concurrent callers. It owns
// one libcurl multi handle driven by one worker thread; a call hands its
// transfer to the worker and blocks on the caller's context until the
// transfer finishes or the context is cancelled (the transfer is then
// aborted at once). Connections are kept alive and reused across calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tavrin/base/context.h>
#include <tavrin/base/error.h>

namespace weather {

// ProxyConfig says which proxy a request goes through. Empty strings mean
// "none". Values may omit the scheme ("host:3128" means http://host:3128).
struct ProxyConfig {
  std::string http_proxy;   // for http:// URLs
  std::string https_proxy;  // for https:// URLs
  std::string no_proxy;     // comma-separated hosts, domains, IPs, CIDRs or "*"
  // In a CGI program a Proxy request header arrives as HTTP_PROXY, so the
  // upper-case variable is not trusted there (lower-case http_proxy still is).
  bool cgi = false;

  // Reads HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy and
  // NO_PROXY/no_proxy (the upper-case name wins when both are set and not
  // empty) and REQUEST_METHOD for the CGI rule.
  static ProxyConfig FromEnvironment();
};

// ProxyForURL returns the proxy URL (with its scheme) to use for url, or ""
// for a direct connection. Requests to localhost and loopback addresses are
// never proxied. An unusable proxy setting is an error.
tavrin::base::Result<std::string> ProxyForURL(const ProxyConfig& config, std::string_view url);

struct HTTPClientOptions {
  ProxyConfig proxy;
  // CA certificates (PEM file; empty means the system's bundle) and hashed
  // CA directories (':'-separated; empty means none).
  std::string ca_file;
  std::string ca_dir;
  int max_redirects = 10;

  // Proxies from ProxyConfig::FromEnvironment, CAs from SSL_CERT_FILE and
  // SSL_CERT_DIR.
  static HTTPClientOptions FromEnvironment();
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
  // Why the body ended early (the connection broke, or the context was
  // cancelled after the response head arrived); nil when body is whole.
  tavrin::base::Error body_error;
};

class HTTPClient {
 public:
  explicit HTTPClient(HTTPClientOptions options = {});
  // Fails transfers still in flight, then stops and joins the worker.
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Do sends the request and returns the final response of any status once
  // its body has ended (see body_error). Errors, when no response head
  // arrived: the network, TLS, a proxy, a redirect that cannot be followed,
  // or ctx (its error is wrapped, so tavrin::base::Is(err, tavrin::base::ErrCanceled) holds
  // after a cancellation).
  tavrin::base::Result<HTTPResponse> Do(const tavrin::base::Context& ctx, const HTTPRequest& request);

  const HTTPClientOptions& options() const { return options_; }

 private:
  struct Worker;
  HTTPClientOptions options_;
  std::unique_ptr<Worker> worker_;
};

// DefaultHTTPClient is the process's shared client, configured from the
// environment when first used. It lives until the process exits: static
// destruction releases it, and its destructor joins the worker once the
// last call holding it has returned.
std::shared_ptr<HTTPClient> DefaultHTTPClient();
// SetDefaultHTTPClient replaces the shared client (tests point it at a fake
// service); nullptr goes back to one configured from the environment. Calls
// in flight keep the client they started with.
void SetDefaultHTTPClient(std::shared_ptr<HTTPClient> client);

}  // namespace weather
