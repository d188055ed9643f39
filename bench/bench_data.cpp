/*
 * Supplies the inputs the benchmarks run on, as JSON texts and one forecast value. Recorded
 * answers are read from the test data directory and kept for the life of the process, while the
 * larger alerts answers are built as JSON trees and laid out by the same recursive printer.
 * Generated content depends only on the index of each item, so equal arguments give equal bytes
 * from run to run. An input that cannot be read, parsed or encoded ends the process, so callers
 * have no error to check.
 */
#include "bench_data.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/json/serialize.hpp>

#include <tavrin/json/json.h>

namespace bench {
namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(2);
}

// Pretty writes v with four-space indents, the layout of the service's
// answers, so the decoder sees the whitespace it sees in production.
void Pretty(std::string& out, const tavrin::json::Value& v, int depth) {
  // Starts a new line at depth d, so it runs before each member and again before the closing
  // bracket. Depth 2 gives a line feed and eight spaces.
  auto indent = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 4, ' ');
  };
  if (v.is_object()) {
    const tavrin::json::Object& o = v.get_object();
    // An empty object returns early; otherwise the closing indent would split it over two lines.
    if (o.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& kv : o) {
      if (!first) out += ',';
      first = false;
      indent(depth + 1);
      // The key goes through the serializer too, which adds the quotes and escapes what JSON
      // requires.
      out += boost::json::serialize(boost::json::string_view(kv.key()));
      out += ": ";
      Pretty(out, kv.value(), depth + 1);
    }
    indent(depth);
    out += '}';
  } else if (v.is_array()) {
    const tavrin::json::Array& a = v.get_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& e : a) {
      if (!first) out += ',';
      first = false;
      indent(depth + 1);
      Pretty(out, e, depth + 1);
    }
    indent(depth);
    out += ']';
  } else {
    // Strings, numbers, booleans and null end the recursion here.
    out += boost::json::serialize(v);
  }
}

}  // namespace

