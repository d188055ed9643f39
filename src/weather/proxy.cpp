/*
 * Picks a proxy for one request URL by splitting the URL into scheme, host and port, choosing the
 * setting for that scheme, testing the host against the exclusion list, and only then validating
 * the proxy text. Addresses are all brought to one 16-byte form, so exact, loopback and CIDR tests
 * work on the same bytes for IPv4 and IPv6. Nothing is cached between calls: the settings travel
 * in the config argument, which can be filled from the environment beforehand.
 */
#include "weather/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <tavrin/base/ascii.h>
#include <tavrin/base/format.h>

namespace weather {
namespace {

namespace base = tavrin::base;

using base::ascii::Lower;
using base::ascii::Trim;

// ---- addresses ----

struct IP {
  std::array<unsigned char, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
  bool v4 = false;
};

// Accepts only a complete literal address without brackets or port; anything else gives nullopt,
// which callers take to mean a host name. The copy supplies the terminating NUL that inet_pton
// needs.
std::optional<IP> ParseIP(std::string_view text) {
  std::string s(text);
  IP ip;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.bytes.data(), &a6, 16);
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const IP& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  static constexpr std::array<unsigned char, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kOne;
}

// A network in CIDR notation, with the prefix counted over the 16 bytes.
struct Network {
  IP ip;
  int prefix = 0;
  bool Contains(const IP& x) const {
    // Without this test ::/0, whose prefix of 0 compares no bytes, would also match every IPv4
    // address.
    if (ip.v4 != x.v4) return false;
    int bits = prefix;
    for (size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
      unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
      if ((ip.bytes[i] & mask) != (x.bytes[i] & mask)) return false;
    }
    return true;
  }
};

// The caller must have checked that s contains a slash.
std::optional<Network> ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  auto ip = ParseIP(s.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view bits = s.substr(slash + 1);
  // At most three digits and no sign, so stoi below can neither throw nor overflow.
  if (bits.empty() || bits.size() > 3 ||
      !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int n = std::stoi(std::string(bits));
  if (n > (ip->v4 ? 32 : 128)) return std::nullopt;
  // The 96 covers the twelve mapped bytes ahead of an IPv4 address: /8 becomes 104.
  return Network{*ip, ip->v4 ? n + 96 : n};
}

// Splits "host:port", "[v6]:port", "[v6]" or "host"; the port may be empty.
std::pair<std::string, std::string> SplitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return {std::string(s), ""};
    std::string host(s.substr(1, close - 1));
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') return {host, std::string(rest.substr(1))};
    return {host, ""};
  }
  size_t colon = s.rfind(':');
  // More than one colon without brackets is a bare IPv6 address.
  if (colon == std::string_view::npos || s.find(':') != colon) return {std::string(s), ""};
  return {std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

// Reports whether a request to host:port bypasses the proxy under no_proxy.
bool Bypasses(std::string_view no_proxy, const std::string& host, const std::string& port) {
  // Stays empty for a host name, which then can't match address or CIDR entries; names are never
  // resolved here.
  std::optional<IP> ip = ParseIP(host);
  std::string lhost = Lower(host);
  if (lhost == "localhost" || (ip && IsLoopback(*ip))) return true;
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string entry = Lower(Trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      // A malformed network is skipped like one that doesn't match, and the remaining entries
      // still count.
      if (auto net = ParseCIDR(entry); net && ip && net->Contains(*ip)) return true;
      continue;
    }
    auto [ehost, eport] = SplitHostPort(entry);
    if (ehost.empty()) continue;
    // An entry without a port covers every port; "example.com:8080" covers only that one.
    bool port_ok = eport.empty() || eport == port;
    if (auto eip = ParseIP(ehost)) {
      if (ip && eip->bytes == ip->bytes && port_ok) return true;
      continue;
    }
    // "example.com" covers the host and its subdomains, ".example.com" and
    // "*.example.com" only the subdomains.
    bool match_host = true;
    if (ehost.rfind("*.", 0) == 0) ehost.erase(0, 1);
    if (ehost.front() == '.') {
      match_host = false;
    } else {
      // The leading dot makes the suffix test stop at a label boundary: ".example.com" matches
      // api.example.com but not notexample.com. The bare host is compared separately, without the
      // dot.
      ehost.insert(ehost.begin(), '.');
    }
    bool suffix = lhost.size() >= ehost.size() &&
                  lhost.compare(lhost.size() - ehost.size(), ehost.size(), ehost) == 0;
    if ((suffix || (match_host && lhost == std::string_view(ehost).substr(1))) && port_ok) {
      return true;
    }
  }
  return false;
}

// The absolute URL's lower-case scheme and its host and port, or the
// request error a platform client gives for it.
struct Target {
  std::string scheme;
  std::string host;
  std::string port;
};

base::Result<Target> ParseTarget(std::string_view url) {
  // A reference may lack a scheme, so "example.com/x" parses and is then rejected with an
  // unsupported scheme of "".
  auto u = boost::urls::parse_uri_reference(boost::core::string_view(url.data(), url.size()));
  if (!u) return base::Unexpected(base::Errorf("parse %q: %s", url, u.error().message()));
  Target t;
  t.scheme = Lower(std::string_view(u->scheme().data(), u->scheme().size()));
  if (t.scheme != "http" && t.scheme != "https") {
    return base::Unexpected(base::Errorf("unsupported protocol scheme %q", t.scheme));
  }
  // The address form drops the brackets of an IPv6 host, as ParseIP requires.
  t.host = u->host_address();
  if (t.host.empty()) return base::Unexpected(base::New("no Host in request URL"));
  // Filling in the default port lets an entry such as "example.com:443" match an https URL that
  // names no port.
  t.port = u->has_port() ? std::string(u->port()) : std::string(t.scheme == "https" ? "443" : "80");
  return t;
}

// A proxy setting as a URL with its scheme, or nullopt when it is none.
std::optional<boost::urls::url_view> ParseProxy(std::string_view s) {
  // The returned view points into the characters of s, so they must outlive it. "host:3128" parses
  // with "host" as its scheme and no host, hence the host check.
  auto u = boost::urls::parse_uri(boost::core::string_view(s.data(), s.size()));
  if (!u || u->scheme().empty() || u->encoded_host().empty()) return std::nullopt;
  return *u;
}

}  // namespace

