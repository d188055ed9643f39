#include <tavrin/transport.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <stop_token>
#include <system_error>

#include <tavrin/base/ascii.h>
#include <tavrin/base/format.h>
#include <tavrin/base/log.h>
#include <tavrin/json/json.h>

namespace tavrin {
namespace {

constexpr std::string_view kProtocolVersion20250326 = "2025-03-26";
constexpr std::string_view kProtocolVersion20250618 = "2025-06-18";
constexpr std::string_view kProtocolVersion20251125 = "2025-11-25";
constexpr std::string_view kProtocolVersion20260728 = "2026-07-28";

// The versions the engine knows, newest first (the session layer's
// supportedProtocolVersions).
constexpr std::array<std::string_view, 5> kSupportedVersions = {
    "2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

base::Error ErrnoErr(std::string_view op, std::string_view name, int code) {
  return base::Error(std::make_shared<ErrnoError>(op, name, code));
}

// The bare value of an id: 7 or abc.
std::string BareID(const jsonrpc2::ID& id) {
  if (id.IsInt()) return std::to_string(id.AsInt());
  return id.AsString();
}

}  // namespace

ErrnoError::ErrnoError(std::string_view op, std::string_view name, int code) : code_(code) {
  std::string reason = std::generic_category().message(code);
  if (!reason.empty()) reason[0] = base::ascii::ToLower(reason[0]);
  text_ = base::Sprintf("%s %s: %s", op, name, reason);
}

// ---- FdReader ----

FdReader::FdReader(int fd, std::string name, OnClose on_close)
    : fd_(fd), name_(std::move(name)), on_close_(on_close) {
  // Without a wake-up pipe (no descriptors left) reads still work; they just
  // cannot be interrupted.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

FdReader::~FdReader() {
  Close();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

base::Result<size_t> FdReader::Read(const base::Context& ctx, std::span<char> buf) {
  if (base::Error err = ctx.Err()) return base::Unexpected(err);
  if (closed_) return base::Unexpected(ErrnoErr("read", name_, EBADF));
  const int wake_w = wake_[1];
  std::stop_callback on_stop(ctx.StopToken(), [wake_w] {
    if (wake_w >= 0) {
      char b = 0;
      [[maybe_unused]] ssize_t n = ::write(wake_w, &b, 1);
    }
  });
  // Input that Ready has just seen is read at once: the read cannot wait.
  if (std::exchange(readable_, false)) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Unexpected(ErrnoErr("read", name_, errno));
    }
  }
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(ErrnoErr("read", name_, errno));
    }
    if (base::Error err = ctx.Err()) return base::Unexpected(err);
    if (fds[1].revents != 0) {
      // Left over from an earlier Read whose context ended late: drain it.
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return base::Unexpected(ErrnoErr("read", name_, errno));
  }
}

bool FdReader::Ready() {
  if (closed_) return false;
  pollfd fd{fd_, POLLIN, 0};
  readable_ = ::poll(&fd, 1, 0) == 1;
  return readable_;
}

base::Error FdReader::Close() {
  if (closed_) return {};
  closed_ = true;
  if (on_close_ == OnClose::kReplaceWithDevNull) {
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) {
      // No /dev/null: a pipe whose writing end is gone reads as end of input too.
      int p[2];
      if (pipe2(p, O_CLOEXEC) != 0) return ErrnoErr("close", name_, errno);
      ::close(p[1]);
      null_fd = p[0];
    }
    // dup2 swaps the descriptor's file atomically; the number stays taken.
    int r;
    do {
      r = ::dup2(null_fd, fd_);
    } while (r < 0 && errno == EINTR);
    int saved = errno;
    ::close(null_fd);
    if (r < 0) return ErrnoErr("close", name_, saved);
    return {};
  }
  // Linux releases the descriptor even when close reports EINTR: never retry.
  if (::close(fd_) != 0 && errno != EINTR) return ErrnoErr("close", name_, errno);
  return {};
}

