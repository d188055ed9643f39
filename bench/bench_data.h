// Inputs shared by the micro-benchmarks: recorded service answers, a large
// generated alerts answer, and the typical messages of a session.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "weather/forecast.h"
#include "weather/nws.h"

namespace bench {

// The contents of testdata/<relative>; aborts when the file cannot be read
// (a benchmark without its input measures nothing).
std::string ReadTestdata(std::string_view relative);

// The recorded 14-period forecast answer of the service.
const std::string& ForecastBody();
// The recorded alerts answer for Texas (a handful of alerts, 58 kB).
const std::string& AlertsTXBody();
// An alerts answer of n features, pretty-printed with four-space indents
// like the service's own answers, built by repeating the Texas features
// (about 16 MB for 2000; their texts are short, their zone lists long).
std::string GeneratedAlertsBody(size_t n);
// An alerts answer of n made-up alerts with the service's members and
// long descriptions and instructions (about 4 kB each, most of it text the
// tool returns): the answer where the tool's output is largest.
std::string WordyAlertsBody(size_t n);

// Five periods with all six members, the soonest first, in the shape of
// get_forecast's structured output (the same instance the schema peer
// validates).
weather::Forecast FivePeriodForecast();
// Its JSON text, as the typed wrapper hands it to the validator.
const std::string& FivePeriodForecastJSON();

// Typical lines of a session, without the line feed.
inline constexpr std::string_view kPingRequest = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
inline constexpr std::string_view kToolsCallRequest =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_forecast",)"
    R"("arguments":{"latitude":39.7456,"longitude":-97.0892}}})";

}  // namespace bench
