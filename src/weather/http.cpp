#include "weather/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <tavrin/base/format.h>

namespace weather {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The first of the variables that is set and not empty.
std::string GetenvAny(const char* a, const char* b) {
  std::string v = Getenv(a);
  return v.empty() ? Getenv(b) : v;
}

// ---- addresses ----

struct IP {
  std::array<unsigned char, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
  bool v4 = false;
};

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

bool Equal(const IP& a, const IP& b) { return a.bytes == b.bytes; }

// A network in CIDR notation, with the prefix counted over the 16 bytes.
struct Network {
  IP ip;
  int prefix = 0;
  bool Contains(const IP& x) const {
    if (ip.v4 != x.v4) return false;
    int bits = prefix;
    for (size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
      unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
      if ((ip.bytes[i] & mask) != (x.bytes[i] & mask)) return false;
    }
    return true;
  }
};

std::optional<Network> ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  auto ip = ParseIP(s.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view bits = s.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 ||
      !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int n = std::stoi(std::string(bits));
  if (n > (ip->v4 ? 32 : 128)) return std::nullopt;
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
  std::optional<IP> ip = ParseIP(host);
  if (EqualFold(host, "localhost") || (ip && IsLoopback(*ip))) return true;
  std::string lhost = Lower(host);
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string entry = Lower(Trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (auto net = ParseCIDR(entry); net && ip && net->Contains(*ip)) return true;
      continue;
    }
    auto [ehost, eport] = SplitHostPort(entry);
    if (ehost.empty()) continue;
    bool port_ok = eport.empty() || eport == port;
    if (auto eip = ParseIP(ehost)) {
      if (ip && Equal(*eip, *ip) && port_ok) return true;
      continue;
    }
    // "example.com" covers the host and its subdomains, ".example.com" and
    // "*.example.com" only the subdomains.
    bool match_host = true;
    if (ehost.rfind("*.", 0) == 0) ehost.erase(0, 1);
    if (ehost.front() == '.') {
      match_host = false;
    } else {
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

tavrin::base::Result<Target> ParseTarget(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(boost::core::string_view(url.data(), url.size()));
  if (!u) return tavrin::base::Unexpected(tavrin::base::Errorf("parse %q: %s", url, u.error().message()));
  Target t;
  t.scheme = Lower(std::string_view(u->scheme().data(), u->scheme().size()));
  if (t.scheme != "http" && t.scheme != "https") {
    return tavrin::base::Unexpected(tavrin::base::Errorf("unsupported protocol scheme %q", t.scheme));
  }
  t.host = u->host_address();
  if (t.host.empty()) return tavrin::base::Unexpected(tavrin::base::New("no Host in request URL"));
  t.port = u->has_port() ? std::string(u->port()) : std::string(t.scheme == "https" ? "443" : "80");
  return t;
}

}  // namespace

// ---- proxies ----

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.http_proxy = GetenvAny("HTTP_PROXY", "http_proxy");
  c.https_proxy = GetenvAny("HTTPS_PROXY", "https_proxy");
  c.no_proxy = GetenvAny("NO_PROXY", "no_proxy");
  c.cgi = !Getenv("REQUEST_METHOD").empty();
  if (c.cgi) c.http_proxy = Getenv("http_proxy");
  return c;
}

tavrin::base::Result<std::string> ProxyForURL(const ProxyConfig& config, std::string_view url) {
  auto target = ParseTarget(url);
  if (!target) return tavrin::base::Unexpected(target.error());
  const std::string& proxy = target->scheme == "https" ? config.https_proxy : config.http_proxy;
  if (proxy.empty() || Bypasses(config.no_proxy, target->host, target->port)) return std::string();

  auto parse = [](std::string_view s) -> std::optional<boost::urls::url_view> {
    auto u = boost::urls::parse_uri(boost::core::string_view(s.data(), s.size()));
    if (!u || u->scheme().empty() || u->encoded_host().empty()) return std::nullopt;
    return *u;
  };
  std::string text = proxy;
  auto u = parse(text);
  if (!u) {
    text = "http://" + proxy;
    u = parse(text);
  }
  if (!u) return tavrin::base::Unexpected(tavrin::base::Errorf("invalid proxy address %q", proxy));
  std::string scheme = Lower(std::string_view(u->scheme().data(), u->scheme().size()));
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return tavrin::base::Unexpected(tavrin::base::Errorf("proxy %q: unsupported proxy scheme %q", proxy, scheme));
  }
  return text;
}

HTTPClientOptions HTTPClientOptions::FromEnvironment() {
  HTTPClientOptions o;
  o.proxy = ProxyConfig::FromEnvironment();
  o.ca_file = Getenv("SSL_CERT_FILE");
  o.ca_dir = Getenv("SSL_CERT_DIR");
  return o;
}