// ---- FdWriter ----

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
        old.sa_handler == SIG_DFL) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      sigaction(SIGPIPE, &ign, nullptr);
    }
  });
}

FdWriter::FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) { IgnoreSigpipe(); }

base::Error FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking descriptor inherited from the host: wait for room.
      pollfd pfd{fd_, POLLOUT, 0};
      if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return ErrnoErr("write", name_, errno);
      continue;
    }
    return ErrnoErr("write", name_, errno);
  }
  return {};
}

base::Error rwc::Close() {
  base::Error r = rc_->Close();
  base::Error w = wc_->Close();
  return base::Join({r, w});
}

// ---- batches ----

base::Result<readBatchResult> readBatch(std::string_view data) {
  readBatchResult out;
  // Only an array or null decodes as a list; anything else is one message.
  std::vector<json::RawMessage> raws;
  const size_t first = data.find_first_not_of(" \t\r\n");
  const bool list = first != std::string_view::npos && (data[first] == '[' || data[first] == 'n');
  if (list && !json::Unmarshal(data, raws)) {
    out.isBatch = true;
    if (raws.empty()) return base::Unexpected(base::New("empty batch"));
    out.msgs.reserve(raws.size());
    for (const json::RawMessage& raw : raws) {
      auto msg = jsonrpc2::DecodeMessage(raw.view());
      if (!msg) return base::Unexpected(msg.error());
      out.msgs.push_back(std::move(*msg));
    }
    return out;
  }
  auto msg = jsonrpc2::DecodeMessage(data);
  if (!msg) return base::Unexpected(msg.error());
  out.msgs.push_back(std::move(*msg));
  return out;
}

base::Result<std::string> marshalMessages(std::span<const jsonrpc2::Message> msgs) {
  std::string out = "[";
  for (size_t i = 0; i < msgs.size(); ++i) {
    auto raw = jsonrpc2::EncodeMessage(msgs[i]);
    if (!raw) return base::Unexpected(base::Errorf("encoding batch message: %w", raw.error()));
    if (i > 0) out.push_back(',');
    if (base::Error err = json::AppendCompact(out, *raw, /*html_safe=*/true)) {
      return base::Unexpected(base::Errorf("encoding batch message: %w", err));
    }
  }
  out.push_back(']');
  return out;
}

// ---- ioConn ----

namespace {

// Held-back output beyond this is sent at once; so is output held this
// long when more input has come in meanwhile.
constexpr size_t kHoldLimit = 64 * 1024;
constexpr auto kHoldTime = std::chrono::microseconds(200);

}  // namespace

class ioConn::source final : public json::ByteSource {
 public:
  explicit source(ioConn& c) : c_(c) {}
  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) override {
    // Close waits for this lock before it closes the stream, and marks the
    // connection closed before it takes it.
    std::lock_guard read_lock(c_.readMu_);
    if (c_.closed_.load()) return base::Unexpected(jsonrpc2::ErrEOF);
    // Only this task holds lines back, so with none waiting it has nothing
    // to send, and must not queue behind a write that waits for the peer to
    // read: the peer may be waiting for this read to take its input first.
    if (c_.heldWaiting_.load()) {
      std::lock_guard lock(c_.writeMu_);
      // About to wait for input: whatever was held back goes out first, or
      // a client waiting for those answers would never send more. Only
      // when more input is waiting already (a client streaming requests)
      // may the answers so far wait for those of the next chunk and leave
      // with them, for a little while. One answer alone goes at once,
      // without asking the stream: a client that sends a request at a time
      // waits for each answer.
      if (c_.heldLines_ < 2 || std::chrono::steady_clock::now() - c_.heldSince_ >= kHoldTime ||
          !c_.rwc_->Ready()) {
        if (base::Error err = c_.flushHeld()) return base::Unexpected(err);
      }
    }
    return c_.rwc_->Read(ctx, buf);
  }

 private:
  ioConn& c_;
};

