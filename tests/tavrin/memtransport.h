// An in-memory transport for server tests: the test plays the client by
// writing request lines and reading the server's output lines.
//
// Lines are decoded and encoded by the JSON-RPC codec exactly as the
// standard-stream transport does it (minus framing and batches), so a test
// can compare whole output lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tavrin/base/context.h>
#include <tavrin/base/error.h>
#include <tavrin/base/log.h>
#include <tavrin/base/task.h>
#include <tavrin/jsonrpc2/messages.h>
#include <tavrin/jsonrpc2/wire.h>
#include <tavrin/protocol.h>
#include <tavrin/server.h>
#include <tavrin/transport.h>

namespace tavrin::testing {

// How long a test waits for output before it gives up (a hang guard, not
// a timing assertion).
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(20);

class memConn final : public tavrin::TransportConnection, public tavrin::serverConnection {
 public:
  // ---- the server's side ----
  base::Result<jsonrpc2::Message> Read(const base::Context& ctx) override {
    std::unique_lock lock(mu_);
    if (!base::Wait(ctx, cv_, lock, [&] { return closed_ || !in_.empty(); })) {
      return base::Unexpected(ctx.Err());
    }
    if (closed_ || in_.empty()) return base::Unexpected(jsonrpc2::ErrEOF);
    std::optional<std::string> line = std::move(in_.front());
    in_.pop_front();
    if (!line) return base::Unexpected(readErr_ ? readErr_ : jsonrpc2::ErrEOF);
    lock.unlock();
    return jsonrpc2::DecodeMessage(*line);
  }
  base::Error Write(const base::Context& ctx, const jsonrpc2::Message& msg) override {
    auto text = jsonrpc2::EncodeMessage(msg);
    if (!text) return text.error();
    std::lock_guard lock(mu_);
    if (writeErr_) return writeErr_;
    out_.push_back(std::move(*text));
    cv_.notify_all();
    return {};
  }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    ++closes_;
    cv_.notify_all();
    return {};
  }
  std::string SessionID() const override { return ""; }
  void sessionUpdated(std::string_view requested) override {
    std::lock_guard lock(mu_);
    versions_.emplace_back(requested);
  }

  // ---- the client's side ----
  void Send(std::string line) {
    std::lock_guard lock(mu_);
    in_.emplace_back(std::move(line));
    cv_.notify_all();
  }
  // EndInput ends the input: after the lines already sent, Read reports
  // end of file (or err).
  void EndInput(base::Error err = {}) {
    std::lock_guard lock(mu_);
    readErr_ = std::move(err);
    in_.emplace_back(std::nullopt);
    cv_.notify_all();
  }
  // FailWrites makes every later write fail with err.
  void FailWrites(base::Error err) {
    std::lock_guard lock(mu_);
    writeErr_ = std::move(err);
  }
  // Recv waits for the next output line; "" when none came in time.
  std::string Recv(std::chrono::milliseconds patience = kPatience) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, patience, [&] { return !out_.empty(); })) return "";
    std::string line = std::move(out_.front());
    out_.pop_front();
    return line;
  }
  // Output: the lines written and not yet received.
  std::vector<std::string> Output() {
    std::lock_guard lock(mu_);
    std::vector<std::string> all(out_.begin(), out_.end());
    out_.clear();
    return all;
  }
  std::vector<std::string> Versions() {
    std::lock_guard lock(mu_);
    return versions_;
  }
  int Closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::optional<std::string>> in_;  // nullopt: end of input
  std::deque<std::string> out_;
  std::vector<std::string> versions_;
  base::Error readErr_;
  base::Error writeErr_;
  bool closed_ = false;
  int closes_ = 0;
};

class memTransport final : public tavrin::Transport {
 public:
  base::Result<std::shared_ptr<tavrin::TransportConnection>> Connect(const base::Context&) override {
    if (connectErr) return base::Unexpected(connectErr);
    return std::shared_ptr<tavrin::TransportConnection>(conn);
  }
  std::shared_ptr<memConn> conn = std::make_shared<memConn>();
  base::Error connectErr;
};

inline std::shared_ptr<const tavrin::Implementation> testImpl() {
  auto impl = std::make_shared<tavrin::Implementation>();
  impl->Name = "weather";
  impl->Version = "1.0.0";
  return impl;
}

// runningServer runs a server over an in-memory transport on a task of its
// own; Finish ends the input and returns Run's result.
class runningServer {
 public:
  explicit runningServer(tavrin::ServerOptions opts = {}, std::shared_ptr<base::TestLogger> log = nullptr)
      : log_(log ? log : std::make_shared<base::TestLogger>()) {
    if (!opts.Logger) opts.Logger = log_;
    server_ = std::make_unique<tavrin::Server>(testImpl(), &opts);
  }
  ~runningServer() {
    if (started_ && !finished_) (void)Finish();
  }

  tavrin::Server& server() { return *server_; }
  memConn& client() { return *transport_.conn; }
  base::TestLogger& log() { return *log_; }

  void Start(base::Context ctx = base::Context::Background()) {
    started_ = true;
    running_.Add(1);
    base::Go([this, ctx] {
      runErr_ = server_->Run(ctx, transport_);
      running_.Done();
    });
    // Run has connected once the session is listed.
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         server_->Sessions().empty() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Roundtrip sends a line and returns the next output line.
  std::string Roundtrip(std::string line) {
    client().Send(std::move(line));
    return client().Recv();
  }
  // Sync sends a ping and returns every line written before its answer,
  // once the answer has come: a point after which everything sent earlier
  // has been answered (or dropped).
  std::vector<std::string> Sync() {
    static constexpr std::string_view kPong = R"({"jsonrpc":"2.0","id":"sync","result":{}})";
    client().Send(R"({"jsonrpc":"2.0","id":"sync","method":"ping"})");
    std::vector<std::string> before;
    for (std::string line = client().Recv(); line != kPong; line = client().Recv()) {
      if (line.empty()) {
        ADD_FAILURE() << "no answer to the sync ping";
        break;
      }
      before.push_back(std::move(line));
    }
    return before;
  }
  // Handshake initialises the session the classic way.
  void Handshake(std::string_view version = "2025-06-18") {
    std::string answer = Roundtrip(
        R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":")" +
        std::string(version) + R"(","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})");
    ASSERT_NE(answer, "");
    client().Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  base::Error Finish(base::Error input_err = {}) {
    client().EndInput(std::move(input_err));
    return Wait();
  }
  base::Error Wait() {
    running_.Wait();
    finished_ = true;
    return runErr_;
  }

 private:
  std::shared_ptr<base::TestLogger> log_;
  std::unique_ptr<tavrin::Server> server_;
  memTransport transport_;
  base::WaitGroup running_;
  base::Error runErr_;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace tavrin::testing
