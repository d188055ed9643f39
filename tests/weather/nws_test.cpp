/*
 * Checks makeNWSRequest and its awaitable form against a fake weather service, comparing the
 * decoded struct or the error text. NWSTest holds the fake and one client; Fetch routes an answer
 * and requests it in one step, while tests of redirects, cancellation or unusable URLs call
 * makeNWSRequest themselves. The prefix of an error tells the stage that failed: creating the
 * request, making it, the status, or decoding the body. Tests that cancel wait until the fake has
 * the request before they do so.
 */
#include "weather/nws.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tavrin/base/context.h>
#include <tavrin/base/coro.h>
#include "weather/fake_nws.h"

namespace weather {
namespace {

using fake::Answer;
using fake::FakeNWS;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Binary mode keeps the bytes as they are in the file, since error texts are compared with them. A
// missing file fails the test by name but still yields an empty string, as ASSERT cannot be used
// in a function that returns a value.
std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(WEATHER_TESTDATA_DIR) + "/nws/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class NWSTest : public ::testing::Test {
 protected:
  // Serves body at path and requests it as a T.
  template <class T>
  tavrin::base::Result<T> Fetch(Answer answer, const std::string& path = "/x") {
    // The tables call this again and again with the same path, so a later Route has to replace the
    // earlier answer.
    fake_.Route(path, std::move(answer));
    return makeNWSRequest<T>(tavrin::base::Context::Background(), client_, fake_.URL() + path);
  }

  FakeNWS fake_;
  // Must stay after fake_: its initialiser reads the fake's options, and being destroyed first it
  // is gone before the server stops.
  HTTPClient client_{fake_.ClientOptions()};
};

// Every recorded answer of the real service decodes (problems become errors
// that carry the body unchanged).
TEST_F(NWSTest, DecodesRecordedAnswers) {
  struct Points {
    const char* file;
    const char* forecast;
  };
  // The list type is spelled out because a range-based for cannot deduce an element type from
  // nested braces.
  for (const Points& row : std::initializer_list<Points>{
           {"points-tae-sumatra-fl.json", "https://api.weather.gov/gridpoints/TAE/58,65/forecast"},
           {"points-bmx-tuscaloosa-al.json",
            "https://api.weather.gov/gridpoints/BMX/32,69/forecast"},
           {"points-byz-billings-mt.json",
            "https://api.weather.gov/gridpoints/BYZ/103,92/forecast"},
           {"points-gsp-charlotte-nc.json",
            "https://api.weather.gov/gridpoints/GSP/119,65/forecast"},
           {"points-gyx-portland-me-no-context.json",
            "https://api.weather.gov/gridpoints/GYX/74,56/forecast"},
       }) {
    SCOPED_TRACE(row.file);
    auto got = Fetch<PointsResponse>(Answer::OK(ReadTestdata(row.file)));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Properties.Forecast, row.forecast);
  }

  struct Forecast {
    const char* file;
    size_t periods;
    // The last string is left empty in the table: the long forecast text is only checked for being
    // there.
    ForecastPeriod first;
    const char* last_name;
  };
  for (const Forecast& row : std::initializer_list<Forecast>{
           {"forecast-bmx-32-69-tuscaloosa-al.json",
            14,
            {"This Afternoon", 69, "F", "10 to 15 mph", "NW", ""},
            "Thursday Night"},
           {"forecast-bou-denver-co.json",
            14,
            {"This Afternoon", 48, "F", "7 mph", "SE", ""},
            "Sunday Night"},
           {"forecast-gyx-74-56-portland-me-no-context.json",
            14,
            {"Today", 43, "F", "0 to 5 mph", "E", ""},
            "Tuesday Night"},
       }) {
    SCOPED_TRACE(row.file);
    auto got = Fetch<ForecastResponse>(Answer::OK(ReadTestdata(row.file)));
    ASSERT_TRUE(got) << got.error().Text();
    const auto& periods = got->Properties.Periods;
    // ASSERT, since periods[0] and back() below need a list that is not empty.
    ASSERT_EQ(periods.size(), row.periods);
    EXPECT_EQ(periods[0].Name, row.first.Name);
    EXPECT_EQ(periods[0].Temperature, row.first.Temperature);
    EXPECT_EQ(periods[0].TemperatureUnit, row.first.TemperatureUnit);
    EXPECT_EQ(periods[0].WindSpeed, row.first.WindSpeed);
    EXPECT_EQ(periods[0].WindDirection, row.first.WindDirection);
    EXPECT_FALSE(periods[0].DetailedForecast.empty());
    EXPECT_EQ(periods.back().Name, row.last_name);
  }

