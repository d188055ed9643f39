// The client engine's handling of what a server sends: the input is the
// server's side of a session, read by a client over the standard-stream
// connection (as over a server process's standard output), while the client
// makes its calls: a tool call, every list with its pages, a resource read,
// a prompt, a completion, a ping, a subscription, a log level and a listen.
// The client answers the server's requests (roots, sampling, elicitation,
// pings) with handlers of its own and takes its notifications.
//
// The input is read in lock step, so that it runs the same way every time:
// the handshake first, then the calls are made one by one (so their ids are
// fixed: 1 is the handshake's, then 2, 3, ... in the order above, with
// "notifications/initialized" after the handshake in the classic protocol),
// and only then is the input handed over, a message at a time, each once
// the client is quiet again: it has answered every request of the server's,
// and each of its calls still running waits for an answer.
//
// Input: one control byte, then the stream the server sends.
//   bits 0-2: the largest piece one read returns (1, 2, 3, 7, 16, 64, 4096
//             bytes or everything)
//   bits 3-5: the protocol version the client asks for (the five versions,
//             newest first; 5-7: the client's default)
//   bit 6:    the input answers the handshake as well (else the target does,
//             with the version asked for)
//   bit 7:    sample with the one-block handler (else the multi-block one)
//
// Checked: nothing the server sends crashes, hangs or leaks; every call
// ends with a result or an error once the input ends; the client answers
// every request; every line it writes is one JSON value that reads back as
// messages; its session is gone once closed.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <tavrin/base/context.h>
#include <tavrin/base/coro.h>
#include <tavrin/base/error.h>
#include "check.h"
#include "streams.h"
#include <tavrin/json/value.h>
#include <tavrin/jsonrpc2/messages.h>
#include <tavrin/jsonrpc2/wire.h>
#include <tavrin/client.h>
#include <tavrin/client_session.h>
#include <tavrin/content.h>
#include <tavrin/methods.h>
#include <tavrin/protocol.h>
#include <tavrin/protocol_features.h>
#include <tavrin/protocol_tools.h>
#include <tavrin/session.h>
#include <tavrin/transport.h>

namespace {

// FUZZ_TRACE set in the environment: every message is printed on standard
// error as it passes ("< " read by the client, "> " written by it), to
// help write seeds.
void Trace(std::string_view dir, const tavrin::jsonrpc2::Message& msg) {
  static const bool on = std::getenv("FUZZ_TRACE") != nullptr;
  if (!on) return;
  auto text = tavrin::jsonrpc2::EncodeMessage(msg);
  std::fprintf(stderr, "%.*s%s\n", static_cast<int>(dir.size()), dir.data(), text ? text->c_str() : "?");
}

namespace base = tavrin::base;
namespace jsonrpc2 = tavrin::jsonrpc2;
namespace methods = tavrin::methods;

constexpr std::string_view kCapabilities =
    R"({"completions":{},"logging":{},"prompts":{"listChanged":true},)"
    R"("resources":{"listChanged":true,"subscribe":true},"tools":{"listChanged":true}})";

// Turns is what decides when the input's next message is handed over. The
// target's own thread makes the calls; the connection's tasks read and
// write through ServerEnd.
struct Turns {
  enum class Phase { kConnecting, kCalling, kRunning };

  std::mutex mu;
  std::condition_variable_any cv;  // any member changed
  Phase phase = Phase::kConnecting;
  bool answer_handshake = true;  // the target answers the handshake
  std::string version;           // the version its answer gives
  int running = 0;               // the target's calls still running, listens aside
  std::unordered_set<jsonrpc2::ID> asked;   // the client's unanswered calls, listens aside
  std::unordered_set<jsonrpc2::ID> served;  // the server's calls the client has not answered
  std::deque<jsonrpc2::Message> answers;    // the target's handshake answers, to be read
  bool closed = false;

  // InputTurnLocked: the client is quiet, and the input may go on.
  bool InputTurnLocked() const {
    if (phase == Phase::kCalling || (phase == Phase::kConnecting && answer_handshake)) return false;
    return served.empty() && asked.size() >= static_cast<size_t>(running);
  }
  // CalledLocked: the call just started has sent its request, or ended.
  bool CalledLocked() const { return asked.size() >= static_cast<size_t>(running); }

  std::string State() const {
    auto ids = [](const std::unordered_set<jsonrpc2::ID>& set) {
      std::string out;
      for (const jsonrpc2::ID& id : set) out += ' ' + (id.IsInt() ? std::to_string(id.AsInt()) : id.AsString());
      return out;
    };
    return "phase " + std::to_string(static_cast<int>(phase)) + ", running " + std::to_string(running) +
           ", unanswered calls of the client:" + ids(asked) + ", of the server:" + ids(served);
  }

