#include "transfer.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include <tavrin/base/format.h>
#include "weather/proxy.h"

namespace weather {
namespace {

namespace base = tavrin::base;

bool ValidHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The connection to a proxy is held to the same TLS rules as the one to the
// origin: each such setting is made for both.
template <CURLoption kOrigin, CURLoption kProxy, class T>
void SetForOriginAndProxy(const CurlApi& c, CURL* e, T value) {
  c.Set<kOrigin>(e, value);
  c.Set<kProxy>(e, value);
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Transfer::~Transfer() {
  if (curl_ == nullptr) return;
  if (easy_) curl_->easy_cleanup(easy_);
  curl_->slist_free_all(headers_);
}

void Transfer::Start(EventLoop& loop, const HTTPRequest& request) {
  loop_ = &loop;
  curl_ = &loop.curl();
  url_ = request.url;
  if (base::Error err = SetUp(request, loop.share())) return Fail(err);
  if (ctx_.Done()) return Fail(ctx_.Err());
  if (!loop.Submit(shared_from_this())) Fail(ErrClientClosed);
}

void Transfer::Cancel() {
  if (loop_) loop_->Cancel(shared_from_this());
}

base::Error Transfer::SetUp(const HTTPRequest& request, CURLSH* share) {
  const CurlApi& c = *curl_;
  easy_ = c.easy_init();
  if (!easy_) return base::New("cannot create a transfer");
  for (const auto& [name, value] : request.headers) {
    if (!ValidHeader(name, value)) return base::Errorf("invalid header field %q", name);
    // "Name;" is how libcurl sends a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = c.slist_append(headers_, line.c_str());
    if (!next) return base::New("out of memory");
    headers_ = next;
  }

  CURL* e = easy_;
  c.Set<CURLOPT_SHARE>(e, share);
  c.Set<CURLOPT_NOSIGNAL>(e, 1L);
  c.Set<CURLOPT_HTTPGET>(e, 1L);
  c.Set<CURLOPT_HTTPHEADER>(e, headers_);
  c.Set<CURLOPT_WRITEFUNCTION>(e, &Transfer::OnBody);
  c.Set<CURLOPT_WRITEDATA>(e, static_cast<void*>(this));
  c.Set<CURLOPT_HEADERFUNCTION>(e, &Transfer::OnHeader);
  c.Set<CURLOPT_HEADERDATA>(e, static_cast<void*>(this));
  c.Set<CURLOPT_SUPPRESS_CONNECT_HEADERS>(e, 1L);
  c.Set<CURLOPT_ERRORBUFFER>(e, errbuf_);
  // Only http and https, on every hop; redirects are followed here, one hop
  // at a time, so that each hop gets its own proxy decision.
  c.Set<CURLOPT_PROTOCOLS_STR>(e, "http,https");
  c.Set<CURLOPT_REDIR_PROTOCOLS_STR>(e, "http,https");
  c.Set<CURLOPT_FOLLOWLOCATION>(e, 0L);
  SetForOriginAndProxy<CURLOPT_SSL_VERIFYPEER, CURLOPT_PROXY_SSL_VERIFYPEER>(c, e, 1L);
  SetForOriginAndProxy<CURLOPT_SSL_VERIFYHOST, CURLOPT_PROXY_SSL_VERIFYHOST>(c, e, 2L);
  if (!options_.ca_file.empty()) {
    SetForOriginAndProxy<CURLOPT_CAINFO, CURLOPT_PROXY_CAINFO>(c, e, options_.ca_file.c_str());
  }
  // Without SSL_CERT_DIR the trust is the bundle alone (the system's, or
  // SSL_CERT_FILE), not also libcurl's built-in certificate directory: a
  // trust made from one file is loaded once and kept for every later
  // connection, where a directory would have it loaded again for each one.
  const char* ca_dir = options_.ca_dir.empty() ? nullptr : options_.ca_dir.c_str();
  SetForOriginAndProxy<CURLOPT_CAPATH, CURLOPT_PROXY_CAPATH>(c, e, ca_dir);
  // The request is sent from the upload buffer, which libcurl makes 64 kB
  // by default for every transfer; a GET's request is a few hundred bytes,
  // so the smallest buffer libcurl allows does.
  c.Set<CURLOPT_UPLOAD_BUFFERSIZE>(e, 16384L);
  c.Set<CURLOPT_ACCEPT_ENCODING>(e, "");
  c.Set<CURLOPT_CONNECTTIMEOUT_MS>(e, 30000L);
  c.Set<CURLOPT_TCP_KEEPALIVE>(e, 1L);
  c.Set<CURLOPT_MAXAGE_CONN>(e, 90L);
  // Wait for a connection that can multiplex (HTTP/2) rather than open more.
  c.Set<CURLOPT_PIPEWAIT>(e, 1L);
  // Removing a transfer that is still resolving a name must not wait for the
  // resolver thread: that would stall every other transfer.
  c.Set<CURLOPT_QUICK_EXIT>(e, 1L);
  return Aim(request.url);
}

base::Error Transfer::Aim(const std::string& url) {
  url_ = url;
  body_.clear();
  status_ = 0;
  headers_done_ = false;
  errbuf_[0] = '\0';
  auto proxy = ProxyForURL(options_.proxy, url);
  if (!proxy) return proxy.error();
  if (curl_->Set<CURLOPT_URL>(easy_, url.c_str()) != CURLE_OK ||
      curl_->Set<CURLOPT_PROXY>(easy_, proxy->c_str()) != CURLE_OK) {
    return base::New("cannot set the request URL");
  }
  return {};
}

void Transfer::Fail(const base::Error& err) { Complete(base::Unexpected(base::Errorf("Get %q: %w", url_, err))); }

size_t Transfer::OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->body_.empty()) {
    // A body of known length (within the limit) gets its room at once,
    // rather than being copied over and over as it grows.
    curl_off_t length = -1;
    if (t->curl_->Info<CURLINFO_CONTENT_LENGTH_DOWNLOAD_T>(t->easy_, &length) == CURLE_OK && length > 0 &&
        static_cast<uint64_t>(length) <= kMaxBody) {
      t->body_.reserve(static_cast<size_t>(length));
    }
  }
  if (size * n > kMaxBody - t->body_.size()) {
    t->body_too_long_ = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  t->body_.append(data, size * n);
  return size * n;
}

// Watches the header lines for the status line and the end of the headers
// of a final (not 1xx) response.
size_t Transfer::OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    long code = 0;
    for (size_t i = sp == std::string_view::npos ? line.size() : sp + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      code = code * 10 + (line[i] - '0');
    }
    t->status_ = code;
    t->headers_done_ = false;
  } else if ((line == "\r\n" || line == "\n") && t->status_ >= 200) {
    t->headers_done_ = true;
  }
  return size * n;
}

