// A whole server session over the standard-stream connection: the bytes a
// client would send, read by a server with weather-like tools (typed, with
// the catalogue's input and output records, but answering without the
// network), a raw tool that asks the client for input first, a prompt, a
// resource and a resource template, completion and resource subscriptions.
//
// One server serves every input: its features are registered and its tool
// schemas resolved once, and each input is a fresh session of it. The
// session reads its input in lock step: the next message is handed over
// only once every call read so far has been answered, or is waiting for the
// client (a request the server sent is unanswered, or a listen is open), so
// calls never race one another and an input runs the same way every time.
//
// Input: one control byte (bits 0-2: the largest piece one read returns, 1,
// 2, 3, 7, 16, 64, 4096 bytes or everything), then the stream.
//
// Checked: the session ends at the end of the input (a hang is a timeout),
// every call is answered before the next message is read unless it waits
// for the client, every line the server writes is one JSON value that reads
// back as a message or a batch of them, and the session is gone from the
// server when Run returns.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <tavrin/base/context.h>
#include <tavrin/base/error.h>
#include <tavrin/base/task.h>
#include "check.h"
#include "streams.h"
#include <tavrin/json/json.h>
#include <tavrin/jsonrpc2/messages.h>
#include <tavrin/jsonrpc2/wire.h>
#include <tavrin/content.h>
#include <tavrin/methods.h>
#include <tavrin/protocol_features.h>
#include <tavrin/protocol_tools.h>
#include <tavrin/server.h>
#include <tavrin/transport.h>
#include <tavrin/typed_tool.h>
#include "weather/alerts.h"
#include "weather/forecast.h"

namespace {

// LockStep is the server's connection: the standard-stream connection over
// the input, whose Read waits until the session is quiet. Quiet: every call
// read so far is answered, except open listens and as many calls as the
// server has requests out to the client (each such call waits for input
// that only a later message can bring).
class LockStep final : public tavrin::TransportConnection, public tavrin::serverConnection {
 public:
  // released is raised once the connection and everything it holds are gone.
  LockStep(std::shared_ptr<tavrin::ioConn> inner, std::shared_ptr<tavrin::base::Event> released)
      : released_{std::move(released)}, inner_(std::move(inner)) {}

  tavrin::base::Result<tavrin::jsonrpc2::Message> Read(const tavrin::base::Context& ctx) override {
    {
      std::unique_lock lock(mu_);
      // A call that stays unanswered this long while nothing waits for the
      // client is a hang of the server's.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      if (!tavrin::base::WaitUntil(ctx, cv_, lock, until, [this] { return closed_ || QuietLocked(); })) {
        FUZZ_CHECK(ctx.Err() || QuietLocked(), "every call is answered", Pending());
      }
    }
    auto msg = inner_->Read(ctx);
    if (!msg) return msg;
    std::lock_guard lock(mu_);
    if (const auto* req = std::get_if<tavrin::jsonrpc2::Request>(&*msg)) {
      if (req->IsCall()) calls_[req->ID] = req->Method == tavrin::methods::kSubscriptionsListen;
    } else {
      asked_.erase(std::get<tavrin::jsonrpc2::Response>(*msg).ID);
    }
    return msg;
  }
  tavrin::base::Error Write(const tavrin::base::Context& ctx, const tavrin::jsonrpc2::Message& msg) override {
    Track(msg);
    return inner_->Write(ctx, msg);
  }
  tavrin::base::Error WriteInTurn(const tavrin::base::Context& ctx, const tavrin::jsonrpc2::Message& msg,
                                  const tavrin::jsonrpc2::ReaderTurn& turn) override {
    Track(msg);
    // The reader's next Read is the inner connection's, so its turn is too.
    if (turn.reader == this) return inner_->WriteInTurn(ctx, msg, tavrin::jsonrpc2::ReaderTurn{inner_.get()});
    return inner_->WriteInTurn(ctx, msg, turn);
  }
  tavrin::base::Error Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return inner_->Close();
  }
  std::string SessionID() const override { return inner_->SessionID(); }
  void sessionUpdated(std::string_view requested_version) override { inner_->sessionUpdated(requested_version); }

 private:
  // Track notes what the server sends: answers and its own calls.
  void Track(const tavrin::jsonrpc2::Message& msg) {
    {
      std::lock_guard lock(mu_);
      if (const auto* resp = std::get_if<tavrin::jsonrpc2::Response>(&msg)) {
        calls_.erase(resp->ID);
      } else if (const auto& req = std::get<tavrin::jsonrpc2::Request>(msg); req.IsCall()) {
        asked_.insert(req.ID);
      }
    }
    cv_.notify_all();
  }
  bool QuietLocked() const {
    size_t running = 0;
    for (const auto& [id, listen] : calls_) running += listen ? 0 : 1;
    return running <= asked_.size();
  }
  std::string Pending() const {
    std::string out = "unanswered:";
    for (const auto& [id, listen] : calls_) {
      out += ' ';
      out += id.IsInt() ? std::to_string(id.AsInt()) : '"' + id.AsString() + '"';
    }
    return out;
  }

  // First, so that it is destroyed last, after the inner connection.
  struct Released {
    std::shared_ptr<tavrin::base::Event> event;
    ~Released() { event->Raise(); }
  } released_;
  std::shared_ptr<tavrin::ioConn> inner_;
  std::mutex mu_;
  std::condition_variable_any cv_;  // a call was answered or made, or the connection closed
  bool closed_ = false;                                          // guarded by mu_
  std::unordered_map<tavrin::jsonrpc2::ID, bool> calls_;        // unanswered calls read -> is a listen; mu_
  std::unordered_set<tavrin::jsonrpc2::ID> asked_;              // the server's unanswered calls; mu_
};

