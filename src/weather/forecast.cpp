/*
 * Answers a forecast call with two dependent requests: the lookup of a point yields a URL, and the
 * answer at that URL yields the periods. A step that fails ends the coroutine through failed, so a
 * result carries either an error or both the text and the structured output, built from the same
 * shortened list.
 */
#include "weather/forecast.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include <tavrin/base/format.h>
#include <tavrin/content.h>
#include "weather/settings.h"

namespace weather {
namespace {

// At most this many periods are shown, the soonest ones.
constexpr size_t kMaxPeriods = 5;
constexpr std::string_view kSeparator = "\n---\n";

tavrin::ToolResultFor<Forecast> failed(tavrin::base::Error err) {
  tavrin::ToolResultFor<Forecast> r;
  r.err = std::move(err);
  return r;
}

}  // namespace

std::string formatPeriod(const ForecastPeriod& period) {
  // The two escapes are the UTF-8 bytes of the degree sign; a hex digit right after them would be
  // absorbed into the second.
  return tavrin::base::Sprintf("\n%s:\nTemperature: %d\xc2\xb0%s\nWind: %s %s\nForecast: %s\n", period.Name,
                       period.Temperature, period.TemperatureUnit, period.WindSpeed,
                       period.WindDirection, period.DetailedForecast);
}

tavrin::base::Task<tavrin::ToolResultFor<Forecast>> getForecast(
    const tavrin::base::Context& ctx, HTTPClient& client, const tavrin::ServerRequest<tavrin::CallToolParamsRaw>&,
    ForecastInput input) {
  const std::string points_url =
      tavrin::base::Sprintf("%s/points/%f,%f", nwsBaseURL, input.Latitude, input.Longitude);
  auto points = co_await makeNWSRequestAsync<PointsResponse>(ctx, client, points_url);
  if (!points) {
    co_return failed(tavrin::base::Errorf("unable to fetch forecast data for this location: %w", points.error()));
  }
  const std::string& forecast_url = points->Properties.Forecast;
  if (forecast_url.empty()) co_return failed(tavrin::base::New("unable to fetch forecast URL"));

  auto forecast = co_await makeNWSRequestAsync<ForecastResponse>(ctx, client, forecast_url);
  if (!forecast) {
    co_return failed(tavrin::base::Errorf("unable to fetch detailed forecast: %w", forecast.error()));
  }
  std::vector<ForecastPeriod>& periods = forecast->Properties.Periods;
  if (periods.empty()) co_return failed(tavrin::base::New("no forecast periods available"));
  // The minimum keeps resize from growing the list: 14 periods become 5, but 3 stay 3 instead of
  // gaining blank ones.
  periods.resize(std::min(periods.size(), kMaxPeriods));

  std::string text;
  for (const ForecastPeriod& period : periods) {
    // Text is empty only before the first block, as formatPeriod's result begins with a newline.
    if (!text.empty()) text += kSeparator;
    text += formatPeriod(period);
  }

  tavrin::ToolResultFor<Forecast> r;
  r.result = std::make_shared<tavrin::CallToolResult>();
  r.result->Content = tavrin::ContentList{std::make_shared<tavrin::Content>(tavrin::TextContent(std::move(text)))};
  // The periods are moved out last, once the text has been made from them.
  r.output = Forecast{input.Latitude, input.Longitude, std::move(periods)};
  co_return r;
}

}  // namespace weather
