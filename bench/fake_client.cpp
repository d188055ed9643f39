/*
 * Runs waves of concurrent forecast lookups through a local proxy and times each wave. Every call
 * is a coroutine that opens a TLS tunnel if it has none, asks for a point, then follows the
 * forecast URL in the answer. A call slot stays on one single-threaded loop for all waves, so its
 * connection needs no lock; only the tally of finished and failed calls is shared, under a mutex.
 * The calling thread starts a wave, sleeps until the tally reaches zero or the timeout passes, and
 * tears everything down in a fixed order at the end.
 */
#include "fake_client.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace weather::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Makes each await return its error code instead of throwing, so a failure can be turned into text
// that names the step.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kHost = "api.weather.gov";
constexpr std::string_view kOrigin = "https://api.weather.gov";

// One call's connection, kept for the same call of the next wave.
struct Link {
  // Null until a handshake succeeds and again after a failed exchange; null is what tells Call to
  // connect anew.
  std::unique_ptr<beast::ssl_stream<tcp::socket>> tls;
  // Lives as long as the link because a read may take in bytes beyond the message it was parsing.
  beast::flat_buffer buffer;
};

struct Got {
  std::string failure;  // empty on success
  std::string body;
};

class Caller {
 public:
  // A CA that cannot be loaded is stored as text, to be checked before any call is made.
  Caller(const std::string& url, const std::string& ca_file) : tls_(asio::ssl::context::tls_client) {
    boost::system::error_code ec;
    tls_.load_verify_file(ca_file, ec);
    if (ec) failure_ = "cannot load the CA: " + ec.message();
    tls_.set_verify_mode(asio::ssl::verify_peer);
    // Only the port is taken from the URL, from the digits after its last colon; the address is
    // loopback whatever the URL says. A URL without a port makes stoi throw.
    proxy_ = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                           static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
  }

  const std::string& failure() const { return failure_; }

  // One get_forecast's worth of requests: the points of the call's own
  // coordinates, then the forecast they name. Empty on success.
  asio::awaitable<std::string> Call(Link& link, long id) {
    if (!link.tls) {
      if (std::string why = co_await Open(link); !why.empty()) co_return why;
    }
    char points[80];
    // Spreads the calls over latitudes 30 to 46.99 and longitudes -120 to -80.01. For id 2 that is
    // 74 / 100 and 106 / 100, hence /points/30.740000,-118.940000.
    std::snprintf(points, sizeof points, "/points/%f,%f", 30 + static_cast<double>(id * 37 % 1700) / 100,
                  -120 + static_cast<double>(id * 53 % 4000) / 100);
    Got p = co_await Get(link, points);
    if (!p.failure.empty()) co_return p.failure;
    // A plain text search rather than a JSON parse, so the client costs little. It needs exactly
    // one space after the colon, and the closing quote in the key keeps longer member names from
    // matching.
    constexpr std::string_view kKey = "\"forecast\": \"";
    size_t at = p.body.find(kKey);
    // A missing key or quote carries npos along, which leaves url empty and ends in the one error
    // below.
    size_t end = at == std::string::npos ? at : p.body.find('"', at + kKey.size());
    std::string_view url = end == std::string::npos ? "" : std::string_view(p.body).substr(at + kKey.size(), end - at - kKey.size());
    if (!url.starts_with(kOrigin)) co_return "no forecast URL in the points answer";
    Got f = co_await Get(link, std::string(url.substr(kOrigin.size())));
    if (!f.failure.empty()) co_return f.failure;
    if (f.body.find("\"periods\"") == std::string::npos) co_return "no periods in the forecast";
    co_return "";
  }