// OneConnection hands out one LockStep over the input.
class OneConnection final : public tavrin::Transport {
 public:
  OneConnection(std::string data, size_t max_piece) : data_(std::move(data)), max_(max_piece) {}
  tavrin::base::Result<std::shared_ptr<tavrin::TransportConnection>> Connect(const tavrin::base::Context&) override {
    released_ = std::make_shared<tavrin::base::Event>();
    return std::make_shared<LockStep>(
        tavrin::newIOConn(std::make_unique<tavrin::rwc>(std::make_unique<fuzz::Pieces>(std::move(data_), max_, 0),
                                                        std::make_unique<fuzz::Lines>())),
        released_);
  }
  // Released waits until the connection made, if any, is gone: the engine
  // lets go of a session's last parts on its own threads, which may be just
  // after Run has returned.
  bool Released() const {
    if (!released_) return true;
    auto [ctx, cancel] = tavrin::base::WithTimeout(tavrin::base::Context::Background(), std::chrono::seconds(10));
    bool gone = released_->Wait(ctx);
    cancel();
    return gone;
  }

 private:
  std::string data_;
  size_t max_;
  std::shared_ptr<tavrin::base::Event> released_;
};

tavrin::ToolResultFor<weather::Forecast> Forecast(const tavrin::base::Context&,
                                                  const tavrin::ServerRequest<tavrin::CallToolParamsRaw>&,
                                                  weather::ForecastInput in) {
  tavrin::ToolResultFor<weather::Forecast> r;
  if (in.Latitude > 90 || in.Latitude < -90) {
    r.err = tavrin::base::New("unable to fetch forecast data for this location");
    return r;
  }
  weather::ForecastPeriod p{.Name = "Tonight", .Temperature = static_cast<int64_t>(in.Longitude) % 100,
                            .TemperatureUnit = "F", .WindSpeed = "5 mph", .WindDirection = "N",
                            .DetailedForecast = "Clear <&>"};
  r.result = std::make_shared<tavrin::CallToolResult>();
  r.result->Content =
      tavrin::ContentList{std::make_shared<tavrin::Content>(tavrin::TextContent(weather::formatPeriod(p)))};
  r.output = weather::Forecast{.Latitude = in.Latitude, .Longitude = in.Longitude, .Periods = {p}};
  return r;
}

tavrin::ToolResultFor<std::vector<weather::Alert>> Alerts(const tavrin::base::Context&,
                                                          const tavrin::ServerRequest<tavrin::CallToolParamsRaw>&,
                                                          weather::AlertsInput in) {
  tavrin::ToolResultFor<std::vector<weather::Alert>> r;
  std::string state = weather::upperCase(in.State);
  if (state == "ERR") {
    r.err = tavrin::jsonrpc2::NewWireError(-32000, "no such state");
    return r;
  }
  if (!state.empty()) {
    weather::Alert a{.Event = "Flood", .Area = state, .Severity = "Severe", .Description = weather::alertsURL(state),
                     .Instructions = "Move to higher ground"};
    r.output.push_back(a);
  }
  return r;
}

// Ask needs the client's roots first; the retry carries them.
tavrin::base::Result<std::shared_ptr<tavrin::CallToolResult>> Ask(const tavrin::base::Context&,
                                                          const tavrin::ServerRequest<tavrin::CallToolParamsRaw>& req) {
  auto r = std::make_shared<tavrin::CallToolResult>();
  if (!req.Params || req.Params->InputResponses.empty()) {
    r->InputRequests = tavrin::InputRequestMap{{"roots", std::make_shared<tavrin::ListRootsParams>()}};
    r->RequestState = "asked";
    return r;
  }
  std::string text;
  for (const auto& [id, answer] : req.Params->InputResponses) {
    const tavrin::Result* result = answer.result();
    text += id + "=" + (result ? result->MarshalJSON().value_or("?") : "null") + ";";
  }
  r->Content = tavrin::ContentList{std::make_shared<tavrin::Content>(tavrin::TextContent(text))};
  return r;
}

