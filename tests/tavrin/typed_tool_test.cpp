/*
 * Drives AddTool from registration to the encoded result: it infers or accepts schemas, checks and
 * defaults the arguments, runs the handler, then checks and encodes the output. Most tests
 * register a handler on the fixture's server and call it through the feature layer without a
 * transport. Two kinds of failure are kept apart throughout: bad arguments and ordinary handler
 * errors come back as results with IsError set, while bad output and JSON-RPC errors from a
 * handler fail the call itself. The later tests cover the schema cache shared between servers, the
 * schema step on its own, and registrations that abort the process.
 */
#include <tavrin/typed_tool.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <tavrin/jsonrpc2/wire.h>
#include <tavrin/jsonschema/infer.h>
#include <tavrin/schema_cache.h>
#include <tavrin/server.h>

#include "server_parts.h"
#include "tool.h"

namespace tavrin {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

const base::Context bg;

// Returns a new object on each call; servers that should share one must be given the same pointer.
std::shared_ptr<Implementation> testImpl() {
  auto impl = std::make_shared<Implementation>();
  impl->Name = "t";
  impl->Version = "1";
  return impl;
}

// ---- the weather records, as the catalogue declares them ----

struct ForecastInput {
  double Latitude = 0;
  double Longitude = 0;
};
// These descriptions appear word for word in the listed schema, so a change here must be repeated
// in the catalogue test.
constexpr auto JSONFields(json::Tag<ForecastInput>) {
  return json::Fields(json::Field("latitude", &ForecastInput::Latitude).Description("Latitude of the location"),
                      json::Field("longitude", &ForecastInput::Longitude).Description("Longitude of the location"));
}

// The fields have no descriptions, so the listed schema of a period holds types alone. Temperature
// is an int64_t and is listed as "integer", not "number".
struct ForecastPeriod {
  std::string Name;
  int64_t Temperature = 0;
  std::string TemperatureUnit;
  std::string WindSpeed;
  std::string WindDirection;
  std::string DetailedForecast;
};
constexpr auto JSONFields(json::Tag<ForecastPeriod>) {
  return json::Fields(json::Field("name", &ForecastPeriod::Name),
                      json::Field("temperature", &ForecastPeriod::Temperature),
                      json::Field("temperatureUnit", &ForecastPeriod::TemperatureUnit),
                      json::Field("windSpeed", &ForecastPeriod::WindSpeed),
                      json::Field("windDirection", &ForecastPeriod::WindDirection),
                      json::Field("detailedForecast", &ForecastPeriod::DetailedForecast));
}

// Periods is a plain vector without nonnull, so its schema type is ["null","array"], yet an empty
// vector is still written as [].
struct Forecast {
  double Latitude = 0;
  double Longitude = 0;
  std::vector<ForecastPeriod> Periods;
};
constexpr auto JSONFields(json::Tag<Forecast>) {
  return json::Fields(json::Field("latitude", &Forecast::Latitude).Description("Latitude the forecast is for"),
                      json::Field("longitude", &Forecast::Longitude).Description("Longitude the forecast is for"),
                      json::Field("periods", &Forecast::Periods).Description("The forecast periods, soonest first"));
}

struct AlertsInput {
  std::string State;
};
constexpr auto JSONFields(json::Tag<AlertsInput>) {
  return json::Fields(json::Field("state", &AlertsInput::State).Description("Two-letter US state code (e.g. CA, NY)"));
}

struct Alert {
  std::string Event;
  std::string Area;
  std::string Severity;
  std::string Description;
  std::string Instructions;
};
constexpr auto JSONFields(json::Tag<Alert>) {
  return json::Fields(json::Field("event", &Alert::Event).Description("The kind of weather event"),
                      json::Field("area", &Alert::Area).Description("The area the alert covers"),
                      json::Field("severity", &Alert::Severity).Description("How severe the event is"),
                      json::Field("description", &Alert::Description).Description("What is happening"),
                      json::Field("instructions", &Alert::Instructions).Description("What people in the area should do"));
}

// The alerts output: a list that must not be null.
jsonschema::SchemaPtr alertsOutputSchema() {
  // Inference gives a vector the type pair null and array. Setting Type and clearing Types leaves
  // "array" alone, so a null list is refused. Each call builds a new schema object, which the
  // cache test relies on when it looks schemas up by identity.
  auto s = jsonschema::Infer<std::vector<Alert>>();
  EXPECT_TRUE(s) << s.error().Text();
  (*s)->Type = "array";
  (*s)->Types.clear();
  return *s;
}

// ---- small records for the edge cases ----

// Members declared out of byte order, with text that needs HTML escaping.
struct Unsorted {
  // Zeta stands before Alpha here and in JSONFields, so a result in declared order can be told
  // from one in byte order.
  std::string Zeta;
  double Alpha = 0;
};
constexpr auto JSONFields(json::Tag<Unsorted>) {
  return json::Fields(json::Field("zeta", &Unsorted::Zeta), json::Field("alpha", &Unsorted::Alpha));
}

struct Count {
  int64_t N = 0;
};
// With omitempty a zero N is left out of the encoding.
constexpr auto JSONFields(json::Tag<Count>) { return json::Fields(json::Field("n", &Count::N, json::omitempty)); }

// A record holding a callable: it has a JSON form of its own, but no schema.
struct WithCallback {
  std::function<void()> Callback;
};
constexpr auto JSONFields(json::Tag<WithCallback>) { return json::Fields(json::Field("callback", &WithCallback::Callback)); }
// Together with DecodeJSON this gives the record a complete JSON form, so the death tests fail at
// the schema and not at encoding or decoding.
void EncodeJSON(json::Writer& w, const WithCallback&) {
  w.BeginObject();
  w.EndObject();
}
// The empty error means success; the text is ignored and the record stays as it was.
base::Error DecodeJSON(std::string_view, WithCallback&, const json::DecodeOptions&) { return {}; }

using Req = ServerRequest<CallToolParamsRaw>;

// Builds a result with exactly one text block, as a handler does when it supplies its own content.
std::shared_ptr<CallToolResult> textResult(std::string text) {
  auto r = std::make_shared<CallToolResult>();
  r->Content = ContentList{std::make_shared<Content>(TextContent(std::move(text)))};
  return r;
}

Tool named(std::string name, std::string description = "") {
  Tool t;
  t.Name = std::move(name);
  t.Description = std::move(description);
  return t;
}

template <class T>
std::string encode(const T& v) {
  // A failure is turned into text, so a comparison shows the reason instead of dereferencing an
  // empty result.
  auto text = json::Marshal(v);
  return text ? *text : "error: " + text.error().Message();
}

// The texts of a result's blocks.
std::vector<std::string> texts(const CallToolResult& r) {
  std::vector<std::string> out;
  // Content that is not set and content that is set but empty both give an empty list here; tests
  // that care about the difference look at Content itself.
  if (!r.Content) return out;
  for (const auto& block : *r.Content) {
    const auto* text = block->As<TextContent>();
    // The placeholder keeps the number and the positions of the blocks right when one of them is
    // not text.
    out.push_back(text ? text->Text : "<not text>");
  }
  return out;
}

// Holds one server without a schema cache. Handlers are registered by each test or by the two add
// helpers, and calls go through call or errorText.
class TypedTool : public ::testing::Test {
 protected:
  TypedTool() { server_ = makeServer(nullptr); }

