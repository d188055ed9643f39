/*
 * Drives HTTPClient, mostly against a local fake server, and checks its results, its error texts
 * and what reached the wire. HTTPClientTest clears the proxy and certificate variables and then
 * starts the fake; a test sets routes, builds a client, sends a request and reads back the
 * recorded requests, tunnels or connection counts. Get blocks, StartGet goes through the callback
 * and SpawnGet through a coroutine, the last two delivering the result in a future. Tests that
 * cancel a running call first wait until its connection or request has arrived, so that the cancel
 * hits a call already under way.
 */
#include "weather/http.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tavrin/base/context.h>
#include <tavrin/base/coro.h>
#include "weather/fake_nws.h"

namespace weather {
namespace {

using fake::Answer;
using fake::FakeNWS;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets (or, with nullopt, unsets) environment variables for one scope.
class ScopedEnv {
 public:
  // Saves each old value before changing it. It is copied into a string at once, because the
  // pointer from getenv may stop being valid after setenv or unsetenv. Names are kept as bare
  // pointers and must outlive the object, as string literals do.
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      Set(name, value);
    }
  }
  ~ScopedEnv() {
    // Going backwards matters when a name is listed twice: the second entry saved what the first
    // had set, so the first, which holds the original, has to be applied last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Set(it->first, it->second);
  }

