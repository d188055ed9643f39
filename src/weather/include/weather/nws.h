// The weather service client: the response records and the one routine
// through which every request to the service is made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tavrin/base/context.h>
#include <tavrin/base/coro.h>
#include <tavrin/base/error.h>
#include <tavrin/json/record.h>
#include "weather/http.h"

namespace weather {

// The answer for a geographic point.
struct PointsProperties {
  std::string Forecast;  // absolute URL of the point's forecast
};
struct PointsResponse {
  PointsProperties Properties;
};

// One forecast period; also an element of the forecast tool's output.
struct ForecastPeriod {
  std::string Name;
  int64_t Temperature = 0;
  std::string TemperatureUnit;
  std::string WindSpeed;
  std::string WindDirection;
  std::string DetailedForecast;
};

// The answer of a forecast URL; periods soonest first.
struct ForecastProperties {
  std::vector<ForecastPeriod> Periods;
};
struct ForecastResponse {
  ForecastProperties Properties;
};

// The active alerts of an area. Any property may be missing or null, which
// leaves it empty.
struct AlertProperties {
  std::string Event;
  std::string AreaDesc;
  std::string Severity;
  std::string Description;
  std::string Instruction;
};
struct AlertFeature {
  AlertProperties Properties;
};
struct AlertsResponse {
  std::vector<AlertFeature> Features;
};

constexpr auto JSONFields(tavrin::json::Tag<PointsProperties>) {
  return tavrin::json::Fields(tavrin::json::Field("forecast", &PointsProperties::Forecast));
}
constexpr auto JSONFields(tavrin::json::Tag<PointsResponse>) {
  return tavrin::json::Fields(tavrin::json::Field("properties", &PointsResponse::Properties));
}
constexpr auto JSONFields(tavrin::json::Tag<ForecastPeriod>) {
  return tavrin::json::Fields(tavrin::json::Field("name", &ForecastPeriod::Name),
                      tavrin::json::Field("temperature", &ForecastPeriod::Temperature),
                      tavrin::json::Field("temperatureUnit", &ForecastPeriod::TemperatureUnit),
                      tavrin::json::Field("windSpeed", &ForecastPeriod::WindSpeed),
                      tavrin::json::Field("windDirection", &ForecastPeriod::WindDirection),
                      tavrin::json::Field("detailedForecast", &ForecastPeriod::DetailedForecast));
}
constexpr auto JSONFields(tavrin::json::Tag<ForecastProperties>) {
  return tavrin::json::Fields(tavrin::json::Field("periods", &ForecastProperties::Periods));
}
constexpr auto JSONFields(tavrin::json::Tag<ForecastResponse>) {
  return tavrin::json::Fields(tavrin::json::Field("properties", &ForecastResponse::Properties));
}
constexpr auto JSONFields(tavrin::json::Tag<AlertProperties>) {
  return tavrin::json::Fields(tavrin::json::Field("event", &AlertProperties::Event),
                      tavrin::json::Field("areaDesc", &AlertProperties::AreaDesc),
                      tavrin::json::Field("severity", &AlertProperties::Severity),
                      tavrin::json::Field("description", &AlertProperties::Description),
                      tavrin::json::Field("instruction", &AlertProperties::Instruction));
}
constexpr auto JSONFields(tavrin::json::Tag<AlertFeature>) {
  return tavrin::json::Fields(tavrin::json::Field("properties", &AlertFeature::Properties));
}
constexpr auto JSONFields(tavrin::json::Tag<AlertsResponse>) {
  return tavrin::json::Fields(tavrin::json::Field("features", &AlertsResponse::Features));
}

// makeNWSRequest GETs url with the service's headers through client and
// decodes a 200 answer into a T (PointsResponse, ForecastResponse or
// AlertsResponse), blocking the calling thread; makeNWSRequestAsync is the
// same for coroutines, holding no thread while the request runs (see
// HTTPClient::DoAsync). Errors:
//   "failed to create request: %w"      the URL does not parse
//   "failed to make request to %s: %w"  no response (network, TLS, proxy,
//                                       scheme, redirects, cancellation)
//   "HTTP error %d: %s"                 any status but 200, with the body
//   "failed to decode response: %w"     the body does not decode into a T
template <class T>
tavrin::base::Result<T> makeNWSRequest(const tavrin::base::Context& ctx, HTTPClient& client, std::string_view url);
// url is taken by value: the task may start after the caller's string ends.
template <class T>
tavrin::base::Task<tavrin::base::Result<T>> makeNWSRequestAsync(const tavrin::base::Context& ctx,
                                                                HTTPClient& client, std::string url);

extern template tavrin::base::Result<PointsResponse> makeNWSRequest(const tavrin::base::Context&, HTTPClient&,
                                                                    std::string_view);
extern template tavrin::base::Result<ForecastResponse> makeNWSRequest(const tavrin::base::Context&, HTTPClient&,
                                                                      std::string_view);
extern template tavrin::base::Result<AlertsResponse> makeNWSRequest(const tavrin::base::Context&, HTTPClient&,
                                                                    std::string_view);
extern template tavrin::base::Task<tavrin::base::Result<PointsResponse>> makeNWSRequestAsync(
    const tavrin::base::Context&, HTTPClient&, std::string);
extern template tavrin::base::Task<tavrin::base::Result<ForecastResponse>> makeNWSRequestAsync(
    const tavrin::base::Context&, HTTPClient&, std::string);
extern template tavrin::base::Task<tavrin::base::Result<AlertsResponse>> makeNWSRequestAsync(
    const tavrin::base::Context&, HTTPClient&, std::string);

}  // namespace weather
