/*
 * Describes the two weather tools to the server and binds each to the function that answers it.
 * Both handlers share one HTTP client, which the short overload of registerTools creates and the
 * long one receives from its caller.
 */
#include "weather/catalogue.h"

#include <memory>
#include <utility>
#include <vector>

#include <tavrin/base/format.h>
#include <tavrin/base/log.h>
#include <tavrin/jsonschema/infer.h>
#include <tavrin/protocol_tools.h>
#include <tavrin/typed_tool.h>
#include "weather/alerts.h"
#include "weather/forecast.h"

namespace weather {

tavrin::jsonschema::SchemaPtr alertsOutputSchema() {
  // A list on its own is never null, so it is inferred as "array".
  auto schema = tavrin::jsonschema::Infer<std::vector<Alert>>();
  // The dereference below needs a value, so this branch must not return.
  if (!schema) {
    tavrin::base::FatalLine(tavrin::base::Sprintf("inferring get_alerts output schema: %v", schema.error()));
  }
  return *schema;
}

void registerTools(tavrin::Server& server, std::shared_ptr<HTTPClient> client) {
  tavrin::Tool forecast;
  forecast.Name = "get_forecast";
  forecast.Description = "Get weather forecast for a location";
  // The handler's copy of the pointer keeps the client alive; it must outlast the task it returns,
  // which uses the client by reference.
  tavrin::AddTool<ForecastInput, Forecast>(
      server, forecast,
      [client](const tavrin::base::Context& ctx, const tavrin::ServerRequest<tavrin::CallToolParamsRaw>& req,
               ForecastInput input) { return getForecast(ctx, *client, req, input); });

  tavrin::Tool alerts;
  alerts.Name = "get_alerts";
  alerts.Description = "Get weather alerts for a US state";
  // Set by hand here, while get_forecast leaves its OutputSchema unset.
  alerts.OutputSchema = tavrin::AnyValue::Of(alertsOutputSchema());
  // The last use of client, so the pointer is moved; a tool added after this one would capture
  // null.
  tavrin::AddTool<AlertsInput, std::vector<Alert>>(
      server, alerts,
      [client = std::move(client)](const tavrin::base::Context& ctx,
                                   const tavrin::ServerRequest<tavrin::CallToolParamsRaw>& req,
                                   AlertsInput input) { return getAlerts(ctx, *client, req, std::move(input)); });
}

void registerTools(tavrin::Server& server) {
  registerTools(server, std::make_shared<HTTPClient>(HTTPClientOptions::FromEnvironment()));
}

}  // namespace weather
