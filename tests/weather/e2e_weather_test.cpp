// End-to-end tests of the weather executable: a small host drives the real
// program over pipes, and the program's HTTPS requests reach the fake
// service through its CONNECT proxy (HTTPS_PROXY), trusting the fake's test
// CA (SSL_CERT_FILE). The program keeps its built-in base URL, and nothing
// leaves the machine.
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "weather/fake_nws.h"
#include "weather/process.h"
#include "weather/settings.h"

namespace weather {
namespace {

using fake::Answer;
using fake::FakeNWS;
using ::testing::EndsWith;
using ::testing::StartsWith;

const std::string kServer = e2e::WeatherBinary();

// Binary mode keeps the bytes as recorded, which matters where a test expects the whole body
// inside an error text. A missing file is a non-fatal failure and gives "".
std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(WEATHER_TESTDATA_DIR) + "/nws/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "host:port" of the base URL, as the proxy tunnel names it.
std::string BaseTunnel() {
  std::string host(nwsBaseURL.substr(nwsBaseURL.find("//") + 2));
  return host.find(':') == std::string::npos ? host + ":443" : host;
}

boost::json::value ParseLine(const std::optional<std::string>& line) {
  // A missing line and a line that does not parse both end as a recorded failure and a JSON null,
  // so callers test for an object before they look inside.
  if (!line) {
    ADD_FAILURE() << "no line";
    return nullptr;
  }
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*line, ec);
  EXPECT_FALSE(ec) << *line;
  return v;
}

// Both strings go in unescaped: arguments must already be JSON text, and tool must need no
// escaping. ToolCall(3, "get_alerts", R"({"state":"az"})") ends in
// "params":{"name":"get_alerts","arguments":{"state":"az"}}}.
std::string ToolCall(int id, std::string_view tool, std::string_view arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + std::string(tool) +
         R"(","arguments":)" + std::string(arguments) + "}}";
}

// A tool error result: the text of its one block, after checking the rest.
std::string ToolErrorText(const std::optional<std::string>& line, int id) {
  boost::json::value v = ParseLine(line);
  // Beyond this check line is known to hold a value, so the *line in the messages below is
  // allowed. The "" returned matches none of the texts the tests expect.
  if (!v.is_object()) return "";
  EXPECT_EQ(v.at("id"), id) << *line;
  // A failing tool has to answer with a result marked isError. A JSON-RPC error object has no
  // "result" and is reported as a failure here.
  const boost::json::object* result = v.as_object().if_contains("result")
                                          ? &v.at("result").as_object()
                                          : nullptr;
  if (!result) {
    ADD_FAILURE() << "not a result: " << *line;
    return "";
  }
  // A missing isError is compared as null, which is not true, so leaving the member out fails as
  // well.
  EXPECT_EQ(result->if_contains("isError") ? result->at("isError") : nullptr, true) << *line;
  EXPECT_FALSE(result->contains("structuredContent")) << *line;
  const boost::json::array& content = result->at("content").as_array();
  EXPECT_EQ(content.size(), 1u) << *line;
  // The size check above is not fatal, so an empty array must be caught before content[0] is read.
  if (content.empty()) return "";
  EXPECT_EQ(content[0].at("type"), "text");
  return std::string(content[0].at("text").as_string());
}

// Gives each test its own fake service and its own server process. A test sets its routes, calls
// Handshake, exchanges lines, and ends with Finish unless it expects an abnormal exit.
class WeatherE2ETest : public ::testing::Test {
 protected:
  // The environment carries the fake's port, so fake_ must already be listening when the process
  // is started.
  WeatherE2ETest() : server_({kServer}, fake_.ProxyEnvironment()) {}

  // Send writes one message line to the server, which must be reading.
  void Send(std::string_view message) { EXPECT_TRUE(server_.SendLine(message)) << "writing to the server"; }

