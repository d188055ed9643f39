// Which proxy a request goes through: the standard proxy environment
// variables, read once into a ProxyConfig, and the rules that pick a proxy
// (or none) for a URL. Pure functions of their arguments, apart from
// reading the process's environment in FromEnvironment.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <tavrin/base/error.h>

namespace weather {

// Getenv finds an environment variable by name: its value, or null when it
// is not set (std::getenv's contract).
using Getenv = std::function<const char*(const char* name)>;
// ProcessEnvironment is the process's own environment.
const char* ProcessEnvironment(const char* name);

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
  // empty) and REQUEST_METHOD for the CGI rule, through lookup.
  static ProxyConfig FromEnvironment(const Getenv& lookup = ProcessEnvironment);
};

// ProxyForURL returns the proxy URL (with its scheme) to use for url, or ""
// for a direct connection. Requests to localhost and loopback addresses are
// never proxied. Errors: a URL that is not an absolute http or https URL
// with a host ("unsupported protocol scheme %q", "no Host in request URL"),
// and an unusable proxy setting.
tavrin::base::Result<std::string> ProxyForURL(const ProxyConfig& config, std::string_view url);

}  // namespace weather