  struct Alerts {
    const char* file;
    size_t features;
    const char* first_event;
    // How many alerts carry no instruction text. The loop adds 1 for each empty one, so the Texas
    // file gives 1 out of 7.
    size_t without_instruction;
  };
  for (const Alerts& row : std::initializer_list<Alerts>{
           {"alerts-area-tx.json", 7, "Heat Advisory", 1},
           {"alerts-point-phoenix-az.json", 2, "Excessive Heat Warning", 1},
           {"alerts-zone-orz004-oregon.json", 1, "Flood Watch", 0},
           {"alerts-empty-point-minneapolis-mn.json", 0, "", 0},
           {"alerts-empty-area-me-no-context.json", 0, "", 0},
       }) {
    SCOPED_TRACE(row.file);
    auto got = Fetch<AlertsResponse>(Answer::OK(ReadTestdata(row.file)));
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->Features.size(), row.features);
    size_t without = 0;
    for (const AlertFeature& f : got->Features) {
      EXPECT_FALSE(f.Properties.Event.empty());
      EXPECT_FALSE(f.Properties.AreaDesc.empty());
      EXPECT_FALSE(f.Properties.Severity.empty());
      EXPECT_FALSE(f.Properties.Description.empty());
      without += f.Properties.Instruction.empty();
    }
    EXPECT_EQ(without, row.without_instruction);
    // The two empty files have no first feature to look at.
    if (row.features > 0) {
      EXPECT_EQ(got->Features[0].Properties.Event, row.first_event);
    }
  }

  struct Problem {
    const char* file;
    int status;
  };
  for (const Problem& row : std::initializer_list<Problem>{
           {"problem-invalid-point-404.json", 404},
           {"problem-invalid-zone-404.json", 404},
           {"problem-unexpected-problem-500.json", 500},
           {"problem-forecast-grid-expired-503.json", 503},
           {"problem-forecast-missing-data-503.json", 503},
           {"problem-service-unavailable-503.json", 503},
           {"problem-unavailable-web-service-503.json", 503},
       }) {
    SCOPED_TRACE(row.file);
    std::string body = ReadTestdata(row.file);
    auto got = Fetch<PointsResponse>(Answer::Status(row.status, body));
    ASSERT_FALSE(got);
    // The body follows the status byte for byte; nothing is picked out of its JSON or reformatted.
    EXPECT_EQ(got.error().Text(), "HTTP error " + std::to_string(row.status) + ": " + body);
  }
}

TEST_F(NWSTest, SendsServiceHeaders) {
  auto got = Fetch<PointsResponse>(Answer::OK(R"({"properties":{"forecast":"u"}})"));
  ASSERT_TRUE(got) << got.error().Text();
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // Fetch sets no headers, so both of these come from makeNWSRequest itself.
  EXPECT_EQ(reqs[0].Header("User-Agent"), "weather-app/1.0");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/geo+json");
}