  // Static and separate from the constructor, so that a test can build further servers that
  // register the same tool name afresh.
  static std::unique_ptr<Server> makeServer(std::shared_ptr<SchemaCache> cache) {
    ServerOptions opts;
    opts.SchemaCache = std::move(cache);
    return std::make_unique<Server>(testImpl(),
                                    &opts);
  }

  // Passing nullopt leaves Arguments untouched, which is how a request without arguments is made;
  // the text "null" is a different case.
  base::Result<std::shared_ptr<CallToolResult>> call(std::string name, std::optional<std::string> args) {
    auto params = std::make_shared<CallToolParamsRaw>();
    params->Name = std::move(name);
    if (args) params->Arguments.data = std::move(*args);
    return base::SyncWait(detail::featuresOf(*server_).callTool(bg, Req(nullptr, params)));
  }

  // callText expects a tool error result and returns its text.
  std::string errorText(std::string name, std::optional<std::string> args) {
    // Each outcome other than a tool error with one block becomes a marked text, such as "not an
    // error: ..." or "blocks: 2". The caller's comparison then fails and shows what really
    // happened.
    auto res = call(std::move(name), std::move(args));
    if (!res) return "JSON-RPC error: " + res.error().Message();
    if (!(*res)->IsError) return "not an error: " + encode(**res);
    std::vector<std::string> t = texts(**res);
    return t.size() == 1 ? t[0] : "blocks: " + std::to_string(t.size());
  }

