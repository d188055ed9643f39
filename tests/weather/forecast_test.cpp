/*
 * Exercises getForecast end to end against a local fake service, plus formatPeriod on its own. A
 * fixture owns the fake and a client that uses it as proxy; a test scripts routes, runs Call, then
 * checks the result through Text or ErrorText and the recorded requests. A successful call makes
 * two requests: a points lookup for the coordinates, then a fetch of the forecast URL named in
 * that answer. Routes must be in place before the call that needs them, and the fake keeps its
 * request log across calls within a test, so loops compare against a count taken beforehand.
 */
#include "weather/forecast.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tavrin/base/context.h>
#include <tavrin/base/format.h>
#include <tavrin/content.h>
#include "weather/fake_nws.h"
#include "weather/http.h"
#include "weather/settings.h"

namespace weather {
namespace {

using fake::Answer;
using fake::FakeNWS;
using ::testing::EndsWith;
using ::testing::StartsWith;

// "host:port" of the base URL, as the proxy tunnel names it.
std::string BaseTunnel() {
  std::string host(nwsBaseURL.substr(nwsBaseURL.find("//") + 2));
  return host.find(':') == std::string::npos ? host + ":443" : host;
}

std::string ReadTestdata(const std::string& name) {
  // Binary mode keeps the bytes as stored, because error tests compare whole bodies exactly. The
  // check below is an EXPECT since ASSERT cannot be used in a function that returns a value; an
  // unreadable file fails the test by name and yields an empty string.
  std::ifstream in(std::string(WEATHER_TESTDATA_DIR) + "/nws/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string PointsJSON(const std::string& forecast_url) {
  // The URL is pasted in without JSON escaping, so it must not contain quotes, backslashes or
  // control characters.
  return R"({"properties":{"gridId":"XYZ","forecast":")" + forecast_url + R"("}})";
}

// A forecast answer with n periods named P1..Pn.
std::string ForecastJSON(int n) {
  std::string periods;
  for (int i = 1; i <= n; ++i) {
    // The index goes into the name, temperature, wind and text alike, so a dropped or reordered
    // period shows up in any of them. With n = 2 the array holds P1 at 1 and P2 at 2, joined by
    // one comma; with n = 0 it is empty.
    if (i > 1) periods += ",";
    periods += tavrin::base::Sprintf(
        R"({"number":%d,"name":"P%d","temperature":%d,"temperatureUnit":"F","windSpeed":"%d mph",)"
        R"("windDirection":"N","detailedForecast":"Forecast %d."})",
        i, i, i, i, i);
  }
  return R"({"properties":{"periods":[)" + periods + "]}}";
}

// The handler runs with a client sent through the fake as a proxy, so the
// real base URL reaches the fake and no test leaves the host.
class ForecastTest : public ::testing::Test {
 protected:
  // Blocks the calling thread until getForecast has finished, so a test that must act during the
  // call has to run this on another thread. The request argument is left empty; only the
  // coordinates, the context and the client vary the outcome.
  tavrin::ToolResultFor<Forecast> Call(double latitude, double longitude,
                                       const tavrin::base::Context& ctx = tavrin::base::Context::Background()) {
    return tavrin::base::SyncWait(getForecast(ctx, client_, tavrin::ServerRequest<tavrin::CallToolParamsRaw>{},
                       ForecastInput{latitude, longitude}));
  }

  // The text of a successful result, which must be one text block and
  // nothing else.
  static std::string Text(const tavrin::ToolResultFor<Forecast>& r) {
    EXPECT_FALSE(r.err) << r.err.Text();
    // Checked before front() is reached, since a missing or empty content list has no first block.
    // Returning "" after a recorded failure lets the calling test carry on instead of crashing.
    if (!r.result || !r.result->Content || r.result->Content->size() != 1) {
      ADD_FAILURE() << "want exactly one content block";
      return "";
    }
    EXPECT_FALSE(r.result->IsError);
    EXPECT_FALSE(r.result->StructuredContent);
    const auto* text = r.result->Content->front()->As<tavrin::TextContent>();
    if (!text) {
      ADD_FAILURE() << "want a text block";
      return "";
    }
    return text->Text;
  }

  static std::string ErrorText(const tavrin::ToolResultFor<Forecast>& r) {
    // A failure is reported through err alone: no result object and no periods may come with it,
    // so a half-filled output from an earlier stage is caught here.
    EXPECT_TRUE(r.err);
    EXPECT_FALSE(r.result);
    EXPECT_TRUE(r.output.Periods.empty());
    return r.err ? std::string(r.err.Text()) : "";
  }

  // Must stay declared before client_: members are built in order, and client_ takes its proxy
  // options from a fake that is already listening. Destruction runs in reverse, so the client goes
  // away before the server stops. GoogleTest builds a new fixture for each test, which gives it an
  // empty log and route table.
  FakeNWS fake_;
  HTTPClient client_{fake_.ProxyClientOptions()};
};

TEST(FormatPeriod, Layout) {
  // The bytes c2 b0 are the degree sign in UTF-8. The literal is split before "C" because C is a
  // hex digit and would otherwise be read as part of the escape. The line feed inside the forecast
  // text must come through untouched.
  EXPECT_EQ(formatPeriod(ForecastPeriod{"Tonight", -3, "C", "5 km/h", "NNW", "Cold.\nClear."}),
            "\nTonight:\nTemperature: -3\xc2\xb0"
            "C\nWind: 5 km/h NNW\nForecast: Cold.\nClear.\n");
  // Empty fields keep their labels and spacing: the two spaces after "Wind:" are the one behind
  // the colon and the one between the empty speed and direction.
  EXPECT_EQ(formatPeriod(ForecastPeriod{}), "\n:\nTemperature: 0\xc2\xb0\nWind:  \nForecast: \n");
}

// Recorded answers of the service: a point, then the forecast it names.
TEST_F(ForecastTest, RecordedAnswers) {
  struct Row {
    const char* points_file;
    const char* forecast_path;  // of the point's forecast URL
    const char* forecast_file;
    double latitude, longitude;
    const char* points_path;
    const char* want;
  };
  // Each expected text opens with a line feed, because the raw string starts on a new line just as
  // a formatted period does. Between periods, the closing line feed, the separator "\n---\n" and
  // the next opening line feed together make the blank lines around the dashes.
  const Row rows[] = {
      {"points-bmx-tuscaloosa-al.json", "/gridpoints/BMX/32,69/forecast",
       "forecast-bmx-32-69-tuscaloosa-al.json", 33.211, -87.566, "/points/33.211000,-87.566000",
       R"(
This Afternoon:
Temperature: 69°F
Wind: 10 to 15 mph NW
Forecast: Sunny, with a high near 69. Northwest wind 10 to 15 mph.

---

Tonight:
Temperature: 44°F
Wind: 5 to 10 mph W
Forecast: Clear, with a low around 44. West wind 5 to 10 mph.

---

Saturday:
Temperature: 66°F
Wind: 5 to 15 mph NW
Forecast: Sunny. High near 66, with temperatures falling to around 61 in the afternoon. Northwest wind 5 to 15 mph.

---

Saturday Night:
Temperature: 35°F
Wind: 5 to 10 mph NE
Forecast: Clear, with a low around 35. Northeast wind 5 to 10 mph.

---

Sunday:
Temperature: 69°F
Wind: 5 to 10 mph S
Forecast: Sunny. High near 69, with temperatures falling to around 63 in the afternoon. South wind 5 to 10 mph.
)"},
      {"points-gyx-portland-me-no-context.json", "/gridpoints/GYX/74,56/forecast",
       "forecast-gyx-74-56-portland-me-no-context.json", 43.623, -70.208,
       "/points/43.623000,-70.208000",
       R"(
Today:
Temperature: 43°F
Wind: 0 to 5 mph E
Forecast: Mostly sunny, with a high near 43. East wind 0 to 5 mph.

---

Tonight:
Temperature: 26°F
Wind: 0 to 5 mph N
Forecast: Mostly cloudy, with a low around 26. North wind 0 to 5 mph.

---

Thanksgiving Day:
Temperature: 46°F
Wind: 5 to 15 mph NE
Forecast: Mostly cloudy, with a high near 46. Northeast wind 5 to 15 mph, with gusts as high as 30 mph.

---

Thursday Night:
Temperature: 42°F
Wind: 15 to 20 mph NE
Forecast: Rain. Cloudy, with a low around 42. Northeast wind 15 to 20 mph, with gusts as high as 35 mph. Chance of precipitation is 100%.

---

Friday:
Temperature: 49°F
Wind: 5 to 15 mph NW
Forecast: Rain. Mostly cloudy, with a high near 49. Northwest wind 5 to 15 mph, with gusts as high as 30 mph. Chance of precipitation is 100%.
)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.points_file);
    // Requests of earlier rows stay in the log, so this row's pair sits at index before and before
    // + 1.
    const size_t before = fake_.RequestCount();
    fake_.Route(row.points_path, Answer::OK(ReadTestdata(row.points_file)));
    fake_.Route(row.forecast_path, Answer::OK(ReadTestdata(row.forecast_file)));

    auto r = Call(row.latitude, row.longitude);
    EXPECT_EQ(Text(r), row.want);
    EXPECT_EQ(r.output.Latitude, row.latitude);
    EXPECT_EQ(r.output.Longitude, row.longitude);
    // The output holds the periods the text shows.
    ASSERT_EQ(r.output.Periods.size(), 5u);
    std::string from_output;
    for (const ForecastPeriod& p : r.output.Periods) {
      // Rebuilds the text from the structured periods; the separator is left out only on the first
      // pass, when nothing has been added yet.
      from_output += (from_output.empty() ? "" : "\n---\n") + formatPeriod(p);
    }
    EXPECT_EQ(from_output, row.want);

    auto requests = fake_.Requests();
    // Fatal on mismatch, as the lines below index both entries. It also shows that the call made
    // no extra request.
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].target, row.points_path);
    EXPECT_EQ(requests[before + 1].target, row.forecast_path);
    for (size_t i = before; i < requests.size(); ++i) {
      // The points request goes to the configured base host, the second to the host written in the
      // recorded forecast URL, so the two tunnels are checked against different sources.
      EXPECT_EQ(requests[i].tunnel, i == before ? BaseTunnel() : "api.weather.gov:443");
      EXPECT_EQ(requests[i].Header("User-Agent"), "weather-app/1.0");
      EXPECT_EQ(requests[i].Header("Accept"), "application/geo+json");
    }
  }
}