  // Answer makes the target's answer to the client's handshake call.
  void AnswerLocked(const jsonrpc2::Request& req) {
    std::string result;
    if (req.Method == methods::kInitialize) {
      result = R"({"protocolVersion":")" + version + R"(","capabilities":)" + std::string(kCapabilities) +
               R"(,"serverInfo":{"name":"weather","version":"1.0.0"},"instructions":"be brief"})";
    } else if (req.Method == methods::kServerDiscover) {
      result = R"({"ttlMs":0,"cacheScope":"","supportedVersions":[")" + version + R"("],"capabilities":)" +
               std::string(kCapabilities) + "}";
    } else {
      return;
    }
    answers.push_back(jsonrpc2::Response{.Result = tavrin::json::RawMessage(result), .ID = req.ID});
  }
};

// ServerEnd is the client's transport connection: the standard-stream
// connection over the input, whose Read waits for the input's turn.
class ServerEnd final : public tavrin::TransportConnection {
 public:
  ServerEnd(std::shared_ptr<tavrin::ioConn> inner, std::shared_ptr<Turns> turns)
      : inner_(std::move(inner)), turns_(std::move(turns)) {}

  base::Result<jsonrpc2::Message> Read(const base::Context& ctx) override {
    Turns& t = *turns_;
    {
      std::unique_lock lock(t.mu);
      // Quiet again within this long, or the client hangs.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      bool ready = base::WaitUntil(ctx, t.cv, lock, until,
                                   [&t] { return t.closed || !t.answers.empty() || t.InputTurnLocked(); });
      FUZZ_CHECK(ready || ctx.Err(), "the client answers the server and waits for it again", t.State());
      if (!t.answers.empty()) {
        jsonrpc2::Message msg = std::move(t.answers.front());
        t.answers.pop_front();
        t.asked.erase(std::get<jsonrpc2::Response>(msg).ID);
        Trace("< ", msg);
        return msg;
      }
    }
    auto msg = inner_->Read(ctx);
    if (!msg) return msg;
    Trace("< ", *msg);
    {
      std::lock_guard lock(t.mu);
      if (const auto* req = std::get_if<jsonrpc2::Request>(&*msg)) {
        if (req->IsCall()) t.served.insert(req->ID);
      } else {
        t.asked.erase(std::get<jsonrpc2::Response>(*msg).ID);
      }
    }
    t.cv.notify_all();
    return msg;
  }
  base::Error Write(const base::Context& ctx, const jsonrpc2::Message& msg) override {
    Track(msg);
    return inner_->Write(ctx, msg);
  }
  base::Error WriteInTurn(const base::Context& ctx, const jsonrpc2::Message& msg,
                          const jsonrpc2::ReaderTurn& turn) override {
    Track(msg);
    if (turn.reader == this) return inner_->WriteInTurn(ctx, msg, jsonrpc2::ReaderTurn{inner_.get()});
    return inner_->WriteInTurn(ctx, msg, turn);
  }
  base::Error Close() override {
    {
      std::lock_guard lock(turns_->mu);
      turns_->closed = true;
    }
    turns_->cv.notify_all();
    return inner_->Close();
  }
  std::string SessionID() const override { return inner_->SessionID(); }

 private:
  void Track(const jsonrpc2::Message& msg) {
    Trace("> ", msg);
    Turns& t = *turns_;
    {
      std::lock_guard lock(t.mu);
      if (const auto* resp = std::get_if<jsonrpc2::Response>(&msg)) {
        t.served.erase(resp->ID);
      } else if (const auto& req = std::get<jsonrpc2::Request>(msg);
                 req.IsCall() && req.Method != methods::kSubscriptionsListen) {
        t.asked.insert(req.ID);
        if (t.answer_handshake && t.phase == Turns::Phase::kConnecting) t.AnswerLocked(req);
      }
    }
    t.cv.notify_all();
  }

  std::shared_ptr<tavrin::ioConn> inner_;
  std::shared_ptr<Turns> turns_;
};

class OneServer final : public tavrin::Transport {
 public:
  OneServer(std::string data, size_t max_piece, std::shared_ptr<Turns> turns)
      : data_(std::move(data)), max_(max_piece), turns_(std::move(turns)) {}
  base::Result<std::shared_ptr<tavrin::TransportConnection>> Connect(const base::Context&) override {
    return std::make_shared<ServerEnd>(
        tavrin::newIOConn(std::make_unique<tavrin::rwc>(std::make_unique<fuzz::Pieces>(std::move(data_), max_, 0),
                                                        std::make_unique<fuzz::Lines>())),
        turns_);
  }