  // The forecast tool, answering with the input echoed and no periods.
  void addForecast() {
    // The handler keeps a pointer to the fixture and writes last_input_, so it must not run once
    // the fixture is gone.
    AddTool<ForecastInput, Forecast>(*server_, named("get_forecast", "Get weather forecast for a location"),
                                     [this](const base::Context&, const Req&, ForecastInput in) {
                                       {
                                         std::lock_guard lock(last_input_mu_);  // calls may run at once
                                         last_input_ = in;
                                       }
                                       // Echoing the coordinates lets a test match an answer to
                                       // its request from the structured content alone.
                                       return ToolResultFor<Forecast>{textResult("forecast"),
                                                                      Forecast{in.Latitude, in.Longitude, {}}};
                                     });
  }

  void addAlerts(std::vector<Alert> alerts = {}) {
    Tool t = named("get_alerts", "Get weather alerts for a US state");
    // A given output schema takes the place of the inferred one, which would also have admitted
    // null.
    t.OutputSchema = AnyValue::Of(alertsOutputSchema());
    // The list is captured by copy, so it outlives the call to addAlerts and is the same in each
    // answer.
    AddTool<AlertsInput, std::vector<Alert>>(*server_, t, [alerts](const base::Context&, const Req&, AlertsInput) {
      return ToolResultFor<std::vector<Alert>>{textResult("alerts"), alerts};
    });
  }

