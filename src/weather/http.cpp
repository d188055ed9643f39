/*
 * Runs GET requests on a set of event loops and delivers each outcome by blocking, by callback or
 * to a coroutine. Loop starts the set on first use and picks one loop; a transfer owned by a
 * shared_ptr is then started on it, and its Complete hands over the outcome. The coroutine form is
 * a thin layer over the callback form.
 */
#include "weather/http.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <stop_token>
#include <thread>

#include <boost/url/parse.hpp>

#include <tavrin/base/ascii.h>
#include <tavrin/base/format.h>
#include "curl_api.h"
#include "event_loop.h"
#include "transfer.h"

namespace weather {
namespace {

namespace base = tavrin::base;

// A transfer whose caller blocks until it completes.
class BlockingTransfer final : public Transfer {
 public:
  BlockingTransfer(const HTTPClientOptions& options, const base::Context& ctx) : Transfer(options, ctx) {}

  // Wait returns the outcome; when the context ends first, it cancels the
  // transfer and returns the outcome of that.
  base::Result<HTTPResponse> Wait() {
    std::unique_lock lk(mu_);
    if (!base::Wait(context(), cv_, lk, [&] { return outcome_.has_value(); })) {
      // Complete takes the same mutex, so it must be free while Cancel runs and until the outcome
      // is in. The second wait ignores the context, which has already ended.
      lk.unlock();
      Cancel();
      lk.lock();
      cv_.wait(lk, [&] { return outcome_.has_value(); });
    }
    // The outcome is moved out, so Wait is good for one call only.
    return std::move(*outcome_);
  }

 private:
  void Complete(base::Result<HTTPResponse> outcome) override {
    std::lock_guard lk(mu_);
    outcome_ = std::move(outcome);
    // Notifying under the lock keeps the waiter from returning, and perhaps dropping the transfer,
    // while cv_ is still in use here.
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<base::Result<HTTPResponse>> outcome_;
};

// A transfer that hands its outcome to a callback.
class CallbackTransfer final : public Transfer {
 public:
  CallbackTransfer(const HTTPClientOptions& options, const base::Context& ctx, HTTPClient::Callback done)
      : Transfer(options, ctx), done_(std::move(done)) {}

  // CancelOnStop cancels the started transfer when its context ends (at
  // once if it has ended already).
  void CancelOnStop() {
    std::stop_token token = context().StopToken();
    // A token that can never be stopped needs no registration. The callback is built in place
    // because a stop_callback can be neither copied nor moved.
    if (token.stop_possible()) on_stop_.emplace(std::move(token), Canceller{weak_from_this()});
  }

 private:
  // Runs on the cancelling thread. The transfer may be going away there and
  // then, which the weak reference sees.
  struct Canceller {
    // A shared_ptr here would make the transfer own itself through on_stop_ and never be freed.
    std::weak_ptr<Transfer> transfer;
    void operator()() const noexcept {
      if (auto t = transfer.lock()) t->Cancel();
    }
  };

  void Complete(base::Result<HTTPResponse> outcome) override {
    // Moving the callback into a local releases whatever it captured when Complete returns, not
    // when the transfer dies.
    HTTPClient::Callback done = std::move(done_);
    done(std::move(outcome));
  }

  HTTPClient::Callback done_;
  std::optional<std::stop_callback<Canceller>> on_stop_;
};

}  // namespace

HTTPClientOptions HTTPClientOptions::FromEnvironment(const Getenv& lookup) {
  auto get = [&](const char* name) {
    const char* v = lookup(name);
    return v ? std::string(v) : std::string();
  };
  HTTPClientOptions o;
  o.proxy = ProxyConfig::FromEnvironment(lookup);
  o.ca_file = get("SSL_CERT_FILE");
  o.ca_dir = get("SSL_CERT_DIR");
  return o;
}

void HTTPRequest::SetHeader(std::string_view name, std::string_view value) {
  // Erasing comes before copying, so name and value must not point into headers. A replaced header
  // moves to the end of the list.
  std::erase_if(headers, [&](const auto& h) { return base::ascii::EqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

base::Result<HTTPRequest> NewRequest(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(boost::core::string_view(url.data(), url.size()));
  // The parse is only a check: the request keeps the text as given, and a relative reference
  // passes too.
  if (!u) return base::Unexpected(base::Errorf("parse %q: %s", url, u.error().message()));
  return HTTPRequest{std::string(url), {}};
}

HTTPClient::HTTPClient(HTTPClientOptions options) : options_(std::move(options)) {}

HTTPClient::~HTTPClient() = default;

size_t Workers() {
  // hardware_concurrency may return 0 when the count is unknown, which becomes 1; 64 cores give
  // 16.
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 16);
}

base::Result<EventLoop*> HTTPClient::Loop() {
  // The acquire load pairs with the release store below, so a caller that sees true also sees the
  // filled loops_ without locking. The second check, under the mutex, stops two first callers from
  // both starting loops.
  if (!started_.load(std::memory_order_acquire)) {
    std::lock_guard lk(start_mu_);
    if (!started_.load(std::memory_order_relaxed)) {
      auto curl = CurlApi::Shared();
      if (!curl) return base::Unexpected(curl.error());
      const size_t workers = options_.workers > 0 ? options_.workers : Workers();
      // Rounded up, so that a share is never 0: 16 workers get 1024 each, 6 get 2731.
      const long max_idle = (kMaxIdleConnections + static_cast<long>(workers) - 1) / static_cast<long>(workers);
      // Loops gather in a local vector: if the third fails to start, the first two are destroyed
      // on return and loops_ stays empty for the next attempt.
      std::vector<std::unique_ptr<EventLoop>> loops;
      for (size_t i = 0; i < workers; ++i) {
        auto started = EventLoop::Start(**curl, max_idle);
        if (!started) return base::Unexpected(started.error());
        loops.push_back(std::move(*started));
      }
      loops_ = std::move(loops);
      started_.store(true, std::memory_order_release);
    }
  }
  EventLoop* least = loops_.front().get();
  for (const auto& loop : loops_) {
    if (loop->Load() < least->Load()) least = loop.get();
  }
  return least;
}

base::Result<HTTPResponse> HTTPClient::Do(const base::Context& ctx, const HTTPRequest& request) {
  auto loop = Loop();
  if (!loop) return base::Unexpected(base::Errorf("Get %q: %w", request.url, loop.error()));
  auto t = std::make_shared<BlockingTransfer>(options_, ctx);
  t->Start(**loop, request);
  return t->Wait();
}

void HTTPClient::Start(const base::Context& ctx, const HTTPRequest& request, Callback done) {
  auto loop = Loop();
  if (!loop) {
    done(base::Unexpected(base::Errorf("Get %q: %w", request.url, loop.error())));
    return;
  }
  auto t = std::make_shared<CallbackTransfer>(options_, ctx, std::move(done));
  t->Start(**loop, request);
  // Registered after Start because a context that has already ended runs the canceller inside this
  // call. The local t keeps the transfer alive meanwhile, even if it has completed.
  t->CancelOnStop();
}

base::Task<base::Result<HTTPResponse>> HTTPClient::DoAsync(const base::Context& ctx, const HTTPRequest& request) {
  // Start reads ctx and request before it returns; the completion may run
  // on the worker or, for a request that cannot be sent, right here.
  co_return co_await base::Suspend<base::Result<HTTPResponse>>(
      [&](base::Completion<base::Result<HTTPResponse>> done) {
        // done is captured by copy, since the callback may run after this lambda has returned.
        Start(ctx, request, [done](base::Result<HTTPResponse> outcome) { done(std::move(outcome)); });
      });
}

}  // namespace weather
