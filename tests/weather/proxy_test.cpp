/*
 * Checks which proxy is chosen for a URL and how the proxy settings are read from environment
 * variables. Each test is a table of rows run through one loop, with the row's name or URL traced
 * so that a failure shows which case broke. The first two tests hand a ready-made ProxyConfig to
 * ProxyForURL and compare the chosen proxy or the error text. The last feeds
 * ProxyConfig::FromEnvironment a lookup over a map, so the real environment plays no part.
 */
#include "weather/proxy.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace weather {
namespace {

// Leaves the cgi field at its default; rows that need it set do so on the returned value.
ProxyConfig Proxies(const char* http, const char* https, const char* no = "") {
  ProxyConfig c;
  c.http_proxy = http;
  c.https_proxy = https;
  c.no_proxy = no;
  return c;
}

TEST(ProxyForURL, ChoosesByScheme_AndHonoursNoProxy) {
  struct Row {
    const char* name;
    ProxyConfig config;
    const char* url;
    // A null pointer keeps an expected error apart from an expected string, even an empty one.
    const char* want;  // nullptr: an error
  };
  // The two proxies differ in host and port, so the result shows which setting was used.
  const ProxyConfig both = Proxies("http://hp:80", "http://sp:3128");
  // Both proxies stay set, so a row that expects none can owe that only to its no_proxy entry or
  // to the URL itself.
  auto with_no = [&](const char* no) { return Proxies("http://hp:80", "http://sp:3128", no); };
  const Row rows[] = {
      {"https uses https_proxy", both, "https://api.weather.gov/x", "http://sp:3128"},
      {"http uses http_proxy", both, "http://api.weather.gov/x", "http://hp:80"},
      {"scheme in capitals", both, "HTTPS://api.weather.gov/x", "http://sp:3128"},
      {"no proxy set", {}, "https://api.weather.gov/x", ""},
      {"only http set", Proxies("http://hp:80", ""), "https://api.weather.gov/", ""},
      {"scheme-less proxy", Proxies("", "sp:3128"), "https://a.b/", "http://sp:3128"},
      {"https proxy", Proxies("", "https://sp"), "https://a.b/", "https://sp"},
      {"socks5h proxy", Proxies("", "socks5h://s:1080"), "https://a.b/", "socks5h://s:1080"},
      {"unsupported proxy scheme", Proxies("", "ftp://sp"), "https://a.b/", nullptr},
      {"unparseable proxy", Proxies("", "sp ace:1"), "https://a.b/", nullptr},
      {"localhost never proxied", both, "https://localhost:8443/", ""},
      {"localhost in capitals", both, "https://LOCALHOST/", ""},
      {"loopback never proxied", both, "https://127.0.0.5/", ""},
      {"ipv6 loopback never proxied", both, "https://[::1]:99/", ""},
      {"star", with_no("*"), "https://api.weather.gov/", ""},
      {"empty entries", with_no(" , ,"), "https://api.weather.gov/", "http://sp:3128"},
      {"domain matches itself", with_no("weather.gov"), "https://weather.gov/", ""},
      {"domain matches subdomain", with_no("weather.gov"), "https://api.weather.gov/", ""},
      {"domain is not a substring", with_no("weather.gov"), "https://notweather.gov/", "http://sp:3128"},
      {"leading dot: subdomains only", with_no(".weather.gov"), "https://weather.gov/", "http://sp:3128"},
      {"leading dot matches subdomain", with_no(".weather.gov"), "https://api.weather.gov/", ""},
      {"star dot", with_no("*.weather.gov"), "https://api.weather.gov/", ""},
      {"letter case and blanks", with_no(" x.org , API.Weather.GOV "), "https://api.weather.gov/", ""},
      {"port must match", with_no("api.weather.gov:8443"), "https://api.weather.gov/", "http://sp:3128"},
      {"default port matches", with_no("api.weather.gov:443"), "https://api.weather.gov/", ""},
      {"explicit port matches", with_no("api.weather.gov:8443"), "https://api.weather.gov:8443/", ""},
      {"ip", with_no("10.1.2.3"), "https://10.1.2.3/", ""},
      {"other ip", with_no("10.1.2.3"), "https://10.1.2.4/", "http://sp:3128"},
      {"ipv6 entry with port", with_no("[fd00::1]:443"), "https://[fd00::1]/", ""},
      {"ipv6 entry, other port", with_no("[fd00::1]:80"), "https://[fd00::1]/", "http://sp:3128"},
      {"cidr", with_no("10.0.0.0/8"), "https://10.200.0.1/", ""},
      {"cidr outside", with_no("10.0.0.0/8"), "https://11.0.0.1/", "http://sp:3128"},
      {"cidr prefix inside a byte", with_no("10.0.0.0/9"), "https://10.128.0.1/", "http://sp:3128"},
      {"cidr does not match names", with_no("10.0.0.0/8"), "https://ten.example/", "http://sp:3128"},
      {"cidr prefix too long is ignored", with_no("10.0.0.0/33"), "https://10.0.0.1/", "http://sp:3128"},
      {"ipv4 cidr leaves ipv6 alone", with_no("0.0.0.0/0"), "https://[fd00::1]/", "http://sp:3128"},
      {"ipv6 cidr", with_no("fd00::/8"), "https://[fd12::1]/", ""},
      {"unsupported URL scheme", both, "file:///etc/passwd", nullptr},
      {"URL without host", both, "https:///x", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ProxyForURL(row.config, row.url);
    if (row.want == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      // An assertion rather than an expectation, because the next line dereferences the result. It
      // leaves the whole test, so later rows are not run after such a failure.
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, row.want);
    }
  }
}

TEST(ProxyForURL, ErrorTexts) {
  struct Row {
    ProxyConfig config;
    const char* url;
    const char* want;
  };
  const Row rows[] = {
      {{}, "ftp://a.b/", "unsupported protocol scheme \"ftp\""},
      {{}, "/points/1,2", "unsupported protocol scheme \"\""},
      {{}, "https:///x", "no Host in request URL"},
      {Proxies("", "sp ace:1"), "https://a.b/", "invalid proxy address \"sp ace:1\""},
      {Proxies("", "ftp://sp"), "https://a.b/", "proxy \"ftp://sp\": unsupported proxy scheme \"ftp\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    auto got = ProxyForURL(row.config, row.url);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), row.want);
  }
}

TEST(ProxyConfig, ReadsBothLetterCases_UpperCaseFirst_ButNotHTTPProxyUnderCGI) {
  using Env = std::map<std::string, std::string>;
  struct Row {
    const char* name;
    Env env;
    ProxyConfig want;
  };
  // Expected when REQUEST_METHOD is set along with both spellings: the lower-case value is taken
  // and the upper-case one passed over.
  ProxyConfig cgi = Proxies("http://lower", "");
  cgi.cgi = true;
  // Expected when only the upper-case HTTP_PROXY is there under CGI: no proxy is taken from it,
  // but the cgi flag is still set.
  ProxyConfig cgi_none;
  cgi_none.cgi = true;
  // CGI passes request headers as variables prefixed with HTTP_, so a header named Proxy arrives
  // as HTTP_PROXY; REQUEST_METHOD is what marks a CGI run in these rows. Elsewhere the upper-case
  // name wins when both are set, but an empty upper-case value gives way to the lower-case one.
  const Row rows[] = {
      {"nothing set", {}, {}},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://a:1"}}, Proxies("", "http://a:1")},
      {"https_proxy", {{"https_proxy", "http://b:2"}}, Proxies("", "http://b:2")},
      {"HTTP_PROXY", {{"HTTP_PROXY", "http://c:3"}}, Proxies("http://c:3", "")},
      {"http_proxy", {{"http_proxy", "http://d:4"}}, Proxies("http://d:4", "")},
      {"NO_PROXY", {{"NO_PROXY", "x.org"}}, Proxies("", "", "x.org")},
      {"no_proxy", {{"no_proxy", "y.org"}}, Proxies("", "", "y.org")},
      {"both set", {{"HTTPS_PROXY", "http://upper"}, {"https_proxy", "http://lower"}},
       Proxies("", "http://upper")},
      {"upper case empty", {{"NO_PROXY", ""}, {"no_proxy", "y.org"}}, Proxies("", "", "y.org")},
      {"CGI: HTTP_PROXY may be a request header", {{"HTTP_PROXY", "http://evil"}, {"REQUEST_METHOD", "GET"}},
       cgi_none},
      {"CGI: http_proxy still counts",
       {{"HTTP_PROXY", "http://evil"}, {"http_proxy", "http://lower"}, {"REQUEST_METHOD", "GET"}}, cgi},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProxyConfig got = ProxyConfig::FromEnvironment([&](const char* name) -> const char* {
      auto it = row.env.find(name);
      // Null means unset, as with getenv, and differs from a variable set to nothing. The pointer
      // refers to a string inside the row, which outlives the call.
      return it == row.env.end() ? nullptr : it->second.c_str();
    });
    // Comparing field by field makes a failure name the setting that differs, and shows that a
    // variable did not spill into another field.
    EXPECT_EQ(got.http_proxy, row.want.http_proxy);
    EXPECT_EQ(got.https_proxy, row.want.https_proxy);
    EXPECT_EQ(got.no_proxy, row.want.no_proxy);
    EXPECT_EQ(got.cgi, row.want.cgi);
  }
}

}  // namespace
}  // namespace weather