  std::unique_ptr<Server> server_;
  // Guards last_input_ against handlers running at the same time. A test may read last_input_
  // without the lock once its single call has returned.
  std::mutex last_input_mu_;
  ForecastInput last_input_;
};

// The forecast tool is registered first but get_alerts is listed first, so the listing does not
// follow registration order. Inside a tool the members come in byte order, while the schemas keep
// the order of the record's fields.
TEST_F(TypedTool, WeatherCatalogueListsExactSchemas) {
  addForecast();
  addAlerts();
  // A null params pointer is accepted for a plain listing.
  auto listed = detail::featuresOf(*server_).listTools(bg, ServerRequest<ListToolsParams>(nullptr, nullptr));
  ASSERT_TRUE(listed) << listed.error().Text();
  const std::string forecast_in =
      R"({"type":"object","properties":{"latitude":{"type":"number","description":"Latitude of the location"},)"
      R"("longitude":{"type":"number","description":"Longitude of the location"}},)"
      R"("required":["latitude","longitude"],"additionalProperties":false})";
  const std::string forecast_out =
      R"({"type":"object","properties":{"latitude":{"type":"number","description":"Latitude the forecast is for"},)"
      R"("longitude":{"type":"number","description":"Longitude the forecast is for"},)"
      R"("periods":{"type":["null","array"],"items":{"type":"object","properties":{"name":{"type":"string"},)"
      R"("temperature":{"type":"integer"},"temperatureUnit":{"type":"string"},"windSpeed":{"type":"string"},)"
      R"("windDirection":{"type":"string"},"detailedForecast":{"type":"string"}},)"
      R"("required":["name","temperature","temperatureUnit","windSpeed","windDirection","detailedForecast"],)"
      R"("additionalProperties":false},"description":"The forecast periods, soonest first"}},)"
      R"("required":["latitude","longitude","periods"],"additionalProperties":false})";
  // The description ends in a parenthesis followed by a quote, which would close an ordinary raw
  // string too early. The x delimiter prevents that.
  const std::string alerts_in =
      R"x({"type":"object","properties":{"state":{"type":"string","description":"Two-letter US state code (e.g. CA, NY)"}},)x"
      R"("required":["state"],"additionalProperties":false})";
  const std::string alerts_out =
      R"({"type":"array","items":{"type":"object","properties":{)"
      R"("event":{"type":"string","description":"The kind of weather event"},)"
      R"("area":{"type":"string","description":"The area the alert covers"},)"
      R"("severity":{"type":"string","description":"How severe the event is"},)"
      R"("description":{"type":"string","description":"What is happening"},)"
      R"("instructions":{"type":"string","description":"What people in the area should do"}},)"
      R"("required":["event","area","severity","description","instructions"],"additionalProperties":false}})";
  EXPECT_EQ(encode(**listed),
            R"({"ttlMs":0,"cacheScope":"public","tools":[)"
            R"({"description":"Get weather alerts for a US state","inputSchema":)" +
                alerts_in + R"(,"name":"get_alerts","outputSchema":)" + alerts_out +
                R"(},{"description":"Get weather forecast for a location","inputSchema":)" + forecast_in +
                R"(,"name":"get_forecast","outputSchema":)" + forecast_out + "}]}");
}

TEST_F(TypedTool, ArgumentFailuresAreToolErrors) {
  addForecast();
  addAlerts();
  // The check is a function, so that a row can demand the whole text, its beginning or its end.
  struct Row {
    const char* name;
    std::string tool;
    std::optional<std::string> args;
    std::function<void(const std::string&)> check;
  };
  // The inner lambda copies want, because the parameter is gone by the time the check runs.
  auto is = [](std::string want) { return [want](const std::string& got) { EXPECT_EQ(got, want); }; };
  auto starts = [](std::string want) { return [want](const std::string& got) { EXPECT_THAT(got, StartsWith(want)); }; };
  auto ends = [](std::string want) { return [want](const std::string& got) { EXPECT_THAT(got, EndsWith(want)); }; };
  // Absent arguments, null and {} give the same message, so all three count as an empty object.
  // The missing properties are named in schema order. An array and broken JSON fail one step
  // earlier, while being read as an object, hence the "unmarshaling arguments" text.
  const Row rows[] = {
      {"empty object", "get_forecast", "{}",
       is(R"(validating "arguments": validating root: required: missing properties: ["latitude" "longitude"])")},
      {"absent", "get_forecast", std::nullopt,
       is(R"(validating "arguments": validating root: required: missing properties: ["latitude" "longitude"])")},
      {"null", "get_forecast", "null",
       is(R"(validating "arguments": validating root: required: missing properties: ["latitude" "longitude"])")},
      {"string latitude", "get_forecast", R"({"latitude":"north","longitude":1})",
       starts(R"(validating "arguments": validating root: validating /properties/latitude: type:)")},
      {"additional member", "get_forecast", R"({"latitude":1,"longitude":2,"state":"CO"})",
       is(R"(validating "arguments": validating root: unexpected additional properties ["state"])")},
      {"alerts additional member", "get_alerts", R"({"state":"CA","extra":1})",
       ends(R"(unexpected additional properties ["extra"])")},
      {"array", "get_forecast", "[1]", starts(R"(validating "arguments": unmarshaling arguments:)")},
      {"not JSON", "get_forecast", "{", starts(R"(validating "arguments": unmarshaling arguments:)")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.check(errorText(row.tool, row.args));
  }
}

TEST_F(TypedTool, ValidArgumentsReachTheHandler) {
  addForecast();
  // An integer passes the "number" check.
  auto res = call("get_forecast", R"({"latitude":40,"longitude":-105.5})");
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_FALSE((*res)->IsError) << encode(**res);
  // Both numbers have an exact binary form, so plain equality is enough.
  EXPECT_EQ(last_input_.Latitude, 40);
  EXPECT_EQ(last_input_.Longitude, -105.5);
  // Object output with a block of the handler's own: no text copy; the
  // structured content lists members in byte order.
  EXPECT_EQ(encode(**res), R"({"content":[{"type":"text","text":"forecast"}],)"
                           R"("structuredContent":{"latitude":40,"longitude":-105.5,"periods":[]},"resultType":"complete"})");
}

TEST_F(TypedTool, ArgumentsThatPassTheSchemaButNotTheRecord) {
  // A schema of its own that lets a fraction through to an integer field:
  // the reader's error is the whole text.
  Tool t = named("count");
  // This schema asks for an object and says nothing about n, so 1.5 passes it and is refused on
  // decoding into int64_t. That is why the expected text has no "validating" prefix.
  t.InputSchema = AnyValue::Raw(R"({"type":"object"})");
  AddTool<Count, json::Value>(*server_, t, [](const base::Context&, const Req&, Count) {
    return ToolResultFor<json::Value>{};
  });
  EXPECT_EQ(errorText("count", R"({"n":1.5})"), "cannot unmarshal number 1.5 into field n of type int64");
}

TEST_F(TypedTool, DefaultsAreFilledIn) {
  Tool t = named("count");
  // The arguments {} become {"n":7} before they are decoded, so the handler sees 7.
  t.InputSchema = AnyValue::Raw(R"({"type":"object","properties":{"n":{"type":"integer","default":7}}})");
  // Starts at 0, which is also what Count holds by itself, so a 7 can come from the schema default
  // alone.
  int64_t seen = 0;
  AddTool<Count, json::Value>(*server_, t, [&](const base::Context&, const Req&, Count in) {
    seen = in.N;
    return ToolResultFor<json::Value>{};
  });
  auto res = call("count", "{}");
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(seen, 7);
  // No output: the result is the empty one, with content [].
  EXPECT_EQ(encode(**res), R"({"content":[],"resultType":"complete"})");
  // The tool lists the schema it was given, as given.
  EXPECT_EQ(*detail::getServerTool(*server_, "count")->tool->InputSchema.Marshal(),
            R"({"type":"object","properties":{"n":{"type":"integer","default":7}}})");
}

TEST_F(TypedTool, HandlerErrors) {
  const base::Error wire = jsonrpc2::NewWireError(-32001, "gone", json::RawMessage(R"({"why":"x"})"));
  // Captured by reference, so one registration serves several cases: each assignment below sets
  // what the next call returns.
  base::Error failure;
  AddTool<AlertsInput, std::vector<Alert>>(*server_, named("fails"), [&](const base::Context&, const Req&, AlertsInput) {
    // What the handler returns besides the error is discarded.
    return ToolResultFor<std::vector<Alert>>{textResult("ignored"), {Alert{}}, failure};
  });

  // An ordinary error becomes a successful call whose one block is the error's text. The result
  // and the record returned beside it leave no trace.
  failure = base::New("unable to fetch alerts for state ZZ: HTTP error 400");
  auto res = call("fails", R"({"state":"ZZ"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(encode(**res),
            R"({"content":[{"type":"text","text":"unable to fetch alerts for state ZZ: HTTP error 400"}],"isError":true,"resultType":"complete"})");
  // The result keeps the error object too, not just its text.
  EXPECT_EQ((*res)->GetError(), failure);

  // A JSON-RPC error fails the call and arrives unchanged, as the comparison with the original
  // shows.
  failure = wire;
  res = call("fails", R"({"state":"ZZ"})");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), wire);

