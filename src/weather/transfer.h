// One GET request on its way through libcurl: the easy handle with the
// client's settings, the callbacks that collect the response head and body
// (cut off beyond kMaxBody), and the redirects, followed here one hop at a
// time so that each hop's scheme is checked and its proxy chosen.
//
// A transfer ends exactly once, through Complete. What waits for that is
// the subclass's business: a caller blocked on the request's context, or a
// callback.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <tavrin/base/context.h>
#include <tavrin/base/error.h>
#include "curl_api.h"
#include "event_loop.h"
#include "weather/http.h"

namespace weather {

// A response body is cut off beyond this: an answer that never ends must
// not take all of the process's memory. The service's answers are far
// smaller.
inline constexpr size_t kMaxBody = 16 << 20;

class Transfer : public EventLoop::Job, public std::enable_shared_from_this<Transfer> {
 public:
  ~Transfer() override;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Start sets the handle up for request and hands it to loop. A request
  // that cannot be sent (an unusable URL, header or proxy setting, or a
  // context that is done already) or that the loop refuses completes at
  // once, on this thread. Called once.
  void Start(EventLoop& loop, const HTTPRequest& request);
  // Cancel ends a started transfer at once: it completes with the context's
  // error, or, once the response head has arrived, as a response whose body
  // was cut short by it. A transfer that has completed is left alone.
  void Cancel();

  const tavrin::base::Context& context() const { return ctx_; }

 protected:
  // The transfer belongs to the request whose context is ctx; options
  // (the client's) must outlive it.
  Transfer(const HTTPClientOptions& options, tavrin::base::Context ctx)
      : options_(options), ctx_(std::move(ctx)) {}

  // Complete receives the outcome, once: the final response of any status
  // once its body has ended, or the error `Get "URL": cause` naming the hop
  // that failed. It runs on the loop's worker thread (or on the thread in
  // Start, for a transfer that never reached the loop), so it must be short
  // and must not block: every other transfer waits for it.
  virtual void Complete(tavrin::base::Result<HTTPResponse> outcome) = 0;

 private:
  // EventLoop::Job, on the worker thread.
  CURL* Handle() const override { return easy_; }
  bool Finished(CURLcode code) override;
  void Stopped(tavrin::base::Error reason) override;

  tavrin::base::Error SetUp(const HTTPRequest& request, CURLSH* share);
  // Points the handle at url for the next hop: checks the scheme and host
  // and picks the proxy.
  tavrin::base::Error Aim(const std::string& url);
  void Fail(const tavrin::base::Error& err);

  static size_t OnBody(char* data, size_t size, size_t n, void* user);
  static size_t OnHeader(char* data, size_t size, size_t n, void* user);

  const HTTPClientOptions& options_;
  const tavrin::base::Context ctx_;
  EventLoop* loop_ = nullptr;
  const CurlApi* curl_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;

  // Written on the thread in Start until the loop has the transfer, then on
  // the worker only.
  std::string url_;  // the current hop
  std::string body_;
  long status_ = 0;             // of the last status line seen
  bool headers_done_ = false;   // a final response's headers have all arrived
  bool body_too_long_ = false;  // the body went beyond kMaxBody
  int redirects_ = 0;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

}  // namespace weather