bool Transfer::Finished(CURLcode code) {
  base::Error failure;
  if (code != CURLE_OK) {
    failure = body_too_long_ ? base::Errorf("response body longer than %d bytes", kMaxBody)
                             : base::New(errbuf_[0] ? std::string(errbuf_) : curl_->easy_strerror(code));
    // Without a complete response head there is no response at all.
    if (!headers_done_) {
      Fail(failure);
      return false;
    }
  }
  char* location = nullptr;
  if (IsRedirect(status_) && curl_->Info<CURLINFO_REDIRECT_URL>(easy_, &location) == CURLE_OK && location) {
    std::string next = location;
    if (++redirects_ > options_.max_redirects) {
      url_ = next;
      Fail(base::Errorf("stopped after %d redirects", options_.max_redirects));
      return false;
    }
    if (base::Error err = Aim(next)) {
      Fail(err);
      return false;
    }
    return true;
  }
  Complete(HTTPResponse{status_, std::move(body_), url_, failure});
  return false;
}

void Transfer::Stopped(base::Error reason) {
  if (reason) return Fail(reason);
  // Cancelled after the response head: a response whose body was cut short.
  if (!headers_done_) return Fail(ctx_.Err());
  Complete(HTTPResponse{status_, std::move(body_), url_, ctx_.Err()});
}

}  // namespace weather
