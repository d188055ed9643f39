// A server and a client of this engine in one process, joined by the
// in-memory transport pair: the fixture of the client tests.
//
// The test sets the server up (tools, prompts, ...) through server(), then
// calls Connect with the client's options; the destructor closes the client
// session and waits for the server's to end.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include <tavrin/base/context.h>
#include <tavrin/base/log.h>
#include <tavrin/base/task.h>
#include <tavrin/client.h>
#include <tavrin/client_session.h>
#include <tavrin/memory_transport.h>
#include <tavrin/protocol.h>
#include <tavrin/server.h>

namespace tavrin::testing {

inline std::shared_ptr<const Implementation> clientImpl() {
  auto impl = std::make_shared<Implementation>();
  impl->Name = "test-client";
  impl->Version = "0.1";
  return impl;
}

inline std::shared_ptr<const Implementation> serverImpl(std::string name = "test-server") {
  auto impl = std::make_shared<Implementation>();
  impl->Name = std::move(name);
  impl->Version = "1.0";
  return impl;
}

// waitFor polls cond until it holds or the patience runs out (a hang
// guard); returns cond().
template <class Cond>
bool waitFor(Cond cond, std::chrono::milliseconds patience = std::chrono::seconds(20)) {
  for (auto until = std::chrono::steady_clock::now() + patience; !cond();) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class clientPair {
 public:
  explicit clientPair(ServerOptions opts = {}, std::string name = "test-server")
      : log_(std::make_shared<base::TestLogger>()) {
    if (!opts.Logger) opts.Logger = log_;
    server_ = std::make_unique<Server>(serverImpl(std::move(name)), &opts);
    auto ends = InMemoryTransports();
    serverEnd_ = std::move(ends.first);
    clientEnd_ = std::move(ends.second);
  }
  ~clientPair() {
    if (session) (void)session->Close();
    if (serverSession) (void)serverSession->Wait();
    session.reset();
    serverSession.reset();
  }
  clientPair(const clientPair&) = delete;
  clientPair& operator=(const clientPair&) = delete;

  Server& server() { return *server_; }
  base::TestLogger& log() { return *log_; }

  // Connect binds the server's end, then connects a new client over the
  // other; the client's result is returned (and kept in session).
  base::Result<std::shared_ptr<ClientSession>> Connect(ClientOptions opts = {}) {
    auto ss = server_->Connect(base::Context::Background(), *serverEnd_);
    if (!ss) return base::Unexpected(ss.error());
    serverSession = *ss;
    client = NewClient(clientImpl(), &opts);
    auto cs = client->Connect(base::Context::Background(), *clientEnd_);
    if (cs) session = *cs;
    return cs;
  }

  std::shared_ptr<Client> client;
  std::shared_ptr<ClientSession> session;
  std::shared_ptr<ServerSession> serverSession;

 private:
  std::shared_ptr<base::TestLogger> log_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Transport> serverEnd_;
  std::unique_ptr<Transport> clientEnd_;
};

}  // namespace tavrin::testing