 private:
  static void Set(const char* name, const std::optional<std::string>& value) {
    // nullopt removes the variable, while an empty string leaves it set but empty.
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Every variable the client reads, unset.
ScopedEnv CleanEnv() {
  // Returned without a copy, so the destructor runs only when the caller's object ends. A copy
  // would put the variables back early, when the temporary died.
  return ScopedEnv({{"HTTP_PROXY", std::nullopt},
                    {"http_proxy", std::nullopt},
                    {"HTTPS_PROXY", std::nullopt},
                    {"https_proxy", std::nullopt},
                    {"NO_PROXY", std::nullopt},
                    {"no_proxy", std::nullopt},
                    {"ALL_PROXY", std::nullopt},
                    {"all_proxy", std::nullopt},
                    {"REQUEST_METHOD", std::nullopt},
                    {"SSL_CERT_FILE", std::nullopt},
                    {"SSL_CERT_DIR", std::nullopt}});
}

// Sends one GET and blocks for the result. A URL that NewRequest refuses comes back in the same
// Result as a failed transfer, so callers have one place to look.
tavrin::base::Result<HTTPResponse> Get(HTTPClient& client, const std::string& url,
                               const tavrin::base::Context& ctx = tavrin::base::Context::Background()) {
  auto req = NewRequest(url);
  if (!req) return tavrin::base::Unexpected(req.error());
  req->SetHeader("User-Agent", "weather-app/1.0");
  return client.Do(ctx, *req);
}

TEST(HTTPClientOptions, ReadsTheCertificateVariables) {
  const std::map<std::string, std::string> env = {
      {"SSL_CERT_FILE", "/x/ca.pem"}, {"SSL_CERT_DIR", "/x/certs:/y"}, {"HTTPS_PROXY", "http://p:1"}};
  // The lookup follows getenv: null for a name that is not set. The pointers it returns lead into
  // env, which outlives the call.
  HTTPClientOptions o = HTTPClientOptions::FromEnvironment([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(o.ca_file, "/x/ca.pem");
  EXPECT_EQ(o.ca_dir, "/x/certs:/y");
  EXPECT_EQ(o.proxy.https_proxy, "http://p:1");
  EXPECT_EQ(o.max_redirects, 10);
}

TEST(HTTPRequest, SetHeaderReplacesIgnoringCase) {
  HTTPRequest r;
  r.SetHeader("accept", "*/*");
  // Differs from the first call only in letter case, so it has to overwrite that entry; appending
  // would send two Accept headers.
  r.SetHeader("Accept", "application/geo+json");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].second, "application/geo+json");
}

class HTTPClientTest : public ::testing::Test {
 protected:
  // Declared before fake_, so the variables are cleared before the fake starts and put back only
  // after it is gone. Without this, a proxy set on the developer's machine could reach clients
  // built by FromEnvironment.
  ScopedEnv env_ = CleanEnv();
  FakeNWS fake_;
};

TEST_F(HTTPClientTest, GetReturnsStatusBodyAndSendsHeaders) {
  // The route is keyed by path alone, while the recorded target below keeps the query.
  fake_.Route("/hello", Answer::Status(201, "hi\nthere"));
  HTTPClient client(fake_.ClientOptions());
  auto req = NewRequest(fake_.URL() + "/hello?x=1");
  ASSERT_TRUE(req);
  req->SetHeader("User-Agent", "weather-app/1.0");
  req->SetHeader("Accept", "application/geo+json");
  auto resp = client.Do(tavrin::base::Context::Background(), *req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "hi\nthere");
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/hello?x=1");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "weather-app/1.0");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/geo+json");
  EXPECT_TRUE(reqs[0].tls);
}

TEST_F(HTTPClientTest, RejectsUnusableURLsWithoutSending) {
  HTTPClient client(fake_.ClientOptions());
  EXPECT_FALSE(NewRequest("https://[::1"));
  struct Row {
    const char* url;
    const char* want;
  };
  // The empty URL and the bare path both have an empty scheme, which the message shows as two
  // quotes with nothing between them.
  const Row rows[] = {
      {"file:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"ftp://127.0.0.1/x", "unsupported protocol scheme \"ftp\""},
      {"", "unsupported protocol scheme \"\""},
      {"/points/1,2", "unsupported protocol scheme \"\""},
      {"https:///nohost", "no Host in request URL"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    auto got = Get(client, row.url);
    ASSERT_FALSE(got);
    EXPECT_THAT(std::string(got.error().Text()), HasSubstr(row.want));
  }
  EXPECT_EQ(fake_.RequestCount(), 0u);
}

TEST_F(HTTPClientTest, VerifiesCertificates) {
  fake_.Route("/ok", Answer::OK("ok"));
  {
    SCOPED_TRACE("system CAs only: the test CA is unknown");
    // Default options say nothing about the test CA, so the handshake fails before a request is
    // sent.
    HTTPClient client(HTTPClientOptions{});
    auto got = Get(client, fake_.URL() + "/ok");
    ASSERT_FALSE(got);
    EXPECT_THAT(std::string(got.error().Text()), HasSubstr("certificate"));
  }
  {
    SCOPED_TRACE("the CA through a hashed directory");
    HTTPClientOptions o;
    o.ca_dir = FakeNWS::CADir();
    HTTPClient client(o);
    auto got = Get(client, fake_.URL() + "/ok");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->body, "ok");
  }
  {
    SCOPED_TRACE("by name");
    HTTPClient client(fake_.ClientOptions());
    // The same server under a host name: the certificate has to cover localhost too, since it is
    // checked against the name in the URL.
    auto got = Get(client, "https://localhost:" + std::to_string(fake_.port()) + "/ok");
    EXPECT_TRUE(got) << got.error().Text();
  }
  // Two, not three: the first client gave up in the handshake.
  EXPECT_EQ(fake_.RequestCount(), 2u);
}

TEST_F(HTTPClientTest, TunnelsThroughConnectProxy) {
  fake_.Route("/points/1,2", Answer::OK("{}"));
  HTTPClient client(fake_.ProxyClientOptions());
  // The client sends this host name to the proxy in its CONNECT line. The fake plays both the
  // proxy and the server behind it, so the real service is not contacted.
  auto got = Get(client, "https://api.weather.gov/points/1,2");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->body, "{}");
  // CONNECT needs an explicit port, so the https default 443 is added there, while the Host header
  // inside the tunnel leaves it out.
  EXPECT_THAT(fake_.Tunnels(), ::testing::ElementsAre("api.weather.gov:443"));
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].tunnel, "api.weather.gov:443");
  EXPECT_EQ(reqs[0].Header("Host"), "api.weather.gov");
  EXPECT_EQ(reqs[0].path, "/points/1,2");
}