// Covers both sides of the limit: 14 and 6 periods are cut to five, exactly 5 pass whole, and 3
// and 1 are returned without padding.
TEST_F(ForecastTest, KeepsTheFirstFivePeriods) {
  struct Row {
    int periods;
    size_t kept;
  };
  for (const Row& row : {Row{14, 5}, Row{6, 5}, Row{5, 5}, Row{3, 3}, Row{1, 1}}) {
    SCOPED_TRACE(row.periods);
    fake_.Route("/points/1.000000,2.000000", Answer::OK(PointsJSON("https://api.weather.gov/f")));
    // The same path is scripted again for each row, so the test depends on the newest answer
    // replacing the previous one.
    fake_.Route("/f", Answer::OK(ForecastJSON(row.periods)));
    auto r = Call(1, 2);
    std::string text = Text(r);
    ASSERT_EQ(r.output.Periods.size(), row.kept);
    std::string want;
    for (size_t i = 0; i < row.kept; ++i) {
      EXPECT_EQ(r.output.Periods[i].Name, "P" + std::to_string(i + 1));
      if (i > 0) want += "\n---\n";
      // The literal is split before "F" for the same reason as before "C" above: F is a hex digit.
      // For i = 1 this expects P2, 2 degrees and 2 mph, after a separator.
      want += tavrin::base::Sprintf("\nP%d:\nTemperature: %d\xc2\xb0"
                            "F\nWind: %d mph N\nForecast: Forecast %d.\n",
                            i + 1, i + 1, i + 1, i + 1);
    }
    EXPECT_EQ(text, want);
  }
  // One period: no separator, a line feed first and last.
  fake_.Route("/f", Answer::OK(ForecastJSON(1)));
  std::string one = Text(Call(1, 2));
  EXPECT_EQ(one.find("---"), std::string::npos);
  EXPECT_EQ(one.front(), '\n');
  EXPECT_EQ(one.back(), '\n');
}

