// A whole session of the weather server over an in-memory stream: the
// engine's cost per message, from the bytes read to the line written,
// without pipes, system calls or a client in the way.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include <tavrin/base/context.h>
#include <tavrin/server.h>
#include <tavrin/transport.h>
#include "weather/catalogue.h"

namespace bench {
namespace {

// Input handed out in reads of at most 64 kB, like a pipe would; Read
// waits for more once it is used up.
class Input final : public tavrin::ReadCloser {
 public:
  void Push(const std::string& data) {
    std::lock_guard lock(mu_);
    data_ += data;
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  tavrin::base::Result<size_t> Read(const tavrin::base::Context& ctx, std::span<char> buf) override {
    std::unique_lock lock(mu_);
    if (!tavrin::base::Wait(ctx, cv_, lock, [&] { return pos_ < data_.size() || ended_; })) {
      return tavrin::base::Unexpected(ctx.Err());
    }
    size_t n = std::min({buf.size(), data_.size() - pos_, size_t{64 * 1024}});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    if (pos_ == data_.size()) {
      data_.clear();
      pos_ = 0;
    }
    return n;
  }
  tavrin::base::Error Close() override { return {}; }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string data_;
  size_t pos_ = 0;
  bool ended_ = false;
};

// Output that counts lines and lets a waiter know when enough arrived.
class Output final : public tavrin::WriteCloser {
 public:
  tavrin::base::Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    lines_ += static_cast<size_t>(std::count(data.begin(), data.end(), '\n'));
    bytes_ += data.size();
    cv_.notify_all();
    return {};
  }
  tavrin::base::Error Close() override { return {}; }
  void WaitLines(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return lines_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t lines_ = 0;
  size_t bytes_ = 0;
};

class MemTransport final : public tavrin::Transport {
 public:
  MemTransport() {
    auto in = std::make_unique<Input>();
    auto out = std::make_unique<Output>();
    in_ = in.get();
    out_ = out.get();
    conn_ = tavrin::newIOConn(std::make_unique<tavrin::rwc>(std::move(in), std::move(out)));
  }
  tavrin::base::Result<std::shared_ptr<tavrin::TransportConnection>> Connect(const tavrin::base::Context&) override { return conn_; }

  Input* in_;
  Output* out_;

 private:
  std::shared_ptr<tavrin::TransportConnection> conn_;
};

// Pings pipelined through one session, in pushes of a thousand lines.
void BM_SessionPings(benchmark::State& state) {
  constexpr int kBatch = 1000;
  auto impl = std::make_shared<tavrin::Implementation>();
  impl->Name = "weather";
  impl->Version = "1.0.0";
  auto server = tavrin::NewServer(impl, nullptr);
  weather::registerTools(*server);
  MemTransport transport;
  tavrin::base::Error run_err;
  std::thread runner([&] { run_err = server->Run(tavrin::base::Context::Background(), transport); });

  transport.in_->Push(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n");
  transport.out_->WaitLines(1);
  // Two batches, made once and sent in turn, so that the bench's own thread
  // costs little beside the session's. At most two are in flight, one of
  // each, so no id is ever used twice at once.
  std::string batches[2];
  for (int b = 0; b < 2; ++b) {
    for (int i = 0; i < kBatch; ++i) {
      batches[b] += R"({"jsonrpc":"2.0","id":)" + std::to_string(2 + b * kBatch + i) + R"(,"method":"ping"})" "\n";
    }
  }
  size_t answered = 1;
  size_t sent = 0;
  for (auto _ : state) {
    transport.in_->Push(batches[sent++ % 2]);
    // One batch stays in flight, so the reader rarely runs dry.
    transport.out_->WaitLines(answered);
    answered += kBatch;
  }
  transport.out_->WaitLines(answered);
  transport.in_->End();
  runner.join();
  if (run_err) state.SkipWithError(std::string(run_err.Text()).c_str());
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SessionPings)->UseRealTime();

}  // namespace
}  // namespace bench