  // Handshake initialises the session in the classic protocol.
  void Handshake() {
    // Must come before any tool call. The initialized notification at the end has no answer, so
    // the next line a test reads belongs to its own first request.
    Send(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1.0"}}})");
    // The comparison covers the whole line, so the order of members and the advertised
    // capabilities are fixed along with the values.
    EXPECT_EQ(server_.Line(),
              R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"logging":{},"tools":{"listChanged":true}},)"
              R"("protocolVersion":"2025-06-18","serverInfo":{"name":"weather","version":"1.0.0"}}})");
    Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  // Finish ends the input, expects a clean exit with nothing more written,
  // and checks that every request went to the base URL's host through the
  // fake's proxy.
  void Finish() {
    // The order matters: closing the input starts the shutdown, reading to the end of the output
    // shows that no late answer was written, and only then is the exit status collected.
    server_.CloseInput();
    EXPECT_EQ(server_.Line(), std::nullopt);
    EXPECT_EQ(server_.Wait(), 0);
    EXPECT_EQ(server_.Stderr(), "");
    // A request that came to the fake without a CONNECT has an empty tunnel and fails here. With
    // no requests the loop checks nothing, so tests that care how many were sent count them
    // themselves.
    for (const fake::Request& r : fake_.Requests()) {
      EXPECT_EQ(r.tunnel, BaseTunnel()) << r.target;
    }
  }

  // Declared before server_, and the order is needed: members are built from top to bottom, and
  // the constructor takes the process environment from fake_. Destruction runs the other way, so
  // the fake outlives the process that talks to it.
  FakeNWS fake_;
  e2e::Process server_;
};

TEST_F(WeatherE2ETest, ToolsList) {
  Handshake();
  Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  // The literals use the delimiter x because the text "(e.g. CA, NY)" is followed by a quote, and
  // that pair of characters would end a plain R"( literal.
  EXPECT_EQ(
      server_.Line(),
      R"x({"jsonrpc":"2.0","id":2,"result":{"ttlMs":0,"cacheScope":"public","tools":[)x"
      R"x({"description":"Get weather alerts for a US state",)x"
      R"x("inputSchema":{"type":"object","properties":{"state":{"type":"string","description":"Two-letter US state code (e.g. CA, NY)"}},"required":["state"],"additionalProperties":false},)x"
      R"x("name":"get_alerts",)x"
      R"x("outputSchema":{"type":"array","items":{"type":"object","properties":{"event":{"type":"string","description":"The kind of weather event"},"area":{"type":"string","description":"The area the alert covers"},"severity":{"type":"string","description":"How severe the event is"},"description":{"type":"string","description":"What is happening"},"instructions":{"type":"string","description":"What people in the area should do"}},"required":["event","area","severity","description","instructions"],"additionalProperties":false}}},)x"
      R"x({"description":"Get weather forecast for a location",)x"
      R"x("inputSchema":{"type":"object","properties":{"latitude":{"type":"number","description":"Latitude of the location"},"longitude":{"type":"number","description":"Longitude of the location"}},"required":["latitude","longitude"],"additionalProperties":false},)x"
      R"x("name":"get_forecast",)x"
      R"x("outputSchema":{"type":"object","properties":{"latitude":{"type":"number","description":"Latitude the forecast is for"},"longitude":{"type":"number","description":"Longitude the forecast is for"},"periods":{"type":["null","array"],"items":{"type":"object","properties":{"name":{"type":"string"},"temperature":{"type":"integer"},"temperatureUnit":{"type":"string"},"windSpeed":{"type":"string"},"windDirection":{"type":"string"},"detailedForecast":{"type":"string"}},"required":["name","temperature","temperatureUnit","windSpeed","windDirection","detailedForecast"],"additionalProperties":false},"description":"The forecast periods, soonest first"}},"required":["latitude","longitude","periods"],"additionalProperties":false}}]}})x");
  Finish();
  // Listing the tools must not contact the service.
  EXPECT_EQ(fake_.RequestCount(), 0u);
}

TEST_F(WeatherE2ETest, Forecast) {
  // The recorded point names its forecast URL on the service's own host.
  fake_.Route("/points/39.745600,-97.089200",
              Answer::OK(ReadTestdata("points-bmx-tuscaloosa-al.json")));
  // This path has to be the one in the forecast URL of the recorded point above, or the second
  // request would find no route and get a 404.
  fake_.Route("/gridpoints/BMX/32,69/forecast", Answer::OK(R"({"properties":{"periods":[
      {"name":"Tonight","temperature":44,"temperatureUnit":"F","windSpeed":"5 to 10 mph",
       "windDirection":"W","detailedForecast":"Clear, with a low around 44."},
      {"name":"Saturday","temperature":66,"temperatureUnit":"F","windSpeed":"5 to 15 mph",
       "windDirection":"NW","detailedForecast":"Sunny & mild."}]}})"));
  Handshake();
  // Coordinates are sent with six decimals: 39.7456 and -97.0892 become the
  // /points/39.745600,-97.089200 routed above.
  Send(ToolCall(3, "get_forecast", R"({"latitude":39.7456,"longitude":-97.0892})"));
  EXPECT_EQ(
      server_.Line(),
      R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":)"
      R"("\nTonight:\nTemperature: 44°F\nWind: 5 to 10 mph W\nForecast: Clear, with a low around 44.\n)"
      R"(\n---\n)"
      R"(\nSaturday:\nTemperature: 66°F\nWind: 5 to 15 mph NW\nForecast: Sunny \u0026 mild.\n"}],)"
      R"("structuredContent":{"latitude":39.7456,"longitude":-97.0892,"periods":[)"
      R"({"detailedForecast":"Clear, with a low around 44.","name":"Tonight","temperature":44,)"
      R"("temperatureUnit":"F","windDirection":"W","windSpeed":"5 to 10 mph"},)"
      R"({"detailedForecast":"Sunny \u0026 mild.","name":"Saturday","temperature":66,)"
      R"("temperatureUnit":"F","windDirection":"NW","windSpeed":"5 to 15 mph"}]}}})");
  Finish();
  auto requests = fake_.Requests();
  // Fatal, because the next lines index both entries. The order is fixed too, as the forecast URL
  // is known only from the point's answer.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/points/39.745600,-97.089200");
  EXPECT_EQ(requests[1].target, "/gridpoints/BMX/32,69/forecast");
  for (const fake::Request& r : requests) {
    EXPECT_EQ(r.Header("User-Agent"), "weather-app/1.0");
    EXPECT_EQ(r.Header("Accept"), "application/geo+json");
  }
}