  // Only a JSON-RPC error itself is passed on; one wrapped in another error
  // is a tool failure like any other.
  failure = base::Errorf("context: %w", wire);
  res = call("fails", R"({"state":"ZZ"})");
  ASSERT_TRUE(res);
  // The wrapped error contributes its message "gone", without its code or data.
  EXPECT_EQ(texts(**res), std::vector<std::string>{"context: gone"});

  // A handler may return the error alone.
  AddTool<json::Value, json::Value>(*server_, named("short"), [](const base::Context&, const Req&, json::Value) {
    return base::New("short form");
  });
  res = call("short", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(texts(**res), std::vector<std::string>{"short form"});
}

// The structured content is also copied into a text block, except when it is an object and the
// handler already supplied content. A list is copied in both cases, after the handler's own block.
TEST_F(TypedTool, TextCopyRules) {
  struct Row {
    const char* name;
    // The first flag says whether the handler adds a block of its own, the second whether its
    // output is a list instead of a record.
    bool own_block;
    bool list;
    std::vector<std::string> want;
  };
  // An object is re-encoded in byte order; a list stays exactly as encoded.
  const std::string object = R"({"alpha":2.5,"zeta":"a\u003cb"})";
  const std::string list = R"([{"zeta":"a\u003cb","alpha":2.5}])";
  const Row rows[] = {
      {"record and own block", true, false, {"mine"}},
      {"record alone", false, false, {object}},
      {"list and own block", true, true, {"mine", list}},
      {"list alone", false, true, {list}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row registers a tool under the same name, so each gets its own server.
    auto s = makeServer(nullptr);
    auto result = [&] { return row.own_block ? textResult("mine") : nullptr; };
    if (row.list) {
      AddTool<json::Value, std::vector<Unsorted>>(*s, named("t"), [&](const base::Context&, const Req&, json::Value) {
        return ToolResultFor<std::vector<Unsorted>>{result(), {Unsorted{"a<b", 2.5}}};
      });
    } else {
      AddTool<json::Value, Unsorted>(*s, named("t"), [&](const base::Context&, const Req&, json::Value) {
        return ToolResultFor<Unsorted>{result(), Unsorted{"a<b", 2.5}};
      });
    }
    // The helper call is tied to server_, so the request is built by hand for this row's server.
    // It has no arguments, which a json::Value input accepts.
    auto params = std::make_shared<CallToolParamsRaw>();
    params->Name = "t";
    auto res = base::SyncWait(detail::featuresOf(*s).callTool(bg, Req(nullptr, params)));
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(texts(**res), row.want);
    EXPECT_EQ(*(*res)->StructuredContent.Marshal(), row.list ? list : object);
  }
}

// An empty vector is [] and not null, so it satisfies the strict array schema and is copied as the
// text "[]".
TEST_F(TypedTool, EmptyAlertListIsCopiedAsText) {
  addAlerts();
  auto res = call("get_alerts", R"({"state":"CA"})");
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(encode(**res), R"({"content":[{"type":"text","text":"alerts"},{"type":"text","text":"[]"}],)"
                           R"("structuredContent":[],"resultType":"complete"})");
}

TEST_F(TypedTool, OutputFailuresAreJSONRPCErrors) {
  // A null list against the single type "array".
  Tool alerts = named("null_list");
  alerts.OutputSchema = AnyValue::Of(alertsOutputSchema());
  // An empty optional is encoded as null, and the given schema has "array" as its only type, so
  // the output check refuses it.
  AddTool<json::Value, std::optional<std::vector<Alert>>>(*server_, alerts, [](const base::Context&, const Req&, json::Value) {
    return ToolResultFor<std::optional<std::vector<Alert>>>{textResult("none")};
  });
  // An output that breaks its own inferred schema cannot happen with a
  // record, so this one brings a stricter schema.
  Tool strict = named("strict");
  // Unsorted has no member called "missing", so whatever the handler returns breaks this schema.
  strict.OutputSchema = AnyValue::Raw(R"({"type":"object","required":["missing"]})");
  AddTool<json::Value, Unsorted>(*server_, strict, [](const base::Context&, const Req&, json::Value) {
    return ToolResultFor<Unsorted>{};
  });
  // NaN has no JSON form, so this fails while encoding, before a schema could matter.
  AddTool<json::Value, json::Value>(*server_, named("nan"), [](const base::Context&, const Req&, json::Value) {
    return ToolResultFor<json::Value>{nullptr, json::Value(std::numeric_limits<double>::quiet_NaN())};
  });

  struct Row {
    const char* tool;
    std::string want_prefix;
  };
  const Row rows[] = {
      {"null_list", "validating tool output: validating root: type:"},
      {"strict", R"(validating tool output: validating root: required: missing properties: ["missing"])"},
      {"nan", "marshaling output: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tool);
    auto res = call(row.tool, "{}");
    // Bad output fails the whole call, whereas bad arguments would give a tool error.
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().Text(), StartsWith(row.want_prefix));
    // Code 0 on the wire: no JSON-RPC error object inside.
    EXPECT_EQ(base::As<jsonrpc2::WireError>(res.error()), nullptr);
  }
}

TEST_F(TypedTool, NullReferenceOutputIsTheZeroRecord) {
  AddTool<json::Value, std::shared_ptr<Unsorted>>(*server_, named("ref"), [](const base::Context&, const Req&, json::Value) {
    // The default result holds a null pointer. It is written as a record with zero members,
    // {"alpha":0,"zeta":""}, not as null. The handler gave no block, so the same text is also the
    // content.
    return ToolResultFor<std::shared_ptr<Unsorted>>{};
  });
  auto res = call("ref", "{}");
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(encode(**res), R"({"content":[{"type":"text","text":"{\"alpha\":0,\"zeta\":\"\"}"}],)"
                           R"("structuredContent":{"alpha":0,"zeta":""},"resultType":"complete"})");
  // The schema listed is the record's, not a nullable one.
  EXPECT_EQ(*detail::getServerTool(*server_, "ref")->tool->OutputSchema.Marshal(),
            R"({"type":"object","properties":{"zeta":{"type":"string"},"alpha":{"type":"number"}},)"
            R"("required":["zeta","alpha"],"additionalProperties":false})");
}

