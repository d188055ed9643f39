/*
 * Gives nwsBaseURL the value of WEATHER_NWS_BASE_URL, settled at compile time.
 */
#include "weather/settings.h"

namespace weather {

const std::string_view nwsBaseURL = WEATHER_NWS_BASE_URL;

}  // namespace weather