// The coordinates are printed with six decimals, never in exponent form,
// and are not limited to any range.
TEST_F(ForecastTest, PointsPath) {
  struct Row {
    double latitude, longitude;
    const char* path;
  };
  // 1e-7 rounds down to 0.000000 and 123.4567896 rounds up to 123.456790. A latitude of 91.5 and a
  // longitude of -1e6 lie outside the real ranges yet are sent on, the latter written out in full
  // digits.
  for (const Row& row : {
           Row{40, -105, "/points/40.000000,-105.000000"},
           Row{39.7456, -97.0892, "/points/39.745600,-97.089200"},
           Row{0, 0, "/points/0.000000,0.000000"},
           Row{1e-7, 123.4567896, "/points/0.000000,123.456790"},
           Row{91.5, -1e6, "/points/91.500000,-1000000.000000"},
       }) {
    SCOPED_TRACE(row.path);
    size_t before = fake_.RequestCount();
    auto r = Call(row.latitude, row.longitude);
    // The points request is answered with 404, so no forecast request may follow.
    ASSERT_EQ(fake_.RequestCount(), before + 1);
    EXPECT_EQ(fake_.Requests().back().target, row.path);
    // No route: the fake answers 404 with a text naming the path.
    EXPECT_EQ(ErrorText(r), std::string("unable to fetch forecast data for this location: "
                                        "HTTP error 404: no route for ") +
                                row.path);
  }
}

