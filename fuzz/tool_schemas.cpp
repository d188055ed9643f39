// Random instances against the weather tools' schemas, taken from the tools
// as the catalogue registers them on a server (the input and output schemas
// of get_forecast and get_alerts).
//
// Input: the JSON text of an instance.
//
// Checked, for every schema: Validate and IsValid agree. For the inputs,
// through the same step a call takes (applySchema: validation, defaults,
// re-encoding): arguments it accepts decode into the tool's input record,
// and an object the schema accepts is accepted by that step. For the
// outputs: whatever decodes into the tool's output record writes a text
// that its own output schema accepts, as the server requires of every
// result it sends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include <tavrin/json/json.h>
#include <tavrin/jsonschema/resolve.h>
#include <tavrin/jsonschema/schema.h>
#include <tavrin/server.h>
#include <tavrin/typed_tool.h>
#include "weather/alerts.h"
#include "weather/catalogue.h"
#include "weather/forecast.h"

namespace {

struct Schemas {
  tavrin::jsonschema::ResolvedPtr forecastIn, forecastOut, alertsIn, alertsOut;
};

tavrin::jsonschema::ResolvedPtr Load(const tavrin::AnyValue& schema, std::string_view what) {
  auto text = schema.Marshal();
  FUZZ_CHECK(text.has_value(), what, text.error());
  auto parsed = tavrin::jsonschema::FromJSON(*text);
  FUZZ_CHECK(parsed.has_value(), what, *text, parsed.error());
  auto resolved = tavrin::jsonschema::Resolve(*parsed);
  FUZZ_CHECK(resolved.has_value(), what, *text, resolved.error());
  return *resolved;
}

const Schemas& Tools() {
  static const Schemas schemas = [] {
    auto impl = std::make_shared<tavrin::Implementation>();
    impl->Name = "weather";
    impl->Version = "1.0.0";
    auto server = tavrin::NewServer(impl, nullptr);
    weather::registerTools(*server);
    auto forecast = tavrin::detail::getServerTool(*server, "get_forecast");
    auto alerts = tavrin::detail::getServerTool(*server, "get_alerts");
    FUZZ_CHECK(forecast && alerts, "the catalogue registers both tools");
    return Schemas{
        Load(forecast->tool->InputSchema, "get_forecast input schema"),
        Load(forecast->tool->OutputSchema, "get_forecast output schema"),
        Load(alerts->tool->InputSchema, "get_alerts input schema"),
        Load(alerts->tool->OutputSchema, "get_alerts output schema"),
    };
  }();
  return schemas;
}

template <class In>
void CheckInput(std::string_view data, const tavrin::base::Result<tavrin::json::Value>& parsed, const tavrin::jsonschema::Resolved& schema) {
  auto args = tavrin::detail::applySchema(data, &schema, /*is_output=*/false);
  if (args) {
    In in{};
    tavrin::base::Error err = tavrin::json::Unmarshal(*args, in);
    FUZZ_CHECK(!err, "accepted arguments decode into the input record", *args, err);
  }
  if (parsed && parsed->is_object() && schema.IsValid(*parsed)) {
    FUZZ_CHECK(args.has_value(), "an object the schema accepts passes the call's check", data,
               args ? tavrin::base::Error() : args.error());
  }
}

template <class Out>
void CheckOutput(std::string_view data, const tavrin::jsonschema::Resolved& schema) {
  Out out{};
  if (tavrin::json::Unmarshal(data, out)) return;
  auto text = tavrin::json::Marshal(out);
  FUZZ_CHECK(text.has_value(), "an output record writes", text.error());
  auto checked = tavrin::detail::applySchema(*text, &schema, /*is_output=*/true);
  FUZZ_CHECK(checked.has_value(), "an output passes its own schema", *text,
             checked ? tavrin::base::Error() : checked.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const Schemas& s = Tools();
  auto parsed = tavrin::json::Parse(data);
  if (parsed) {
    for (const auto* r : {s.forecastIn.get(), s.forecastOut.get(), s.alertsIn.get(), s.alertsOut.get()}) {
      tavrin::base::Error err = r->Validate(*parsed);
      FUZZ_CHECK(err.IsNil() == r->IsValid(*parsed), "Validate and IsValid agree", err);
    }
  }
  CheckInput<weather::ForecastInput>(data, parsed, *s.forecastIn);
  CheckInput<weather::AlertsInput>(data, parsed, *s.alertsIn);
  CheckOutput<weather::Forecast>(data, *s.forecastOut);
  CheckOutput<std::vector<weather::Alert>>(data, *s.alertsOut);
  return 0;
}
