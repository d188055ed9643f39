/*
 * Drives the alerts handler against an in-process fake of the weather service and checks the two
 * forms of its answer, the text block and the list in r.output, together with the request that
 * reached the fake. A typical test routes a canned answer, runs Call, then compares the result
 * with literals or with what AlertsOf and TextOf rebuild from the same body, so the client's own
 * decoding is not used to judge itself. The text layout, upper-casing and URL building are also
 * tested directly, without a request. Routes and the request log live in fake_ for one test, so
 * loops over rows share them and count requests from a starting mark.
 */
#include "weather/alerts.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tavrin/base/context.h>
#include <tavrin/base/format.h>
#include <tavrin/content.h>
#include "weather/fake_nws.h"
#include "weather/http.h"
#include "weather/settings.h"

namespace weather {

// GoogleTest finds this overload by argument-dependent lookup on Alert, so it stands outside the
// unnamed namespace below; there, the lookup would pass it by and a failed comparison would print
// raw bytes.
static void PrintTo(const Alert& a, std::ostream* os) {
  *os << "{" << a.Event << " | " << a.Area << " | " << a.Severity << " | " << a.Description
      << " | " << a.Instructions << "}";
}

namespace {

using fake::Answer;
using fake::FakeNWS;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// "host:port" of the base URL, as the proxy tunnel names it.
std::string BaseTunnel() {
  std::string host(nwsBaseURL.substr(nwsBaseURL.find("//") + 2));
  return host.find(':') == std::string::npos ? host + ":443" : host;
}

std::string ReadTestdata(const std::string& name) {
  // Binary mode keeps line ends as recorded; some expected error texts repeat a file's bytes
  // exactly.
  std::ifstream in(std::string(WEATHER_TESTDATA_DIR) + "/nws/" + name, std::ios::binary);
  // A file that cannot be opened is a non-fatal failure here: the caller still gets an empty
  // string, and the file's name is in the report.
  EXPECT_TRUE(in) << name;
  // istreambuf_iterator copies raw characters; istream_iterator would skip the white space.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The alerts a recorded answer holds, read independently of the client's
// records, with the placeholders for what is missing, null or empty.
std::vector<Alert> AlertsOf(const std::string& body) {
  std::vector<Alert> out;
  // Both parse and the at() calls below throw on a body of the wrong shape, which fails the test,
  // so a recording that is not what the test expects cannot pass as an empty list.
  boost::json::value answer = boost::json::parse(body);
  for (const boost::json::value& feature : answer.at("features").as_array()) {
    const boost::json::object& p = feature.at("properties").as_object();
    // Looks a detail up by its name in the service's JSON, which differs from the field it fills:
    // areaDesc goes to Area and instruction to Instructions.
    auto get = [&](const char* key, const char* placeholder) {
      const boost::json::value* v = p.if_contains(key);
      // The order of the checks matters: as_string throws on a value that is not a string, so
      // absent and null are ruled out first. A single blank is not empty and is returned as it is.
      if (!v || v->is_null() || v->as_string().empty()) return std::string(placeholder);
      return std::string(v->as_string());
    };
    out.push_back(Alert{get("event", "Unknown"), get("areaDesc", "Unknown"),
                        get("severity", "Unknown"), get("description", "No description available"),
                        get("instruction", "No specific instructions provided")});
  }
  return out;
}

// Builds the expected text with its own format string instead of formatAlert, so a change to the
// layout in the code under test shows up as a difference.
std::string TextOf(const std::vector<Alert>& alerts) {
  if (alerts.empty()) return "No active alerts for this state.";
  std::string text;
  for (const Alert& a : alerts) {
    // Only alerts after the first get a separator, so n alerts have n - 1 of them. Each alert's
    // text starts and ends with a line break, which leaves a blank line on either side of the
    // dashes.
    if (!text.empty()) text += "\n---\n";
    text += tavrin::base::Sprintf("\nEvent: %s\nArea: %s\nSeverity: %s\nDescription: %s\nInstructions: %s\n",
                          a.Event, a.Area, a.Severity, a.Description, a.Instructions);
  }
  return text;
}

// The handler runs with a client sent through the fake as a proxy, so the
// real base URL reaches the fake and no test leaves the host.
class AlertsTest : public ::testing::Test {
 protected:
  // Blocks until the handler's task is done. A context made by the default argument lives until
  // the end of the caller's full expression, which is long enough because nothing of the call is
  // still running when SyncWait returns.
  tavrin::ToolResultFor<std::vector<Alert>> Call(
      std::string state, const tavrin::base::Context& ctx = tavrin::base::Context::Background()) {
    return tavrin::base::SyncWait(getAlerts(ctx, client_, tavrin::ServerRequest<tavrin::CallToolParamsRaw>{},
                     AlertsInput{std::move(state)}));
  }

  // The text of a successful result, which must be one text block and
  // nothing else.
  static std::string Text(const tavrin::ToolResultFor<std::vector<Alert>>& r) {
    EXPECT_FALSE(r.err) << r.err.Text();
    // Null result, null content and a wrong block count are turned into a failure and an empty
    // string here, since front() and the dereferences below need exactly one block.
    if (!r.result || !r.result->Content || r.result->Content->size() != 1) {
      ADD_FAILURE() << "want exactly one content block";
      return "";
    }
    EXPECT_FALSE(r.result->IsError);
    // The handler itself leaves the structured content unset and hands its list over in r.output;
    // the registered tool's written result is where the list appears as structuredContent.
    EXPECT_FALSE(r.result->StructuredContent);
    const auto* text = r.result->Content->front()->As<tavrin::TextContent>();
    if (!text) {
      ADD_FAILURE() << "want a text block";
      return "";
    }
    return text->Text;
  }

  // A failed call must leave nothing a caller could take for an answer: the error is set, there is
  // no result, and the list is empty. The final check keeps a call that wrongly succeeded from
  // having its error text read.
  static std::string ErrorText(const tavrin::ToolResultFor<std::vector<Alert>>& r) {
    EXPECT_TRUE(r.err);
    EXPECT_FALSE(r.result);
    EXPECT_TRUE(r.output.empty());
    return r.err ? std::string(r.err.Text()) : "";
  }

  // Declared before client_, whose initializer asks it for the proxy options. Members are
  // destroyed in reverse order, so the client also goes first, while its proxy still exists.
  FakeNWS fake_;
  HTTPClient client_{fake_.ProxyClientOptions()};
};

// The description's own line breaks pass through unchanged, so a blank line inside it is not a
// sign of the next alert. The text both begins and ends with a line break.
TEST(FormatAlert, Layout) {
  EXPECT_EQ(formatAlert(Alert{"Flood Watch", "Lane; Linn", "Severe", "Rivers rise.\n\nStay out.",
                              "Move to higher ground."}),
            "\nEvent: Flood Watch\nArea: Lane; Linn\nSeverity: Severe\n"
            "Description: Rivers rise.\n\nStay out.\nInstructions: Move to higher ground.\n");
}

TEST(UpperCase, EveryLetter) {
  struct Row {
    const char* in;
    const char* want;
  };
  for (const Row& row : {
           // Letters are mapped as code points rather than bytes: the two bytes c3 a9 become c3
           // 89, while digits and punctuation stay. A byte that is not valid UTF-8 turns into
           // U+FFFD, the three bytes ef bf bd, so the output can be longer than the input.
           Row{"ca", "CA"},
           Row{"Ny", "NY"},
           Row{"tx 1/?-_", "TX 1/?-_"},
           Row{"", ""},
           Row{"california", "CALIFORNIA"},
           Row{"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},     // été -> ÉTÉ
           Row{"\xce\xb1\xce\xb2", "\xce\x91\xce\x92"},       // αβ -> ΑΒ
           Row{"a\xff", "A\xef\xbf\xbd"},                     // a byte that is not UTF-8
       }) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(upperCase(row.in), row.want);
  }
}

TEST(AlertsURL, OnePercentEncodedSegment) {
  const std::string base = std::string(nwsBaseURL) + "/alerts/active/area/";
  struct Row {
    const char* area;
    const char* segment;
  };
  // Letters, digits and - . _ ~ stay, and any other byte becomes % and two upper-case hex digits.
  // In "../CA" the dots therefore survive but the slash becomes %2F, which keeps the whole in one
  // segment. A two-byte letter gives two escapes, %C3%89, and an empty area leaves the URL ending
  // in a slash.
  for (const Row& row : {
           Row{"CA", "CA"},
           Row{"AZaz09-._~", "AZaz09-._~"},
           Row{"N Y", "N%20Y"},
           Row{"../CA", "..%2FCA"},
           Row{"CA?x=1#f", "CA%3Fx%3D1%23f"},
           Row{"100%", "100%25"},
           Row{"+:@!$&'()*,;=", "%2B%3A%40%21%24%26%27%28%29%2A%2C%3B%3D"},
           Row{"\xc3\x89", "%C3%89"},
           Row{"", ""},
       }) {
    SCOPED_TRACE(row.area);
    EXPECT_EQ(alertsURL(row.area), base + row.segment);
  }
}

// Recorded answers of the service become the text and the list.
TEST_F(AlertsTest, RecordedAnswers) {
  struct Row {
    const char* file;
    const char* state;
    const char* path;
    size_t alerts;
  };
  // The state codes come in mixed case while the paths are upper case, so each row also shows that
  // the code is upper-cased before the URL is built. The last two rows have no alerts and lead to
  // the fixed sentence.
  for (const Row& row : {
           Row{"alerts-area-tx.json", "tx", "/alerts/active/area/TX", 7},
           Row{"alerts-point-phoenix-az.json", "AZ", "/alerts/active/area/AZ", 2},
           Row{"alerts-zone-orz004-oregon.json", "Or", "/alerts/active/area/OR", 1},
           Row{"alerts-empty-area-me-no-context.json", "me", "/alerts/active/area/ME", 0},
           Row{"alerts-empty-point-minneapolis-mn.json", "MN", "/alerts/active/area/MN", 0},
       }) {
    SCOPED_TRACE(row.file);
    const std::string body = ReadTestdata(row.file);
    // The fake's log grows over all rows, so the count before the call is what the new request is
    // measured against.
    const size_t before = fake_.RequestCount();
    fake_.Route(row.path, Answer::OK(body));
    auto r = Call(row.state);
    const std::vector<Alert> want = AlertsOf(body);
    // Checks the helper before it is used as the measure: if AlertsOf found too few alerts in the
    // file, a handler with the same gap would otherwise agree with it.
    ASSERT_EQ(want.size(), row.alerts);
    EXPECT_EQ(r.output, want);
    EXPECT_EQ(Text(r), TextOf(want));

    auto requests = fake_.Requests();
    // One call makes one request, with no retry or extra lookup. It is fatal because back() below
    // needs an entry, and that entry must belong to this row.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().target, row.path);
    EXPECT_EQ(requests.back().tunnel, BaseTunnel());
    EXPECT_EQ(requests.back().Header("User-Agent"), "weather-app/1.0");
    EXPECT_EQ(requests.back().Header("Accept"), "application/geo+json");
  }
}

// Spot checks of the recorded Texas answer against the texts themselves.
TEST_F(AlertsTest, RecordedTexasDetails) {
  fake_.Route("/alerts/active/area/TX", Answer::OK(ReadTestdata("alerts-area-tx.json")));
  auto r = Call("TX");
  std::string text = Text(r);
  // Fatal, since the indexes 0 and 6 below need all seven alerts.
  ASSERT_EQ(r.output.size(), 7u);
  EXPECT_EQ(r.output[0].Event, "Heat Advisory");
  EXPECT_EQ(r.output[6].Event, "Special Weather Statement");
  EXPECT_EQ(r.output[6].Instructions, "No specific instructions provided");
  EXPECT_THAT(text, StartsWith("\nEvent: Heat Advisory\nArea: Houston; Trinity; Madison; "));
  EXPECT_THAT(text, HasSubstr("\nSeverity: Moderate\nDescription: * WHAT...Heat index values up "
                              "to 109 expected.\n\n* WHERE..."));
  EXPECT_THAT(text, testing::EndsWith("\nInstructions: No specific instructions provided\n"));
  size_t separators = 0;
  // Starting again at at + 1 moves past the match just found. Seven alerts must give six
  // separators.
  for (size_t at = text.find("\n---\n"); at != std::string::npos; at = text.find("\n---\n", at + 1)) {
    ++separators;
  }
  EXPECT_EQ(separators, 6u);
}

TEST_F(AlertsTest, ThreeAlertsInOrder) {
  // In this raw literal the \n of the second description is a JSON escape, not a line break; it
  // becomes one when the answer is decoded, which is why the expected text has "Fire danger." on a
  // line of its own.
  fake_.Route("/alerts/active/area/CA", Answer::OK(R"({"features":[
    {"properties":{"event":"Wind Advisory","areaDesc":"Bay Area","severity":"Moderate",
                   "description":"Gusts to 50 mph.","instruction":"Secure objects."}},
    {"properties":{"event":"Red Flag Warning","areaDesc":"Sierra","severity":"Severe",
                   "description":"Dry and windy.\nFire danger.","instruction":"No burning."}},
    {"properties":{"event":"Frost Advisory","areaDesc":"Central Valley","severity":"Minor",
                   "description":"Lows near 32.","instruction":"Cover plants."}}]})"));
  auto r = Call("ca");
  // The literal starts with a line break right after its opening parenthesis, and that break is
  // part of the expected text, as is the one before the closing parenthesis.
  EXPECT_EQ(Text(r), R"(
Event: Wind Advisory
Area: Bay Area
Severity: Moderate
Description: Gusts to 50 mph.
Instructions: Secure objects.

---

Event: Red Flag Warning
Area: Sierra
Severity: Severe
Description: Dry and windy.
Fire danger.
Instructions: No burning.

---

Event: Frost Advisory
Area: Central Valley
Severity: Minor
Description: Lows near 32.
Instructions: Cover plants.
)");
  EXPECT_THAT(r.output,
              ElementsAre(Alert{"Wind Advisory", "Bay Area", "Moderate", "Gusts to 50 mph.",
                                "Secure objects."},
                          Alert{"Red Flag Warning", "Sierra", "Severe",
                                "Dry and windy.\nFire danger.", "No burning."},
                          Alert{"Frost Advisory", "Central Valley", "Minor", "Lows near 32.",
                                "Cover plants."}));
}

// Missing, null and empty details get their placeholders in both forms;
// a value of blanks is kept.
TEST_F(AlertsTest, Placeholders) {
  struct Row {
    const char* name;
    const char* properties;
    Alert want;
  };
  // What an alert without any details must look like; the rows for absent, null and empty values
  // share it because the three cases may not be told apart.
  const Alert none{"Unknown", "Unknown", "Unknown", "No description available",
                   "No specific instructions provided"};
  for (const Row& row : {
           Row{"all missing", "{}", none},
           Row{"all null",
               R"({"event":null,"areaDesc":null,"severity":null,"description":null,"instruction":null})",
               none},
           Row{"all empty",
               R"({"event":"","areaDesc":"","severity":"","description":"","instruction":""})", none},
           Row{"null instruction",
               R"({"event":"Air Quality Alert","areaDesc":"Maricopa, AZ","severity":"Unknown",)"
               R"("description":"Smoke.","instruction":null})",
               Alert{"Air Quality Alert", "Maricopa, AZ", "Unknown", "Smoke.",
                     "No specific instructions provided"}},
           Row{"blank severity",
               R"({"event":"E","areaDesc":"A","severity":" ","description":"D","instruction":"I"})",
               Alert{"E", "A", " ", "D", "I"}},
           Row{"no properties at all", nullptr, none},
       }) {
    SCOPED_TRACE(row.name);
    // A null properties pointer leaves the member out altogether, giving the feature {}, which
    // differs from a feature whose properties are an empty object.
    std::string feature =
        row.properties ? std::string(R"({"properties":)") + row.properties + "}" : "{}";
    // Each row routes the same path again, so the call must be answered with the body set last.
    fake_.Route("/alerts/active/area/AZ", Answer::OK(R"({"features":[)" + feature + "]}"));
    auto r = Call("AZ");
    EXPECT_EQ(Text(r), TextOf({row.want}));
    EXPECT_THAT(r.output, ElementsAre(row.want));
  }
  fake_.Route("/alerts/active/area/AZ",
              Answer::OK(R"({"features":[{"properties":{"instruction":null,"severity":" "}}]})"));
  std::string text = Text(Call("AZ"));
  EXPECT_THAT(text, HasSubstr("\nInstructions: No specific instructions provided\n"));
  // Two blanks follow the colon: one belongs to the layout, the other is the severity itself, kept
  // because it is not empty.
  EXPECT_THAT(text, HasSubstr("\nSeverity:  \n"));
}

TEST_F(AlertsTest, NoAlerts) {
  // An empty list, a null and an absent member all mean no alerts. An object in place of the list
  // is a decoding error instead, as the Failures test shows.
  for (const char* body : {R"({"features":[]})", R"({"features":null})", "{}"}) {
    SCOPED_TRACE(body);
    fake_.Route("/alerts/active/area/ME", Answer::OK(body));
    auto r = Call("ME");
    EXPECT_EQ(Text(r), "No active alerts for this state.");
    EXPECT_TRUE(r.output.empty());
  }
}

// The code is one path segment: nothing in it reaches the path or query.
TEST_F(AlertsTest, StateStaysInOneSegment) {
  struct Row {
    const char* state;
    const char* target;
  };
  for (const Row& row : {
           Row{"ny/../ca", "/alerts/active/area/NY%2F..%2FCA"},
           Row{"ca?area=tx", "/alerts/active/area/CA%3FAREA%3DTX"},
           Row{"c a#x", "/alerts/active/area/C%20A%23X"},
       }) {
    SCOPED_TRACE(row.state);
    size_t before = fake_.RequestCount();
    // No route is set for these paths, because only the request as sent matters; what comes back
    // is not examined.
    auto r = Call(row.state);
    ASSERT_EQ(fake_.RequestCount(), before + 1);
    EXPECT_EQ(fake_.Requests().back().target, row.target);
    // The path equals the whole target, which shows that the question mark did not start a query.
    // With "ca?area=tx" the characters ? and = arrive as %3F and %3D.
    EXPECT_EQ(fake_.Requests().back().path, row.target);
  }
}

TEST_F(AlertsTest, Failures) {
  const std::string zone_404 = ReadTestdata("problem-invalid-zone-404.json");
  const std::string unavailable = ReadTestdata("problem-service-unavailable-503.json");
  struct Row {
    const char* name;
    const char* state;
    const char* path;
    Answer answer;
    std::string want;
    bool prefix;  // want is only the start of the text
  };
  // For an HTTP error status the body is repeated word for word after the code, line breaks
  // included, so those rows compare the full text. After a decoding failure the text ends in the
  // parser's own words, so only its start is fixed.
  const Row rows[] = {
      {"400", "ZZ", "/alerts/active/area/ZZ", Answer::Status(400, "{\n  \"title\": \"Bad Request\"\n}"),
       "unable to fetch alerts for state ZZ: HTTP error 400: {\n  \"title\": \"Bad Request\"\n}", false},
      {"404 names the upper-cased code", "xx", "/alerts/active/area/XX", Answer::Status(404, zone_404),
       "unable to fetch alerts for state XX: HTTP error 404: " + zone_404, false},
      {"503", "ca", "/alerts/active/area/CA", Answer::Status(503, unavailable),
       "unable to fetch alerts for state CA: HTTP error 503: " + unavailable, false},
      {"features not a list", "ca", "/alerts/active/area/CA", Answer::OK(R"({"features":{}})"),
       "unable to fetch alerts for state CA: failed to decode response: ", true},
      {"empty body", "ca", "/alerts/active/area/CA", Answer::OK(""),
       "unable to fetch alerts for state CA: failed to decode response: ", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake_.Route(row.path, row.answer);
    std::string text = ErrorText(Call(row.state));
    if (row.prefix) {
      EXPECT_THAT(text, StartsWith(row.want));
      // Something must follow the prefix, or the message would end at the colon without giving a
      // cause.
      EXPECT_GT(text.size(), row.want.size());
    } else {
      EXPECT_EQ(text, row.want);
    }
  }
}

TEST_F(AlertsTest, CancelledWhileWaiting) {
  fake_.Route("/alerts/active/area/CA", Answer::Hang());
  auto [ctx, cancel] = tavrin::base::WithCancel(tavrin::base::Context::Background());
  std::optional<tavrin::ToolResultFor<std::vector<Alert>>> got;
  std::thread call([&, ctx = ctx] { got = Call("ca", ctx); });
  // Cancelling only once the fake holds the request makes sure the cancellation meets a transfer
  // under way, not a call that has yet to start.
  ASSERT_TRUE(fake_.WaitForHanging(1));
  cancel();
  // The join comes before got is read: it is what makes the other thread's write to it visible
  // here.
  call.join();
  ASSERT_TRUE(got);
  const std::string url = std::string(nwsBaseURL) + "/alerts/active/area/CA";
  EXPECT_EQ(ErrorText(*got), "unable to fetch alerts for state CA: failed to make request to " + url +
                                 ": Get \"" + url + "\": context canceled");
  // The cause must survive the wrapping, so that callers can recognise a cancellation by the error
  // itself and not by its text.
  EXPECT_TRUE(tavrin::base::Is(got->err, tavrin::base::ErrCanceled));
}

}  // namespace
}  // namespace weather