TEST_F(NWSTest, StatusAndDecodeFailures) {
  struct Row {
    const char* name;
    Answer answer;
    const char* want;  // the whole error text, or its start when it ends in "..."
  };
  const std::string problem =
      "{\n    \"correlationId\": \"1b2\",\n    \"title\": \"Not Found\",\n    \"status\": 404\n}\n";
  // A null want stands for the problem text, which is built at run time. The 204 row shows that a
  // success status other than 200 can be an error too, here with nothing after the colon. A
  // temperature has to be a whole JSON number: 72.5 and the string "72" both fail instead of being
  // rounded or converted.
  const Row rows[] = {
      {"404 with a problem body", Answer::Status(404, problem), nullptr},
      {"204", Answer::Status(204), "HTTP error 204: "},
      {"200 with an empty body", Answer::OK(""), "failed to decode response: ..."},
      {"200 with text", Answer::OK("<html>"), "failed to decode response: ..."},
      {"fractional temperature",
       Answer::OK(R"({"properties":{"periods":[{"name":"a","temperature":72.5}]}})"),
       "failed to decode response: ..."},
      {"temperature as a string",
       Answer::OK(R"({"properties":{"periods":[{"temperature":"72"}]}})"),
       "failed to decode response: ..."},
      {"periods not a list", Answer::OK(R"({"properties":{"periods":{}}})"),
       "failed to decode response: ..."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = Fetch<ForecastResponse>(row.answer);
    ASSERT_FALSE(got);
    std::string text(got.error().Text());
    if (row.want == nullptr) {
      EXPECT_EQ(text, "HTTP error 404: " + problem);
    } else if (std::string_view want = row.want; want.ends_with("...")) {
      EXPECT_THAT(text, StartsWith(std::string(want.substr(0, want.size() - 3))));
      // The prefix is 27 characters long, so a text of 28 or more shows that a reason follows it.
      EXPECT_GT(text.size(), want.size() - 3);
    } else {
      EXPECT_EQ(text, want);
    }
  }
}

TEST_F(NWSTest, StandardReaderRule) {
  {
    SCOPED_TRACE("names differing in letter case, unknown members, bytes after the value");
    // PERIODS fills Periods despite its case, extra is skipped together with its nested array, and
    // reading stops after the first whole value, so the broken text behind it does no harm.
    auto got = Fetch<ForecastResponse>(
        Answer::OK(R"({"Properties":{"PERIODS":[{"Name":"Tonight","temperature":-3,"extra":[1,{}],)"
                   R"("temperatureunit":"C","windSpeed":"5 km/h","winddirection":"N",)"
                   R"("detailedForecast":"Cold."}]}} trailing {not json)"));
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->Properties.Periods.size(), 1u);
    const ForecastPeriod& p = got->Properties.Periods[0];
    EXPECT_EQ(p.Name, "Tonight");
    EXPECT_EQ(p.Temperature, -3);
    EXPECT_EQ(p.TemperatureUnit, "C");
    EXPECT_EQ(p.WindSpeed, "5 km/h");
    EXPECT_EQ(p.WindDirection, "N");
    EXPECT_EQ(p.DetailedForecast, "Cold.");
  }
  {
    SCOPED_TRACE("null and missing members stay empty");
    auto got = Fetch<AlertsResponse>(
        Answer::OK(R"({"features":[{"properties":{"event":"Flood Watch","instruction":null,)"
                   R"("severity":null}},{"properties":null},{}]})"));
    ASSERT_TRUE(got) << got.error().Text();
    // Three go in and three come out: a feature whose properties are null or missing still makes
    // an element, with its strings left empty.
    ASSERT_EQ(got->Features.size(), 3u);
    EXPECT_EQ(got->Features[0].Properties.Event, "Flood Watch");
    EXPECT_EQ(got->Features[0].Properties.Instruction, "");
    EXPECT_EQ(got->Features[0].Properties.Severity, "");
    EXPECT_EQ(got->Features[0].Properties.AreaDesc, "");
    EXPECT_EQ(got->Features[1].Properties.Event, "");
  }
  {
    SCOPED_TRACE("a points answer without a forecast URL");
    // Not an error at this level, so whoever uses Forecast has to allow for an empty string.
    auto got = Fetch<PointsResponse>(Answer::OK(R"({"properties":{}})"));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Properties.Forecast, "");
  }
}