TEST_F(WeatherE2ETest, Alerts) {
  // The call below asks for "az" and the route is for AZ, so a match shows that the state is
  // upper-cased first. The null instruction has to turn into the fixed sentence expected in the
  // list.
  fake_.Route("/alerts/active/area/AZ", Answer::OK(R"({"features":[{"properties":{
      "event":"Excessive Heat Warning","areaDesc":"Phoenix & Mesa","severity":"Severe",
      "description":"Highs near 115.","instruction":null}}]})"));
  fake_.Route("/alerts/active/area/ME", Answer::OK(ReadTestdata("alerts-empty-area-me-no-context.json")));
  Handshake();
  Send(ToolCall(3, "get_alerts", R"({"state":"az"})"));
  const std::string list =
      R"([{"event":"Excessive Heat Warning","area":"Phoenix \u0026 Mesa","severity":"Severe",)"
      R"("description":"Highs near 115.","instructions":"No specific instructions provided"}])";
  std::string list_as_text;
  for (char c : list) {
    if (c == '"' || c == '\\') list_as_text += '\\';
    list_as_text += c;
  }
  EXPECT_EQ(server_.Line(),
            R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":)"
            R"("\nEvent: Excessive Heat Warning\nArea: Phoenix \u0026 Mesa\nSeverity: Severe\n)"
            R"(Description: Highs near 115.\nInstructions: No specific instructions provided\n"},)"
            R"({"type":"text","text":")" +
                list_as_text + R"("}],"structuredContent":)" + list + "}}");
  Send(ToolCall(4, "get_alerts", R"({"state":"ME"})"));
  // An empty list still gives two text blocks, and structuredContent is [] and not null, as the
  // output schema asks for an array.
  EXPECT_EQ(server_.Line(),
            R"({"jsonrpc":"2.0","id":4,"result":{"content":[)"
            R"({"type":"text","text":"No active alerts for this state."},{"type":"text","text":"[]"}],)"
            R"("structuredContent":[]}})");
  // Arguments the schema refuses are a tool error, and reach no service.
  Send(ToolCall(5, "get_alerts", R"({"state":"CA","extra":1})"));
  EXPECT_THAT(ToolErrorText(server_.Line(), 5),
              EndsWith(R"(unexpected additional properties ["extra"])"));
  Finish();
  // One request each for calls 3 and 4; the refused call 5 adds none.
  EXPECT_EQ(fake_.RequestCount(), 2u);
}