TEST_F(TypedTool, AnyInputAndOutput) {
  AddTool<json::Value, json::Value>(*server_, named("echo"), [](const base::Context&, const Req&, json::Value in) {
    return ToolResultFor<json::Value>{nullptr, std::move(in)};
  });
  const auto& tool = *detail::getServerTool(*server_, "echo")->tool;
  // A json::Value input is listed with the schema that admits an object of whatever shape, and a
  // json::Value output gets no schema.
  EXPECT_EQ(*tool.InputSchema.Marshal(), R"({"type":"object"})");
  EXPECT_FALSE(tool.OutputSchema);

  auto res = call("echo", R"({"b":1,"a":[true]})");
  ASSERT_TRUE(res) << res.error().Text();
  // The members come back in byte order although the request had b first, so sorting does not
  // depend on an output schema.
  EXPECT_EQ(*(*res)->StructuredContent.Marshal(), R"({"a":[true],"b":1})");
  // The 45 characters end just before the plural s of "arguments", which leaves the parser's own
  // wording out of the comparison.
  EXPECT_EQ(errorText("echo", "[1]").substr(0, 45), R"(validating "arguments": unmarshaling argument)");
}

TEST_F(TypedTool, InputRequestsSkipTheOutput) {
  AddTool<json::Value, Unsorted>(*server_, named("ask"), [](const base::Context&, const Req&, json::Value) {
    auto r = std::make_shared<CallToolResult>();
    // The list is present but empty; being set is enough to make the call skip the output. The
    // record returned beside it then yields neither structured content nor a text copy.
    r->InputRequests.emplace();
    return ToolResultFor<Unsorted>{r, Unsorted{"x", 1}};
  });
  auto res = call("ask", "{}");
  ASSERT_TRUE(res);
  EXPECT_FALSE((*res)->StructuredContent);
  EXPECT_FALSE((*res)->Content);
}

