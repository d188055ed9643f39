// tavrin-call itself, driving the weather server through every tool and
// failure the README shows. The weather service is the fake, reached
// through its proxy by the server that tavrin-call starts (the environment
// passes down); nothing leaves the machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "weather/fake_nws.h"
#include "weather/process.h"
#include "weather/settings.h"

namespace cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using weather::fake::Answer;

const std::string kCall = TAVRIN_CALL_BINARY;
const std::string kWeather = weather::e2e::WeatherBinary();

struct Ran {
  int status;
  std::string out, err;
};

// Runs tavrin-call to its end and collects what it wrote. Input is closed first, so a read from it
// meets the end instead of waiting. Output is read to its end before Wait, because a child facing
// a full pipe blocks until someone reads, and waiting first could then hang both sides.
Ran run(std::vector<std::string> args, const weather::e2e::Environment& env) {
  args.insert(args.begin(), kCall);
  weather::e2e::Process p(std::move(args), env);
  p.CloseInput();
  std::string out = p.Rest();
  const int status = p.Wait();
  return {status, std::move(out), p.Stderr()};
}

class CallE2ETest : public ::testing::Test {
 protected:
  // The routes are the exact paths the weather server asks for. A forecast takes two requests: the
  // answer for the point holds the URL of the second. Coordinates are written with six decimals,
  // so latitude=39.7456 is looked up as 39.745600 and latitude=1 as 1.000000. States are looked up
  // in upper case, so state=ca finds CA.
  CallE2ETest() {
    fake_.Route("/points/39.745600,-97.089200",
                Answer::OK(R"({"properties":{"forecast":"https://api.weather.gov/gridpoints/TOP/31,80/forecast"}})"));
    fake_.Route("/gridpoints/TOP/31,80/forecast", Answer::OK(R"({"properties":{"periods":[
        {"name":"Tonight","temperature":41,"temperatureUnit":"F","windSpeed":"5 to 10 mph",
         "windDirection":"S","detailedForecast":"Mostly clear & calm."}]}})"));
    // instruction is null here, and the output is expected to show the sentence No specific
    // instructions provided in its place.
    fake_.Route("/alerts/active/area/CA", Answer::OK(R"({"features":[{"properties":{
        "event":"Wind Advisory","areaDesc":"Bay Area","severity":"Moderate",
        "description":"Gusts to 50 mph.","instruction":null}}]})"));
    fake_.Route("/alerts/active/area/ME", Answer::OK(R"({"features":[]})"));
    fake_.Route("/alerts/active/area/ZZ", Answer::Status(400, R"({"title":"Bad Request","status":400})"));
    // The status is a success and only the body is wrong, so this reaches the decoding error and
    // not the HTTP one.
    fake_.Route("/points/1.000000,2.000000", Answer::OK("<html>not json</html>"));
  }

  // Env sends the server's requests to the fake.
  weather::e2e::Environment Env() const { return fake_.ProxyEnvironment(); }
  // Offline sends them to a closed port: no network.
  weather::e2e::Environment Offline() const {
    weather::e2e::Environment env = Env();
    for (auto& [name, value] : env) {
      // Both spellings are replaced, since one left as it was could still lead the server to the
      // fake and the call would succeed.
      if (name == "HTTPS_PROXY" || name == "https_proxy") value = "http://127.0.0.1:9";
    }
    return env;
  }

  // The framework builds a new fixture for each test, so the routes and the request count start
  // afresh.
  weather::fake::FakeNWS fake_;
};