const char* ProcessEnvironment(const char* name) { return std::getenv(name); }

ProxyConfig ProxyConfig::FromEnvironment(const Getenv& lookup) {
  auto get = [&](const char* name) {
    const char* v = lookup(name);
    return v ? std::string(v) : std::string();
  };
  // The first of the two that is set and not empty.
  auto either = [&](const char* a, const char* b) {
    std::string v = get(a);
    return v.empty() ? get(b) : v;
  };
  ProxyConfig c;
  c.http_proxy = either("HTTP_PROXY", "http_proxy");
  c.https_proxy = either("HTTPS_PROXY", "https_proxy");
  c.no_proxy = either("NO_PROXY", "no_proxy");
  c.cgi = !get("REQUEST_METHOD").empty();
  // Replaces the value chosen above, which may have come from the upper-case name. The https
  // setting is unaffected.
  if (c.cgi) c.http_proxy = get("http_proxy");
  return c;
}

base::Result<std::string> ProxyForURL(const ProxyConfig& config, std::string_view url) {
  auto target = ParseTarget(url);
  if (!target) return base::Unexpected(target.error());
  const std::string& proxy = target->scheme == "https" ? config.https_proxy : config.http_proxy;
  // Bypassing is decided before the proxy is parsed, so a bad proxy setting causes no error for
  // hosts reached directly.
  if (proxy.empty() || Bypasses(config.no_proxy, target->host, target->port)) return std::string();

  std::string text = proxy;
  auto u = ParseProxy(text);
  if (!u) {
    // Second try for a setting without a scheme. Changing text invalidates any view into it, so u
    // is parsed afresh.
    text = "http://" + proxy;
    u = ParseProxy(text);
  }
  if (!u) return base::Unexpected(base::Errorf("invalid proxy address %q", proxy));
  std::string scheme = Lower(std::string_view(u->scheme().data(), u->scheme().size()));
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return base::Unexpected(base::Errorf("proxy %q: unsupported proxy scheme %q", proxy, scheme));
  }
  return text;
}

}  // namespace weather