TEST_F(TypedTool, CallersToolIsNotChanged) {
  Tool t = named("get_forecast");
  AddTool<ForecastInput, Forecast>(*server_, t, [](const base::Context&, const Req&, ForecastInput) {
    return ToolResultFor<Forecast>{};
  });
  // AddTool fills the schemas into the server's own tool, so the caller can use t again for
  // another registration.
  EXPECT_FALSE(t.InputSchema);
  EXPECT_FALSE(t.OutputSchema);
  EXPECT_TRUE(detail::getServerTool(*server_, "get_forecast")->tool->InputSchema);
}

TEST_F(TypedTool, ConcurrentCalls) {
  addForecast();
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and no lock is needed
  // for the answers.
  std::vector<std::string> got(8);
  for (size_t i = 0; i < got.size(); i++) {
    // The index is captured by copy because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      auto params = std::make_shared<CallToolParamsRaw>();
      params->Name = "get_forecast";
      // Each thread sends its index as the latitude. The handler echoes it, so answers swapped
      // between calls would show up.
      params->Arguments.data = R"({"latitude":)" + std::to_string(i) + R"(,"longitude":1})";
      auto res = base::SyncWait(detail::featuresOf(*server_).callTool(bg, Req(nullptr, params)));
      got[i] = res ? *(*res)->StructuredContent.Marshal() : res.error().Message();
    });
  }
  // The joins must come before the answers are read; the expectations run on the main thread
  // afterwards.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i], R"({"latitude":)" + std::to_string(i) + R"(,"longitude":1,"periods":[]})");
  }
}

TEST(SchemaCacheTest, SharedAcrossServers) {
  auto cache = std::make_shared<SchemaCache>();
  // Both servers are registered through the same lambda, so they ask the cache for the same pair
  // of types.
  auto register_on = [&](Server& s) {
    AddTool<ForecastInput, Forecast>(s, named("get_forecast"), [](const base::Context&, const Req&, ForecastInput) {
      return ToolResultFor<Forecast>{};
    });
  };
  ServerOptions opts;
  opts.SchemaCache = cache;
  auto impl = testImpl();
  // Both servers get the cache through the same options, and the handlers are still registered on
  // each separately.
  Server a(impl, &opts), b(impl, &opts);
  register_on(a);
  register_on(b);
  // The second registration is served the very same schema objects.
  const Tool& ta = *detail::getServerTool(a, "get_forecast")->tool;
  const Tool& tb = *detail::getServerTool(b, "get_forecast")->tool;
  // Checked before the dereferences below, which need the tool to hold a schema object and not raw
  // text.
  ASSERT_NE(heldSchemaObject(ta.InputSchema), std::nullopt);
  EXPECT_EQ(*heldSchemaObject(ta.InputSchema), *heldSchemaObject(tb.InputSchema));
  EXPECT_EQ(*heldSchemaObject(ta.OutputSchema), *heldSchemaObject(tb.OutputSchema));
  // Inferred schemas are found by C++ type. The entry holds the schema and its resolved form, and
  // the resolved form points back to that same schema object.
  auto entry = detail::storeOf(*cache).getByType(typeid(ForecastInput));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->schema, *heldSchemaObject(ta.InputSchema));
  EXPECT_EQ(entry->resolved->schema(), entry->schema);

  // A given schema object is resolved once and found by identity.
  jsonschema::SchemaPtr given = alertsOutputSchema();
  Tool alerts = named("get_alerts");
  alerts.OutputSchema = AnyValue::Of(given);
  auto h = [](const base::Context&, const Req&, AlertsInput) { return ToolResultFor<std::vector<Alert>>{}; };
  AddTool<AlertsInput, std::vector<Alert>>(a, alerts, h);
  // The lookup uses the address of the schema. The variable given keeps the object alive for the
  // whole test, so the address cannot be reused by another schema.
  jsonschema::ResolvedPtr first = detail::storeOf(*cache).getBySchema(given.get());
  ASSERT_NE(first, nullptr);
  AddTool<AlertsInput, std::vector<Alert>>(b, alerts, h);
  // Getting the same pointer after the second registration shows that the stored resolution was
  // kept and not replaced.
  EXPECT_EQ(detail::storeOf(*cache).getBySchema(given.get()), first);
  // This schema has the same content at another address, so it is not found.
  EXPECT_EQ(detail::storeOf(*cache).getBySchema(alertsOutputSchema().get()), nullptr);

  // Calls through a cached registration validate as usual.
  auto params = std::make_shared<CallToolParamsRaw>();
  params->Name = "get_forecast";
  // The tool on the second server was prepared from cached schemas. The empty object lacks
  // latitude and longitude, so the call must still give a tool error.
  params->Arguments.data = "{}";
  auto res = base::SyncWait(detail::featuresOf(b).callTool(bg, Req(nullptr, params)));
  ASSERT_TRUE(res);
  EXPECT_TRUE((*res)->IsError);
}

