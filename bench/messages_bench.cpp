// The JSON-RPC codec on the messages a session is made of.
#include <memory>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "bench_data.h"
#include <tavrin/jsonrpc2/messages.h>
#include <tavrin/content.h>
#include <tavrin/protocol_tools.h>

namespace bench {
namespace {

// The decode benches share this timed loop. The text is held only as a view, so the caller's
// buffer must live until the loop ends.
void DecodeOrDie(benchmark::State& state, std::string_view line) {
  for (auto _ : state) {
    auto msg = tavrin::jsonrpc2::DecodeMessage(line);
    if (!msg) {
      // A line that fails to decode marks the run as failed and leaves before any throughput is
      // set, so an error path is never reported as a speed.
      state.SkipWithError(std::string(msg.error().Text()).c_str());
      return;
    }
    benchmark::DoNotOptimize(msg);
  }
  // Throughput counts input bytes: 1000 iterations over a 60-byte line give 60000.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

void EncodeOrDie(benchmark::State& state, const tavrin::jsonrpc2::Message& msg) {
  // Declared outside the loop because each encoded line dies with its iteration. The same message
  // is encoded every time, so the last size stands for them all.
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = tavrin::jsonrpc2::EncodeMessage(msg);
    if (!out) {
      state.SkipWithError(std::string(out.error().Text()).c_str());
      return;
    }
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The tools/call answer of get_forecast for five periods: a text block and
// the structured output, as the typed wrapper leaves them.
std::shared_ptr<tavrin::CallToolResult> ForecastResult() {
  weather::Forecast f = FivePeriodForecast();
  std::string text;
  for (const auto& p : f.Periods) {
    // The separator goes in only once there is text before it, so five non-empty periods get four
    // separators and none at either end.
    if (!text.empty()) text += "\n---\n";
    text += weather::formatPeriod(p);
  }
  auto res = std::make_shared<tavrin::CallToolResult>();
  res->Content = tavrin::ContentList{std::make_shared<tavrin::Content>(tavrin::TextContent(std::move(text)))};
  // The structured half is handed over as JSON text, so encoding the result does not start from a
  // Forecast struct.
  res->StructuredContent = tavrin::AnyValue::Raw(FivePeriodForecastJSON());
  return res;
}

// What the connection does with a handler's result: encode it to raw
// JSON, then the response around it.
std::string EncodeResultResponse(const std::shared_ptr<tavrin::CallToolResult>& res) {
  auto raw = tavrin::jsonrpc2::marshalToRaw(tavrin::jsonrpc2::Payload::Of(res));
  // A failure in either step comes back as an empty string and its error text is dropped; callers
  // can test only for emptiness.
  if (!raw) return {};
  auto line = tavrin::jsonrpc2::EncodeMessage(
      tavrin::jsonrpc2::Message(tavrin::jsonrpc2::Response{std::move(*raw), {}, tavrin::jsonrpc2::ID::Int64(3), {}}));
  return line ? *line : std::string();
}

void BM_DecodePing(benchmark::State& state) { DecodeOrDie(state, kPingRequest); }
BENCHMARK(BM_DecodePing);

void BM_EncodePingResponse(benchmark::State& state) {
  EncodeOrDie(state, tavrin::jsonrpc2::Message(tavrin::jsonrpc2::Response{tavrin::json::RawMessage("{}"), {}, tavrin::jsonrpc2::ID::Int64(7), {}}));
}
BENCHMARK(BM_EncodePingResponse);

void BM_DecodeToolsCall(benchmark::State& state) { DecodeOrDie(state, kToolsCallRequest); }
BENCHMARK(BM_DecodeToolsCall);

void BM_EncodeToolsCall(benchmark::State& state) {
  // The request is built once, before the loop, with its params already raw JSON, so building it
  // is not timed.
  EncodeOrDie(state, tavrin::jsonrpc2::Message(tavrin::jsonrpc2::Request{
                         tavrin::jsonrpc2::ID::Int64(3), "tools/call",
                         tavrin::json::RawMessage(R"({"name":"get_forecast","arguments":{"latitude":39.7456,"longitude":-97.0892}})"),
                         {}}));
}
BENCHMARK(BM_EncodeToolsCall);

// Result record to response line, as the connection writes it.
void BM_EncodeCallToolResultResponse(benchmark::State& state) {
  // Formatting the periods happens here, outside the timing; each iteration then encodes the same
  // shared result twice over, first to raw JSON and then inside the response.
  auto res = ForecastResult();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string line = EncodeResultResponse(res);
    if (line.empty()) {
      state.SkipWithError("encoding failed");
      return;
    }
    bytes = line.size();
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeCallToolResultResponse);

void BM_DecodeCallToolResultResponse(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count. Being
  // static, the line is encoded on the first call only and outlives the view passed on.
  static const std::string line = EncodeResultResponse(ForecastResult());
  DecodeOrDie(state, line);
}
BENCHMARK(BM_DecodeCallToolResultResponse);

}  // namespace
}  // namespace bench
