/*
 * Plays the weather service on a loopback port, speaking plain HTTP/1.1, TLS, or TLS inside a
 * CONNECT tunnel, with certificates from a CA made at run time. One thread accepts connections and
 * gives each its own worker, which picks the protocol by the first byte, logs each request, looks
 * up its Answer and plays it with the delays, cuts or hangs it asks for. Tests and workers share
 * the routes, log and counters under mu_. cv_ wakes workers for release or shutdown, while
 * arrivals_cv_ wakes tests waiting for requests.
 */
#include "fake_nws.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace weather::fake {
namespace {

// Takes down the whole test process, so it is kept for setup steps that nothing can go on without.
// The OpenSSL error queue is printed too and may be empty, as after a failed socket call.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "fake NWS: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Sizes are compared first because this form of std::equal would read past a shorter b. The
  // casts are needed because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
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

// ctx must already name issuer and subject, because values such as "hash" and "keyid:always" are
// worked out from those certificates. X509_add_ext stores a copy, so ext is still ours to free.
void AddExt(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!ext || !X509_add_ext(cert, ext, -1)) Die("cannot add a certificate extension");
  X509_EXTENSION_free(ext);
}

// Makes a certificate for key; self-signed when issuer is null.
Cert MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
              const std::string& san) {
  // Certificates from one issuer need distinct serial numbers; the counter is atomic because
  // workers can make certificates too.
  static std::atomic<long> serial{1};
  Cert x(X509_new());
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  // Starts an hour in the past, so a client whose clock is slightly behind still accepts it, and
  // ends after a week.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7L * 24 * 3600);
  X509_set_pubkey(x.get(), key);
  // Points into the certificate, so the entry added next changes x directly, and the name must not
  // be freed here.
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // A self-signed certificate is its own issuer here as well, not only in the issuer name.
  X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  if (!issuer) {
    AddExt(x.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The leaf's authority key identifier is copied from this one, so the CA has to carry it. It
    // is a hash of the public key, which is why the key is set earlier.
    AddExt(x.get(), &ctx, NID_subject_key_identifier, "hash");
  } else {
    AddExt(x.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x.get(), &ctx, NID_key_usage, "critical,digitalSignature");
    AddExt(x.get(), &ctx, NID_ext_key_usage, "serverAuth");
    AddExt(x.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    AddExt(x.get(), &ctx, NID_subject_alt_name, san.c_str());
  }
  // Comes last, as the signature covers everything set above. With no issuer key the certificate
  // is signed with its own.
  if (!X509_sign(x.get(), issuer_key ? issuer_key : key, EVP_sha256())) Die("cannot sign");
  return x;
}

std::string ToPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory and is not a terminated string, so it is copied by
  // length before the BIO is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

bool IsIPLiteral(const std::string& host) {
  // Sixteen bytes hold an IPv6 address, the longer of the two kinds.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// One CA per process: its key and certificate in memory, the certificate in
// a private temporary directory, and a server context per host name.
class TestCA {
 public:
  // Built on first use, which the language makes safe between threads, and destroyed at process
  // exit, so all fakes in a process share one CA file.
  static TestCA& Get() {
    static TestCA ca;
    return ca;
  }

  const std::string& file() const { return file_; }
  const std::string& dir() const { return dir_; }

  // A TLS server context whose certificate names host (cached).
  SSL_CTX* ServerContext(const std::string& host) {
    // The lock is held while the certificate is made, so two workers asking for the same host end
    // up with one context. The cache keeps ownership: callers must not free what they get.
    std::lock_guard lk(mu_);
    auto it = contexts_.find(host);
    if (it != contexts_.end()) return it->second;
    // The fake's own address also covers localhost and ::1. Otherwise an address gets an IP entry
    // and a name a DNS entry, as in DNS:api.weather.gov, because clients match the two kinds
    // separately.
    std::string san = host == "127.0.0.1" ? "DNS:localhost,IP:127.0.0.1,IP:::1"
                      : IsIPLiteral(host) ? "IP:" + host
                                          : "DNS:" + host;
    // All leaves share one key pair, so a new host costs only a signature. The context takes its
    // own reference to the certificate, and leaf can go at the end of the function.
    Cert leaf = MakeCert(leaf_key_.get(), host, cert_.get(), key_.get(), san);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate(ctx, leaf.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, leaf_key_.get()) != 1) {
      Die("cannot make a server context");
    }
    contexts_.emplace(host, ctx);
    return ctx;
  }

 private:
  TestCA() {
    key_.reset(EVP_EC_gen("P-256"));
    leaf_key_.reset(EVP_EC_gen("P-256"));
    if (!key_ || !leaf_key_) Die("cannot make keys");
    cert_ = MakeCert(key_.get(), "weather test CA", nullptr, nullptr, "");

    // An empty TMPDIR counts as unset.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/weather-test-ca-XXXXXX";
    // mkdtemp replaces the six X's in place, so pattern then holds the real directory name.
    if (!mkdtemp(pattern.data())) Die("cannot make a temporary directory");
    root_ = pattern;
    file_ = root_ + "/ca.pem";
    dir_ = root_ + "/certs";
    std::filesystem::create_directory(dir_);
    char hash[16];
    // OpenSSL looks up a CA in a certificate directory by file name: the subject's hash in eight
    // hex digits, then ".0". The same PEM is written there and to ca.pem, so clients can be given
    // either form.
    std::snprintf(hash, sizeof hash, "%08lx.0", X509_subject_name_hash(cert_.get()));
    std::string pem = ToPEM(cert_.get());
    for (const std::string& path : {file_, dir_ + "/" + hash}) {
      std::ofstream(path, std::ios::binary) << pem;
    }
  }
  ~TestCA() {
    for (auto& [host, ctx] : contexts_) SSL_CTX_free(ctx);
    std::error_code ec;
    // The overload with an error code does not throw for a failed removal, which must not escape a
    // destructor.
    std::filesystem::remove_all(root_, ec);
  }

  Key key_, leaf_key_;
  Cert cert_;
  std::string root_, file_, dir_;
  std::mutex mu_;
  // Guarded by mu_ and owns its contexts, which the destructor frees.
  std::map<std::string, SSL_CTX*> contexts_;
};

// A status not listed still gets a phrase, so 304 goes out as "304 Status"; the number is what
// clients act on.
std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

// The first match wins when a header is repeated, and a missing header looks the same as an empty
// one.
std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

namespace detail {

// A byte stream over a socket, plain or TLS.
class Stream {
 public:
  // Borrows the descriptor: neither the destructor nor SSL_free closes it, which is left to Serve.
  explicit Stream(int fd) : fd_(fd) {}
  ~Stream() {
    if (ssl_) SSL_free(ssl_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Blocks until the client has finished the handshake or given up. After a failure ssl_ stays set
  // and the destructor frees it.
  bool StartTLS(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    if (!ssl_) return false;
    SSL_set_fd(ssl_, fd_);
    return SSL_accept(ssl_) == 1;
  }
  // Plain or TLS, a positive result is a byte count, and zero or less means the end or an error.
  long Read(char* buf, int n) {
    if (ssl_) return SSL_read(ssl_, buf, n);
    return ::recv(fd_, buf, static_cast<size_t>(n), 0);
  }
  bool Write(std::string_view data) {
    while (!data.empty()) {
      // SSL_write takes an int, so a long body goes out in pieces of at most 1 MiB.
      int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
      long n = ssl_ ? SSL_write(ssl_, data.data(), chunk)
                    : ::send(fd_, data.data(), static_cast<size_t>(chunk), MSG_NOSIGNAL);
      if (n <= 0) return false;
      // A write may take only part of the piece, so the loop drops what was sent and goes on with
      // the rest.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
};

}  // namespace detail

using detail::Stream;

namespace {

// Reads up to the end of a request head into buffer; returns the head
// (without the blank line) and leaves what follows in buffer.
std::optional<std::string> ReadHead(Stream& s, std::string& buffer);

}  // namespace

FakeNWS::FakeNWS() {
  // Writes to a client that went away must fail, not kill the test.
  std::signal(SIGPIPE, SIG_IGN);
  // Makes the CA and its files now, before a worker needs a certificate or a client is pointed at
  // the file.
  TestCA::Get();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) Die("socket");
  // Zeroed, so the port is 0 and the system picks a free one. getsockname reads it back, and fakes
  // running at the same time do not collide.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 512) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Die("cannot listen on the loopback interface");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, since the loop uses the listening socket at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The steps depend on their order. The flag comes first so that woken threads see it, and the
// acceptor is joined before the sockets are shut down, after which no new worker or descriptor can
// appear.
FakeNWS::~FakeNWS() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lk(mu_);
    // Serve removes a descriptor from the list and closes it under this same lock, so no number
    // found here can have been closed and reused.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);  // wakes blocked reads
  }
  // Done without mu_, which the workers need in order to finish.
  for (std::thread& t : workers_) t.join();
}

// The three URLs share one port, because Serve tells the protocols apart by the first byte.
std::string FakeNWS::URL() const { return "https://127.0.0.1:" + std::to_string(port_); }
std::string FakeNWS::PlainURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeNWS::ProxyURL() const { return PlainURL(); }
const std::string& FakeNWS::CAFile() { return TestCA::Get().file(); }
const std::string& FakeNWS::CADir() { return TestCA::Get().dir(); }

// A later route for the same path replaces the earlier one. The path is compared without its
// query, so it must be given without one.
void FakeNWS::Route(std::string path, Answer answer) {
  std::lock_guard lk(mu_);
  routes_[std::move(path)] = std::move(answer);
}

void FakeNWS::SetHandler(std::function<std::optional<Answer>(const Request&)> handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

// Returns a copy, because workers may go on appending to the log.
std::vector<Request> FakeNWS::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t FakeNWS::RequestCount() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

bool FakeNWS::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // Counts from the start of the fake, not from this call, and returns false if the timeout passes
  // first.
  return arrivals_cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

int FakeNWS::TLSConnections() const {
  std::lock_guard lk(mu_);
  return tls_connections_;
}

int FakeNWS::Connections() const {
  std::lock_guard lk(mu_);
  return connections_;
}

std::vector<std::string> FakeNWS::Tunnels() const {
  std::lock_guard lk(mu_);
  return tunnels_;
}

bool FakeNWS::WaitForHanging(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // hanging_ counts the requests held at this moment, so it falls again once they are released.
  return arrivals_cv_.wait_for(lk, timeout, [&] { return hanging_ >= n; });
}

// Releases by generation, not by a flag that would need resetting. A request remembers the number
// current on its arrival: one that came at 0 goes free when this makes it 1, even if it had not
// begun to wait yet, while one arriving later waits for 2.
void FakeNWS::ReleaseHanging() {
  {
    std::lock_guard lk(mu_);
    ++release_gen_;
  }
  cv_.notify_all();
}

HTTPClientOptions FakeNWS::ClientOptions() const {
  HTTPClientOptions o;
  o.ca_file = CAFile();
  return o;
}

HTTPClientOptions FakeNWS::ProxyClientOptions() const {
  HTTPClientOptions o = ClientOptions();
  o.proxy.http_proxy = ProxyURL();
  o.proxy.https_proxy = ProxyURL();
  return o;
}

// Gives both spellings of each variable, so the client finds the same proxy whichever it reads.
// The proxy is addressed by a plain http URL even for HTTPS: CONNECT is sent in the clear and TLS
// starts inside the tunnel.
std::vector<std::pair<std::string, std::string>> FakeNWS::ProxyEnvironment() const {
  return {{"HTTPS_PROXY", ProxyURL()},
          {"https_proxy", ProxyURL()},
          {"HTTP_PROXY", ProxyURL()},
          {"http_proxy", ProxyURL()},
          {"NO_PROXY", ""},
          {"no_proxy", ""},
          {"SSL_CERT_FILE", CAFile()},
          {"SSL_CERT_DIR", ""}};
}

void FakeNWS::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Taken only after accept has returned, so the blocking wait does not hold up the rest of the
    // fake.
    std::lock_guard lk(mu_);
    // The destructor's shutdown makes accept return. A client that slipped in at that moment is
    // closed without a worker.
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    // Sends small writes at once. Without it the system could merge the single bytes of a slow
    // answer.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Listed under the same lock and before the worker starts, so the destructor can find the
    // descriptor and Serve can remove it.
    open_fds_.push_back(fd);
    int serial = ++connections_;
    workers_.emplace_back([this, fd, serial] { Serve(fd, serial); });
  }
}

void FakeNWS::Serve(int fd, int serial) {
  {
    // The inner block ends the stream, and with it the TLS state, before the descriptor is closed
    // below.
    Stream stream(fd);
    std::string buffer;
    unsigned char first = 0;
    // Peeking leaves the byte in the socket, where the handshake or ReadHead still has to read it.
    if (::recv(fd, &first, 1, MSG_PEEK) == 1) {
      if (first == 0x16) {  // a TLS handshake record
        // A client that refuses the certificate ends up here with false: it gets no HTTP, and the
        // connection counts as accepted but not as TLS.
        if (stream.StartTLS(TestCA::Get().ServerContext("127.0.0.1"))) {
          {
            std::lock_guard lk(mu_);
            ++tls_connections_;
          }
          ServeHTTP(stream, buffer, "", true, serial);
        }
      } else if (first == 'C') {
        // "CONNECT host:port HTTP/1.1": tunnel, then TLS as that host.
        if (auto head = ReadHead(stream, buffer)) {
          std::string line = head->substr(0, head->find("\r\n"));
          // For "CONNECT api.weather.gov:443 HTTP/1.1" the text between the first and last space
          // is api.weather.gov:443, and cutting at the last colon leaves api.weather.gov.
          size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
          std::string authority =
              sp1 != std::string::npos && sp2 > sp1 ? line.substr(sp1 + 1, sp2 - sp1 - 1) : "";
          std::string host = authority.substr(0, authority.rfind(':'));
          // An IPv6 authority such as [::1]:443 has given "[::1]" by now. The brackets must go,
          // because the address check and the certificate need the bare ::1.
          if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
          if (line.rfind("CONNECT ", 0) == 0 && !host.empty()) {
            {
              std::lock_guard lk(mu_);
              tunnels_.push_back(authority);
            }
            // The reply goes out in the clear, as the client starts TLS only after reading it. The
            // named host is never contacted: the fake itself answers with a certificate for that
            // name.
            if (stream.Write("HTTP/1.1 200 Connection established\r\n\r\n") &&
                stream.StartTLS(TestCA::Get().ServerContext(host))) {
              {
                std::lock_guard lk(mu_);
                ++tls_connections_;
              }
              buffer.clear();
              ServeHTTP(stream, buffer, authority, true, serial);
            }
          } else {
            stream.Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
          }
        }
      } else {
        ServeHTTP(stream, buffer, "", false, serial);
      }
    }
  }
  std::lock_guard lk(mu_);
  // Removal and close happen under one lock, which the destructor counts on when it shuts down the
  // listed sockets.
  std::erase(open_fds_, fd);
  ::close(fd);
}

namespace {

std::optional<std::string> ReadHead(Stream& s, std::string& buffer) {
  for (;;) {
    size_t end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = buffer.substr(0, end);
      // The four bytes of the blank line go too. What follows stays for the next call, so requests
      // sent back to back on one connection are not lost.
      buffer.erase(0, end + 4);
      return head;
    }
    // Gives up on a head that has not ended after 1 MiB, which bounds the memory one client can
    // take.
    if (buffer.size() > (1 << 20)) return std::nullopt;
    char chunk[16384];
    long n = s.Read(chunk, sizeof chunk);
    // A connection that ends in the middle of a head is treated like one that ends between
    // requests.
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

Request ParseHead(const std::string& head) {
  Request r;
  size_t eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  r.method = line.substr(0, sp1);
  if (sp1 != std::string::npos && sp2 > sp1) r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // The head comes without its final blank line, so a request with no headers has no line break at
  // all and rest is empty.
  std::string rest = eol == std::string::npos ? "" : head.substr(eol + 2);
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t next = rest.find("\r\n", pos);
    if (next == std::string::npos) next = rest.size();
    std::string h = rest.substr(pos, next - pos);
    pos = next + 2;
    size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    // Skips the blanks after the colon; a header with nothing else keeps an empty value.
    size_t v = h.find_first_not_of(" \t", colon + 1);
    r.headers.emplace_back(h.substr(0, colon), v == std::string::npos ? "" : h.substr(v));
  }
  std::string path = r.target;
  if (path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0) {
    size_t slash = path.find('/', path.find("//") + 2);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  r.path = path.substr(0, path.find('?'));
  return r;
}

}  // namespace

Answer FakeNWS::Lookup(const Request& r) const {
  std::function<std::optional<Answer>(const Request&)> handler;
  {
    std::lock_guard lk(mu_);
    auto it = routes_.find(r.path);
    // Routes come before the handler, which is asked only about paths without one.
    if (it != routes_.end()) return it->second;
    handler = handler_;
  }
  // Called on a copy and outside mu_, so a handler may call Route or Requests on the same fake
  // without a deadlock. Returning nullopt leads to the 404 below.
  if (handler) {
    if (auto a = handler(r)) return *a;
  }
  return Answer::Status(404, "no route for " + r.path);
}

// Returns true after the full time and false as soon as the fake is stopping. Sleeping on cv_ is
// what keeps a long delay from holding up the destructor; a release wakes it too, but it then
// waits on.
bool FakeNWS::Pause(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return !cv_.wait_for(lk, d, [&] { return stopping_; });
}

void FakeNWS::ServeHTTP(Stream& s, std::string& buffer, const std::string& tunnel, bool tls,
                        int serial) {
  for (;;) {
    // One connection can carry several requests, until the client leaves or the answer requires a
    // close.
    auto head = ReadHead(s, buffer);
    if (!head) return;
    Request r = ParseHead(*head);
    r.tunnel = tunnel;
    r.tls = tls;
    r.connection = serial;
    bool close = EqualFold(r.Header("Connection"), "close");
    uint64_t gen;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(r);
      // Read under the same lock as the log entry, so once a test has seen the request, its next
      // ReleaseHanging is sure to free it.
      gen = release_gen_;
    }
    arrivals_cv_.notify_all();
    Answer a = Lookup(r);
    if (a.delay.count() > 0 && !Pause(a.delay)) return;
    auto hold = [&] {
      std::unique_lock lk(mu_);
      ++hanging_;
      arrivals_cv_.notify_all();
      // Also ends at shutdown, otherwise a request that was never released would block the
      // destructor's join.
      cv_.wait(lk, [&] { return stopping_ || release_gen_ != gen; });
      --hanging_;
    };
    // Nothing has been written at this point, so after the release the client sees the connection
    // close without a response.
    if (a.hang && !a.cut_after) return hold();
    std::string out =
        "HTTP/1.1 " + std::to_string(a.status) + " " + std::string(StatusText(a.status)) + "\r\n";
    // HTTP allows no body for these statuses, so they get neither a body nor the default type and
    // length.
    bool bodiless = a.status == 204 || a.status == 304 || a.status < 200;
    bool has_type = false;
    for (const auto& [k, v] : a.headers) {
      out += k + ": " + v + "\r\n";
      has_type = has_type || EqualFold(k, "Content-Type");
    }
    if (!bodiless) {
      if (!has_type) out += "Content-Type: application/geo+json\r\n";
      if (!a.endless) out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    }
    out += "\r\n";
    if (a.endless) {
      // Without a length the body ends only with the connection.
      if (a.body.empty()) a.body = " ";
      if (!s.Write(out)) return;
      for (;;) {
        // With an interval of zero Pause returns at once, and the body repeats as fast as the
        // client reads it. Only a failed write or shutdown ends the loop.
        if (!Pause(a.byte_interval) || !s.Write(a.body)) return;
      }
    }
    if (a.byte_interval.count() > 0) {
      if (a.cut_after) {
        // Content-Length has already announced the whole body: with 10 bytes and a cut after 4,
        // the client is promised 10, gets 4 and then sees the connection end.
        out += a.body.substr(0, *a.cut_after);
      } else if (!bodiless) {
        out += a.body;
      }
      // out includes the status line and headers, so they trickle out byte by byte as well.
      for (char c : out) {
        if (!Pause(a.byte_interval) || !s.Write(std::string_view(&c, 1))) return;
      }
      if (a.cut_after && a.hang) hold();
      if (a.cut_after || close) return;
      continue;
    }
    if (a.cut_after) {
      out += a.body.substr(0, *a.cut_after);
      // The same cut at full speed. With hang set, the client has part of the body and an open,
      // silent connection until the release; if the write failed there is nobody to hold it for.
      if (s.Write(out) && a.hang) hold();
      return;
    }
    if (!bodiless) out += a.body;
    // Otherwise the loop goes round and reads the next request from the same connection.
    if (!s.Write(out) || close) return;
  }
}

}  // namespace weather::fake
