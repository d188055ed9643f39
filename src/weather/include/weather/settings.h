// Build-time settings of the weather service client.
#pragma once

#include <string_view>

namespace weather {

// The service's origin, without a trailing slash (set with the CMake cache
// variable WEATHER_NWS_BASE_URL).
extern const std::string_view nwsBaseURL;
// Sent as the User-Agent header of every request.
inline constexpr std::string_view userAgent = "weather-app/1.0";

}  // namespace weather
