/*
 * Checks the tool catalogue as a host would see it, by comparing written JSON with exact literals:
 * the tool list with its schemas, the capabilities, and the results and failures of calls. The
 * fixture registers the tools on a real server and calls the registered handlers directly, without
 * a session or transport, so argument validation and the wrapping of typed results are included
 * but no messages are exchanged. The tools' HTTP requests end at the fake service, whose request
 * count also shows when a call was refused before any request. Since whole strings are compared, a
 * change in key order, escaping or wording fails these tests.
 */
#include "weather/catalogue.h"

#include <memory>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tavrin/base/context.h>
#include <tavrin/json/json.h>
#include <tavrin/protocol.h>
#include <tavrin/protocol_tools.h>
#include <tavrin/server.h>
#include "weather/fake_nws.h"
#include "weather/http.h"

namespace weather {
namespace {

using fake::Answer;
using fake::FakeNWS;
using ::testing::EndsWith;
using ::testing::StartsWith;

// The schemas a host sees, in their compact written form.
constexpr std::string_view kForecastInputSchema =
    R"({"type":"object","properties":{)"
    R"("latitude":{"type":"number","description":"Latitude of the location"},)"
    R"("longitude":{"type":"number","description":"Longitude of the location"}},)"
    R"("required":["latitude","longitude"],"additionalProperties":false})";
// The periods may be null as well as a list, hence the two types, and their item objects carry no
// descriptions. The order of the keys counts, because the text is compared as written.
constexpr std::string_view kForecastOutputSchema =
    R"({"type":"object","properties":{)"
    R"("latitude":{"type":"number","description":"Latitude the forecast is for"},)"
    R"("longitude":{"type":"number","description":"Longitude the forecast is for"},)"
    R"("periods":{"type":["null","array"],)"
    R"("items":{"type":"object","properties":{)"
    R"("name":{"type":"string"},"temperature":{"type":"integer"},)"
    R"("temperatureUnit":{"type":"string"},"windSpeed":{"type":"string"},)"
    R"("windDirection":{"type":"string"},"detailedForecast":{"type":"string"}},)"
    R"("required":["name","temperature","temperatureUnit","windSpeed","windDirection","detailedForecast"],)"
    R"("additionalProperties":false},)"
    R"("description":"The forecast periods, soonest first"}},)"
    R"("required":["latitude","longitude","periods"],"additionalProperties":false})";
// The description ends in a parenthesis followed by a quote, which would close a plain raw literal
// early, so this piece uses the delimiter x.
constexpr std::string_view kAlertsInputSchema =
    R"({"type":"object","properties":{)"
    R"x("state":{"type":"string","description":"Two-letter US state code (e.g. CA, NY)"}},)x"
    R"("required":["state"],"additionalProperties":false})";
// The top level is a plain array and, unlike the forecast's periods, does not allow null, so a
// result without alerts has to be written as [] to satisfy it.
constexpr std::string_view kAlertsOutputSchema =
    R"({"type":"array","items":{"type":"object","properties":{)"
    R"("event":{"type":"string","description":"The kind of weather event"},)"
    R"("area":{"type":"string","description":"The area the alert covers"},)"
    R"("severity":{"type":"string","description":"How severe the event is"},)"
    R"("description":{"type":"string","description":"What is happening"},)"
    R"("instructions":{"type":"string","description":"What people in the area should do"}},)"
    R"("required":["event","area","severity","description","instructions"],)"
    R"("additionalProperties":false}})";

std::shared_ptr<const tavrin::Implementation> Identity() {
  auto impl = std::make_shared<tavrin::Implementation>();
  impl->Name = "weather";
  impl->Version = "1.0.0";
  return impl;
}

// A server with the catalogue, whose tools reach the fake service through
// their own client, sent through the fake as a proxy.
class CatalogueTest : public ::testing::Test {
 protected:
  CatalogueTest() : server_(tavrin::NewServer(Identity(), nullptr)) {
    // The tools are handed the client through a shared pointer, so nothing here has to keep it.
    // Its options come from fake_, which is fully built before this body runs.
    registerTools(*server_, std::make_shared<HTTPClient>(fake_.ProxyClientOptions()));
  }