ioConn::ioConn(std::unique_ptr<rwc> stream) : rwc_(std::move(stream)) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  readerCtx_ = std::move(ctx);
  stopReader_ = std::move(cancel);
  source_ = std::make_unique<source>(*this);
  reader_ = std::make_unique<json::StreamReader>(*source_);
}

ioConn::~ioConn() { Close(); }

std::shared_ptr<ioConn> newIOConn(std::unique_ptr<rwc> stream) {
  return std::shared_ptr<ioConn>(new ioConn(std::move(stream)));
}

template <class Reading>
void ioConn::inReadContext(const base::Context& ctx, Reading&& reading) {
  // A wait for input ends when Close cancels readerCtx_, and also when the
  // caller's context ends, if it can. Like every read error, that ends
  // reading for good.
  if (!ctx.StopToken().stop_possible()) {
    reading(readerCtx_);
    return;
  }
  // No structured binding here: clang 14 cannot capture one.
  auto pair = base::WithCancel(readerCtx_);
  const base::Context& both = pair.first;
  const base::CancelFunc& cancel = pair.second;
  std::stop_callback on_stop(ctx.StopToken(), [&cancel] { cancel(); });
  reading(both);
  cancel();
}

base::Result<jsonrpc2::Message> ioConn::Read(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return base::Unexpected(std::move(err));
  if (!queue.empty()) {
    base::Result<jsonrpc2::Message> next(std::move(queue.front()));
    queue.pop_front();
    return next;
  }
  {
    jsonrpc2::Request req;
    if (readPlain(req)) {
      return base::Result<jsonrpc2::Message>(tl::in_place, std::in_place_type<jsonrpc2::Request>, std::move(req));
    }
  }
  if (!readErr_ && !closed_.load() && reader_->Pending().empty()) {
    // Nothing read yet of the next value: input is waited for first, so
    // that a plain request that comes is read the plain way too (a client
    // that sends one request at a time sends nothing else).
    inReadContext(ctx, [&](const base::Context& rctx) { (void)reader_->Wait(rctx); });
    jsonrpc2::Request req;
    if (readPlain(req)) {
      return base::Result<jsonrpc2::Message>(tl::in_place, std::in_place_type<jsonrpc2::Request>, std::move(req));
    }
  }
  base::Result<jsonrpc2::Message> msg = readValue(ctx);
  if (!msg && heldWaiting_.load()) {
    // Reading is over (or failed): nothing may stay held back.
    std::lock_guard lock(writeMu_);
    (void)flushHeld();
  }
  return msg;
}

bool ioConn::readPlain(jsonrpc2::Request& req) {
  // A request of the plain shape that has been read whole already is
  // decoded straight from the buffer, in the same pass that finds its end.
  // Anything else (another shape, a batch, a value not read whole yet) the
  // value reader delimits and checks first, as it always does.
  if (readErr_ || closed_.load()) return false;
  const std::string_view pending = reader_->Pending();
  size_t size = 0;
  if (pending.empty() || !jsonrpc2::DecodePlainRequest(pending, req, size)) return false;
  reader_->Take(size);
  // The byte after it, when it has been read, must end the line: else
  // reading fails (checkTrailing), and readValue says so.
  return size == pending.size() || pending[size] == '\n' || pending[size] == '\r' || !checkTrailing();
}