TEST_F(HTTPClientTest, ProxyEnvironmentIsHonoured) {
  fake_.Route("/alerts/active/area/TX", Answer::OK("[]"));
  for (const char* var : {"HTTPS_PROXY", "https_proxy"}) {
    SCOPED_TRACE(var);
    // Scoped to one pass, so each spelling is tried alone. Were HTTPS_PROXY still set in the
    // second pass, a client that ignored https_proxy would go unnoticed.
    ScopedEnv env({{var, fake_.ProxyURL()}, {"SSL_CERT_FILE", FakeNWS::CAFile()}});
    HTTPClient client(HTTPClientOptions::FromEnvironment());
    auto got = Get(client, "https://api.weather.gov/alerts/active/area/TX");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->status, 200);
  }
  {
    SCOPED_TRACE("the fixture's environment for child processes");
    for (const auto& [name, value] : fake_.ProxyEnvironment()) {
      // Set directly, so the values last beyond this block; env_ puts back the names that CleanEnv
      // saved when the test ends.
      setenv(name.c_str(), value.c_str(), 1);
    }
    HTTPClient client(HTTPClientOptions::FromEnvironment());
    auto got = Get(client, "https://api.weather.gov/alerts/active/area/TX");
    ASSERT_TRUE(got) << got.error().Text();
  }
  // Two passes of the loop plus the block above. Counted here because the last block goes straight
  // to the fake.
  EXPECT_EQ(fake_.Tunnels().size(), 3u);
  {
    SCOPED_TRACE("explicit options win over the environment");
    // Nothing is expected to listen on port 1, so a client that used either variable would fail to
    // connect.
    ScopedEnv env({{"HTTPS_PROXY", "http://127.0.0.1:1"}, {"ALL_PROXY", "http://127.0.0.1:1"}});
    HTTPClient client(fake_.ClientOptions());  // no proxy at all
    auto got = Get(client, fake_.URL() + "/alerts/active/area/TX");
    EXPECT_TRUE(got) << got.error().Text();
  }
}

TEST_F(HTTPClientTest, ForwardsPlainHTTPThroughProxy) {
  fake_.Route("/x", Answer::OK("plain"));
  HTTPClient client(fake_.ProxyClientOptions());
  auto got = Get(client, "http://weather.example/x");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->body, "plain");
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // For plain HTTP a proxy gets the absolute URL in the request line instead of a CONNECT, and the
  // fake still finds the route by its path.
  EXPECT_EQ(reqs[0].target, "http://weather.example/x");
  EXPECT_FALSE(reqs[0].tls);
}

TEST_F(HTTPClientTest, FollowsRedirects) {
  // One chain covers both forms of Location: a relative one, resolved against the current URL,
  // then an absolute one that also moves from https to http.
  fake_.Route("/a", Answer::Redirect(301, "/b"));
  fake_.Route("/b", Answer::Redirect(307, fake_.PlainURL() + "/c"));
  fake_.Route("/c", Answer::OK("here"));
  HTTPClient client(fake_.ClientOptions());
  auto got = Get(client, fake_.URL() + "/a");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "here");
  // url tells where the last answer came from, not what was asked for.
  EXPECT_EQ(got->url, fake_.PlainURL() + "/c");
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].Header("User-Agent"), "weather-app/1.0");  // kept on every hop
}