// The structured output names the caller's point, not the service's.
TEST_F(ForecastTest, EchoesInputCoordinates) {
  // This answer was recorded for 33.211, -87.566, so coordinates taken from the service instead of
  // the input would fail the checks below.
  fake_.Route("/points/40.000000,-105.000000",
              Answer::OK(ReadTestdata("points-bmx-tuscaloosa-al.json")));
  fake_.Route("/gridpoints/BMX/32,69/forecast",
              Answer::OK(ReadTestdata("forecast-bmx-32-69-tuscaloosa-al.json")));
  auto r = Call(40, -105);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.output.Latitude, 40);
  EXPECT_EQ(r.output.Longitude, -105);
}

// The forecast URL is fetched as given, even on another host and port.
TEST_F(ForecastTest, FollowsForecastURLUnchanged) {
  fake_.Route("/points/1.000000,2.000000",
              Answer::OK(PointsJSON("https://forecasts.example.test:8443/grid/A%20B/1,2/forecast?units=si")));
  // Routes ignore the query, so it is left out here, but the recorded target below must still
  // carry "?units=si". The "%20" must also arrive as written, neither decoded nor escaped a second
  // time. The made-up host is reachable because the proxy ends the tunnel itself.
  fake_.Route("/grid/A%20B/1,2/forecast", Answer::OK(ForecastJSON(2)));
  auto r = Call(1, 2);
  ASSERT_FALSE(r.err) << r.err.Text();
  auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].tunnel, "forecasts.example.test:8443");
  EXPECT_EQ(requests[1].target, "/grid/A%20B/1,2/forecast?units=si");
  EXPECT_EQ(requests[1].Header("User-Agent"), "weather-app/1.0");
  EXPECT_EQ(requests[1].Header("Accept"), "application/geo+json");
}