TEST_F(NWSTest, RequestErrors) {
  struct Row {
    std::string url;
    std::string want_prefix;
  };
  // The first URL does not parse; the others do and fail when sent. The URL is repeated as given,
  // so the empty one leaves nothing between "to" and the colon. Nothing is expected to listen on
  // port 1, which makes the last row a failed connection.
  const Row rows[] = {
      {"https://[::1", "failed to create request: "},
      {"file:///etc/passwd", "failed to make request to file:///etc/passwd: "},
      {"", "failed to make request to : "},
      {"https://127.0.0.1:1/points/1,2",
       "failed to make request to https://127.0.0.1:1/points/1,2: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    auto got = makeNWSRequest<PointsResponse>(tavrin::base::Context::Background(), client_, row.url);
    ASSERT_FALSE(got);
    EXPECT_THAT(std::string(got.error().Text()), StartsWith(row.want_prefix));
  }
}

// The awaitable form gives what the blocking one gives, answers and errors.
TEST_F(NWSTest, AsyncFormAnswersAsTheBlockingOne) {
  fake_.Route("/ok", Answer::OK(R"({"properties":{"forecast":"here"}})"));
  fake_.Route("/missing", Answer::Status(404, "gone"));
  fake_.Route("/text", Answer::OK("<html>"));
  // One URL for each way a call can end here: decoded, refused status, undecodable body, a URL
  // that does not parse and one that cannot be sent. Each is requested twice, and the blocking
  // result is the yardstick.
  for (const std::string& url : {fake_.URL() + "/ok", fake_.URL() + "/missing", fake_.URL() + "/text",
                                 std::string("https://[::1"), std::string("file:///etc/passwd")}) {
    SCOPED_TRACE(url);
    const auto ctx = tavrin::base::Context::Background();
    auto want = makeNWSRequest<PointsResponse>(ctx, client_, url);
    auto got = tavrin::base::SyncWait(makeNWSRequestAsync<PointsResponse>(ctx, client_, url));
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(got->Properties.Forecast, want->Properties.Forecast);
    } else {
      EXPECT_EQ(got.error().Text(), want.error().Text());
    }
  }
}

TEST_F(NWSTest, Redirects) {
  fake_.Route("/points/1,2", Answer::Redirect(301, "/points/1.0,2.0"));
  fake_.Route("/points/1.0,2.0", Answer::OK(R"({"properties":{"forecast":"here"}})"));
  auto got = makeNWSRequest<PointsResponse>(tavrin::base::Context::Background(), client_,
                                            fake_.URL() + "/points/1,2");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Properties.Forecast, "here");
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Accept has to be sent again on the second hop, or the redirected request would ask for a
  // different format.
  EXPECT_EQ(reqs[1].Header("Accept"), "application/geo+json");

  fake_.Route("/evil", Answer::Redirect(302, "file:///etc/passwd"));
  std::string url = fake_.URL() + "/evil";
  auto evil = makeNWSRequest<PointsResponse>(tavrin::base::Context::Background(), client_, url);
  ASSERT_FALSE(evil);
  // Two URLs appear: the one asked for, added by makeNWSRequest, and the refused target, named by
  // the HTTP client.
  EXPECT_EQ(evil.error().Text(),
            "failed to make request to " + url +
                ": Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");
}

TEST_F(NWSTest, CancelBeforeStatusLine) {
  fake_.Route("/points/1,2", Answer::Hang());
  std::string url = fake_.URL() + "/points/1,2";
  auto [ctx, cancel] = tavrin::base::WithCancel(tavrin::base::Context::Background());
  std::optional<tavrin::base::Result<PointsResponse>> got;
  std::thread call([&, ctx = ctx] { got = makeNWSRequest<PointsResponse>(ctx, client_, url); });
  // Makes sure the request is out and unanswered before the cancel; otherwise the call could end
  // while still connecting.
  ASSERT_TRUE(fake_.WaitForRequests(1));
  cancel();
  call.join();
  ASSERT_TRUE(got && !*got);
  // Both layers add their own prefix with the URL, yet the check below must still find ErrCanceled
  // beneath them.
  EXPECT_EQ(got->error().Text(),
            "failed to make request to " + url + ": Get \"" + url + "\": context canceled");
  EXPECT_TRUE(tavrin::base::Is(got->error(), tavrin::base::ErrCanceled));
}