// The service's error statuses and answers that do not decode become tool
// error results that carry the whole text.
TEST_F(WeatherE2ETest, ServiceFailures) {
  // Kept in variables because the expected error texts repeat the bodies in full.
  const std::string point_404 = ReadTestdata("problem-invalid-point-404.json");
  const std::string unavailable = ReadTestdata("problem-unavailable-web-service-503.json");
  fake_.Route("/points/51.500000,-0.120000", Answer::Status(404, point_404));
  fake_.Route("/alerts/active/area/TX", Answer::Status(503, unavailable));
  // The point itself decodes, so this case gets as far as the second request. That one fails
  // because 72.5 does not fit the integer temperature.
  fake_.Route("/points/1.000000,2.000000",
              Answer::OK(R"({"properties":{"forecast":"https://api.weather.gov/grid/forecast"}})"));
  fake_.Route("/grid/forecast",
              Answer::OK(R"({"properties":{"periods":[{"name":"Tonight","temperature":72.5}]}})"));
  // Status 200 with a body that is not JSON: the failure must come from decoding, not from the
  // status.
  fake_.Route("/alerts/active/area/ZZ", Answer::OK("<html>not json</html>"));
  Handshake();

  Send(ToolCall(2, "get_forecast", R"({"latitude":51.5,"longitude":-0.12})"));
  EXPECT_EQ(ToolErrorText(server_.Line(), 2),
            "unable to fetch forecast data for this location: HTTP error 404: " + point_404);
  Send(ToolCall(3, "get_alerts", R"({"state":"tx"})"));
  EXPECT_EQ(ToolErrorText(server_.Line(), 3),
            "unable to fetch alerts for state TX: HTTP error 503: " + unavailable);
  Send(ToolCall(4, "get_forecast", R"({"latitude":1,"longitude":2})"));
  // Only the start is compared, which leaves the decoder's own wording open. "detailed forecast"
  // tells this second step from the first, whose errors say "forecast data for this location".
  EXPECT_THAT(ToolErrorText(server_.Line(), 4),
              StartsWith("unable to fetch detailed forecast: failed to decode response: "));
  Send(ToolCall(5, "get_alerts", R"({"state":"zz"})"));
  EXPECT_THAT(ToolErrorText(server_.Line(), 5),
              StartsWith("unable to fetch alerts for state ZZ: failed to decode response: "));
  Finish();
}

// A call waiting on the service does not hold up a ping behind it.
TEST_F(WeatherE2ETest, PingWhileCallWaits) {
  fake_.Route("/points/1.000000,2.000000", Answer::Hang());
  Handshake();
  Send(ToolCall(2, "get_forecast", R"({"latitude":1,"longitude":2})"));
  // Holds the ping back until the call's request has reached the fake, so the call is certainly
  // waiting when the ping is sent.
  ASSERT_TRUE(fake_.WaitForHanging(1));
  Send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  // Id 3 was sent after id 2 and must still be the next line out.
  EXPECT_EQ(server_.Line(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  // The service gives up without an answer: the call fails as a tool error.
  fake_.ReleaseHanging();
  // Released without a response, the connection just closes. The reason after the last colon is
  // left open; the URL before it is not.
  EXPECT_THAT(ToolErrorText(server_.Line(), 2),
              StartsWith("unable to fetch forecast data for this location: failed to make request to " +
                         std::string(nwsBaseURL) + "/points/1.000000,2.000000: "));
  Finish();
}

// "notifications/cancelled" cancels the call's request at once; the call is
// still answered, with the tool error its handler returned.
TEST_F(WeatherE2ETest, CancelSlowCall) {
  fake_.Route("/alerts/active/area/CA", Answer::Hang());
  Handshake();
  Send(ToolCall(7, "get_alerts", R"({"state":"ca"})"));
  ASSERT_TRUE(fake_.WaitForHanging(1));
  // The requestId has to be the id of the call above, 7.
  Send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"user gave up"}})");
  const std::string url = std::string(nwsBaseURL) + "/alerts/active/area/CA";
  // This answer arrives while the fake still holds the request, so it can only come from the
  // cancellation. The URL appears twice because the inner request error names it again.
  EXPECT_EQ(ToolErrorText(server_.Line(), 7),
            "unable to fetch alerts for state CA: failed to make request to " + url + ": Get \"" +
                url + "\": context canceled");
  // Lets the held connection go only after the answer has been checked; any earlier, a dropped
  // connection could have ended the call instead.
  fake_.ReleaseHanging();
  Finish();
}

// Input that ends while a call waits cancels it; the call's answer is not
// written and the run ends with the fatal line.
TEST_F(WeatherE2ETest, InputEndsWhileCallWaits) {
  fake_.Route("/points/1.000000,2.000000", Answer::Hang());
  Handshake();
  Send(ToolCall(2, "get_forecast", R"({"latitude":1,"longitude":2})"));
  ASSERT_TRUE(fake_.WaitForHanging(1));
  // The request is never released: the fake's destructor wakes the waiting worker when the test
  // ends.
  server_.CloseInput();
  EXPECT_EQ(server_.Line(), std::nullopt);
  // Finish expects status 0 and an empty error stream, so this test checks its ending itself.
  EXPECT_EQ(server_.Wait(), 1);
  EXPECT_THAT(server_.Stderr(), EndsWith(" server is closing: EOF\n"));
}

}  // namespace
}  // namespace weather