 private:
  asio::awaitable<std::string> Open(Link& link) {
    tcp::socket socket(co_await asio::this_coro::executor);
    if (auto [ec] = co_await socket.async_connect(proxy_, kUseTuple); ec) co_return "connect: " + ec.message();
    boost::system::error_code ignored;
    // Sends small writes at once instead of waiting to merge them, which would distort the
    // timings.
    socket.set_option(tcp::no_delay(true), ignored);
    static constexpr std::string_view kConnect =
        "CONNECT api.weather.gov:443 HTTP/1.1\r\nHost: api.weather.gov:443\r\n\r\n";
    if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kConnect), kUseTuple); ec) {
      co_return "CONNECT: " + ec.message();
    }
    http::response_parser<http::empty_body> reply;
    reply.skip(true);  // a tunnel's 200 has no body
    if (auto [ec, n] = co_await http::async_read(socket, link.buffer, reply, kUseTuple); ec) {
      co_return "CONNECT reply: " + ec.message();
    }
    if (reply.get().result_int() != 200) co_return "CONNECT refused";
    link.tls = std::make_unique<beast::ssl_stream<tcp::socket>>(std::move(socket), tls_);
    // The name has to be set before the handshake, since it travels in the client's first message.
    SSL_set_tlsext_host_name(link.tls->native_handle(), kHost);
    // Peer verification alone accepts any certificate the CA signed; this also requires it to name
    // the host.
    link.tls->set_verify_callback(asio::ssl::host_name_verification(kHost));
    if (auto [ec] = co_await link.tls->async_handshake(asio::ssl::stream_base::client, kUseTuple); ec) {
      link.tls.reset();
      co_return "TLS: " + ec.message();
    }
    co_return "";
  }

  asio::awaitable<Got> Get(Link& link, std::string target) {
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, kHost);
    req.set(http::field::user_agent, "weather-app/1.0");
    req.set(http::field::accept, "application/geo+json");
    auto [wec, wn] = co_await http::async_write(*link.tls, req, kUseTuple);
    http::response<http::string_body> res;
    // Reads only if the write succeeded; otherwise the write's error fills the same tuple and no
    // answer is awaited.
    auto [rec, rn] = wec ? std::tuple(wec, size_t{0}) : co_await http::async_read(*link.tls, link.buffer, res, kUseTuple);
    if (wec || rec) {
      // After a failed exchange the stream's position is unknown, so the next wave must reconnect.
      // A status other than 200 arrives as a complete answer and leaves the connection usable.
      link.tls.reset();
      co_return Got{"GET " + target + ": " + (wec ? wec : rec).message(), ""};
    }
    if (res.result_int() != 200) co_return Got{"GET " + target + ": status " + std::to_string(res.result_int()), ""};
    co_return Got{"", std::move(res.body())};
  }

  asio::ssl::context tls_;
  tcp::endpoint proxy_;
  std::string failure_;
};

}  // namespace

FakeClientResult RunFakeClient(const std::string& proxy_url, const std::string& ca_file, long concurrency,
                               long waves, int threads, std::chrono::duration<double> timeout) {
  FakeClientResult r;
  // Declared before the loops, because the coroutines they hold refer to it until the loops are
  // destroyed.
  Caller caller(proxy_url, ca_file);
  if (!caller.failure().empty()) {
    r.failures = 1;
    r.first_failure = caller.failure();
    return r;
  }
  std::mutex mu;
  std::condition_variable cv;
  long remaining = 0;
  // One loop per thread; call k always runs on loop k mod threads. The
  // calls' frames, which refer to the links, go with the loops; the links'
  // streams must go before them.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  using Work = asio::executor_work_guard<asio::io_context::executor_type>;
  // Without these guards run() would return as soon as a loop had nothing to do, and later waves
  // would never execute.
  std::vector<Work> work;
  for (int i = 0; i < std::max(1, threads); ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    work.push_back(asio::make_work_guard(*loops.back()));
  }
  // Sized once and never resized while calls run, as each coroutine keeps a reference to its
  // element.
  std::vector<Link> links(static_cast<size_t>(concurrency));
  std::vector<std::thread> runners;
  for (auto& loop : loops) runners.emplace_back([&loop] { loop->run(); });

  long id = 2;
  for (long w = 0; w < waves && !r.timed_out; ++w) {
    {
      std::lock_guard lock(mu);
      // Set before the first spawn, since a call can finish while the others are still being
      // started.
      remaining = concurrency;
    }
    const Clock::time_point t0 = Clock::now();
    for (size_t k = 0; k < links.size(); ++k) {
      // With 4 loops, slot 5 lands on loop 1 in every wave. The handler runs on that loop's thread
      // and uses locals of this function, so the threads must be joined before it returns.
      asio::co_spawn(*loops[k % loops.size()], caller.Call(links[k], id++), [&](std::exception_ptr e, std::string why) {
        std::lock_guard lock(mu);
        if (e) why = "an exception";
        // The old count is tested, so only the first failure's text is kept.
        if (!why.empty() && r.failures++ == 0) r.first_failure = why;
        if (--remaining == 0) cv.notify_all();
      });
    }
    std::unique_lock lock(mu);
    // The predicate covers both spurious wakeups and a wave that finished before the wait began.
    if (!cv.wait_for(lock, timeout, [&] { return remaining == 0; })) {
      r.timed_out = true;
      break;
    }
    r.wave_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // Dropping the guards is not enough after a timeout, as pending calls would keep run() busy;
  // stop() makes it return regardless. The links are touched only once no thread can use them.
  work.clear();
  for (auto& loop : loops) loop->stop();
  for (std::thread& t : runners) t.join();
  links.clear();
  loops.clear();
  return r;
}

}  // namespace weather::bench