// A body cut short counts as read: an error status shows what arrived, and
// a 200 decodes if its first JSON value arrived whole.
TEST_F(NWSTest, BodyCutShort) {
  const std::string problem = R"({"title": "Not Found", "status": 404})";
  const std::string points = R"({"properties":{"forecast":"f"}})";
  {
    SCOPED_TRACE("404, connection closed early");
    auto got = Fetch<PointsResponse>(Answer::Status(404, problem).CutAfter(10));
    ASSERT_FALSE(got);
    // Ten bytes reach just past the first colon and its space. The error shows those and does not
    // mention the early close.
    EXPECT_EQ(got.error().Text(), "HTTP error 404: " + problem.substr(0, 10));
  }
  {
    SCOPED_TRACE("200, closed after the value");
    // The cut falls right after the closing brace, so only the four newlines are lost.
    auto got = Fetch<PointsResponse>(Answer::OK(points + "\n\n\n\n").CutAfter(points.size()));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Properties.Forecast, "f");
  }
  {
    SCOPED_TRACE("200, closed inside the value");
    // Twelve bytes end inside the first member name, before its closing quote, so no whole value
    // has arrived.
    auto got = Fetch<PointsResponse>(Answer::OK(points).CutAfter(12));
    ASSERT_FALSE(got);
    EXPECT_THAT(std::string(got.error().Text()), StartsWith("failed to decode response: "));
  }
  for (int status : {200, 404}) {
    SCOPED_TRACE("cancelled while the body arrives, status " + std::to_string(status));
    // Sends five bytes of the body and then keeps the connection open, so that the cancellation is
    // what ends the read.
    fake_.Route("/stall", Answer::Status(status, points).CutAfter(5, /*then_hang=*/true));
    // With 200 the cancellation is given as the reason why decoding failed. With 404 the status
    // decides, and the text shows the five bytes that came without a word about the cancellation.
    const std::string want = status == 200 ? "failed to decode response: context canceled"
                                           : "HTTP error 404: " + points.substr(0, 5);
    // The client must have read the head before the cancellation: the fake
    // cannot tell when it has, so wait a little longer on each attempt.
    bool seen_after_head = false;
    // The sleeps double from 5 ms to 640 ms, about 1.3 s over all eight attempts, and the loop
    // ends with the first attempt in which the client had the head.
    for (int attempt = 0; attempt < 8 && !seen_after_head; ++attempt) {
      auto [ctx, cancel] = tavrin::base::WithCancel(tavrin::base::Context::Background());
      std::optional<tavrin::base::Result<PointsResponse>> got;
      std::thread call([&, ctx = ctx] {
        got = makeNWSRequest<PointsResponse>(ctx, client_, fake_.URL() + "/stall");
      });
      ASSERT_TRUE(fake_.WaitForHanging(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5 << attempt));
      cancel();
      call.join();
      // Let go of the stalled answer, so that WaitForHanging(1) in the next attempt waits for that
      // attempt's own request.
      fake_.ReleaseHanging();
      ASSERT_TRUE(got && !*got);
      std::string text(got->error().Text());
      if (text.starts_with("failed to make request to ")) continue;  // cancelled before the head
      EXPECT_EQ(text, want);
      seen_after_head = true;
    }
    // Fails if every attempt was cancelled too early, so the test cannot pass without having
    // compared the text once.
    EXPECT_TRUE(seen_after_head);
  }
}

}  // namespace
}  // namespace weather