TEST(ApplySchema, Forms) {
  // The default holds a < so that the expected texts also show the escaping of values that come
  // from the schema.
  auto schema = jsonschema::FromJSON(R"({"type":"object","properties":{"d":{"default":"x<y"}}})");
  ASSERT_TRUE(schema);
  auto resolved = jsonschema::Resolve(*schema, {.ValidateDefaults = true});
  ASSERT_TRUE(resolved);
  // No schema: unchanged.
  EXPECT_EQ(*detail::applySchema(" [1, 2] ", nullptr, false), " [1, 2] ");
  // Objects get defaults and are re-encoded: byte order, shortest numbers,
  // HTML-safe.
  EXPECT_EQ(*detail::applySchema(R"({"b": 1.0, "a": 2e3})", resolved->get(), false), R"({"a":2000,"b":1,"d":"x\u003cy"})");
  EXPECT_EQ(*detail::applySchema("", resolved->get(), false), R"({"d":"x\u003cy"})");
  // Empty or null output counts as an empty object for an object schema.
  EXPECT_EQ(*detail::applySchema("", resolved->get(), true), R"({"d":"x\u003cy"})");
  EXPECT_EQ(*detail::applySchema("null", resolved->get(), true), R"({"d":"x\u003cy"})");
  // The last argument says whether the text is output, and here it selects "output" or "arguments"
  // in the error message.
  EXPECT_THAT(detail::applySchema("[", resolved->get(), true).error().Text(), StartsWith("unmarshaling output: "));
  // A bare number is valid JSON but not an object, so it fails in the same step as broken text.
  EXPECT_THAT(detail::applySchema("7", resolved->get(), false).error().Text(), StartsWith("unmarshaling arguments: "));

  // The first character after JSON white space decides. Space, tab, carriage return and line feed
  // are skipped; a vertical tab is not JSON white space, so the last case is false.
  EXPECT_TRUE(detail::isObjectJSON(" \t\r\n{}"));
  EXPECT_FALSE(detail::isObjectJSON("[{}]"));
  EXPECT_FALSE(detail::isObjectJSON(""));
  EXPECT_FALSE(detail::isObjectJSON("\v{}"));
}

using TypedToolDeathTest = TypedTool;

// EXPECT_DEATH runs each registration in a child process, so "bad" is not added to this server and
// the name can be used three times. The extra parentheses keep the macro from splitting its
// argument at the comma between the template types.
TEST_F(TypedToolDeathTest, UnpreparableToolsAbort) {
  auto ignore_in = [](const base::Context&, const Req&, WithCallback) { return ToolResultFor<json::Value>{}; };
  EXPECT_DEATH((AddTool<WithCallback, json::Value>(*server_, named("bad"), ignore_in)),
               R"(^AddTool: tool "bad": input schema: )");
  // The input is fine here, so preparation gets as far as the output schema and the message names
  // that one.
  auto ignore_out = [](const base::Context&, const Req&, json::Value) { return ToolResultFor<WithCallback>{}; };
  EXPECT_DEATH((AddTool<json::Value, WithCallback>(*server_, named("bad"), ignore_out)),
               R"(^AddTool: tool "bad": output schema: )");
  // A given schema that cannot be resolved.
  Tool t = named("bad");
  // The text is valid JSON, but "nonsense" is not a JSON Schema type, so the given schema fails
  // when it is prepared, with the same message prefix as a failed inference.
  t.InputSchema = AnyValue::Raw(R"({"type":"object","properties":{"a":{"type":"nonsense"}}})");
  auto ignore_any = [](const base::Context&, const Req&, json::Value) { return ToolResultFor<json::Value>{}; };
  EXPECT_DEATH((AddTool<json::Value, json::Value>(*server_, t, ignore_any)), R"(^AddTool: tool "bad": input schema: )");
}

}  // namespace
}  // namespace tavrin