TEST_F(HTTPClientTest, RedirectLimitAndSchemes) {
  // /r/N redirects to /r/N+1; /r/10 is reached after 10 hops.
  fake_.SetHandler([&](const fake::Request& r) -> std::optional<Answer> {
    // nullopt declines the request, which leaves /file and /noloc to their routes. The route for
    // /r/10 has to win over this handler, which would otherwise redirect on to /r/11.
    if (r.path.rfind("/r/", 0) != 0) return std::nullopt;
    int n = std::stoi(r.path.substr(3));
    return Answer::Status(302, "moved").WithHeader("Location", "/r/" + std::to_string(n + 1));
  });
  fake_.Route("/r/10", Answer::OK("end"));
  fake_.Route("/r/20", Answer::OK("end"));
  fake_.Route("/file", Answer::Redirect(302, "file:///etc/passwd"));
  fake_.Route("/noloc", Answer::Status(302, "nowhere"));
  HTTPClient client(fake_.ClientOptions());

  // From /r/0 to /r/10 takes exactly 10 redirects, the most that are followed.
  auto ten = Get(client, fake_.URL() + "/r/0");
  ASSERT_TRUE(ten) << ten.error().Text();
  EXPECT_EQ(ten->body, "end");

  // One hop more: from /r/-1 the tenth redirect ends at /r/9, whose own 302 would be the eleventh
  // and is refused.
  auto too_many = Get(client, fake_.URL() + "/r/-1");
  ASSERT_FALSE(too_many);
  EXPECT_THAT(std::string(too_many.error().Text()), HasSubstr("stopped after 10 redirects"));

  auto file = Get(client, fake_.URL() + "/file");
  ASSERT_FALSE(file);
  // The error names the redirect target that was refused, not the URL first asked for.
  EXPECT_EQ(file.error().Text(),
            "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");

  // A redirect status without a Location leads nowhere, so it is handed back as an ordinary answer
  // with its body.
  auto noloc = Get(client, fake_.URL() + "/noloc");
  ASSERT_TRUE(noloc);
  EXPECT_EQ(noloc->status, 302);
  EXPECT_EQ(noloc->body, "nowhere");
}

TEST_F(HTTPClientTest, CancelWhileWaitingForStatusLine) {
  fake_.Route("/hang", Answer::Hang());
  fake_.Route("/ok", Answer::OK("ok"));
  HTTPClient client(fake_.ClientOptions());
  auto [ctx, cancel] = tavrin::base::WithCancel(tavrin::base::Context::Background());
  std::optional<tavrin::base::Result<HTTPResponse>> got;
  // The thread gets its own copy of ctx. got needs no lock, because it is read only after join.
  std::thread caller([&, ctx = ctx] { got = Get(client, fake_.URL() + "/hang", ctx); });
  // Cancelling sooner could end the call while it was still connecting and miss the wait for the
  // status line.
  ASSERT_TRUE(fake_.WaitForRequests(1));
  cancel();
  caller.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  // Is has to find ErrCanceled beneath the text that adds the method and URL.
  EXPECT_TRUE(tavrin::base::Is(got->error(), tavrin::base::ErrCanceled));
  EXPECT_EQ(got->error().Text(), "Get \"" + fake_.URL() + "/hang\": context canceled");

  // The client stays usable.
  auto ok = Get(client, fake_.URL() + "/ok");
  EXPECT_TRUE(ok) << ok.error().Text();
}