// ---- requests ----

void HTTPRequest::SetHeader(std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

tavrin::base::Result<HTTPRequest> NewRequest(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(boost::core::string_view(url.data(), url.size()));
  if (!u) return tavrin::base::Unexpected(tavrin::base::Errorf("parse %q: %s", url, u.error().message()));
  return HTTPRequest{std::string(url), {}};
}

// ---- the client ----

namespace {

const tavrin::base::Error ErrClientClosed = tavrin::base::New("http client closed");

// Initialises libcurl (and through it the TLS library) once per process.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool ValidHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request on its way. The caller builds it, the worker owns it while it
// runs, and the completion fields are handed back under mu.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  // The current hop, written by the worker (by the caller before submitting).
  std::string url;
  std::string body;
  long status = 0;            // of the last status line seen
  bool headers_done = false;  // a final response's headers have all arrived
  bool body_too_long = false;  // the body went beyond kMaxBody
  char errbuf[CURL_ERROR_SIZE] = {};
  int redirects = 0;

  // Completion; the fields above are the caller's once done is set.
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  bool cancelled = false;
  tavrin::base::Error err;         // no response
  tavrin::base::Error body_error;  // a response whose body was cut short

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

// A body is cut off beyond this: an answer that never ends must not take
// all of the process's memory. The service's answers are far smaller.
constexpr size_t kMaxBody = 16 << 20;

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->body.empty()) {
    // A body of known length (within the limit) gets its room at once,
    // rather than being copied over and over as it grows.
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        static_cast<uint64_t>(length) <= kMaxBody) {
      t->body.reserve(static_cast<size_t>(length));
    }
  }
  if (size * n > kMaxBody - t->body.size()) {
    t->body_too_long = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  t->body.append(data, size * n);
  return size * n;
}

// Watches the header lines for the status line and the end of the headers
// of a final (not 1xx) response.
size_t WriteHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    long code = 0;
    for (size_t i = sp == std::string_view::npos ? line.size() : sp + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      code = code * 10 + (line[i] - '0');
    }
    t->status = code;
    t->headers_done = false;
  } else if ((line == "\r\n" || line == "\n") && t->status >= 200) {
    t->headers_done = true;
  }
  return size * n;
}

// Points the transfer at url: checks the scheme and host and picks the proxy.
tavrin::base::Error Aim(Transfer& t, const HTTPClientOptions& options, const std::string& url) {
  t.url = url;
  t.body.clear();
  t.status = 0;
  t.headers_done = false;
  t.errbuf[0] = '\0';
  if (auto target = ParseTarget(url); !target) return target.error();
  auto proxy = ProxyForURL(options.proxy, url);
  if (!proxy) return proxy.error();
  if (curl_easy_setopt(t.easy, CURLOPT_URL, url.c_str()) != CURLE_OK ||
      curl_easy_setopt(t.easy, CURLOPT_PROXY, proxy->c_str()) != CURLE_OK) {
    return tavrin::base::New("cannot set the request URL");
  }
  return {};
}

}  // namespace