TEST_F(CallE2ETest, EveryToolAndServiceFailure) {
  // Compared byte for byte, member order included. The members of a period stand in alphabetical
  // order, whereas in alerts_json event comes before area.
  const std::string forecast_json =
      "{\n  \"latitude\": 39.7456,\n  \"longitude\": -97.0892,\n  \"periods\": [\n    {\n"
      "      \"detailedForecast\": \"Mostly clear & calm.\",\n      \"name\": \"Tonight\",\n"
      "      \"temperature\": 41,\n      \"temperatureUnit\": \"F\",\n      \"windDirection\": \"S\",\n"
      "      \"windSpeed\": \"5 to 10 mph\"\n    }\n  ]\n}\n";
  const std::string alerts_json =
      "[\n  {\n    \"event\": \"Wind Advisory\",\n    \"area\": \"Bay Area\",\n    \"severity\": \"Moderate\",\n"
      "    \"description\": \"Gusts to 50 mph.\",\n    \"instructions\": \"No specific instructions provided\"\n"
      "  }\n]\n";
  const std::string url = std::string(weather::nwsBaseURL);
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;          // exactly, or its start when prefix
    bool prefix = false;
    bool offline = false;
  };
  // When the service fails, the tool itself reports it: the text goes to standard output, the
  // status is 1 and standard error stays empty. Arguments that the schema refuses take the same
  // path.
  const Row rows[] = {
      {"tools",
       {"tools"},
       0,
       "get_alerts: Get weather alerts for a US state\n"
       "  state (string, required): Two-letter US state code (e.g. CA, NY)\n"
       "get_forecast: Get weather forecast for a location\n"
       "  latitude (number, required): Latitude of the location\n"
       "  longitude (number, required): Longitude of the location\n"},
      {"a forecast: its text, then its structured output",
       {"call", "get_forecast", "latitude=39.7456", "longitude=-97.0892"},
       0,
       "\nTonight:\nTemperature: 41°F\nWind: 5 to 10 mph S\nForecast: Mostly clear & calm.\n\n" + forecast_json},
      {"alerts: the JSON copy of the list is not shown twice",
       {"call", "get_alerts", "state=ca"},
       0,
       "\nEvent: Wind Advisory\nArea: Bay Area\nSeverity: Moderate\nDescription: Gusts to 50 mph.\n"
       "Instructions: No specific instructions provided\n\n" +
           alerts_json},
      {"no alerts, in the classic protocol",
       {"--protocol", "2025-06-18", "call", "get_alerts", "state=ME"},
       0,
       "No active alerts for this state.\n[]\n"},
      {"an HTTP error status",
       {"call", "get_alerts", "state=zz"},
       1,
       "unable to fetch alerts for state ZZ: HTTP error 400: {\"title\":\"Bad Request\",\"status\":400}\n"},
      {"an answer that cannot be read",
       {"call", "get_forecast", "latitude=1", "longitude=2"},
       1,
       "unable to fetch forecast data for this location: failed to decode response: ",
       true},
      {"no network",
       {"call", "get_alerts", "state=CA"},
       1,
       "unable to fetch alerts for state CA: failed to make request to " + url + "/alerts/active/area/CA: Get \"" + url +
           "/alerts/active/area/CA\": ",
       true,
       true},
      {"arguments the schema refuses", {"call", "get_alerts", "state=CA", "extra=1"}, 1, "validating \"arguments\": ",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"--server", kWeather};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Ran got = run(args, row.offline ? Offline() : Env());
    EXPECT_EQ(got.status, row.status) << got.err;
    if (row.prefix) {
      EXPECT_THAT(got.out, StartsWith(row.out));
      // The part of the message that a prefix row leaves open may vary, but it must not add a
      // line.
      EXPECT_EQ(std::count(got.out.begin(), got.out.end(), '\n'), 1) << got.out;
    } else {
      EXPECT_EQ(got.out, row.out);
    }
    EXPECT_EQ(got.err, "");
  }
}

TEST_F(CallE2ETest, FailuresAroundTheToolSayWhatAndExitWithTheirStatus) {
  // The shell gets the weather server's path as $0. It writes its line to standard error and then
  // becomes that server through exec, which keeps the same input and output, so the session runs
  // as if no shell were there.
  const std::string script = "echo from the server >&2; exec \"$0\" \"$@\"";
  // A server that sets the session up, then goes away during the call.
  const std::string dies =
      "read line; printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-06-18\",'"
      "'\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"sh\",\"version\":\"0\"}}}'; "
      "read line; read line; echo going away >&2; exit 5";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::vector<std::string> err;  // in standard error, in this order
  };
  // The server that goes away reads one line, sends a ready-made answer and reads two more lines
  // before it exits with 5. The answer fits only a first request with id 1 in protocol 2025-06-18,
  // which is why that row names the version. The two further lines are the initialized notice and
  // the call, so the call gets no answer.
  const Row rows[] = {
      {"an unknown tool",
       {"--server", kWeather, "call", "get_weather"},
       3,
       "",
       {R"(tavrin-call: calling "tools/call": unknown tool "get_weather")"}},
      {"a server that cannot be started",
       {"--server", "/nonexistent/server", "tools"},
       3,
       "",
       {"tavrin-call: connecting to /nonexistent/server: start /nonexistent/server: no such file or directory\n"}},
      {"a server that ends at once",
       {"--server", "/bin/sh", "-c", "echo giving up >&2; exit 4", "--", "tools"},
       3,
       "",
       {"giving up\n", "tavrin-call: connecting to /bin/sh: ", "tavrin-call: the server ended with exit status 4\n"}},
      {"a server that goes away during the call",
       {"--server", "/bin/sh", "-c", dies, "--", "--protocol", "2025-06-18", "call", "get_alerts", "state=CA"},
       3,
       "",
       {"going away\n", R"(tavrin-call: calling "tools/call": )", "tavrin-call: the server ended with exit status 5\n"}},
      {"the server's standard error passes through",
       {"--server", "/bin/sh", "-c", script, kWeather, "--", "call", "get_alerts", "state=ME"},
       0,
       "No active alerts for this state.\n[]\n",
       {"from the server\n"}},
      {"a usage error starts no server", {"--server", "/bin/sh", "-c", "echo server started >&2", "--", "call"}, 2, "",
       {"tavrin-call: tool is required\n"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Ran got = run(row.args, Env());
    EXPECT_EQ(got.status, row.status) << got.err;
    EXPECT_EQ(got.out, row.out);
    size_t at = 0;
    for (const std::string& want : row.err) {
      const size_t found = got.err.find(want, at);
      EXPECT_NE(found, std::string::npos) << "want " << want << " in\n" << got.err;
      // The next search starts behind this match, so the texts have to appear in the listed order.
      // After a miss the position stays put, and the remaining texts are still looked for.
      if (found != std::string::npos) at = found + want.size();
    }
    // Guards the last row, whose shell command would print these words if a server were started
    // despite the usage error.
    EXPECT_THAT(got.err, ::testing::Not(HasSubstr("server started")));
  }
  // Only the state=ME row gets as far as the service. The unknown tool is refused before any
  // request, and the state=CA call goes to a shell script that does not contact the fake.
  EXPECT_EQ(fake_.RequestCount(), 1u);  // the one get_alerts call
}

}  // namespace
}  // namespace cli
