#include <tavrin/jsonschema/infer.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tavrin/json/json.h>
#include <tavrin/jsonschema/resolve.h>
#include <tavrin/jsonschema/schema.h>

namespace tavrin::jsonschema {
namespace {

using ::testing::HasSubstr;

// The weather tools' records, as the tool catalogue declares them.
struct ForecastInput {
  double Latitude = 0;
  double Longitude = 0;
};
constexpr auto JSONFields(json::Tag<ForecastInput>) {
  return json::Fields(
      json::Field("latitude", &ForecastInput::Latitude).Description("Latitude of the location"),
      json::Field("longitude", &ForecastInput::Longitude).Description("Longitude of the location"));
}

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

struct Forecast {
  double Latitude = 0;
  double Longitude = 0;
  std::vector<ForecastPeriod> Periods;
};
constexpr auto JSONFields(json::Tag<Forecast>) {
  return json::Fields(
      json::Field("latitude", &Forecast::Latitude).Description("Latitude the forecast is for"),
      json::Field("longitude", &Forecast::Longitude).Description("Longitude the forecast is for"),
      json::Field("periods", &Forecast::Periods).Description("The forecast periods, soonest first"));
}

struct AlertsInput {
  std::string State;
};
constexpr auto JSONFields(json::Tag<AlertsInput>) {
  return json::Fields(json::Field("state", &AlertsInput::State)
                          .Description("Two-letter US state code (e.g. CA, NY)"));
}

struct Alert {
  std::string Event;
  std::string Area;
  std::string Severity;
  std::string Description;
  std::string Instructions;
};
constexpr auto JSONFields(json::Tag<Alert>) {
  return json::Fields(
      json::Field("event", &Alert::Event).Description("The kind of weather event"),
      json::Field("area", &Alert::Area).Description("The area the alert covers"),
      json::Field("severity", &Alert::Severity).Description("How severe the event is"),
      json::Field("description", &Alert::Description).Description("What is happening"),
      json::Field("instructions", &Alert::Instructions)
          .Description("What people in the area should do"));
}

template <class T>
std::string InferJSON() {
  auto s = Infer<T>();
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  if (!s) return "";
  auto out = ToJSON(**s);
  EXPECT_TRUE(out.has_value()) << out.error().Text();
  return out ? *out : "";
}

TEST(Infer, ToolCatalogueSchemas) {
  EXPECT_EQ(InferJSON<ForecastInput>(),
            R"({"type":"object","properties":{)"
            R"("latitude":{"type":"number","description":"Latitude of the location"},)"
            R"("longitude":{"type":"number","description":"Longitude of the location"}},)"
            R"("required":["latitude","longitude"],"additionalProperties":false})");
  EXPECT_EQ(InferJSON<Forecast>(),
            R"({"type":"object","properties":{)"
            R"("latitude":{"type":"number","description":"Latitude the forecast is for"},)"
            R"("longitude":{"type":"number","description":"Longitude the forecast is for"},)"
            R"("periods":{"type":["null","array"],"items":{"type":"object","properties":{)"
            R"("name":{"type":"string"},"temperature":{"type":"integer"},)"
            R"("temperatureUnit":{"type":"string"},"windSpeed":{"type":"string"},)"
            R"("windDirection":{"type":"string"},"detailedForecast":{"type":"string"}},)"
            R"("required":["name","temperature","temperatureUnit","windSpeed","windDirection",)"
            R"("detailedForecast"],"additionalProperties":false},)"
            R"("description":"The forecast periods, soonest first"}},)"
            R"("required":["latitude","longitude","periods"],"additionalProperties":false})");
  EXPECT_EQ(InferJSON<AlertsInput>(),
            R"({"type":"object","properties":{)"
            R"j("state":{"type":"string","description":"Two-letter US state code (e.g. CA, NY)"}},)j"
            R"("required":["state"],"additionalProperties":false})");

  // The alerts output: a list of Alert, narrowed to the single type "array".
  auto alerts = Infer<std::vector<Alert>>();
  ASSERT_TRUE(alerts.has_value());
  EXPECT_EQ((*alerts)->Types, (std::vector<std::string>{"null", "array"}));
  (*alerts)->Type = "array";
  (*alerts)->Types.clear();
  EXPECT_EQ(*ToJSON(**alerts),
            R"({"type":"array","items":{"type":"object","properties":{)"
            R"("event":{"type":"string","description":"The kind of weather event"},)"
            R"("area":{"type":"string","description":"The area the alert covers"},)"
            R"("severity":{"type":"string","description":"How severe the event is"},)"
            R"("description":{"type":"string","description":"What is happening"},)"
            R"("instructions":{"type":"string","description":"What people in the area should do"}},)"
            R"("required":["event","area","severity","description","instructions"],)"
            R"("additionalProperties":false}})");
}

TEST(Infer, InferredSchemaValidatesWhatTheRecordWrites) {
  auto s = Infer<Forecast>();
  ASSERT_TRUE(s.has_value());
  auto r = Resolve(*s, ResolveOptions{.ValidateDefaults = true});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  Forecast f{39.7456, -97.0892, {ForecastPeriod{"Tonight", 61, "F", "5 mph", "S", "Clear"}}};
  auto text = json::Marshal(f);
  ASSERT_TRUE(text.has_value());
  auto v = json::Parse(*text);
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE((*r)->Validate(*v)) << *text;
  v->as_object()["periods"].as_array()[0].as_object().erase("windSpeed");
  EXPECT_EQ((*r)->Validate(*v).Text(),
            "validating root: validating /properties/periods: validating /properties/periods/items: "
            R"(required: missing properties: ["windSpeed"])");
}

// ---- the type table ----

struct Inner {
  bool On = false;
};
constexpr auto JSONFields(json::Tag<Inner>) { return json::Fields(json::Field("on", &Inner::On)); }

template <class T>
void ExpectType(const char* want) {
  SCOPED_TRACE(detail::TypeName(typeid(T)));
  EXPECT_EQ(InferJSON<T>(), want);
}

TEST(Infer, TypeTable) {
  ExpectType<bool>(R"({"type":"boolean"})");
  ExpectType<int8_t>(R"({"type":"integer","minimum":-128,"maximum":127})");
  ExpectType<int16_t>(R"({"type":"integer","minimum":-32768,"maximum":32767})");
  ExpectType<int32_t>(R"({"type":"integer","minimum":-2147483648,"maximum":2147483647})");
  ExpectType<int64_t>(R"({"type":"integer"})");
  ExpectType<long>(R"({"type":"integer"})");
  ExpectType<uint8_t>(R"({"type":"integer","minimum":0,"maximum":255})");
  ExpectType<uint16_t>(R"({"type":"integer","minimum":0,"maximum":65535})");
  ExpectType<uint32_t>(R"({"type":"integer","minimum":0,"maximum":4294967295})");
  ExpectType<uint64_t>(R"({"type":"integer","minimum":0})");
  ExpectType<size_t>(R"({"type":"integer","minimum":0})");
  ExpectType<float>(R"({"type":"number"})");
  ExpectType<double>(R"({"type":"number"})");
  ExpectType<std::string>(R"({"type":"string"})");
  ExpectType<json::Value>("true");
  ExpectType<json::RawMessage>("true");
  ExpectType<json::Object>(R"({"type":"object","additionalProperties":true})");
  ExpectType<std::vector<std::string>>(R"({"type":["null","array"],"items":{"type":"string"}})");
  ExpectType<std::array<double, 3>>(
      R"({"type":"array","items":{"type":"number"},"minItems":3,"maxItems":3})");
  ExpectType<std::map<std::string, int64_t>>(
      R"({"type":"object","additionalProperties":{"type":"integer"}})");
  ExpectType<std::optional<std::string>>(R"({"type":["null","string"]})");
  ExpectType<std::shared_ptr<Inner>>(
      R"({"type":["null","object"],"properties":{"on":{"type":"boolean"}},)"
      R"("required":["on"],"additionalProperties":false})");
  ExpectType<std::optional<std::vector<int64_t>>>(
      R"({"type":["null","array"],"items":{"type":"integer"}})");
  ExpectType<std::optional<json::Value>>("true");
  ExpectType<std::optional<std::map<std::string, bool>>>(
      R"({"type":["null","object"],"additionalProperties":{"type":"boolean"}})");
}

// ---- records ----

struct Base {
  std::string ID;
  std::string Kind;
};
constexpr auto JSONFields(json::Tag<Base>) {
  return json::Fields(json::Field("id", &Base::ID), json::Field("kind", &Base::Kind));
}

struct Options {
  std::string Title;
  int64_t Count = 0;
  std::optional<std::string> Note;
  Base base;
  std::string Kind2;
};
constexpr auto JSONFields(json::Tag<Options>) {
  return json::Fields(json::Field("title", &Options::Title, json::omitempty),
                      json::Field("count", &Options::Count, json::omitzero),
                      json::Field("note", &Options::Note),
                      json::Embed(&Options::base),
                      // A later field of the same name replaces the embedded one.
                      json::Field("kind", &Options::Kind2, json::omitempty));
}

TEST(Infer, RecordFields) {
  EXPECT_EQ(InferJSON<Options>(),
            R"({"type":"object","properties":{"title":{"type":"string"},"count":{"type":"integer"},)"
            R"("note":{"type":["null","string"]},"id":{"type":"string"},"kind":{"type":"string"}},)"
            R"("required":["note","id"],"additionalProperties":false})");
}

// A type that states its own schema.
struct Stamp {
  std::string text;
};
SchemaPtr JSONSchema(json::Tag<Stamp>) {
  auto s = std::make_shared<Schema>();
  s->Type = "string";
  s->Format = "date-time";
  return s;
}

struct Extensible {
  std::string text;
};
SchemaPtr JSONSchema(json::Tag<Extensible>) {
  auto s = std::make_shared<Schema>();
  s->Type = "object";
  s->Properties["z"] = std::make_shared<Schema>();
  s->Properties["z"]->Type = "integer";
  s->Properties["b"] = std::make_shared<Schema>();
  s->Properties["b"]->Type = "boolean";
  return s;
}

struct Stamped {
  std::optional<Stamp> When;
  Extensible ext;
  bool B = false;
};
constexpr auto JSONFields(json::Tag<Stamped>) {
  return json::Fields(json::Field("when", &Stamped::When), json::Embed(&Stamped::ext),
                      json::Field("b", &Stamped::B));
}

TEST(Infer, SchemasKnownInAdvance) {
  // The embedded schema's properties come in byte order after the fields,
  // and only where no field of that name exists.
  EXPECT_EQ(InferJSON<Stamped>(),
            R"({"type":"object","properties":{"when":{"type":["null","string"],"format":"date-time"},)"
            R"("b":{"type":"boolean"},"z":{"type":"integer"}},)"
            R"("required":["when","b"],"additionalProperties":false})");
  // The inferred schema is a copy: the known one is not changed.
  EXPECT_EQ(JSONSchema(json::Tag<Stamp>{})->Type, "string");
}

// ---- errors ----

struct Node {
  std::string Name;
  std::vector<std::shared_ptr<Node>> Children;
};
constexpr auto JSONFields(json::Tag<Node>) {
  return json::Fields(json::Field("name", &Node::Name), json::Field("children", &Node::Children));
}

struct WithCallable {
  std::function<void()> Callback;
};
constexpr auto JSONFields(json::Tag<WithCallable>) {
  return json::Fields(json::Field("callback", &WithCallable::Callback));
}

struct WithIntKeys {
  std::map<int, std::string> ByNumber;
};
constexpr auto JSONFields(json::Tag<WithIntKeys>) {
  return json::Fields(json::Field("byNumber", &WithIntKeys::ByNumber));
}

struct WithBadDescription {
  std::string X;
};
constexpr auto JSONFields(json::Tag<WithBadDescription>) {
  return json::Fields(json::Field("x", &WithBadDescription::X).Description("title=An X"));
}

struct WithGoodDescription {
  std::string X;
};
constexpr auto JSONFields(json::Tag<WithGoodDescription>) {
  return json::Fields(json::Field("x", &WithGoodDescription::X).Description("x = 1 is fine"));
}

SchemaPtr JSONSchema(json::Tag<struct NotPlain>);
struct NotPlain {
  int64_t v = 0;
};
SchemaPtr JSONSchema(json::Tag<NotPlain>) {
  auto s = std::make_shared<Schema>();
  s->Type = "object";
  s->Required = {"v"};
  return s;
}
struct EmbedsNotPlain {
  NotPlain inner;
};
constexpr auto JSONFields(json::Tag<EmbedsNotPlain>) {
  return json::Fields(json::Embed(&EmbedsNotPlain::inner));
}

template <class T>
std::string InferError() {
  auto s = Infer<T>();
  EXPECT_FALSE(s.has_value());
  return s ? "" : std::string(s.error().Text());
}

TEST(Infer, Errors) {
  EXPECT_THAT(InferError<Node>(), HasSubstr("cycle detected for type"));
  EXPECT_THAT(InferError<Node>(), HasSubstr("Node"));
  EXPECT_THAT(InferError<WithCallable>(), HasSubstr("unsupported type std::function<void ()>"));
  EXPECT_THAT(InferError<char>(), HasSubstr("unsupported type char"));
  EXPECT_THAT(InferError<long double>(), HasSubstr("unsupported type long double"));
  EXPECT_THAT(InferError<int*>(), HasSubstr("unsupported type int*"));
  EXPECT_THAT(InferError<WithIntKeys>(), HasSubstr("unsupported map key type int"));
  EXPECT_THAT(InferError<WithBadDescription>(), HasSubstr("looks like key=value"));
  EXPECT_THAT(InferError<EmbedsNotPlain>(), HasSubstr("nothing but properties"));
  EXPECT_TRUE(Infer<WithGoodDescription>().has_value());

  // Unsupported fields can be skipped instead.
  auto skipped = Infer<WithCallable>(InferOptions{.IgnoreInvalidTypes = true});
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(*ToJSON(**skipped), R"({"type":"object","additionalProperties":false})");
}

}  // namespace
}  // namespace tavrin::jsonschema