TEST_F(HTTPClientTest, DeadlineEndsSlowAnswer) {
  fake_.Route("/slow", Answer::OK("late").WithDelay(std::chrono::seconds(30)));
  HTTPClient client(fake_.ClientOptions());
  // 50 ms against an answer held back for 30 s, so the deadline ends the call, and it must report
  // ErrDeadlineExceeded rather than ErrCanceled.
  auto [ctx, cancel] =
      tavrin::base::WithTimeout(tavrin::base::Context::Background(), std::chrono::milliseconds(50));
  auto got = Get(client, fake_.URL() + "/slow", ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(tavrin::base::Is(got.error(), tavrin::base::ErrDeadlineExceeded));
}

TEST_F(HTTPClientTest, AlreadyCancelledContextSendsNothing) {
  HTTPClient client(fake_.ClientOptions());
  auto [ctx, cancel] = tavrin::base::WithCancel(tavrin::base::Context::Background());
  cancel();
  auto got = Get(client, fake_.URL() + "/x", ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(tavrin::base::Is(got.error(), tavrin::base::ErrCanceled));
  // Stronger than counting requests: not even a connection may be opened.
  EXPECT_EQ(fake_.Connections(), 0);
}

// A listener that accepts and then says nothing: the client is stuck in
// its TLS handshake until cancelled.
TEST(HTTPClient, CancelDuringHandshake) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zeroing leaves the port at 0, so the kernel picks a free one in bind, and getsockname reads it
  // back for the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

  HTTPClient client(HTTPClientOptions{});
  auto [ctx, cancel] = tavrin::base::WithCancel(tavrin::base::Context::Background());
  std::optional<tavrin::base::Result<HTTPResponse>> got;
  std::thread caller([&, ctx = ctx] { got = Get(client, url, ctx); });
  // accept returns once TCP is up, and no TLS reply ever follows. conn stays open until after
  // join, since closing it could end the handshake with a connection error instead of the
  // cancellation.
  int conn = ::accept(fd, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  cancel();
  caller.join();
  ::close(conn);
  ::close(fd);
  ASSERT_TRUE(got && !*got);
  EXPECT_TRUE(tavrin::base::Is(got->error(), tavrin::base::ErrCanceled));
}

TEST_F(HTTPClientTest, ReusesConnections) {
  fake_.Route("/p", Answer::OK("x"));
  {
    SCOPED_TRACE("calls one after another share a worker and its connection");
    HTTPClient client(fake_.ClientOptions());
    for (int i = 0; i < 5; ++i) {
      auto got = Get(client, fake_.URL() + "/p");
      ASSERT_TRUE(got) << got.error().Text();
    }
    EXPECT_EQ(fake_.TLSConnections(), 1);
  }

  // Concurrent calls open what they need, and later calls reuse those. One
  // worker, so that the second round finds every connection of the first
  // in its cache.
  const int before = fake_.TLSConnections();
  HTTPClientOptions options = fake_.ClientOptions();
  options.workers = 1;
  HTTPClient client(options);
  constexpr int kCalls = 16;
  auto round = [&] {
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    for (int i = 0; i < kCalls; ++i) {
      callers.emplace_back([&] {
        // The threads only count successes; the checks are made on the test's own thread after
        // join.
        if (auto got = Get(client, fake_.URL() + "/p"); got && got->body == "x") ++ok;
      });
    }
    for (auto& t : callers) t.join();
    return ok.load();
  };
  // Without reuse the two rounds would need 2 * kCalls connections.
  EXPECT_EQ(round(), kCalls);
  EXPECT_EQ(round(), kCalls);
  // At most 16 rather than exactly 16: a call that starts late in a round may take over a
  // connection another call has just finished with.
  EXPECT_LE(fake_.TLSConnections() - before, kCalls);
}

TEST_F(HTTPClientTest, ManyConcurrentCalls) {
  // The delay makes the calls overlap; one after another they would need 200 * 20 ms = 4 s.
  fake_.Route("/p", Answer::OK("x").WithDelay(std::chrono::milliseconds(20)));
  HTTPClient client(fake_.ClientOptions());
  constexpr int kCalls = 200;
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&] {
      if (auto got = Get(client, fake_.URL() + "/p"); got && got->body == "x") ++ok;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), kCalls);
  // One request per call, so a silent retry would fail here even though every caller got its body.
  EXPECT_EQ(fake_.RequestCount(), static_cast<size_t>(kCalls));
}

TEST_F(HTTPClientTest, EndlessBodyIsCutOffAt16MiB) {
  fake_.Route("/endless", Answer::Endless(std::string(64 << 10, 'x')));
  HTTPClient client(fake_.ClientOptions());
  auto got = Get(client, fake_.URL() + "/endless");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, 200);
  // Running over the limit does not fail the call: the status and the part read so far come back,
  // and body_error says that the body is incomplete.
  EXPECT_EQ(got->body_error.Text(), "response body longer than 16777216 bytes");
  EXPECT_LE(got->body.size(), size_t{16} << 20);
  // The kept part may fall short of the limit by less than one 64 KiB chunk, so its size lies
  // above 16711680 and at or below 16777216.
  EXPECT_GT(got->body.size(), (size_t{16} << 20) - (64 << 10));
}