base::Result<jsonrpc2::Message> ioConn::readValue(const base::Context& ctx) {
  if (closed_.load()) return base::Unexpected(jsonrpc2::ErrEOF);
  if (readErr_) return base::Unexpected(readErr_);

  base::Result<std::optional<std::string_view>> next;
  inReadContext(ctx, [&](const base::Context& rctx) { next = reader_->Next(rctx); });
  if (closed_.load()) return base::Unexpected(jsonrpc2::ErrEOF);
  if (!next) {
    readErr_ = ctx.Err() ? ctx.Err() : next.error();
    return base::Unexpected(readErr_);
  }
  if (!*next) {
    readErr_ = jsonrpc2::ErrEOF;
    return base::Unexpected(readErr_);
  }
  if (base::Error err = checkTrailing()) return base::Unexpected(err);
  std::string_view text = **next;

  // Not an array (nor null): one message, the usual case, decoded as
  // readBatch would decode it.
  if (text.front() != '[' && text.front() != 'n') return jsonrpc2::DecodeMessage(text);
  auto split = readBatch(text);
  if (!split) return base::Unexpected(split.error());
  std::vector<jsonrpc2::Message>& msgs = split->msgs;

  if (split->isBatch) {
    std::string version;
    {
      std::lock_guard vlock(sessionMu_);
      version = protocolVersion_;
    }
    if (version >= kProtocolVersion20250618) {
      return base::Unexpected(
          base::Errorf("JSON-RPC batching is not supported in %s and later (request version: %s)",
                       kProtocolVersion20250618, version));
    }

    std::shared_ptr<msgBatch> batch;
    std::vector<jsonrpc2::ID> ids;
    for (const jsonrpc2::Message& msg : msgs) {
      const auto* req = std::get_if<jsonrpc2::Request>(&msg);
      if (req == nullptr || !req->IsCall()) continue;
      if (!batch) batch = std::make_shared<msgBatch>();
      if (batch->unresolved.contains(req->ID)) {
        return base::Unexpected(base::Errorf("duplicate message ID %q", req->ID));
      }
      batch->unresolved.emplace(req->ID, batch->responses.size());
      batch->responses.emplace_back();
      ids.push_back(req->ID);
    }
    if (batch) {
      if (base::Error err = addBatch(batch, ids)) return base::Unexpected(err);
    }
  }

  for (size_t i = 1; i < msgs.size(); ++i) queue.push_back(std::move(msgs[i]));
  return std::move(msgs[0]);
}

base::Error ioConn::checkTrailing() {
  if (auto after = reader_->BufferedByte(); after && *after != '\n' && *after != '\r') {
    // Only what was read along with the value is checked: a byte still
    // unread may arrive later, and waiting for it would stall the session.
    readErr_ = base::New("invalid trailing data at the end of stream");
  }
  return readErr_;
}

base::Error ioConn::addBatch(const std::shared_ptr<msgBatch>& batch,
                             const std::vector<jsonrpc2::ID>& ids) {
  std::lock_guard lock(batchMu_);
  for (const jsonrpc2::ID& id : ids) {
    if (batches_.contains(id)) {
      return base::Errorf("%w: batch contains previously seen request %v", jsonrpc2::ErrInvalidRequest,
                          BareID(id));
    }
  }
  for (const jsonrpc2::ID& id : ids) batches_.emplace(id, batch);
  batchIDs_.store(batches_.size(), std::memory_order_release);
  return {};
}

ioConn::batchUpdate ioConn::updateBatch(const jsonrpc2::Response& resp) {
  batchUpdate out;
  if (!resp.ID.IsValid()) return out;
  std::lock_guard lock(batchMu_);
  auto it = batches_.find(resp.ID);
  if (it == batches_.end()) return out;
  out.found = true;
  std::shared_ptr<msgBatch> batch = std::move(it->second);
  batches_.erase(it);
  batchIDs_.store(batches_.size(), std::memory_order_release);
  auto slot = batch->unresolved.find(resp.ID);
  if (slot == batch->unresolved.end()) {
    base::Abort("tavrin: internal error: inconsistent batches_");
  }
  batch->responses[slot->second] = resp;
  batch->unresolved.erase(slot);
  if (batch->unresolved.empty()) out.ready = std::move(batch);
  return out;
}

base::Error ioConn::flushHeld() {
  if (held_.empty()) return {};
  heldWaiting_.store(false);  // on their way
  base::Error err = rwc_->Write(held_);
  held_.clear();  // the room stays for the next lines
  heldLines_ = 0;
  return err;
}

base::Error ioConn::writeLine(std::string& line, bool hold) {
  if (hold) {
    if (held_.empty()) heldSince_ = std::chrono::steady_clock::now();
    held_ += line;
    ++heldLines_;
    if (!heldWaiting_.load(std::memory_order_relaxed)) heldWaiting_.store(true);
    if (held_.size() < kHoldLimit) return {};
    return flushHeld();
  }
  if (held_.empty()) return rwc_->Write(line);
  // Held-back lines were answered first: they go first, in the same write.
  held_ += line;
  return flushHeld();
}

