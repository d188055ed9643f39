/*
 * Plays a weather service on loopback, reached as an HTTP proxy that ends the TLS tunnel itself.
 * Startup loads the recorded answers and makes a CA before any thread runs, so those are read
 * later without locks. One coroutine accepts connections and deals them out to single-threaded
 * loops, where another takes each through CONNECT, handshake and a series of requests, with
 * routing choosing a recorded or adapted body. The loops share atomic counters and a locked cache
 * of per-host TLS contexts. Shutdown stops and joins the threads before destroying what the
 * coroutines use.
 */
#include "fake_weather.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace weather::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Errors come back as values, so each await can decide which counter a failure belongs to.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "fake weather: %s\n", what.c_str());
  // Prints OpenSSL's own queued reasons as well; nothing appears when the failure came from
  // elsewhere.
  ERR_print_errors_fp(stderr);
  std::exit(2);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) Die("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// ---- the throw-away CA ----

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// X509_add_ext stores a copy, so the extension made here is still ours to free. Position -1
// appends it.
void AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!ext || X509_add_ext(cert, ext, -1) != 1) Die("cannot add a certificate extension");
  X509_EXTENSION_free(ext);
}

// A certificate for key named cn: the CA's own (self-signed) when issuer is
// null, else a server leaf for subject_alt_name signed by the issuer.
Cert MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
              const std::string& subject_alt_name) {
  // Shared by all certificates of the process, so each one gets a serial number of its own.
  static std::atomic<long> serial{1};
  Cert x(X509_new());
  if (!x) Die("cannot make a certificate");
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  // Starting an hour in the past tolerates clocks that disagree a little; the end is two days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 2L * 24 * 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  // For the CA the issuer is its own subject, so the name entry has to be added before this copy
  // is taken.
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives the extension builder both certificates, because the key identifiers below are computed
  // from them. The public key must therefore already be set.
  X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  if (!issuer) {
    AddExtension(x.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(x.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The leaves' authority key identifier is taken from this one, so the CA cannot do without it.
    AddExtension(x.get(), &ctx, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(x.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(x.get(), &ctx, NID_key_usage, "critical,digitalSignature");
    AddExtension(x.get(), &ctx, NID_ext_key_usage, "serverAuth");
    AddExtension(x.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    // Clients match the host against this entry, so it has to carry the name they asked for.
    AddExtension(x.get(), &ctx, NID_subject_alt_name, subject_alt_name.c_str());
  }
  // Signing comes last because the signature covers every field and extension set above. Without
  // an issuer key the certificate signs itself.
  if (X509_sign(x.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) Die("cannot sign a certificate");
  return x;
}

// The memory BIO owns the bytes that data points to, so they are copied out before it is freed.
std::string ToPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

bool IsIPLiteral(const std::string& host) {
  return !host.empty() && (host.find(':') != std::string::npos ||
                           host.find_first_not_of("0123456789.") == std::string::npos);
}

// ---- the recorded answers ----

// Grid cells follow the coordinates the way a real service's do: nearby
// points share an office, and each call of a load run gets a cell of its own.
constexpr std::array<std::string_view, 8> kOffices = {"TOP", "LOX", "OKX", "BOU", "SEW", "MFL", "FWD", "LOT"};

// The recorded points answer names this cell in its forecast URLs; the fake
// puts the derived cell in its place.
constexpr std::string_view kRecordedCell = "/gridpoints/TAE/58,65";

// The whole text must be a number: 39.7x and an empty string both fail. from_chars also accepts
// inf and nan, hence the last test.
bool ParseDouble(std::string_view s, double& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(out);
}

// A minus sign parses into a long, so the sign is checked afterwards and -3 is refused.
bool ParseCount(std::string_view s, long& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 0 && !s.empty();
}

// Exactly n ASCII capitals, whatever the locale.
bool IsUpper(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Exactly one body applies, and shared wins when it is set. Body() returns a view, so the reply
// has to stay alive until the answer is written.
struct Reply {
  int status = 200;
  const std::string* shared = nullptr;  // a body kept by the fake, or
  std::string own;                      // one made for this request
  std::string_view Body() const { return shared ? std::string_view(*shared) : std::string_view(own); }
};

// Normal ways for a client to leave between requests.
bool IsClose(const boost::system::error_code& ec) {
  // A truncated stream means the peer closed TCP without the TLS goodbye, which many clients do.
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

}  // namespace

// Stays at one address for its whole life, since the coroutines and their completion handlers keep
// a pointer to it.
class FakeWeather::Impl {
 public:
  // The order matters: answers and CA first, then the loops and the listening socket, and the
  // threads last, so no request meets a half-built object.
  explicit Impl(FakeWeatherOptions options) : options_(std::move(options)) {
    LoadAnswers();
    MakeCA();
    // One loop per thread, each with its own reactor: connections are dealt
    // out among them, and nothing of one connection ever crosses threads.
    for (int i = 0; i < std::max(1, options_.threads); ++i) {
      loops_.push_back(std::make_unique<asio::io_context>(1));
      // Keeps run() from returning on a loop that has no connection yet.
      work_.push_back(std::make_unique<Work>(loops_.back()->get_executor()));
    }
    acceptor_ = std::make_unique<tcp::acceptor>(*loops_[0]);
    boost::system::error_code ec;
    // Port 0 lets the kernel pick a free port, which is read back below once the socket is bound,
    // so several fakes can run side by side.
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_->open(at.protocol(), ec);
    // Each step runs only if the ones before it worked, so the message at the end reports the
    // first error.
    if (!ec) acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_->bind(at, ec);
    // The kernel caps the backlog at net.core.somaxconn; a burst of
    // thousands of connects must not overflow it into SYN retries.
    if (!ec) acceptor_->listen(65535, ec);
    if (ec) Die("cannot listen on 127.0.0.1: " + ec.message());
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(*loops_[0], AcceptLoop(), [this](std::exception_ptr e) { Failed(e); });
    for (auto& loop : loops_) threads_.emplace_back([&loop] { loop->run(); });
  }

  ~Impl() {
    // Stop the loops, then destroy them (and with them every connection's
    // frame) while the contexts, answers and counters those frames use
    // still live. The first goes first: its pending accept may hold a socket
    // of any other.
    for (auto& loop : loops_) loop->stop();
    for (std::thread& t : threads_) t.join();
    // Still registered with the first loop, so it goes after the threads have ended and before
    // that loop does.
    acceptor_.reset();
    work_.clear();
    for (auto& loop : loops_) loop.reset();
    std::error_code ignored;
    // The overload with an error code is used because a destructor must not throw; a leftover
    // directory is accepted.
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string ProxyURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& CAFile() const { return ca_file_; }
  // Takes effect for requests read afterwards. A request already held stays unanswered even when
  // this is switched off again.
  void SetSilent(bool silent) { silent_.store(silent); }
  void ResetPeak() {
    // Restarts from the connections open now, not from zero, as those still count towards the next
    // peak. The lag sum is left alone because intervals of it are taken with Minus.
    peak_open_.store(open_.load());
    lag_us_max_.store(0);
  }

  FakeWeatherCounts Counts() const {
    // The counters are loaded one after another, not as one snapshot, so under load related
    // figures can differ slightly, such as requests routed and answered.
    FakeWeatherCounts c;
    c.accepted = accepted_.load();
    c.connects = connects_.load();
    c.handshakes = handshakes_.load();
    c.points = points_.load();
    c.forecasts = forecasts_.load();
    c.alerts = alerts_.load();
    c.unknown = unknown_.load();
    c.no_user_agent = no_user_agent_.load();
    c.answered = answered_.load();
    c.proxy_errors = proxy_errors_.load();
    c.tls_errors = tls_errors_.load();
    c.io_errors = io_errors_.load();
    c.open = open_.load();
    c.peak_open = peak_open_.load();
    c.held = held_.load();
    c.lag_us_sum = lag_us_sum_.load();
    c.lag_us_max = lag_us_max_.load();
    return c;
  }

 private:
  // Counts a connection as open for its lifetime.
  class OpenGauge {
   public:
    // Raises the peak without a lock. A failed exchange reloads peak, so with now = 5 and another
    // thread storing 7 in between, the loop ends and 7 stays.
    explicit OpenGauge(Impl& impl) : impl_(impl) {
      uint64_t now = ++impl_.open_;
      uint64_t peak = impl_.peak_open_.load();
      while (now > peak && !impl_.peak_open_.compare_exchange_weak(peak, now)) {
      }
    }
    // Runs on every way out of Serve, including the destruction of a suspended frame.
    ~OpenGauge() { --impl_.open_; }
    OpenGauge(const OpenGauge&) = delete;
    OpenGauge& operator=(const OpenGauge&) = delete;

   private:
    Impl& impl_;
  };

  void LoadAnswers() {
    const std::string dir = options_.testdata;
    std::string points = ReadFile(dir + "/points-tae-sumatra-fl.json");
    // Cuts the text at each recorded cell and keeps the path prefix with the piece before it.
    // Three occurrences give three pieces here and a fourth for the rest, with one gap for a cell
    // between neighbours.
    for (size_t at; (at = points.find(kRecordedCell)) != std::string::npos;) {
      points_parts_.push_back(points.substr(0, at) + "/gridpoints/");
      points.erase(0, at + kRecordedCell.size());
    }
    if (points_parts_.empty()) Die("the recorded points answer names no forecast cell");
    // The tail is kept even when empty, so there is always one piece more than there are gaps.
    points_parts_.push_back(points);
    forecasts_bodies_ = {ReadFile(dir + "/forecast-bmx-32-69-tuscaloosa-al.json"),
                         ReadFile(dir + "/forecast-bou-denver-co.json")};
    alerts_body_ = ReadFile(dir + "/alerts-area-tx.json");
    not_found_body_ = ReadFile(dir + "/problem-invalid-point-404.json");
  }

  void MakeCA() {
    ca_key_.reset(EVP_EC_gen("P-256"));
    // One key serves all host certificates, so a new host costs a signature but no key generation.
    leaf_key_.reset(EVP_EC_gen("P-256"));
    if (!ca_key_ || !leaf_key_) Die("cannot make keys");
    // The null issuer selects the self-signed branch.
    ca_cert_ = MakeCert(ca_key_.get(), "weather load rig throw-away CA", nullptr, nullptr, "");
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/weather-load-rig-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so pattern names the new directory
    // afterwards.
    if (!mkdtemp(pattern.data())) Die("cannot make a temporary directory");
    dir_ = pattern;
    ca_file_ = dir_ + "/ca.pem";
    // Only the certificate reaches the disk, for clients to load; the CA's private key stays in
    // memory.
    std::ofstream(ca_file_, std::ios::binary) << ToPEM(ca_cert_.get());
  }

  // The TLS context whose certificate names host, made on first use.
  asio::ssl::context* ContextFor(const std::string& host) {
    // Held while the certificate is made too, so two loops asking for the same host at once end up
    // with one context.
    std::lock_guard lock(contexts_mu_);
    auto it = contexts_.find(host);
    // Callers may keep this pointer without the lock: entries are never removed, and the map holds
    // each context through a pointer of its own.
    if (it != contexts_.end()) return it->second.get();
    // Only the server under test connects; a flood of names is a fault.
    if (contexts_.size() >= 64) return nullptr;
    Cert leaf = MakeCert(leaf_key_.get(), host, ca_cert_.get(), ca_key_.get(),
                         (IsIPLiteral(host) ? "IP:" : "DNS:") + host);
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    // OpenSSL takes its own reference to both, so leaf may go at the end of this function. With
    // the certificate set first, setting the key also checks that the two match.
    if (SSL_CTX_use_certificate(ctx->native_handle(), leaf.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx->native_handle(), leaf_key_.get()) != 1) {
      Die("cannot make a TLS context");
    }
    return contexts_.emplace(host, std::move(ctx)).first->second.get();
  }

  void RecordLag(std::chrono::steady_clock::duration lag) {
    // A negative duration is raised to zero before the cast, which would otherwise turn it into a
    // huge unsigned value.
    const auto us = static_cast<uint64_t>(
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(lag).count()));
    lag_us_sum_ += us;
    uint64_t max = lag_us_max_.load();
    // The same lock-free maximum as in OpenGauge.
    while (us > max && !lag_us_max_.compare_exchange_weak(max, us)) {
    }
  }

  // Every spawned coroutine ends here; a null pointer is the normal end.
  void Failed(std::exception_ptr e) {
    if (e) ++io_errors_;
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      // The loop is chosen before the accept because the new socket is bound to it from the start.
      // With 4 loops, successive accepts go to 0, 1, 2, 3, 0.
      asio::io_context& loop = *loops_[next_loop_++ % loops_.size()];
      auto [ec, socket] = co_await acceptor_->async_accept(loop, kUseTuple);
      // An aborted accept or a closed acceptor ends the loop; any other error is retried.
      if (ec == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
      if (ec) {
        // Out of descriptors, most likely: count it and let some close.
        ++io_errors_;
        // Without the pause a lasting error would make this coroutine spin and starve the
        // connections on the first loop.
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
        co_await pause.async_wait(kUseTuple);
        continue;
      }
      ++accepted_;
      asio::co_spawn(loop, Serve(std::move(socket)), [this](std::exception_ptr e) { Failed(e); });
    }
  }

  asio::awaitable<void> Serve(tcp::socket socket) {
    // Declared first and so destroyed last, which counts the connection as open through every
    // return below.
    OpenGauge gauge(*this);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Serves both the plain CONNECT and the requests inside TLS, which is one more reason it must
    // be empty when the protocol changes.
    beast::flat_buffer buffer;

    http::request_parser<http::empty_body> head;
    // A longer header ends the read with an error, which counts as a proxy error.
    head.header_limit(8192);
    auto [ec, n] = co_await http::async_read(socket, buffer, head, kUseTuple);
    if (ec) {
      if (!IsClose(ec)) ++proxy_errors_;
      co_return;
    }
    std::string target(head.get().target());
    // The client waits for the tunnel before it speaks TLS: bytes already
    // here belong to no protocol this fake speaks.
    if (head.get().method() != http::verb::connect || buffer.size() != 0) {
      ++proxy_errors_;
      static constexpr std::string_view kRefused =
          "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      // The result is ignored because the connection closes either way.
      co_await asio::async_write(socket, asio::buffer(kRefused), kUseTuple);
      co_return;
    }
    // Splits at the last colon, so api.weather.gov:443 gives api.weather.gov and [::1]:443 gives
    // [::1], which the next line strips to ::1.
    std::string host = target.substr(0, target.rfind(':'));
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Looked up before the tunnel is confirmed, so a host that gets no context sees a closed
    // connection and never a 200.
    asio::ssl::context* ctx = host.empty() ? nullptr : ContextFor(host);
    if (!ctx) {
      ++proxy_errors_;
      co_return;
    }
    static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kEstablished), kUseTuple); wec) {
      if (!IsClose(wec)) ++io_errors_;
      co_return;
    }
    ++connects_;

    // From here on the stream owns the socket; the plain one must not be used again.
    beast::ssl_stream<tcp::socket> tls(std::move(socket), *ctx);
    if (auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kUseTuple); hec) {
      ++tls_errors_;
      co_return;
    }
    ++handshakes_;

    asio::steady_timer delay(co_await asio::this_coro::executor);
    for (;;) {
      // A parser handles one message only, so each request gets a new one, while buffer persists
      // and may already hold the start of the next request.
      http::request_parser<http::string_body> parser;
      parser.header_limit(16384);
      parser.body_limit(65536);
      // rn counts the bytes this read consumed. Zero of them together with an empty buffer shows
      // that no request had begun.
      auto [rec, rn] = co_await http::async_read(tls, buffer, parser, kUseTuple);
      if (rec) {
        // A client leaving between requests is the normal end; leaving in
        // the middle of one is not.
        if (!(IsClose(rec) && rn == 0 && buffer.size() == 0)) ++io_errors_;
        co_return;
      }
      // Taken once the whole request is in, so time spent waiting for the client does not count as
      // lag.
      const auto read_at = std::chrono::steady_clock::now();
      const http::request<http::string_body>& req = parser.get();
      if (req.find(http::field::user_agent) == req.end()) ++no_user_agent_;
      // Routing comes before the silent check, so a held request appears in the counters by kind
      // but not among those answered.
      Reply reply = Route(req.method(), req.target());
      if (silent_.load()) {
        ++held_;
        co_await HoldUntilClosed(tls);
        --held_;
        co_return;
      }
      if (options_.delay.count() > 0) {
        // Suspends this connection only; the thread goes on serving the others on its loop.
        delay.expires_after(options_.delay);
        co_await delay.async_wait(kUseTuple);
      }
      const bool keep_alive = req.keep_alive();
      // A view into reply or into a loaded body; both outlive the write below.
      const std::string_view body = reply.Body();
      // Route sets no status but 200 and 404, so two reason phrases and two content types are
      // enough.
      std::string head_text = "HTTP/1.1 " + std::to_string(reply.status) + (reply.status == 200 ? " OK" : " Not Found") +
                              "\r\nServer: weather-load-rig\r\nContent-Type: " +
                              (reply.status == 200 ? "application/geo+json" : "application/problem+json") +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                              (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
      // Header and body go out as two buffers in one write, which spares copying a large body
      // behind the header.
      std::array<asio::const_buffer, 2> out = {asio::buffer(head_text), asio::buffer(body.data(), body.size())};
      if (auto [wec, wn] = co_await asio::async_write(tls, out, kUseTuple); wec) {
        if (!IsClose(wec)) ++io_errors_;
        co_return;
      }
      ++answered_;
      // The intended delay is subtracted: with a delay of 200 ms and 205 ms elapsed, the recorded
      // lag is 5 ms. It includes the time to write the answer.
      RecordLag(std::chrono::steady_clock::now() - read_at - options_.delay);
      if (!keep_alive) co_return;
    }
  }

  // Reads, and drops, whatever comes until the client goes away.
  asio::awaitable<void> HoldUntilClosed(beast::ssl_stream<tcp::socket>& tls) {
    std::array<char, 512> scratch;
    for (;;) {
      // Reading is how the client's departure gets noticed; without a pending read the held
      // connection would never end by itself.
      auto [ec, n] = co_await tls.async_read_some(asio::buffer(scratch), kUseTuple);
      if (ec) co_return;
    }
  }

  Reply Route(http::verb method, std::string_view target) {
    if (target.starts_with("https://") || target.starts_with("http://")) {
      size_t path = target.find('/', target.find("//") + 2);
      target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
    }
    target = target.substr(0, target.find('?'));
    Reply r;
    if (method == http::verb::get) {
      // The numbers given to substr here and below are the lengths of the prefixes just tested. A
      // malformed remainder falls through to the 404, as does any method but GET.
      if (target.starts_with("/points/") && PointsAnswer(target.substr(8), r.own)) {
        ++points_;
        return r;
      }
      if (target.starts_with("/gridpoints/") && ForecastAnswer(target.substr(12), r)) {
        ++forecasts_;
        return r;
      }
      if (target.starts_with("/alerts/active/area/") && IsUpper(target.substr(20), 2)) {
        ++alerts_;
        r.shared = &alerts_body_;
        return r;
      }
    }
    ++unknown_;
    r.status = 404;
    r.shared = &not_found_body_;
    return r;
  }

  // "LAT,LON": the recorded points answer with the cell of that point.
  bool PointsAnswer(std::string_view where, std::string& out) const {
    size_t comma = where.find(',');
    double lat = 0, lon = 0;
    if (comma == std::string_view::npos || !ParseDouble(where.substr(0, comma), lat) ||
        !ParseDouble(where.substr(comma + 1), lon)) {
      return false;
    }
    // Derives the cell from the coordinates alone, so a point always gets the same one. For
    // 39.7456,-97.0892 the sum is about -13.05, so 13 % 8 = 5 picks MFL. x is 9708 % 150 + 1 = 109
    // and y is 3974 % 150 + 1 = 75, giving MFL/109,75.
    const auto office = kOffices[static_cast<size_t>(std::fabs(lat * 7 + lon * 3)) % kOffices.size()];
    const long x = static_cast<long>(std::fabs(lon * 100)) % 150 + 1;
    const long y = static_cast<long>(std::fabs(lat * 100)) % 150 + 1;
    const std::string cell = std::string(office) + "/" + std::to_string(x) + "," + std::to_string(y);
    out.reserve(points_parts_.size() * cell.size() + 4096);
    for (size_t i = 0; i < points_parts_.size(); ++i) {
      // The cell goes before each piece except the first, which fills exactly the gaps LoadAnswers
      // cut.
      if (i > 0) out += cell;
      out += points_parts_[i];
    }
    return true;
  }

  // "WFO/X,Y/forecast": one of the recorded forecasts, the same for a cell.
  bool ForecastAnswer(std::string_view cell, Reply& r) const {
    constexpr std::string_view kTail = "/forecast";
    // The slash must be the fourth character, as office codes have three letters.
    if (!cell.ends_with(kTail) || cell.size() < 4 || cell[3] != '/') return false;
    std::string_view office = cell.substr(0, 3);
    // For MFL/109,75/forecast the length is 19 - 4 - 9 = 6, which leaves 109,75.
    std::string_view xy = cell.substr(4, cell.size() - 4 - kTail.size());
    size_t comma = xy.find(',');
    long x = 0, y = 0;
    if (!IsUpper(office, 3) || comma == std::string_view::npos || !ParseCount(xy.substr(0, comma), x) ||
        !ParseCount(xy.substr(comma + 1), y)) {
      return false;
    }
    // Neighbouring cells alternate between the two recordings: 109 + 75 = 184 is even and selects
    // the first.
    r.shared = &forecasts_bodies_[static_cast<size_t>(x + y) % forecasts_bodies_.size()];
    return true;
  }

  // Constant after construction, so every loop may read it without a lock.
  const FakeWeatherOptions options_;
  std::vector<std::string> points_parts_;  // the recorded points answer, cut where the cell goes
  // Filled before the threads start and not changed later, because replies hold pointers into
  // these bodies while they are being sent.
  std::vector<std::string> forecasts_bodies_;
  std::string alerts_body_;
  std::string not_found_body_;

  Key ca_key_, leaf_key_;
  Cert ca_cert_;
  std::string dir_, ca_file_;
  // Guards contexts_ and nothing else.
  std::mutex contexts_mu_;
  std::map<std::string, std::unique_ptr<asio::ssl::context>> contexts_;

  std::atomic<bool> silent_{false};
  // Written from every loop and read from the caller's thread, hence atomic.
  std::atomic<uint64_t> accepted_{0}, connects_{0}, handshakes_{0}, points_{0}, forecasts_{0}, alerts_{0},
      unknown_{0}, no_user_agent_{0}, answered_{0}, proxy_errors_{0}, tls_errors_{0}, io_errors_{0}, open_{0},
      peak_open_{0}, held_{0}, lag_us_sum_{0}, lag_us_max_{0};

  using Work = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<std::unique_ptr<Work>> work_;
  std::unique_ptr<tcp::acceptor> acceptor_;  // on the first loop
  size_t next_loop_ = 0;                     // the accept loop's own
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

FakeWeather::FakeWeather(FakeWeatherOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defined here, where Impl is complete, because destroying the unique_ptr requires that.
FakeWeather::~FakeWeather() = default;
std::string FakeWeather::ProxyURL() const { return impl_->ProxyURL(); }
const std::string& FakeWeather::CAFile() const { return impl_->CAFile(); }
void FakeWeather::SetSilent(bool silent) { impl_->SetSilent(silent); }
FakeWeatherCounts FakeWeather::Counts() const { return impl_->Counts(); }
void FakeWeather::ResetPeak() { impl_->ResetPeak(); }

// Turns two readings of the running totals into the figures for the interval between them. The
// open, held and maximum values are levels and not totals, so they stay as in the later reading.
FakeWeatherCounts FakeWeatherCounts::Minus(const FakeWeatherCounts& before) const {
  FakeWeatherCounts d = *this;
  d.accepted -= before.accepted;
  d.connects -= before.connects;
  d.handshakes -= before.handshakes;
  d.points -= before.points;
  d.forecasts -= before.forecasts;
  d.alerts -= before.alerts;
  d.unknown -= before.unknown;
  d.no_user_agent -= before.no_user_agent;
  d.answered -= before.answered;
  d.proxy_errors -= before.proxy_errors;
  d.tls_errors -= before.tls_errors;
  d.io_errors -= before.io_errors;
  d.lag_us_sum -= before.lag_us_sum;
  return d;
}

std::string FakeWeatherCounts::Format() const {
  std::ostringstream s;
  // The mean is the lag sum over the answered requests, or 0 when there are none, which avoids a
  // division by zero. On a result of Minus it covers that interval, whereas the maximum reaches
  // back to the last ResetPeak.
  s << "connections=" << accepted << " connects=" << connects << " tls=" << handshakes << " points=" << points
    << " forecasts=" << forecasts << " alerts=" << alerts << " unknown=" << unknown << " answered=" << answered
    << " no_user_agent=" << no_user_agent << " errors=" << Errors() << " (proxy " << proxy_errors << ", tls "
    << tls_errors << ", io " << io_errors << ") open=" << open << " peak_open=" << peak_open << " held=" << held
    << " lag_us: mean=" << (answered ? lag_us_sum / answered : 0) << " max=" << lag_us_max;
  return s.str();
}

}  // namespace weather::bench
