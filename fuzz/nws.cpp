// The weather service's answers: decoding with the standard reader into the
// point, forecast and alerts records (as the client decodes every answer),
// then what the tools make of them: the text blocks of periods and alerts,
// the tool outputs' JSON, and the state code's upper-casing and URL.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tavrin/base/utf8.h>
#include "check.h"
#include <tavrin/json/json.h>
#include "weather/alerts.h"
#include "weather/forecast.h"
#include "weather/nws.h"

namespace {

// Encode: a tool output must encode, and decode back to the same encoding.
template <class T>
void Encode(const T& v) {
  auto text = tavrin::json::Marshal(v);
  FUZZ_CHECK(text.has_value(), "encoding a tool output", text.error());
  T back{};
  // An error converts to true, so the check passes only when decoding succeeded. The round trip is
  // then judged on the two encodings, which needs no equality operator on T.
  tavrin::base::Error err = tavrin::json::Unmarshal(*text, back);
  FUZZ_CHECK(!err, *text, err);
  auto again = tavrin::json::Marshal(back);
  FUZZ_CHECK(again.has_value() && *again == *text, "tool outputs round trip", *text);
}

// Tells whether the source strings of a text block are all UTF-8, the condition under which the
// block itself must be. An empty list counts as valid.
bool AllValid(std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (!tavrin::base::utf8::Valid(p)) return false;
  }
  return true;
}

// Takes arbitrary bytes, not just two-letter codes: upperCase must return UTF-8 even when its
// input is not.
void CheckState(std::string_view state) {
  std::string upper = weather::upperCase(state);
  FUZZ_CHECK(tavrin::base::utf8::Valid(upper), "upper-casing gives UTF-8", upper);
  FUZZ_CHECK(weather::upperCase(upper) == upper, "upper-casing is idempotent", upper);
  std::string url = weather::alertsURL(upper);
  // Without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole URL would be checked.
  std::string_view segment = std::string_view(url).substr(url.rfind('/') + 1);
  for (size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    // A space has to arrive percent-encoded: "%20" passes, while a raw space, '?' or '#' fails.
    FUZZ_CHECK(unreserved || c == '%', "the area is one encoded path segment", url);
  }
}

}  // namespace

// The same bytes are offered to each of the three decoders in turn. A decoding error just skips
// that block.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);

  weather::PointsResponse points;
  if (!tavrin::json::UnmarshalStandard(data, points)) {
    CheckState(points.Properties.Forecast);
  }

  weather::ForecastResponse forecast;
  if (!tavrin::json::UnmarshalStandard(data, forecast)) {
    weather::Forecast out;
    for (const weather::ForecastPeriod& p : forecast.Properties.Periods) {
      std::string text = weather::formatPeriod(p);
      if (AllValid({p.Name, p.TemperatureUnit, p.WindSpeed, p.WindDirection, p.DetailedForecast})) {
        FUZZ_CHECK(tavrin::base::utf8::Valid(text), "a period's text is UTF-8", text);
      }
      // Holds for invalid UTF-8 too, so the forecast must be copied in unchanged. An empty
      // forecast is found at position 0.
      FUZZ_CHECK(text.find(p.DetailedForecast) != std::string::npos, "the text holds the forecast", text);
      // With seven periods, all seven are formatted and checked, but only the first five are
      // encoded.
      if (out.Periods.size() < 5) out.Periods.push_back(p);
    }
    Encode(out);
  }

  weather::AlertsResponse alerts;
  if (!tavrin::json::UnmarshalStandard(data, alerts)) {
    std::vector<weather::Alert> out;
    for (const weather::AlertFeature& f : alerts.Features) {
      const weather::AlertProperties& p = f.Properties;
      weather::Alert a{.Event = p.Event, .Area = p.AreaDesc, .Severity = p.Severity,
                       .Description = p.Description, .Instructions = p.Instruction};
      std::string text = weather::formatAlert(a);
      if (AllValid({a.Event, a.Area, a.Severity, a.Description, a.Instructions})) {
        FUZZ_CHECK(tavrin::base::utf8::Valid(text), "an alert's text is UTF-8", text);
      }
      CheckState(p.AreaDesc);
      // The move comes last because the checks above still read a's strings.
      out.push_back(std::move(a));
    }
    Encode(out);
  }

  // Runs whatever was decoded. Shorter input is taken whole, and the cut at 64 bytes may split a
  // multi-byte character.
  CheckState(data.substr(0, 64));
  return 0;
}