base::Error ioConn::Write(const base::Context& ctx, const jsonrpc2::Message& msg) {
  return write(ctx, msg, false);
}

base::Error ioConn::WriteInTurn(const base::Context& ctx, const jsonrpc2::Message& msg,
                                const jsonrpc2::ReaderTurn& turn) {
  // Held back only in the turn of this connection's own Read: the reader
  // task is bound to come back to it, and it sends the lines before it
  // waits. A turn of some other reader would never send them.
  return write(ctx, msg, turn.reader == this);
}

base::Error ioConn::write(const base::Context& ctx, const jsonrpc2::Message& msg, bool hold) {
  if (base::Error err = ctx.Err()) return err;
  std::lock_guard lock(writeMu_);

  // A batch's ids are registered before its calls are delivered, so with
  // none registered no response can answer one.
  if (const auto* resp = std::get_if<jsonrpc2::Response>(&msg);
      resp != nullptr && batchIDs_.load(std::memory_order_acquire) != 0) {
    batchUpdate update = updateBatch(*resp);
    if (update.found) {
      if (!update.ready) return {};  // more calls of the batch to answer
      auto data = marshalMessages(update.ready->responses);
      if (!data) return data.error();
      data->push_back('\n');
      return writeLine(*data, hold);
    }
  }

  if (hold) {
    // Encoded straight onto the held lines: no buffer of its own.
    if (held_.empty()) heldSince_ = std::chrono::steady_clock::now();
    if (base::Error err = jsonrpc2::AppendMessage(held_, msg)) return base::Errorf("marshaling message: %v", err);
    held_.push_back('\n');
    ++heldLines_;
    if (!heldWaiting_.load(std::memory_order_relaxed)) heldWaiting_.store(true);
    if (held_.size() < kHoldLimit) return {};
    return flushHeld();
  }
  auto data = jsonrpc2::EncodeMessage(msg);
  if (!data) return base::Errorf("marshaling message: %v", data.error());
  data->push_back('\n');
  return writeLine(*data, hold);
}

base::Error ioConn::Close() {
  std::call_once(closeOnce_, [this] {
    closed_.store(true);
    // Wake a Read waiting for input and wait for it to leave the stream:
    // only then may the stream close, so no read is ever running on a
    // descriptor that is being released.
    stopReader_();
    { std::lock_guard lock(readMu_); }
    {
      std::lock_guard lock(writeMu_);
      (void)flushHeld();
    }
    closeErr_ = rwc_->Close();
  });
  return closeErr_;
}

void ioConn::sessionUpdated(std::string_view requested_version) {
  std::string_view version = requested_version.empty() ? kProtocolVersion20250326 : requested_version;
  const bool known = std::find(kSupportedVersions.begin(), kSupportedVersions.end(), version) !=
                     kSupportedVersions.end();
  if (!known || version >= kProtocolVersion20260728) version = kProtocolVersion20251125;
  std::lock_guard lock(sessionMu_);
  protocolVersion_.assign(version);
}

base::Result<std::shared_ptr<TransportConnection>> StdioTransport::Connect(const base::Context& ctx) {
  // A larger pipe for the output: a multi-megabyte answer then leaves in a
  // handful of writes rather than a hundred, each waking the host. When
  // standard output is no pipe (or the system refuses), it stays as it is.
  (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  auto stream = std::make_unique<rwc>(
      std::make_unique<FdReader>(STDIN_FILENO, "/dev/stdin", FdReader::OnClose::kReplaceWithDevNull),
      std::make_unique<nopCloserWriter>(std::make_unique<FdWriter>(STDOUT_FILENO, "/dev/stdout")));
  return std::shared_ptr<TransportConnection>(newIOConn(std::move(stream)));
}

}  // namespace tavrin