  // Calls the handler registered for a tool and returns its result as it
  // is written, or "error: " and the call's error.
  std::string Call(std::string name, std::string arguments) {
    // The lookup and the message below both read name, so they come before it is moved into the
    // parameters.
    std::shared_ptr<tavrin::detail::serverTool> tool = tavrin::detail::getServerTool(*server_, name);
    // Returned as text so that an unknown tool shows up in the caller's comparison instead of as a
    // null dereference.
    if (!tool) return "no tool " + name;
    auto params = std::make_shared<tavrin::CallToolParamsRaw>();
    params->Name = std::move(name);
    params->Arguments = tavrin::json::RawMessage{std::move(arguments)};
    // The request has a null session, so a handler called this way must do without one.
    auto res = tool->handler(tavrin::base::Context::Background(),
                             tavrin::ServerRequest<tavrin::CallToolParamsRaw>(nullptr, params));
    // Only an error of the call itself ends up here. A tool that fails, or arguments the schema
    // refuses, come back as an ordinary result with isError set.
    if (!res) return "error: " + std::string(res.error().Text());
    auto text = tavrin::json::Marshal(**res);
    EXPECT_TRUE(text) << text.error().Text();
    return text ? *text : "";
  }

  // Declared before server_, so it outlives the server and the tools registered there.
  FakeNWS fake_;
  std::unique_ptr<tavrin::Server> server_;
};

TEST_F(CatalogueTest, ToolsList) {
  auto list = tavrin::detail::listTools(
      *server_, tavrin::base::Context::Background(),
      tavrin::ServerRequest<tavrin::ListToolsParams>(nullptr, std::make_shared<tavrin::ListToolsParams>()));
  ASSERT_TRUE(list) << list.error().Text();
  auto text = tavrin::json::Marshal(**list);
  ASSERT_TRUE(text) << text.error().Text();
  // The tools are expected in order of name, get_alerts first, and the keys of each tool in
  // alphabetical order. Any further tool or changed description breaks this comparison.
  EXPECT_EQ(*text, std::string(R"({"ttlMs":0,"cacheScope":"public","tools":[)") +
                       R"({"description":"Get weather alerts for a US state","inputSchema":)" +
                       std::string(kAlertsInputSchema) + R"(,"name":"get_alerts","outputSchema":)" +
                       std::string(kAlertsOutputSchema) + "}," +
                       R"({"description":"Get weather forecast for a location","inputSchema":)" +
                       std::string(kForecastInputSchema) +
                       R"(,"name":"get_forecast","outputSchema":)" +
                       std::string(kForecastOutputSchema) + "}]}");
}

TEST_F(CatalogueTest, Capabilities) {
  EXPECT_EQ(tavrin::json::Marshal(*tavrin::detail::capabilities(*server_)).value(),
            R"({"logging":{},"tools":{"listChanged":true}})");
}

TEST(AlertsOutputSchema, SingleArrayType) {
  tavrin::jsonschema::SchemaPtr schema = alertsOutputSchema();
  ASSERT_TRUE(schema);
  EXPECT_EQ(schema->Type, "array");
  // A schema holds either one type or a list of types; with Type set, the list has to stay empty
  // for "type" to be written as a plain string.
  EXPECT_TRUE(schema->Types.empty());
  EXPECT_EQ(tavrin::json::Marshal(*schema).value(), kAlertsOutputSchema);
}

// What the typed wrappers make of the handlers' results, as written.
TEST_F(CatalogueTest, ToolResults) {
  // A forecast takes two requests: the point, with both coordinates written to six decimals
  // (39.7456 becomes 39.745600), answers with the URL that is fetched next. That URL names the
  // real host, yet it too reaches the fake because the client goes through the proxy.
  fake_.Route("/points/39.745600,-97.089200",
              Answer::OK(R"({"properties":{"forecast":"https://api.weather.gov/gridpoints/TOP/31,80/forecast"}})"));
  fake_.Route("/gridpoints/TOP/31,80/forecast", Answer::OK(R"({"properties":{"periods":[
      {"number":1,"name":"Tonight","temperature":-4,"temperatureUnit":"F","windSpeed":"5 mph",
       "windDirection":"N","detailedForecast":"Clear & cold, lows < 0."}]}})"));
  EXPECT_EQ(
      Call("get_forecast", R"({"latitude":39.7456,"longitude":-97.0892})"),
      R"({"content":[{"type":"text","text":"\nTonight:\nTemperature: -4°F\nWind: 5 mph N\n)"
      R"(Forecast: Clear \u0026 cold, lows \u003c 0.\n"}],)"
      R"("structuredContent":{"latitude":39.7456,"longitude":-97.0892,"periods":[)"
      R"({"detailedForecast":"Clear \u0026 cold, lows \u003c 0.","name":"Tonight","temperature":-4,)"
      R"("temperatureUnit":"F","windDirection":"N","windSpeed":"5 mph"}]}})");

  fake_.Route("/alerts/active/area/ME", Answer::OK(R"({"features":[]})"));
  // The handler gives one text block; for this list output the registered tool adds a second one
  // with the list as JSON, which the forecast's object output does not get. An empty list is
  // written as [] in both places.
  EXPECT_EQ(Call("get_alerts", R"({"state":"me"})"),
            R"({"content":[{"type":"text","text":"No active alerts for this state."},)"
            R"({"type":"text","text":"[]"}],"structuredContent":[]})");

  fake_.Route("/alerts/active/area/AZ", Answer::OK(R"({"features":[{"properties":{
      "event":"Air Quality Alert","areaDesc":"Maricopa, AZ","severity":"Unknown",
      "description":"Ozone > 70 ppb","instruction":null}}]})"));
  const std::string alert_json =
      R"([{"event":"Air Quality Alert","area":"Maricopa, AZ","severity":"Unknown",)"
      R"("description":"Ozone \u003e 70 ppb","instructions":"No specific instructions provided"}])";
  EXPECT_EQ(Call("get_alerts", R"({"state":"AZ"})"),
            R"({"content":[{"type":"text","text":"\nEvent: Air Quality Alert\nArea: Maricopa, AZ\n)"
            R"(Severity: Unknown\nDescription: Ozone \u003e 70 ppb\n)"
            R"(Instructions: No specific instructions provided\n"},)"
            R"({"type":"text","text":)" +
                tavrin::json::Marshal(alert_json).value() + R"(}],"structuredContent":)" + alert_json + "}");
}