// Each stage has its own message prefix, so the text tells whether the points lookup or the
// forecast fetch failed.
TEST_F(ForecastTest, Failures) {
  const std::string point_404 = ReadTestdata("problem-invalid-point-404.json");
  const std::string grid_503 = ReadTestdata("problem-forecast-grid-expired-503.json");
  struct Row {
    const char* name;
    std::optional<Answer> points;  // nullopt: the usual points answer
    std::optional<Answer> forecast;
    std::string want;
    // Set for decoding errors, where the wording after the prefix is not pinned down.
    bool prefix;         // want is only the start of the text
    size_t requests;     // how many requests reach the service
  };
  const std::string points_ok = PointsJSON("https://api.weather.gov/f");
  // A missing member, a null one and an absent "properties" object end in the same message, as do
  // empty and null periods. A 204 counts as an error although it is a 2xx status, and a
  // temperature of 72.5 fails decoding rather than being rounded.
  const Row rows[] = {
      {"points 404", Answer::Status(404, point_404), std::nullopt,
       "unable to fetch forecast data for this location: HTTP error 404: " + point_404, false, 1},
      {"points 500 with an empty body", Answer::Status(500), std::nullopt,
       "unable to fetch forecast data for this location: HTTP error 500: ", false, 1},
      {"points not JSON", Answer::OK("<html>"), std::nullopt,
       "unable to fetch forecast data for this location: failed to decode response: ", true, 1},
      {"no forecast member", Answer::OK(R"({"properties":{"gridId":"BOU"}})"), std::nullopt,
       "unable to fetch forecast URL", false, 1},
      {"null forecast", Answer::OK(R"({"properties":{"forecast":null}})"), std::nullopt,
       "unable to fetch forecast URL", false, 1},
      {"no properties", Answer::OK("{}"), std::nullopt, "unable to fetch forecast URL", false, 1},
      {"forecast 503", std::nullopt, Answer::Status(503, grid_503),
       "unable to fetch detailed forecast: HTTP error 503: " + grid_503, false, 2},
      {"forecast 204", std::nullopt, Answer::Status(204),
       "unable to fetch detailed forecast: HTTP error 204: ", false, 2},
      {"fractional temperature", std::nullopt,
       Answer::OK(R"({"properties":{"periods":[{"name":"Tonight","temperature":72.5}]}})"),
       "unable to fetch detailed forecast: failed to decode response: ", true, 2},
      {"empty periods", std::nullopt, Answer::OK(R"({"properties":{"periods":[]}})"),
       "no forecast periods available", false, 2},
      {"null periods", std::nullopt, Answer::OK(R"({"properties":{"periods":null}})"),
       "no forecast periods available", false, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = fake_.RequestCount();
    fake_.Route("/points/1.000000,2.000000", row.points ? *row.points : Answer::OK(points_ok));
    fake_.Route("/f", row.forecast ? *row.forecast : Answer::OK(ForecastJSON(1)));
    std::string text = ErrorText(Call(1, 2));
    if (row.prefix) {
      EXPECT_THAT(text, StartsWith(row.want));
      // Something must follow the prefix, so an error that lost its cause is noticed.
      EXPECT_GT(text.size(), row.want.size());
    } else {
      EXPECT_EQ(text, row.want);
    }
    // A count of 1 proves that a failed points lookup stops the call; 2 proves that the forecast
    // was fetched once and not retried.
    EXPECT_EQ(fake_.RequestCount() - before, row.requests);
  }
}

// Cancelling the call ends the request in flight: the points request, or
// the forecast request after it.
class ForecastCancelTest : public ForecastTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ForecastCancelTest, EndsTheRequestInFlight) {
  // True holds the call at the points request; false lets that one succeed, so that the call is
  // held at the forecast request instead.
  const bool points_hang = GetParam();
  fake_.Route("/points/1.000000,2.000000",
              points_hang ? Answer::Hang() : Answer::OK(PointsJSON("https://api.weather.gov/f")));
  fake_.Route("/f", Answer::Hang());
  auto [ctx, cancel] = tavrin::base::WithCancel(tavrin::base::Context::Background());
  std::optional<tavrin::ToolResultFor<Forecast>> got;
  // Call blocks, so it runs on its own thread while this one cancels. The init capture copies ctx
  // into an ordinary variable, as C++17 lambdas cannot capture a structured binding directly.
  std::thread call([&, ctx = ctx] { got = Call(1, 2, ctx); });
  // Cancelling only once the fake holds the connection makes sure a request is really in flight;
  // an earlier cancel could end the call before it had sent anything.
  ASSERT_TRUE(fake_.WaitForHanging(1));
  cancel();
  // After the join, got can be read without a lock.
  call.join();
  ASSERT_TRUE(got);
  std::string text = ErrorText(*got);
  if (points_hang) {
    EXPECT_THAT(text, StartsWith("unable to fetch forecast data for this location: failed to make "
                                 "request to " +
                                 std::string(nwsBaseURL) + "/points/1.000000,2.000000: "));
  } else {
    // Two requests confirm that the points lookup was answered and the cancel hit the forecast
    // fetch.
    EXPECT_EQ(fake_.RequestCount(), 2u);
    EXPECT_THAT(text, StartsWith("unable to fetch detailed forecast: failed to make request to "
                                 "https://api.weather.gov/f: "));
  }
  EXPECT_THAT(text, EndsWith("context canceled"));
  // The cause must stay recognisable through the added message prefixes, so callers need not
  // search the text.
  EXPECT_TRUE(tavrin::base::Is(got->err, tavrin::base::ErrCanceled));
}

// Bool() supplies false and true, and the lambda turns them into the test name endings Forecast
// and Points.
INSTANTIATE_TEST_SUITE_P(Stages, ForecastCancelTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Points" : "Forecast"; });

// Calls share nothing: concurrent ones each get their own point's answer.
TEST_F(ForecastTest, ConcurrentCalls) {
  // Call number i gets its own forecast path with i periods, so swapped answers show as a wrong
  // period count among the first five calls. All threads share the fixture's one client.
  constexpr int kCalls = 8;
  for (int i = 1; i <= kCalls; ++i) {
    fake_.Route(tavrin::base::Sprintf("/points/%d.000000,0.000000", i),
                Answer::OK(PointsJSON(tavrin::base::Sprintf("https://api.weather.gov/f%d", i))));
    fake_.Route(tavrin::base::Sprintf("/f%d", i), Answer::OK(ForecastJSON(i)));
  }
  std::optional<tavrin::ToolResultFor<Forecast>> got[kCalls];
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i) {
    // The index is captured by value because the loop changes it while threads are running. Each
    // thread writes only its own slot of got, so no lock is needed.
    calls.emplace_back([&, i] { got[i] = Call(i + 1, 0); });
  }
  for (auto& t : calls) t.join();
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(got[i] && !got[i]->err) << i;
    EXPECT_EQ(got[i]->output.Latitude, i + 1);
    // The five-period limit applies here too: index 2 expects 3 periods, while indexes 4 to 7 all
    // expect 5.
    EXPECT_EQ(got[i]->output.Periods.size(), std::min<size_t>(i + 1, 5));
  }
}

}  // namespace
}  // namespace weather
