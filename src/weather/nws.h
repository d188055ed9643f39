// The weather service client: the response records and the one routine
// through which every request to the service is made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/record.h"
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

constexpr auto JSONFields(json::Tag<PointsProperties>) {
  return json::Fields(json::Field("forecast", &PointsProperties::Forecast));
}
constexpr auto JSONFields(json::Tag<PointsResponse>) {
  return json::Fields(json::Field("properties", &PointsResponse::Properties));
}
constexpr auto JSONFields(json::Tag<ForecastPeriod>) {
  return json::Fields(json::Field("name", &ForecastPeriod::Name),
                      json::Field("temperature", &ForecastPeriod::Temperature),
                      json::Field("temperatureUnit", &ForecastPeriod::TemperatureUnit),
                      json::Field("windSpeed", &ForecastPeriod::WindSpeed),
                      json::Field("windDirection", &ForecastPeriod::WindDirection),
                      json::Field("detailedForecast", &ForecastPeriod::DetailedForecast));
}
constexpr auto JSONFields(json::Tag<ForecastProperties>) {
  return json::Fields(json::Field("periods", &ForecastProperties::Periods));
}
constexpr auto JSONFields(json::Tag<ForecastResponse>) {
  return json::Fields(json::Field("properties", &ForecastResponse::Properties));
}
constexpr auto JSONFields(json::Tag<AlertProperties>) {
  return json::Fields(json::Field("event", &AlertProperties::Event),
                      json::Field("areaDesc", &AlertProperties::AreaDesc),
                      json::Field("severity", &AlertProperties::Severity),
                      json::Field("description", &AlertProperties::Description),
                      json::Field("instruction", &AlertProperties::Instruction));
}
constexpr auto JSONFields(json::Tag<AlertFeature>) {
  return json::Fields(json::Field("properties", &AlertFeature::Properties));
}
constexpr auto JSONFields(json::Tag<AlertsResponse>) {
  return json::Fields(json::Field("features", &AlertsResponse::Features));
}

// makeNWSRequest GETs url with the service's headers through the shared
// HTTP client and decodes a 200 answer into a T (PointsResponse,
// ForecastResponse or AlertsResponse). Errors:
//   "failed to create request: %w"      the URL does not parse
//   "failed to make request to %s: %w"  no response (network, TLS, proxy,
//                                       scheme, redirects, cancellation)
//   "HTTP error %d: %s"                 any status but 200, with the body
//   "failed to decode response: %w"     the body does not decode into a T
template <class T>
base::Result<T> makeNWSRequest(const base::Context& ctx, std::string_view url);

// The same through a given client.
template <class T>
base::Result<T> makeNWSRequest(const base::Context& ctx, HTTPClient& client, std::string_view url);

extern template base::Result<PointsResponse> makeNWSRequest(const base::Context&, std::string_view);
extern template base::Result<ForecastResponse> makeNWSRequest(const base::Context&,
                                                              std::string_view);
extern template base::Result<AlertsResponse> makeNWSRequest(const base::Context&, std::string_view);
extern template base::Result<PointsResponse> makeNWSRequest(const base::Context&, HTTPClient&,
                                                            std::string_view);
extern template base::Result<ForecastResponse> makeNWSRequest(const base::Context&, HTTPClient&,
                                                              std::string_view);
extern template base::Result<AlertsResponse> makeNWSRequest(const base::Context&, HTTPClient&,
                                                            std::string_view);

}  // namespace weather