std::unique_ptr<tavrin::Server> NewServer() {
  auto impl = std::make_shared<tavrin::Implementation>();
  impl->Name = "weather";
  impl->Version = "1.0.0";
  tavrin::ServerOptions opts;
  opts.PageSize = 1;  // every list pages
  opts.CompletionHandler = [](const tavrin::base::Context&, const tavrin::ServerRequest<tavrin::CompleteParams>& req)
      -> tavrin::base::Result<std::shared_ptr<tavrin::CompleteResult>> {
    auto r = std::make_shared<tavrin::CompleteResult>();
    std::string value = req.Params ? req.Params->Argument.Value : "";
    r->Completion.Values = std::vector<std::string>{value + "a", value + "b"};
    r->Completion.Total = 2;
    return r;
  };
  // Subscribing to a URI ending in "!" fails.
  opts.SubscribeHandler = [](const tavrin::base::Context&, const tavrin::ServerRequest<tavrin::SubscribeParams>& req) {
    bool refused = req.Params && !req.Params->URI.empty() && req.Params->URI.back() == '!';
    return refused ? tavrin::base::New("no such resource") : tavrin::base::Error();
  };
  opts.UnsubscribeHandler = [](const tavrin::base::Context&, const tavrin::ServerRequest<tavrin::UnsubscribeParams>&) {
    return tavrin::base::Error();
  };
  auto server = tavrin::NewServer(impl, &opts);

  tavrin::Tool forecast;
  forecast.Name = "get_forecast";
  forecast.Description = "Get weather forecast for a location";
  tavrin::AddTool<weather::ForecastInput, weather::Forecast>(*server, forecast, Forecast);
  tavrin::Tool alerts;
  alerts.Name = "get_alerts";
  alerts.Description = "Get weather alerts for a US state";
  tavrin::AddTool<weather::AlertsInput, std::vector<weather::Alert>>(*server, alerts, Alerts);
  auto ask = std::make_shared<tavrin::Tool>();
  ask->Name = "ask";
  ask->InputSchema = tavrin::AnyValue::Raw(R"({"type":"object"})");
  server->AddTool(ask, Ask);

  auto prompt = std::make_shared<tavrin::Prompt>();
  prompt->Name = "greet";
  auto arg = std::make_shared<tavrin::PromptArgument>();
  arg->Name = "name";
  arg->Required = true;
  prompt->Arguments.push_back(arg);
  server->AddPrompt(prompt, [](const tavrin::base::Context&, const tavrin::ServerRequest<tavrin::GetPromptParams>& req)
                                -> tavrin::base::Result<std::shared_ptr<tavrin::GetPromptResult>> {
    auto r = std::make_shared<tavrin::GetPromptResult>();
    auto msg = std::make_shared<tavrin::PromptMessage>();
    msg->Role = "user";
    std::string name = req.Params && req.Params->Arguments.contains("name") ? req.Params->Arguments.at("name") : "";
    msg->Content = std::make_shared<tavrin::Content>(tavrin::TextContent("Hello " + name));
    r->Messages = std::vector<std::shared_ptr<tavrin::PromptMessage>>{msg};
    return r;
  });

  auto read = [](const tavrin::base::Context&, const tavrin::ServerRequest<tavrin::ReadResourceParams>& req)
      -> tavrin::base::Result<std::shared_ptr<tavrin::ReadResourceResult>> {
    auto r = std::make_shared<tavrin::ReadResourceResult>();
    auto c = std::make_shared<tavrin::ResourceContents>();
    c->URI = req.Params ? req.Params->URI : "";
    c->MIMEType = "text/plain";
    c->Text = "about " + c->URI;
    r->Contents = std::vector<std::shared_ptr<tavrin::ResourceContents>>{c};
    return r;
  };
  auto about = std::make_shared<tavrin::Resource>();
  about->Name = "about";
  about->URI = "weather://about";
  server->AddResource(about, read);
  auto point = std::make_shared<tavrin::ResourceTemplate>();
  point->Name = "point";
  point->URITemplate = "weather://forecast/{lat},{lon}{?units}";
  server->AddResourceTemplate(point, read);
  return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1) return 0;
  static constexpr size_t kPieces[] = {1, 2, 3, 7, 16, 64, 4096, SIZE_MAX};
  std::string data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  // Built on the first input and never destroyed: the engine's own
  // process-wide tasks may still be about when static objects go.
  static tavrin::Server& server = *NewServer().release();
  OneConnection transport(std::move(data), kPieces[bytes[0] & 7]);
  tavrin::base::Error err = server.Run(tavrin::base::Context::Background(), transport);
  (void)err;  // any end is fine: the input decides
  FUZZ_CHECK(server.Sessions().empty(), "the session is gone once Run returns");
  // The input is over once its connection is gone: its teardown counts
  // towards it, not towards the next input (nor as a leak of this one).
  FUZZ_CHECK(transport.Released(), "the connection is released soon after Run returns");
  return 0;
}
