// The weather server's own work: its tool list, and what the tools do with
// the service's answers once they have arrived.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_data.h"
#include <tavrin/json/json.h>
#include <tavrin/jsonrpc2/messages.h>
#include <tavrin/jsonschema/infer.h>
#include <tavrin/jsonschema/resolve.h>
#include <tavrin/content.h>
#include <tavrin/protocol_tools.h>
#include <tavrin/server.h>
#include <tavrin/typed_tool.h>
#include "weather/alerts.h"
#include "weather/catalogue.h"
#include "weather/forecast.h"
#include "weather/nws.h"

namespace bench {
namespace {

std::unique_ptr<tavrin::Server> WeatherServer() {
  auto impl = std::make_shared<tavrin::Implementation>();
  impl->Name = "weather";
  impl->Version = "1.0.0";
  auto server = tavrin::NewServer(impl, nullptr);
  weather::registerTools(*server);
  return server;
}

// The response line of a result, as the connection writes it.
template <class R>
tavrin::base::Result<std::string> ResponseLine(const std::shared_ptr<R>& res) {
  auto raw = tavrin::jsonrpc2::marshalToRaw(tavrin::jsonrpc2::Payload::Of(res));
  if (!raw) return tavrin::base::Unexpected(raw.error());
  return tavrin::jsonrpc2::EncodeMessage(
      tavrin::jsonrpc2::Message(tavrin::jsonrpc2::Response{std::move(*raw), {}, tavrin::jsonrpc2::ID::Int64(2), {}}));
}

// "tools/list" on the weather server: the handler and the response line.
void BM_ToolsList(benchmark::State& state) {
  auto server = WeatherServer();
  tavrin::ServerRequest<tavrin::ListToolsParams> req(nullptr, std::make_shared<tavrin::ListToolsParams>());
  size_t bytes = 0;
  for (auto _ : state) {
    auto list = tavrin::detail::listTools(*server, tavrin::base::Context::Background(), req);
    if (!list) {
      state.SkipWithError(std::string(list.error().Text()).c_str());
      return;
    }
    auto line = ResponseLine(*list);
    if (!line) {
      state.SkipWithError(std::string(line.error().Text()).c_str());
      return;
    }
    bytes = line->size();
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ToolsList);

// Decoding the 14-period forecast answer (standard reading rule).
void BM_DecodeForecast14(benchmark::State& state) {
  const std::string& body = ForecastBody();
  for (auto _ : state) {
    weather::ForecastResponse out;
    if (tavrin::base::Error err = tavrin::json::UnmarshalStandard(body, out)) {
      state.SkipWithError(std::string(err.Text()).c_str());
      return;
    }
    if (out.Properties.Periods.size() != 14) {
      state.SkipWithError("expected 14 periods");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeForecast14);

// Everything get_forecast does with the forecast answer: decode, keep five
// periods, format the text, encode and validate the output, write the
// response line.
void BM_ForecastAnswer(benchmark::State& state) {
  const std::string& body = ForecastBody();
  auto schema = tavrin::jsonschema::Infer<weather::Forecast>();
  auto resolved = schema ? tavrin::jsonschema::Resolve(*schema, {.ValidateDefaults = true})
                         : tavrin::base::Result<tavrin::jsonschema::ResolvedPtr>(tavrin::base::Unexpected(schema.error()));
  if (!resolved) {
    state.SkipWithError("schema broken");
    return;
  }
  for (auto _ : state) {
    weather::ForecastResponse answer;
    if (tavrin::base::Error err = tavrin::json::UnmarshalStandard(body, answer)) {
      state.SkipWithError(std::string(err.Text()).c_str());
      return;
    }
    std::vector<weather::ForecastPeriod>& periods = answer.Properties.Periods;
    periods.resize(std::min<size_t>(periods.size(), 5));
    std::string text;
    for (const auto& p : periods) {
      if (!text.empty()) text += "\n---\n";
      text += weather::formatPeriod(p);
    }
    auto res = std::make_shared<tavrin::CallToolResult>();
    res->Content = tavrin::ContentList{std::make_shared<tavrin::Content>(tavrin::TextContent(std::move(text)))};
    auto encoded = tavrin::json::Marshal(weather::Forecast{39.7456, -97.0892, std::move(periods)});
    if (tavrin::base::Error err = tavrin::detail::attachOutput(*res, std::move(*encoded), resolved->get())) {
      state.SkipWithError(std::string(err.Text()).c_str());
      return;
    }
    auto line = ResponseLine(res);
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ForecastAnswer);

void DecodeAlerts(benchmark::State& state, const std::string& body, size_t want) {
  for (auto _ : state) {
    weather::AlertsResponse out;
    if (tavrin::base::Error err = tavrin::json::UnmarshalStandard(body, out)) {
      state.SkipWithError(std::string(err.Text()).c_str());
      return;
    }
    if (out.Features.size() != want) {
      state.SkipWithError("wrong number of alerts");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_DecodeAlertsTX(benchmark::State& state) {
  weather::AlertsResponse probe;
  (void)tavrin::json::UnmarshalStandard(AlertsTXBody(), probe);
  DecodeAlerts(state, AlertsTXBody(), probe.Features.size());
}
BENCHMARK(BM_DecodeAlertsTX);

const std::string& Alerts2000() {
  static const std::string body = GeneratedAlertsBody(2000);
  return body;
}

void BM_DecodeAlerts2000(benchmark::State& state) { DecodeAlerts(state, Alerts2000(), 2000); }
BENCHMARK(BM_DecodeAlerts2000)->Unit(benchmark::kMillisecond);

const std::string& WordyAlerts2000() {
  static const std::string body = WordyAlertsBody(2000);
  return body;
}

// Everything get_alerts does with a 2000-alert answer after it arrived:
// decode, build the list with its placeholders, format the text, encode
// and validate the output, write the response line. Its time per MB of
// body is the server's CPU cost per MB on that path. Argument 0: the
// repeated Texas alerts; 1: the wordy ones.
void BM_AlertsAnswer2000(benchmark::State& state) {
  const std::string& body = state.range(0) == 0 ? Alerts2000() : WordyAlerts2000();
  tavrin::jsonschema::SchemaPtr schema = weather::alertsOutputSchema();
  auto resolved = tavrin::jsonschema::Resolve(schema, {.ValidateDefaults = true});
  if (!resolved) {
    state.SkipWithError("schema broken");
    return;
  }
  size_t line_bytes = 0;
  for (auto _ : state) {
    weather::AlertsResponse answer;
    if (tavrin::base::Error err = tavrin::json::UnmarshalStandard(body, answer)) {
      state.SkipWithError(std::string(err.Text()).c_str());
      return;
    }
    std::vector<weather::Alert> alerts;
    alerts.reserve(answer.Features.size());
    for (auto& f : answer.Features) {
      auto& p = f.Properties;
      alerts.push_back(weather::Alert{std::move(p.Event), std::move(p.AreaDesc), std::move(p.Severity),
                                      std::move(p.Description), std::move(p.Instruction)});
    }
    std::string text;
    for (size_t i = 0; i < alerts.size(); ++i) {
      if (i > 0) text += "\n---\n";
      text += weather::formatAlert(alerts[i]);
    }
    auto res = std::make_shared<tavrin::CallToolResult>();
    res->Content = tavrin::ContentList{std::make_shared<tavrin::Content>(tavrin::TextContent(std::move(text)))};
    auto encoded = tavrin::detail::marshalOutput(alerts);  // as the typed wrapper encodes it
    if (tavrin::base::Error err = tavrin::detail::attachOutput(*res, std::move(*encoded), resolved->get())) {
      state.SkipWithError(std::string(err.Text()).c_str());
      return;
    }
    auto line = ResponseLine(res);
    if (!line) {
      state.SkipWithError(std::string(line.error().Text()).c_str());
      return;
    }
    line_bytes = line->size();
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["line_MB"] = static_cast<double>(line_bytes) / 1e6;
}
BENCHMARK(BM_AlertsAnswer2000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Escaping what get_alerts returns as text, as the result's encoder does
// (HTML-safe): the text block of 2000 wordy alerts (line feeds) and the
// copy of the output (quotes). Bytes are those of the input.
void BM_QuoteAlertsTexts(benchmark::State& state) {
  weather::AlertsResponse answer;
  if (tavrin::base::Error err = tavrin::json::UnmarshalStandard(WordyAlerts2000(), answer)) {
    state.SkipWithError(std::string(err.Text()).c_str());
    return;
  }
  std::vector<weather::Alert> alerts;
  std::string text;
  for (auto& f : answer.Features) {
    auto& p = f.Properties;
    alerts.push_back(weather::Alert{p.Event, p.AreaDesc, p.Severity, p.Description, p.Instruction});
    if (!text.empty()) text += "\n---\n";
    text += weather::formatAlert(alerts.back());
  }
  auto json = tavrin::json::Marshal(alerts);
  if (!json) {
    state.SkipWithError("cannot encode the alerts");
    return;
  }
  for (auto _ : state) {
    tavrin::json::Writer w(tavrin::json::WriteOptions{.html_safe = true});
    w.BeginArray();
    w.String(text);
    w.String(*json);
    w.EndArray();
    std::string out = w.Take();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (text.size() + json->size())));
}
BENCHMARK(BM_QuoteAlertsTexts)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