// What a Start callback received, and on which thread.
struct Outcome {
  tavrin::base::Result<HTTPResponse> result;
  // Tells a callback made inside Start, on the caller's thread, from one made by a worker.
  std::thread::id thread;
};

// Starts a GET of url whose outcome the returned future delivers.
std::future<Outcome> StartGet(HTTPClient& client, const std::string& url,
                              const tavrin::base::Context& ctx = tavrin::base::Context::Background()) {
  // Shared, because a promise can only be moved and a lambda holding one directly could not be
  // copied. The callback's share keeps it alive after this function returns. A second callback
  // would make set_value throw.
  auto done = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> outcome = done->get_future();
  auto req = NewRequest(url);
  // EXPECT, as ASSERT cannot be used in a function that returns a value. Pass only URLs that
  // NewRequest accepts.
  EXPECT_TRUE(req);
  req->SetHeader("User-Agent", "weather-app/1.0");
  client.Start(ctx, *req, [done](tavrin::base::Result<HTTPResponse> r) {
    done->set_value(Outcome{std::move(r), std::this_thread::get_id()});
  });
  return outcome;
}

TEST_F(HTTPClientTest, StartCallsBackOnceWithWhatDoWouldReturn) {
  fake_.Route("/ok", Answer::OK("ok"));
  fake_.Route("/moved", Answer::Redirect(302, "/ok"));
  fake_.Route("/hang", Answer::Hang());
  HTTPClient client(fake_.ClientOptions());
  {
    SCOPED_TRACE("answered, after a redirect, on the worker thread");
    Outcome got = StartGet(client, fake_.URL() + "/moved").get();
    ASSERT_TRUE(got.result) << got.result.error().Text();
    EXPECT_EQ(got.result->body, "ok");
    EXPECT_EQ(got.result->url, fake_.URL() + "/ok");
    EXPECT_NE(got.thread, std::this_thread::get_id());
  }
  {
    SCOPED_TRACE("an unusable URL, before Start returns");
    std::future<Outcome> outcome = StartGet(client, "file:///etc/passwd");
    // A zero wait leaves no time for a worker: the callback must already have run inside Start, on
    // this thread. A caller of Start must therefore not hold a lock that its callback takes.
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    Outcome got = outcome.get();
    ASSERT_FALSE(got.result);
    EXPECT_EQ(got.result.error().Text(), "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");
    EXPECT_EQ(got.thread, std::this_thread::get_id());
  }
  {
    SCOPED_TRACE("cancelled by its context while waiting for the status line");
    auto [ctx, cancel] = tavrin::base::WithCancel(tavrin::base::Context::Background());
    // The redirect block already made requests, so wait for one more than the present count, not
    // for 1.
    const size_t before = fake_.RequestCount();
    std::future<Outcome> outcome = StartGet(client, fake_.URL() + "/hang", ctx);
    ASSERT_TRUE(fake_.WaitForRequests(before + 1));
    cancel();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Outcome got = outcome.get();
    ASSERT_FALSE(got.result);
    EXPECT_TRUE(tavrin::base::Is(got.result.error(), tavrin::base::ErrCanceled));
    EXPECT_EQ(got.result.error().Text(), "Get \"" + fake_.URL() + "/hang\": context canceled");
  }
}

