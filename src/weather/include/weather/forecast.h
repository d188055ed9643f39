// The get_forecast tool: the forecast periods of a point, from the weather
// service's point and forecast resources.
#pragma once

#include <string>
#include <vector>

#include <tavrin/base/context.h>
#include <tavrin/base/coro.h>
#include <tavrin/json/record.h>
#include <tavrin/protocol.h>
#include <tavrin/protocol_tools.h>
#include <tavrin/typed_tool.h>
#include "weather/http.h"
#include "weather/nws.h"

namespace weather {

// The arguments of get_forecast.
struct ForecastInput {
  double Latitude = 0;
  double Longitude = 0;
};
constexpr auto JSONFields(tavrin::json::Tag<ForecastInput>) {
  return tavrin::json::Fields(
      tavrin::json::Field("latitude", &ForecastInput::Latitude).Description("Latitude of the location"),
      tavrin::json::Field("longitude", &ForecastInput::Longitude).Description("Longitude of the location"));
}

// The structured output of get_forecast. The coordinates are the caller's,
// not the ones the service's answers describe.
struct Forecast {
  double Latitude = 0;
  double Longitude = 0;
  std::vector<ForecastPeriod> Periods;
};
constexpr auto JSONFields(tavrin::json::Tag<Forecast>) {
  return tavrin::json::Fields(
      tavrin::json::Field("latitude", &Forecast::Latitude).Description("Latitude the forecast is for"),
      tavrin::json::Field("longitude", &Forecast::Longitude).Description("Longitude the forecast is for"),
      tavrin::json::Field("periods", &Forecast::Periods).Description("The forecast periods, soonest first"));
}

// getForecast is the handler of get_forecast: it asks the service, through
// client, for the point's forecast URL, fetches that forecast and answers
// with its first five periods, as one text block (formatPeriod blocks
// joined by "\n---\n") and as the output. The request is not read. Errors:
//   "unable to fetch forecast data for this location: %w"
//   "unable to fetch forecast URL"           the point names no forecast
//   "unable to fetch detailed forecast: %w"
//   "no forecast periods available"
// Stateless: calls may run concurrently; cancelling ctx cancels the
// request in flight. A coroutine that holds no thread while it waits for
// the service; ctx, client and req must outlive the task.
tavrin::base::Task<tavrin::ToolResultFor<Forecast>> getForecast(const tavrin::base::Context& ctx, HTTPClient& client,
                                            const tavrin::ServerRequest<tavrin::CallToolParamsRaw>& req,
                                            ForecastInput input);

// formatPeriod is the text block of one period:
// "\n<name>:\nTemperature: <t>°<unit>\nWind: <speed> <direction>\nForecast: <text>\n".
std::string formatPeriod(const ForecastPeriod& period);

}  // namespace weather