struct HTTPClient::Worker {
  explicit Worker(const HTTPClientOptions& opts) : options(opts) {
    GlobalInit();
    multi = curl_multi_init();
    share = curl_share_init();
    epoll = epoll_create1(EPOLL_CLOEXEC);
    wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake;
    if (!multi || !share || epoll < 0 || wake < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &ev) != 0) {
      std::fprintf(stderr, "weather: the HTTP client cannot be initialised\n");
      std::abort();
    }
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1000L);
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Worker::OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Worker::OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Worker::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Worker::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "http-client");
      Run();
    });
  }

  ~Worker() {
    {
      std::lock_guard lk(mu);
      stopping = true;
    }
    Wake();
    thread.join();
    curl_multi_cleanup(multi);
    // Transfers still referenced by a caller keep the share busy; they are all
    // finished by now, and a busy share is left to the process's end.
    curl_share_cleanup(share);
    close(wake);
    close(epoll);
  }

  // Hands a prepared transfer to the worker; false once stopping.
  bool Submit(const std::shared_ptr<Transfer>& t) {
    {
      std::lock_guard lk(mu);
      if (stopping) return false;
      queue.push_back({t, false});
    }
    Wake();
    return true;
  }

  void Cancel(const std::shared_ptr<Transfer>& t) {
    {
      std::lock_guard lk(mu);
      queue.push_back({t, true});
    }
    Wake();
  }

  struct Command {
    std::shared_ptr<Transfer> transfer;
    bool cancel;
  };

  void Wake() {
    uint64_t one = 1;
    // A full counter still wakes the worker, so a failed write loses nothing.
    [[maybe_unused]] ssize_t n = write(wake, &one, sizeof one);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Worker*>(user)->share_locks[static_cast<size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Worker*>(user)->share_locks[static_cast<size_t>(data)].unlock();
  }

  // libcurl says which sockets to watch for what; they are watched with
  // epoll, so a wake-up costs the sockets that are ready, not all of them.
  static int OnSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* w = static_cast<Worker*>(user);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(w->epoll, EPOLL_CTL_DEL, s, nullptr);  // fails harmlessly once closed
      return 0;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.fd = s;
    if (epoll_ctl(w->epoll, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT) {
      epoll_ctl(w->epoll, EPOLL_CTL_ADD, s, &ev);
    }
    return 0;
  }

  // libcurl's one timer: due timeout_ms from now, or none when negative.
  static int OnTimer(CURLM*, long timeout_ms, void* user) {
    auto* w = static_cast<Worker*>(user);
    w->timer = timeout_ms < 0 ? std::nullopt
                              : std::optional(std::chrono::steady_clock::now() +
                                              std::chrono::milliseconds(timeout_ms));
    return 0;
  }

  static void Complete(const std::shared_ptr<Transfer>& t, tavrin::base::Error err,
                       bool cancelled = false) {
    std::lock_guard lk(t->mu);
    t->err = std::move(err);
    t->cancelled = cancelled;
    t->done = true;
    t->cv.notify_all();
  }

  // The worker thread's loop: apply queued commands, sleep until a socket is
  // ready, libcurl's timer is due or a caller wakes it, let libcurl act on
  // what happened, then finish the transfers that are done.
  void Run() {
    std::vector<Command> commands;
    std::array<epoll_event, 64> events;
    for (;;) {
      bool stop;
      {
        std::lock_guard lk(mu);
        commands.swap(queue);
        stop = stopping;
      }
      for (Command& c : commands) Apply(c, stop);
      commands.clear();
      if (stop) break;

      int wait_ms = -1;
      if (timer) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*timer - std::chrono::steady_clock::now());
        wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60000));
      }
      int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), wait_ms);
      int running = 0;
      for (int i = 0; i < n; ++i) {
        const epoll_event& ev = events[i];
        if (ev.data.fd == wake) {
          uint64_t count;
          [[maybe_unused]] ssize_t r = read(wake, &count, sizeof count);
          continue;
        }
        int flags = ((ev.events & EPOLLIN) ? CURL_CSELECT_IN : 0) |
                    ((ev.events & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                    ((ev.events & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
        curl_multi_socket_action(multi, ev.data.fd, flags, &running);
      }
      if (timer && *timer <= std::chrono::steady_clock::now()) {
        timer.reset();
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      DrainMessages();
    }
    for (auto& [easy, t] : active) {
      curl_multi_remove_handle(multi, easy);
      Complete(t, ErrClientClosed);
    }
    active.clear();
  }

  void DrainMessages() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      CURLcode code = m->data.result;
      Finish(easy, code);  // invalidates m
    }
  }

  void Apply(const Command& c, bool stop) {
    const std::shared_ptr<Transfer>& t = c.transfer;
    if (c.cancel) {
      auto it = active.find(t->easy);
      if (it == active.end()) return;  // already finished
      active.erase(it);
      curl_multi_remove_handle(multi, t->easy);
      Complete(t, tavrin::base::Error(), /*cancelled=*/true);
      return;
    }
    if (stop) {
      Complete(t, ErrClientClosed);
      return;
    }
    if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
      Complete(t, tavrin::base::New("cannot start the transfer"));
      return;
    }
    active.emplace(t->easy, t);
  }

  void Finish(CURL* easy, CURLcode code) {
    auto it = active.find(easy);
    if (it == active.end()) return;
    std::shared_ptr<Transfer> t = std::move(it->second);
    active.erase(it);
    curl_multi_remove_handle(multi, easy);
    tavrin::base::Error failure;
    if (code != CURLE_OK) {
      failure = t->body_too_long
                    ? tavrin::base::Errorf("response body longer than %d bytes", kMaxBody)
                    : tavrin::base::New(t->errbuf[0] ? std::string(t->errbuf) : curl_easy_strerror(code));
      // Without a complete response head there is no response at all.
      if (!t->headers_done) {
        Complete(t, failure);
        return;
      }
    }
    char* location = nullptr;
    if (IsRedirect(t->status) &&
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
      std::string next = location;
      if (++t->redirects > options.max_redirects) {
        t->url = next;
        Complete(t, tavrin::base::Errorf("stopped after %d redirects", options.max_redirects));
        return;
      }
      if (tavrin::base::Error err = Aim(*t, options, next)) {
        Complete(t, err);
        return;
      }
      if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        Complete(t, tavrin::base::New("cannot start the transfer"));
        return;
      }
      active.emplace(easy, std::move(t));
      return;
    }
    {
      std::lock_guard lk(t->mu);
      t->body_error = failure;
    }
    Complete(t, tavrin::base::Error());
  }

  const HTTPClientOptions& options;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  int epoll = -1;
  int wake = -1;  // an eventfd: callers write to it to wake the worker
  std::optional<std::chrono::steady_clock::time_point> timer;  // worker thread only
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> share_locks;

  std::mutex mu;  // guards queue and stopping
  std::vector<Command> queue;
  bool stopping = false;

  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;  // worker thread only
  std::thread thread;
};