std::string ReadTestdata(std::string_view relative) {
  std::string path = std::string(WEATHER_TESTDATA_DIR) + "/" + std::string(relative);
  std::ifstream in(path, std::ios::binary);
  // Only a failed open is caught; an empty file yields an empty string.
  if (!in) Die("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string& ForecastBody() {
  // The static is filled on the first call, and C++ lets only one thread do it. Calling this once
  // before timing starts keeps the file read out of the measurement.
  static const std::string body = ReadTestdata("nws/forecast-bou-denver-co.json");
  return body;
}

const std::string& AlertsTXBody() {
  static const std::string body = ReadTestdata("nws/alerts-area-tx.json");
  return body;
}

// Keeps the recorded document's other top-level members and swaps only its feature list, so the
// result differs from the recording in length and not in shape.
std::string GeneratedAlertsBody(size_t n) {
  auto parsed = tavrin::json::Parse(AlertsTXBody());
  if (!parsed || !parsed->is_object()) Die("alerts-area-tx.json does not parse");
  tavrin::json::Object doc = parsed->get_object();
  // Points into doc, so the assignment below replaces the list in place, and it must happen before
  // doc is moved away.
  tavrin::json::Value* features = doc.if_contains("features");
  if (features == nullptr || !features->is_array() || features->get_array().empty()) {
    Die("alerts-area-tx.json has no features");
  }
  const tavrin::json::Array seed = features->get_array();
  tavrin::json::Array many;
  many.reserve(n);
  // Cycles through the recorded features: with 3 of them and n = 5 the picks are 0, 1, 2, 0, 1.
  // The emptiness check above keeps the modulus from being zero. Repeats are full copies,
  // identifiers included.
  for (size_t i = 0; i < n; ++i) many.push_back(seed[i % seed.size()]);
  *features = std::move(many);
  std::string out;
  Pretty(out, tavrin::json::Value(std::move(doc)), 0);
  return out;
}

std::string WordyAlertsBody(size_t n) {
  // The moduli below repeat the table lengths as literals: 6 for events and places, 7 for
  // sentences. A table that changes size needs its modulus changed as well.
  static constexpr const char* kEvents[][2] = {{"Heat Advisory", "Moderate"},
                                               {"Excessive Heat Warning", "Severe"},
                                               {"Red Flag Warning", "Severe"},
                                               {"Wind Advisory", "Moderate"},
                                               {"Flood Watch", "Moderate"},
                                               {"Dense Fog Advisory", "Minor"}};
  static constexpr const char* kSentences[] = {
      "Temperatures up to 108 expected in the lower valleys.",
      "Gusty winds and low humidity will create critical fire weather conditions.",
      "Visibility one quarter mile or less in dense fog is expected overnight.",
      "Heavy rain may cause rapid rises on creeks and streams & urban flooding.",
      "Hot temperatures will significantly increase the risk of heat-related illnesses.",
      "Travel could be difficult, especially for high profile vehicles < 6000 lbs.",
      "Outdoor burning is not recommended during this period."};
  static constexpr const char* kPlaces[] = {"Coachella Valley", "San Gorgonio Pass", "Riverside County Mountains",
                                            "Santa Clarita Valley", "Antelope Valley", "Ventura County Coast"};
  tavrin::json::Array features;
  features.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& ev = kEvents[i % 6];
    // The offset of 2 makes the two places differ for every i; i = 4 gives entries 4 and 0.
    std::string area = std::string(kPlaces[i % 6]) + "; " + kPlaces[(i + 2) % 6];
    std::string desc = std::string("* WHAT...") + ev[0] + ". ";
    // Four to eight sentences, so description lengths vary. For i = 4 there are eight, entries 4,
    // 5, 6, 0, 1, 2, 3 and 4 again.
    for (size_t k = 0; k < 4 + i % 5; ++k) desc += std::string(kSentences[(i + k) % 7]) + " ";
    desc += "\n\n* WHERE..." + area + ".\n\n* WHEN...From 10 AM Saturday to 8 PM PDT Sunday.\n\n* IMPACTS...";
    // Starts at another sentence than the loop above for most i: i = 4 starts at 12 % 7 = 5. Six
    // steps through seven entries never repeat one.
    for (size_t k = 0; k < 6; ++k) desc += std::string(kSentences[(i * 3 + k) % 7]) + " ";
    // Differs for each i, 1000003 and then 2000006, and the same text is used in all three
    // identifier members of the feature.
    std::string oid = "urn:oid:2.49.0.1.840.0." + std::to_string(1000003 * (i + 1)) + ".001.1";
    tavrin::json::Object p;
    p["@id"] = "https://api.weather.gov/alerts/" + oid;
    p["@type"] = "wx:Alert";
    p["id"] = oid;
    p["areaDesc"] = area;
    p["geocode"] = tavrin::json::Object{{"SAME", tavrin::json::Array{"006065", "006071"}}, {"UGC", tavrin::json::Array{"CAZ061", "CAZ062"}}};
    p["affectedZones"] = tavrin::json::Array{"https://api.weather.gov/zones/forecast/CAZ061",
                                     "https://api.weather.gov/zones/forecast/CAZ062"};
    p["references"] = tavrin::json::Array{};
    p["sent"] = "2025-06-10T03:12:00-07:00";
    p["effective"] = "2025-06-10T03:12:00-07:00";
    p["expires"] = "2025-06-10T15:15:00-07:00";
    p["status"] = "Actual";
    p["messageType"] = "Alert";
    p["category"] = "Met";
    p["severity"] = ev[1];
    p["certainty"] = "Likely";
    p["urgency"] = "Expected";
    p["event"] = ev[0];
    p["senderName"] = "NWS San Diego CA";
    p["headline"] = std::string(ev[0]) + " issued June 10 at 3:12AM PDT until June 15 at 6:00PM PDT by NWS San Diego CA";
    p["description"] = desc;
    // Every seventh alert, starting with i = 6, carries a null instruction, so a decoder has to
    // cope with null where it usually finds a string.
    if (i % 7 == 6) {
      p["instruction"] = nullptr;
    } else {
      p["instruction"] = "Drink plenty of fluids, stay in an air-conditioned room, stay out of the sun, and check "
                         "up on relatives and neighbors. Young children and pets should never be left unattended "
                         "in vehicles under any circumstances.";
    }
    p["response"] = "Prepare";
    // Takes p's contents, so all its members have to be set before this point.
    features.push_back(tavrin::json::Object{{"id", "https://api.weather.gov/alerts/" + oid},
                                    {"type", "Feature"},
                                    {"geometry", nullptr},
                                    {"properties", std::move(p)}});
  }
  tavrin::json::Object doc{{"type", "FeatureCollection"}, {"features", std::move(features)}, {"title", "Current watches"}};
  std::string out;
  Pretty(out, tavrin::json::Value(std::move(doc)), 0);
  return out;
}

weather::Forecast FivePeriodForecast() {
  static constexpr std::string_view kNames[] = {"Today", "Tonight", "Tuesday", "Tuesday Night", "Wednesday"};
  static constexpr std::string_view kDirections[] = {"S", "SSW", "SW", "W", "NW"};
  // The same coordinates as in kToolsCallRequest, so request and answer belong together.
  weather::Forecast f{39.7456, -97.0892, {}};
  for (int i = 0; i < 5; ++i) {
    weather::ForecastPeriod p;
    p.Name = std::string(kNames[i]);
    // Even periods are days and odd ones nights, giving 78, 53, 76, 55, 74. The detailed text
    // below repeats both expressions, and they must change together.
    p.Temperature = i % 2 ? 52 + i : 78 - i;
    p.TemperatureUnit = std::string("F");
    p.WindSpeed = std::string(i % 2 ? "5 mph" : "10 to 15 mph");
    p.WindDirection = std::string(kDirections[i]);
    p.DetailedForecast =
        i % 2 ? "Mostly clear, with a low around " + std::to_string(52 + i) + ". South wind around 5 mph."
              : "Sunny, with a high near " + std::to_string(78 - i) +
                    ". South southwest wind 10 to 15 mph, with gusts as high as 25 mph.";
    f.Periods.push_back(std::move(p));
  }
  return f;
}

const std::string& FivePeriodForecastJSON() {
  // The lambda runs once, on the first call, so later calls cost no encoding and return the same
  // string.
  static const std::string text = [] {
    auto out = tavrin::json::Marshal(FivePeriodForecast());
    if (!out) Die("cannot encode the forecast output");
    return *out;
  }();
  return text;
}

}  // namespace bench