// Runs DoAsync for url as a task of its own; the future gets its outcome.
std::future<tavrin::base::Result<HTTPResponse>> SpawnGet(HTTPClient& client, const std::string& url,
                                                         const tavrin::base::Context& ctx) {
  auto done = std::make_shared<std::promise<tavrin::base::Result<HTTPResponse>>>();
  std::future<tavrin::base::Result<HTTPResponse>> outcome = done->get_future();
  // The lambda captures nothing and takes its values as parameters, because parameters live in the
  // coroutine's frame while captures would die with the lambda object at the end of this
  // statement. The client is only referred to and must outlive the task.
  auto task = [](HTTPClient& c, std::string u,
                 tavrin::base::Context cx) -> tavrin::base::Task<tavrin::base::Result<HTTPResponse>> {
    auto req = NewRequest(u);
    if (!req) co_return tavrin::base::Unexpected(req.error());
    req->SetHeader("User-Agent", "weather-app/1.0");
    co_return co_await c.DoAsync(cx, *req);
  }(client, url, ctx);
  tavrin::base::Spawn(std::move(task),
                      [done](tavrin::base::Result<HTTPResponse> r) { done->set_value(std::move(r)); });
  return outcome;
}

// Many awaiting calls are in flight at once from one thread (none of them
// holds it), each ends with what Do gives, and cancelling their context
// ends them at once.
TEST_F(HTTPClientTest, DoAsyncWaitsHoldingNoThread) {
  fake_.Route("/ok", Answer::OK("ok"));
  fake_.Route("/moved", Answer::Redirect(302, "/ok"));
  fake_.Route("/hang", Answer::Hang());
  HTTPClient client(fake_.ClientOptions());
  const auto background = tavrin::base::Context::Background();
  {
    SCOPED_TRACE("answered after a redirect, as Do answers");
    auto got = SpawnGet(client, fake_.URL() + "/moved", background).get();
    ASSERT_TRUE(got) << got.error().Text();
    auto want = Get(client, fake_.URL() + "/moved");
    ASSERT_TRUE(want) << want.error().Text();
    EXPECT_EQ(got->status, want->status);
    EXPECT_EQ(got->body, want->body);
    EXPECT_EQ(got->url, want->url);
  }
  {
    SCOPED_TRACE("an unusable URL ends the call before the task first waits");
    auto outcome = SpawnGet(client, "file:///etc/passwd", background);
    // Ready without waiting, so neither Spawn nor DoAsync may put off a failure that needs no
    // network.
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto got = outcome.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");
  }
  {
    SCOPED_TRACE("calls waiting at once, then cancelled");
    constexpr size_t kCalls = 64;
    auto [ctx, cancel] = tavrin::base::WithCancel(background);
    const size_t before = fake_.RequestCount();
    std::vector<std::future<tavrin::base::Result<HTTPResponse>>> outcomes;
    // This one thread starts all 64 calls without blocking on any of them; the wait below then
    // shows that all are in flight before the cancel.
    for (size_t i = 0; i < kCalls; ++i) outcomes.push_back(SpawnGet(client, fake_.URL() + "/hang", ctx));
    ASSERT_TRUE(fake_.WaitForRequests(before + kCalls));
    cancel();
    for (auto& outcome : outcomes) {
      // One cancel has to end every call. The ten seconds only turn a hang into a failure.
      ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      auto got = outcome.get();
      ASSERT_FALSE(got);
      EXPECT_TRUE(tavrin::base::Is(got.error(), tavrin::base::ErrCanceled));
      EXPECT_EQ(got.error().Text(), "Get \"" + fake_.URL() + "/hang\": context canceled");
    }
  }
}

TEST_F(HTTPClientTest, DestroyingTheClientFailsTransfersInFlight) {
  fake_.Route("/hang", Answer::Hang());
  auto client = std::make_unique<HTTPClient>(fake_.ClientOptions());
  std::future<Outcome> outcome = StartGet(*client, fake_.URL() + "/hang");
  ASSERT_TRUE(fake_.WaitForRequests(1));
  // The destructor must have called back for the unfinished transfer by the time it returns, which
  // is why a zero wait is enough below.
  client.reset();
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  Outcome got = outcome.get();
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.result.error().Text(), "Get \"" + fake_.URL() + "/hang\": http client closed");
}

}  // namespace
}  // namespace weather