TEST_F(CatalogueTest, ToolErrors) {
  fake_.Route("/alerts/active/area/ZZ", Answer::Status(400, R"({"title":"Bad Request"})"));
  // A refusal by the service is still a completed call: the message becomes the text of a result
  // marked isError, without structured content, and the quotes of the service's body appear
  // escaped in it.
  EXPECT_EQ(Call("get_alerts", R"({"state":"zz"})"),
            R"({"content":[{"type":"text","text":"unable to fetch alerts for state ZZ: )"
            R"(HTTP error 400: {\"title\":\"Bad Request\"}"}],"isError":true})");

  // Arguments the input schema refuses never reach the service.
  const size_t requests = fake_.RequestCount();
  struct Row {
    const char* tool;
    const char* arguments;
    const char* text_starts;
    const char* text_ends;
  };
  // The expected pieces are in written form, so a quote inside the message appears as a backslash
  // and a quote. Where text_starts already holds the complete message, text_ends is empty and
  // matches any text.
  for (const Row& row : {
           Row{"get_alerts", R"({"state":"CA","extra":1})", "validating \\\"arguments\\\": ",
               R"(unexpected additional properties [\"extra\"]"}],"isError":true})"},
           Row{"get_alerts", R"({})", "validating \\\"arguments\\\": ",
               R"(required: missing properties: [\"state\"]"}],"isError":true})"},
           Row{"get_forecast", R"({})",
               R"(validating \"arguments\": validating root: required: missing properties: )"
               R"([\"latitude\" \"longitude\"]"}],"isError":true})",
               ""},
           Row{"get_forecast", R"({"latitude":"40","longitude":-105})",
               R"(validating \"arguments\": validating root: validating /properties/latitude: type:)",
               R"("isError":true})"},
       }) {
    SCOPED_TRACE(row.arguments);
    std::string got = Call(row.tool, row.arguments);
    EXPECT_THAT(got, StartsWith(std::string(R"({"content":[{"type":"text","text":")") + row.text_starts));
    EXPECT_THAT(got, EndsWith(row.text_ends));
  }
  // Compared after the loop, so a request made by even one of the refused calls would show.
  EXPECT_EQ(fake_.RequestCount(), requests);

  // An integer is a number.
  Call("get_forecast", R"({"latitude":40,"longitude":-105})");
  // The integer 40 passes the number type, and this point has no route, so the lookup of the point
  // is the one request expected. The result is not looked at.
  ASSERT_EQ(fake_.RequestCount(), requests + 1);
  EXPECT_EQ(fake_.Requests().back().target, "/points/40.000000,-105.000000");
}

}  // namespace
}  // namespace weather