 private:
  std::string data_;
  size_t max_;
  std::shared_ptr<Turns> turns_;
};

tavrin::ClientOptions Options(std::string version, bool one_block) {
  tavrin::ClientOptions opts;
  opts.ProtocolVersion = std::move(version);
  if (one_block) {
    opts.CreateMessageHandler = [](const base::Context&, const tavrin::ClientRequest<tavrin::CreateMessageParams>& r)
        -> base::Result<std::shared_ptr<tavrin::CreateMessageResult>> {
      auto out = std::make_shared<tavrin::CreateMessageResult>();
      out->Model = "m";
      out->Role = "assistant";
      out->Content = std::make_shared<tavrin::Content>(tavrin::TextContent("re: " + r.Params->SystemPrompt));
      return out;
    };
  } else {
    opts.CreateMessageWithToolsHandler =
        [](const base::Context&, const tavrin::ClientRequest<tavrin::CreateMessageWithToolsParams>& r)
        -> base::Result<std::shared_ptr<tavrin::CreateMessageWithToolsResult>> {
      if (r.Params->SystemPrompt == "fail") return base::Unexpected(base::New("sampling refused"));
      auto out = std::make_shared<tavrin::CreateMessageWithToolsResult>();
      out->Model = "m";
      out->Role = "assistant";
      out->Content = tavrin::ContentList{std::make_shared<tavrin::Content>(tavrin::TextContent("re: <&>"))};
      return out;
    };
  }
  opts.ElicitationHandler = [](const base::Context&, const tavrin::ClientRequest<tavrin::ElicitParams>& r)
      -> base::Result<std::shared_ptr<tavrin::ElicitResult>> {
    auto out = std::make_shared<tavrin::ElicitResult>();
    out->Action = r.Params->Message.empty() ? "decline" : "accept";
    out->Content.emplace();
    (*out->Content)["answer"] = tavrin::json::Value(r.Params->Message);
    return out;
  };
  // The notification handlers only look at what they get.
  opts.ToolListChangedHandler = [](auto&, auto&) {};
  opts.PromptListChangedHandler = [](auto&, auto&) {};
  opts.ResourceListChangedHandler = [](auto&, auto&) {};
  opts.ResourceUpdatedHandler = [](auto&, const tavrin::ClientRequest<tavrin::ResourceUpdatedNotificationParams>& r) {
    (void)r.Params->URI.size();
  };
  opts.LoggingMessageHandler = [](auto&, const tavrin::ClientRequest<tavrin::LoggingMessageParams>& r) {
    (void)r.Params->Level.size();
  };
  opts.ProgressNotificationHandler = [](auto&, const tavrin::ClientRequest<tavrin::ProgressNotificationParams>& r) {
    (void)r.Params->Message.size();
  };
  opts.ElicitationCompleteHandler = [](auto&, auto&) {};
  return opts;
}

// Drain walks a list to its end.
template <class Item>
base::Task<base::Error> Drain(tavrin::ListIterator<Item> it) {
  for (;;) {
    base::Result<std::shared_ptr<Item>> item = co_await it.NextAsync();
    if (!item) co_return item.error();
    if (!*item) co_return base::Error();
  }
}

// Calls starts the target's calls one by one and counts them down as they end.
class Calls {
 public:
  explicit Calls(std::shared_ptr<Turns> turns) : turns_(std::move(turns)) {}

  // Start runs task until it first waits, then lets it go on; it sees its
  // value checked (check may be empty) when it ends.
  template <class T, class Check>
  void Start(base::Task<T> task, Check check, bool listen = false) {
    Turns& t = *turns_;
    {
      std::lock_guard lock(t.mu);
      if (!listen) ++t.running;
      ++all_;
    }
    // The callback holds the turns itself: once all_ reaches 0, Wait may
    // return, the input end and this object go, while the callback is still
    // on its way out on an engine thread. It therefore touches this object
    // only before that, and wakes the waiters with the lock still held.
    base::Spawn(std::move(task), [this, turns = turns_, check = std::move(check), listen](T value) {
      check(value);
      std::lock_guard lock(turns->mu);
      if (!listen) --turns->running;
      --all_;
      turns->cv.notify_all();
    });
    // The next call's id must not depend on how fast this one got going.
    std::unique_lock lock(t.mu);
    t.cv.wait(lock, [&t] { return t.CalledLocked(); });
  }
  // Wait waits for every call to end.
  void Wait() {
    std::unique_lock lock(turns_->mu);
    turns_->cv.wait(lock, [this] { return all_ == 0; });
  }

