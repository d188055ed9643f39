// Validation of get_forecast's structured output against its schema.
#include <string>

#include <benchmark/benchmark.h>

#include "bench_data.h"
#include <tavrin/json/json.h>
#include <tavrin/jsonschema/infer.h>
#include <tavrin/jsonschema/resolve.h>
#include <tavrin/protocol_tools.h>
#include <tavrin/typed_tool.h>

namespace bench {
namespace {

// The output schema as the typed tool resolves it at registration.
tavrin::jsonschema::ResolvedPtr ForecastOutputSchema() {
  static const tavrin::jsonschema::ResolvedPtr resolved = [] {
    auto schema = tavrin::jsonschema::Infer<weather::Forecast>();
    if (!schema) return tavrin::jsonschema::ResolvedPtr();
    auto r = tavrin::jsonschema::Resolve(*schema, {.ValidateDefaults = true});
    return r ? *r : tavrin::jsonschema::ResolvedPtr();
  }();
  return resolved;
}

// The figure means nothing unless the validator tells a valid instance
// from a broken one.
bool ValidatorAnswersRight(const tavrin::jsonschema::Resolved& schema, const tavrin::json::Value& good) {
  tavrin::json::Value bad = good;
  bad.at("periods").at(3).at("temperature") = 51.5;
  return !schema.Validate(good) && schema.Validate(bad);
}

// Resolve once, Validate in the loop.
void BM_ValidateForecastOutput(benchmark::State& state) {
  tavrin::jsonschema::ResolvedPtr schema = ForecastOutputSchema();
  auto instance = tavrin::json::Parse(FivePeriodForecastJSON());
  if (!schema || !instance || !ValidatorAnswersRight(*schema, *instance)) {
    state.SkipWithError("schema or instance broken");
    return;
  }
  for (auto _ : state) {
    tavrin::base::Error err = schema->Validate(*instance);
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateForecastOutput);

void BM_IsValidForecastOutput(benchmark::State& state) {
  tavrin::jsonschema::ResolvedPtr schema = ForecastOutputSchema();
  auto instance = tavrin::json::Parse(FivePeriodForecastJSON());
  if (!schema || !instance) {
    state.SkipWithError("schema or instance broken");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(schema->IsValid(*instance));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsValidForecastOutput);

// The whole output step of a typed call: encoded output in, parsed,
// defaults applied, validated, re-encoded and stored in the result.
void BM_AttachForecastOutput(benchmark::State& state) {
  tavrin::jsonschema::ResolvedPtr schema = ForecastOutputSchema();
  if (!schema) {
    state.SkipWithError("schema broken");
    return;
  }
  const weather::Forecast output = FivePeriodForecast();
  for (auto _ : state) {
    auto encoded = tavrin::json::Marshal(output);
    tavrin::CallToolResult res;
    res.Content.emplace();
    tavrin::base::Error err = tavrin::detail::attachOutput(res, std::move(*encoded), schema.get());
    if (err) {
      state.SkipWithError(std::string(err.Text()).c_str());
      return;
    }
    benchmark::DoNotOptimize(res);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AttachForecastOutput);

// Resolution itself, paid once per registered type.
void BM_ResolveForecastOutput(benchmark::State& state) {
  auto schema = tavrin::jsonschema::Infer<weather::Forecast>();
  if (!schema) {
    state.SkipWithError("inference failed");
    return;
  }
  for (auto _ : state) {
    auto r = tavrin::jsonschema::Resolve(*schema, {.ValidateDefaults = true});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResolveForecastOutput);

}  // namespace
}  // namespace bench
