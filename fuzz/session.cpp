// A whole server session over the standard-stream connection: the bytes a
// client would send, read by a server with weather-like tools (typed, with
// the catalogue's input and output records, but answering without the
// network), a raw tool that asks the client for input first, a prompt, a
// resource and a resource template.
//
// Input: one control byte (bits 0-2: the largest piece one read returns, 1,
// 2, 3, 7, 16, 64, 4096 bytes or everything), then the stream.
//
// Checked: the session ends at the end of the input (a hang is a timeout),
// and every line the server writes is one JSON value that reads back as a
// message or a batch of them.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tavrin/base/context.h>
#include <tavrin/base/error.h>
#include "check.h"
#include "streams.h"
#include <tavrin/json/json.h>
#include <tavrin/jsonrpc2/wire.h>
#include <tavrin/content.h>
#include <tavrin/protocol_features.h>
#include <tavrin/protocol_tools.h>
#include <tavrin/server.h>
#include <tavrin/transport.h>
#include <tavrin/typed_tool.h>
#include "weather/alerts.h"
#include "weather/forecast.h"

namespace {

class OneConnection final : public tavrin::Transport {
 public:
  OneConnection(std::string data, size_t max_piece) : data_(std::move(data)), max_(max_piece) {}
  tavrin::base::Result<std::shared_ptr<tavrin::Connection>> Connect(const tavrin::base::Context&) override {
    return std::shared_ptr<tavrin::Connection>(tavrin::newIOConn(
        std::make_unique<tavrin::rwc>(std::make_unique<fuzz::Pieces>(std::move(data_), max_, 0),
                                      std::make_unique<fuzz::Lines>())));
  }

 private:
  std::string data_;
  size_t max_;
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
  auto server = NewServer();
  OneConnection transport(std::move(data), kPieces[bytes[0] & 7]);
  tavrin::base::Error err = server->Run(tavrin::base::Context::Background(), transport);
  (void)err;  // any end is fine: the input decides
  return 0;
}