 private:
  std::shared_ptr<Turns> turns_;
  int all_ = 0;  // every call still running, listens included; guarded by turns_->mu
};

// Ends checks that a call that succeeds gives a result.
template <class R>
void Ends(const base::Result<std::shared_ptr<R>>& r) {
  FUZZ_CHECK(!r || *r != nullptr, "a call that succeeds gives a result");
}
void Ends(const base::Error&) {}
void Ends(const base::Result<tavrin::NotificationSubscriptions>&) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1) return 0;
  static constexpr size_t kPieces[] = {1, 2, 3, 7, 16, 64, 4096, SIZE_MAX};
  const uint8_t control = bytes[0];
  const size_t version_index = (control >> 3) & 7;
  std::string version = version_index < tavrin::supportedProtocolVersions.size()
                            ? tavrin::supportedProtocolVersions[version_index]
                            : std::string();

  auto turns = std::make_shared<Turns>();
  turns->answer_handshake = (control & 0x40) == 0;
  turns->version = version.empty() ? tavrin::supportedProtocolVersions.front() : version;

  auto impl = std::make_shared<tavrin::Implementation>();
  impl->Name = "fuzz";
  impl->Version = "1.0.0";
  tavrin::ClientOptions opts = Options(version, (control & 0x80) != 0);
  auto client = tavrin::NewClient(impl, &opts);
  auto root = std::make_shared<tavrin::Root>();
  root->URI = "file:///work";
  root->Name = "work";
  client->AddRoots({root});

  OneServer transport(std::string(reinterpret_cast<const char*>(bytes) + 1, size - 1), kPieces[control & 7], turns);
  const base::Context bg = base::Context::Background();
  {
    std::lock_guard lock(turns->mu);
    ++turns->running;  // the handshake
  }
  auto connected = client->Connect(bg, transport);
  {
    std::lock_guard lock(turns->mu);
    --turns->running;
    turns->phase = Turns::Phase::kCalling;
  }
  turns->cv.notify_all();
  if (!connected) {
    FUZZ_CHECK(client->Sessions().empty(), "a failed set-up leaves no session");
    return 0;
  }
  std::shared_ptr<tavrin::ClientSession> session = *connected;

  auto [listen_ctx, stop_listen] = base::WithCancel(bg);
  {
    Calls calls(turns);
    auto ends = [](const auto& r) { Ends(r); };
    calls.Start(session->CallToolAsync(bg, "get_forecast", std::map<std::string, double>{{"latitude", 39.7},
                                                                                          {"longitude", -97.1}}),
                ends);
    calls.Start(Drain(session->Tools(bg)), ends);
    calls.Start(Drain(session->Prompts(bg)), ends);
    calls.Start(Drain(session->Resources(bg)), ends);
    calls.Start(Drain(session->ResourceTemplates(bg)), ends);
    auto read = std::make_shared<tavrin::ReadResourceParams>();
    read->URI = "weather://about";
    calls.Start(session->ReadResourceAsync(bg, read), ends);
    auto prompt = std::make_shared<tavrin::GetPromptParams>();
    prompt->Name = "greet";
    prompt->Arguments["name"] = "Bo";
    calls.Start(session->GetPromptAsync(bg, prompt), ends);
    auto complete = std::make_shared<tavrin::CompleteParams>();
    complete->Ref = std::make_shared<tavrin::CompleteReference>();
    complete->Ref->Type = "ref/prompt";
    complete->Ref->Name = "greet";
    complete->Argument.Name = "name";
    complete->Argument.Value = "B";
    calls.Start(session->CompleteAsync(bg, complete), ends);
    calls.Start(session->PingAsync(bg), ends);
    auto subscribe = std::make_shared<tavrin::SubscribeParams>();
    subscribe->URI = "weather://about";
    calls.Start(session->SubscribeAsync(bg, subscribe), ends);
    calls.Start(session->SetLoggingLevelAsync(bg, "debug"), ends);
    tavrin::NotificationSubscriptions wanted;
    wanted.ToolsListChanged = true;
    wanted.ResourceSubscriptions = {"weather://about"};
    calls.Start(session->ListenAsync(listen_ctx, wanted), ends, /*listen=*/true);
    {
      std::lock_guard lock(turns->mu);
      turns->phase = Turns::Phase::kRunning;
    }
    turns->cv.notify_all();
    // The calls end once they are answered, or when the input ends.
    calls.Wait();
  }
  // The connection ends by itself at the end of the input.
  base::Error err = session->Wait();
  (void)err;  // any end is fine: the input decides
  stop_listen();
  (void)session->Close();
  FUZZ_CHECK(client->Sessions().empty(), "the session is gone once closed");
  return 0;
}