HTTPClient::HTTPClient(HTTPClientOptions options)
    : options_(std::move(options)), worker_(std::make_unique<Worker>(options_)) {}

HTTPClient::~HTTPClient() = default;

tavrin::base::Result<HTTPResponse> HTTPClient::Do(const tavrin::base::Context& ctx, const HTTPRequest& request) {
  auto fail = [&](const std::string& url, const tavrin::base::Error& err) {
    return tavrin::base::Unexpected(tavrin::base::Errorf("Get %q: %w", url, err));
  };
  auto t = std::make_shared<Transfer>();
  t->easy = curl_easy_init();
  if (!t->easy) return fail(request.url, tavrin::base::New("cannot create a transfer"));
  for (const auto& [name, value] : request.headers) {
    if (!ValidHeader(name, value)) {
      return fail(request.url, tavrin::base::Errorf("invalid header field %q", name));
    }
    // "Name;" is how libcurl sends a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(t->headers, line.c_str());
    if (!next) return fail(request.url, tavrin::base::New("out of memory"));
    t->headers = next;
  }

  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_SHARE, worker_->share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &WriteHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  // Only http and https, on every hop; redirects are followed here, one hop
  // at a time, so that each hop gets its own proxy decision.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, options_.ca_file.c_str());
  }
  // Without SSL_CERT_DIR the trust is the bundle alone (the system's, or
  // SSL_CERT_FILE), not also libcurl's built-in certificate directory: a
  // trust made from one file is loaded once and kept for every later
  // connection, where a directory would have it loaded again for each one.
  const char* ca_dir = options_.ca_dir.empty() ? nullptr : options_.ca_dir.c_str();
  curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, ca_dir);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  // Wait for a connection that can multiplex (HTTP/2) rather than open more.
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  // Removing a transfer that is still resolving a name must not wait for the
  // resolver thread: that would stall every other transfer.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);

  if (tavrin::base::Error err = Aim(*t, options_, request.url)) return fail(request.url, err);
  if (ctx.Done()) return fail(request.url, ctx.Err());
  if (!worker_->Submit(t)) return fail(request.url, ErrClientClosed);

  std::unique_lock lk(t->mu);
  if (!tavrin::base::Wait(ctx, t->cv, lk, [&] { return t->done; })) {
    lk.unlock();
    worker_->Cancel(t);
    lk.lock();
    t->cv.wait(lk, [&] { return t->done; });
  }
  if (t->err) return fail(t->url, t->err);
  // Cancelled after the response head: a response whose body was cut short.
  if (t->cancelled && !t->headers_done) return fail(t->url, ctx.Err());
  return HTTPResponse{t->status, std::move(t->body), t->url,
                      t->cancelled ? ctx.Err() : t->body_error};
}

// ---- the shared client ----

namespace {

struct DefaultHolder {
  std::mutex mu;
  std::shared_ptr<HTTPClient> client;
};

DefaultHolder& Holder() {
  // The TLS library cleans up in an exit handler; initialising it before
  // the holder exists makes that handler run after the holder's destructor,
  // which closes the shared client's connections.
  GlobalInit();
  static DefaultHolder holder;
  return holder;
}

}  // namespace

std::shared_ptr<HTTPClient> DefaultHTTPClient() {
  DefaultHolder& h = Holder();
  std::lock_guard lk(h.mu);
  if (!h.client) h.client = std::make_shared<HTTPClient>(HTTPClientOptions::FromEnvironment());
  return h.client;
}

void SetDefaultHTTPClient(std::shared_ptr<HTTPClient> client) {
  DefaultHolder& h = Holder();
  std::shared_ptr<HTTPClient> old;
  {
    std::lock_guard lk(h.mu);
    old = std::exchange(h.client, std::move(client));
  }
  // old is released outside the lock: its destructor joins a thread.
}

}  // namespace weather
