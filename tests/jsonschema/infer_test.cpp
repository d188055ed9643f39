/*
 * Checks what Infer derives from C++ types by comparing the serialized schema text, byte for byte,
 * with an expected string. The records describe themselves through JSONFields, JSONEnum or
 * JSONSchema overloads selected by a json::Tag of the type, and Infer turns those descriptions
 * into a Schema that ToJSON writes out. Some tests carry the schema on through Resolve and then
 * validate values or fill in defaults, so they also check that the text means what it says. The
 * templates InferJSON, ExpectType and InferError do the unwrapping, so most cases are one type and
 * one expected string.
 */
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
// The order of the fields here is the order of "properties" and of "required" in the expected
// text, so swapping two fields changes the schema output even though it means the same.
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
// These fields carry no descriptions, so each one's expected schema is its type alone. The JSON
// names are spelled out in lower camel case and do not follow from the member names.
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
// The description of "periods" belongs to the list member itself: in the expected schema it
// follows the complete "items" schema rather than sitting inside it.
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

// Yields the schema text of T, or an empty string after a recorded failure, so that the caller's
// comparison fails too instead of dereferencing an error. EXPECT is needed here because the ASSERT
// macros return without a value and do not compile in a function that returns a string.
template <class T>
std::string InferJSON() {
  auto s = Infer<T>();
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  if (!s) return "";
  // The first dereference takes the schema pointer out of the result, the second reaches the
  // Schema itself.
  auto out = ToJSON(**s);
  EXPECT_TRUE(out.has_value()) << out.error().Text();
  return out ? *out : "";
}

// Since whole strings are compared, a change in the member order of the writer breaks this test
// just as a wrong type would.
TEST(Infer, ToolCatalogueSchemas) {
  EXPECT_EQ(InferJSON<ForecastInput>(),
            R"({"type":"object","properties":{)"
            R"("latitude":{"type":"number","description":"Latitude of the location"},)"
            R"("longitude":{"type":"number","description":"Longitude of the location"}},)"
            R"("required":["latitude","longitude"],"additionalProperties":false})");
  // Nested records are written in place, not through a reference: the whole ForecastPeriod object
  // schema appears under "items", with its own "required" and "additionalProperties".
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
  // The description ends in a parenthesis followed by a quote, which would close a plain raw
  // string early, hence the j delimiter on that one piece.
  EXPECT_EQ(InferJSON<AlertsInput>(),
            R"({"type":"object","properties":{)"
            R"j("state":{"type":"string","description":"Two-letter US state code (e.g. CA, NY)"}},)j"
            R"("required":["state"],"additionalProperties":false})");

  // The alerts output: a list on its own is never null, so its single type
  // is "array" (the list-valued "periods" above keeps the two types).
  EXPECT_EQ(InferJSON<std::vector<Alert>>(),
            R"({"type":"array","items":{"type":"object","properties":{)"
            R"("event":{"type":"string","description":"The kind of weather event"},)"
            R"("area":{"type":"string","description":"The area the alert covers"},)"
            R"("severity":{"type":"string","description":"How severe the event is"},)"
            R"("description":{"type":"string","description":"What is happening"},)"
            R"("instructions":{"type":"string","description":"What people in the area should do"}},)"
            R"("required":["event","area","severity","description","instructions"],)"
            R"("additionalProperties":false}})");
}

// Takes one record through the whole chain: infer, resolve, marshal, parse, validate. It then
// breaks the parsed value to show that the same schema also refuses.
TEST(Infer, InferredSchemaValidatesWhatTheRecordWrites) {
  auto s = Infer<Forecast>();
  ASSERT_TRUE(s.has_value());
  auto r = Resolve(*s, ResolveOptions{.ValidateDefaults = true});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Both records are aggregates initialised by position, so the values must follow the declaration
  // order of the members; 61 is the Temperature of the single period.
  Forecast f{39.7456, -97.0892, {ForecastPeriod{"Tonight", 61, "F", "5 mph", "S", "Clear"}}};
  auto text = json::Marshal(f);
  ASSERT_TRUE(text.has_value());
  auto v = json::Parse(*text);
  ASSERT_TRUE(v.has_value());
  // Validate returns an error that converts to true when something is wrong, so EXPECT_FALSE means
  // the value is valid.
  EXPECT_FALSE((*r)->Validate(*v)) << *text;
  // Removes one member from the first period in place. The expected message then names places in
  // the schema, which is why it ends in /properties/periods/items and does not give the index 0 of
  // the period.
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

enum class Unit { Celsius, Fahrenheit, Kelvin };
// The order of the pairs becomes the order of the "enum" list in the inferred schema, and the
// names, not the numeric values, are what appears there.
constexpr auto JSONEnum(json::Tag<Unit>) {
  return json::EnumNames(std::pair{Unit::Celsius, "celsius"}, std::pair{Unit::Fahrenheit, "fahrenheit"},
                         std::pair{Unit::Kelvin, "kelvin"});
}

// T cannot be deduced from the argument and has to be given at each call. The trace adds the
// type's name to a failure, which would otherwise point only at the shared comparison below.
template <class T>
void ExpectType(const char* want) {
  SCOPED_TRACE(detail::TypeName(typeid(T)));
  EXPECT_EQ(InferJSON<T>(), want);
}

// Integers narrower than 64 bits carry both limits of their range, for example -128 and 127 for
// int8_t. A signed 64-bit integer has no limits, and an unsigned one has only the minimum 0.
TEST(Infer, TypeTable) {
  ExpectType<bool>(R"({"type":"boolean"})");
  ExpectType<int8_t>(R"({"type":"integer","minimum":-128,"maximum":127})");
  ExpectType<int16_t>(R"({"type":"integer","minimum":-32768,"maximum":32767})");
  ExpectType<int32_t>(R"({"type":"integer","minimum":-2147483648,"maximum":2147483647})");
  ExpectType<int64_t>(R"({"type":"integer"})");
  // The rows for long and size_t expect the same text as int64_t and uint64_t, so they assume a
  // platform where both are 64 bits wide.
  ExpectType<long>(R"({"type":"integer"})");
  ExpectType<uint8_t>(R"({"type":"integer","minimum":0,"maximum":255})");
  ExpectType<uint16_t>(R"({"type":"integer","minimum":0,"maximum":65535})");
  ExpectType<uint32_t>(R"({"type":"integer","minimum":0,"maximum":4294967295})");
  ExpectType<uint64_t>(R"({"type":"integer","minimum":0})");
  ExpectType<size_t>(R"({"type":"integer","minimum":0})");
  ExpectType<float>(R"({"type":"number"})");
  ExpectType<double>(R"({"type":"number"})");
  ExpectType<std::string>(R"({"type":"string"})");
  // The schema "true" accepts every JSON value, which is the right answer for types that can hold
  // any of them.
  ExpectType<json::Value>("true");
  ExpectType<json::RawMessage>("true");
  // An object with free members says "additionalProperties":true, in contrast to the records,
  // which close the object with false.
  ExpectType<json::Object>(R"({"type":"object","additionalProperties":true})");
  ExpectType<std::vector<std::string>>(R"({"type":"array","items":{"type":"string"}})");
  ExpectType<std::vector<std::vector<int64_t>>>(
      R"({"type":"array","items":{"type":"array","items":{"type":"integer"}}})");
  ExpectType<json::Array>(R"({"type":"array","items":true})");
  // The fixed length of std::array shows up as equal minItems and maxItems, here 3 and 3; a vector
  // has neither.
  ExpectType<std::array<double, 3>>(
      R"({"type":"array","items":{"type":"number"},"minItems":3,"maxItems":3})");
  ExpectType<std::map<std::string, int64_t>>(
      R"({"type":"object","additionalProperties":{"type":"integer"}})");
  // Being optional puts "null" in front of the type and turns the single type into a list; the
  // other keywords stay as they are for the wrapped type.
  ExpectType<std::optional<std::string>>(R"({"type":["null","string"]})");
  // A shared pointer is treated like an optional, since it can be empty: the record's schema is
  // unchanged except for the added "null".
  ExpectType<std::shared_ptr<Inner>>(
      R"({"type":["null","object"],"properties":{"on":{"type":"boolean"}},)"
      R"("required":["on"],"additionalProperties":false})");
  ExpectType<std::optional<std::vector<int64_t>>>(
      R"({"type":["null","array"],"items":{"type":"integer"}})");
  // "true" already admits null, so wrapping the type in an optional changes nothing.
  ExpectType<std::optional<json::Value>>("true");
  ExpectType<std::optional<std::map<std::string, bool>>>(
      R"({"type":["null","object"],"additionalProperties":{"type":"boolean"}})");
  // A named enumeration is a string from its table; where null is allowed,
  // "enum" lets it through as well.
  ExpectType<Unit>(R"({"type":"string","enum":["celsius","fahrenheit","kelvin"]})");
  ExpectType<std::optional<Unit>>(R"({"type":["null","string"],"enum":["celsius","fahrenheit","kelvin",null]})");
  ExpectType<std::vector<Unit>>(R"({"type":"array","items":{"type":"string","enum":["celsius","fahrenheit","kelvin"]}})");
  ExpectType<std::map<std::string, Unit>>(
      R"({"type":"object","additionalProperties":{"type":"string","enum":["celsius","fahrenheit","kelvin"]}})");
}

// ---- what a field description adds ----

// Lists held by fields: nullable unless declared nonnull; the optional list
// is the one that may be null, whatever the options.
struct Lists {
  std::vector<std::string> Plain;
  std::vector<std::string> NonNull;
  std::optional<std::vector<std::string>> Maybe;
  json::Array Any;
  json::Array AnyNonNull;
  std::vector<Unit> Units;
};
// The flags act on different parts of the schema: nonnull removes "null" from the type, omitempty
// takes the name out of "required". So "anyNonNull", which has both, is a plain "array" that may
// be absent, while "plain" must be present but may be null.
constexpr auto JSONFields(json::Tag<Lists>) {
  return json::Fields(json::Field("plain", &Lists::Plain), json::Field("nonNull", &Lists::NonNull, json::nonnull),
                      json::Field("maybe", &Lists::Maybe, json::omitempty),
                      json::Field("any", &Lists::Any, json::omitempty),
                      json::Field("anyNonNull", &Lists::AnyNonNull, json::nonnull | json::omitempty),
                      json::Field("units", &Lists::Units, json::nonnull).Description("Units to show"));
}

// Allowed values and defaults of every JSON kind.
struct Settings {
  Unit To = Unit::Celsius;
  std::optional<Unit> From;
  std::string Mode;
  std::optional<std::string> Label;
  // The initialiser 0 differs from the described default 2, which lets the decoding test tell a
  // default filled in by the schema from a member that was just left alone.
  int64_t Precision = 0;
  bool Verbose = false;
  json::Value Extra;
  Unit Base = Unit::Kelvin;
  std::vector<int64_t> Steps;
};
// Values for Enum and Default may be C++ values, enumerators, or JSON text wrapped in
// json::Literal::JSON. The default of "extra" has different spacing from its allowed value, yet
// both are expected in the same compact form, so the text is parsed and not copied.
constexpr auto JSONFields(json::Tag<Settings>) {
  return json::Fields(
      json::Field("to", &Settings::To).Description("Unit to convert to").Default(Unit::Celsius),
      json::Field("from", &Settings::From),
      json::Field("mode", &Settings::Mode).Enum("exact", "rounded").Default("exact"),
      json::Field("label", &Settings::Label).Enum("short", "long"),
      json::Field("precision", &Settings::Precision, json::omitempty).Enum(0, 1, 2).Default(2),
      json::Field("verbose", &Settings::Verbose).Default(false),
      json::Field("extra", &Settings::Extra)
          .Enum(nullptr, true, 1.5, "x", json::Literal::JSON(R"([1,{"a":null}])"))
          .Default(json::Literal::JSON(R"([1, {"a" : null}])")),
      // A subset of the enumeration's names.
      json::Field("base", &Settings::Base).Enum(Unit::Kelvin, Unit::Celsius),
      json::Field("steps", &Settings::Steps, json::nonnull).Default(json::Literal::JSON("[1, 2]")));
}

// Accepting null and being allowed to be absent are separate matters: "from" and "label" take null
// but are still required, while "to" refuses null and is not required because it has a default.
// For "label" the field's own two values get a null appended, since the member is optional.
TEST(Infer, FieldDescriptions) {
  ExpectType<Lists>(R"({"type":"object","properties":{)"
                    R"("plain":{"type":["null","array"],"items":{"type":"string"}},)"
                    R"("nonNull":{"type":"array","items":{"type":"string"}},)"
                    R"("maybe":{"type":["null","array"],"items":{"type":"string"}},)"
                    R"("any":{"type":["null","array"],"items":true},)"
                    R"("anyNonNull":{"type":"array","items":true},)"
                    R"("units":{"type":"array","items":{"type":"string","enum":["celsius","fahrenheit","kelvin"]},)"
                    R"("description":"Units to show"}},)"
                    R"("required":["plain","nonNull","units"],"additionalProperties":false})");
  // "default" and "enum" take their places in the writer's member order;
  // a member with a default is not required.
  ExpectType<Settings>(
      R"({"type":"object","properties":{)"
      R"("to":{"type":"string","description":"Unit to convert to","default":"celsius",)"
      R"("enum":["celsius","fahrenheit","kelvin"]},)"
      R"("from":{"type":["null","string"],"enum":["celsius","fahrenheit","kelvin",null]},)"
      R"("mode":{"type":"string","default":"exact","enum":["exact","rounded"]},)"
      R"("label":{"type":["null","string"],"enum":["short","long",null]},)"
      R"("precision":{"type":"integer","default":2,"enum":[0,1,2]},)"
      R"("verbose":{"type":"boolean","default":false},)"
      R"("extra":{"default":[1,{"a":null}],"enum":[null,true,1.5,"x",[1,{"a":null}]]},)"
      R"("base":{"type":"string","enum":["kelvin","celsius"]},)"
      R"("steps":{"type":"array","items":{"type":"integer"},"default":[1,2]}},)"
      R"("required":["from","label","base"],"additionalProperties":false})");
}

// The schema does what the description says: defaults fill in, the allowed
// values hold, null gets through exactly where the type admits it.
TEST(Infer, DescribedSchemaValidatesAndDefaults) {
  auto s = Infer<Settings>();
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // Checking defaults here means that resolution itself fails if one of them breaks its field's
  // schema, for example a "precision" default outside 0, 1 and 2.
  auto r = Resolve(*s, ResolveOptions{.ValidateDefaults = true});
  ASSERT_TRUE(r.has_value()) << r.error().Text();

  // The text holds just the three required members; the others come from their defaults in the
  // next step.
  auto filled = json::Parse(R"({"from":null,"label":"long","base":"kelvin"})");
  ASSERT_TRUE(filled.has_value());
  // ApplyDefaults adds the missing members to the parsed value in place, so it has to run before
  // the value is decoded below.
  ASSERT_FALSE((*r)->ApplyDefaults(*filled));
  EXPECT_FALSE((*r)->Validate(*filled));
  Settings decoded;
  // The filled value goes through text on its way into the record, which shows that what the
  // defaults added can be read back as the C++ types.
  ASSERT_FALSE(json::Unmarshal(*json::Marshal(*filled), decoded));
  EXPECT_EQ(decoded.To, Unit::Celsius);
  EXPECT_EQ(decoded.Mode, "exact");
  // A new Settings starts with 0 here, so the 2 can come only from the schema's default. The check
  // on To alone would not show that, as its initialiser is Celsius as well.
  EXPECT_EQ(decoded.Precision, 2);
  EXPECT_EQ(decoded.Steps, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(decoded.Extra, json::Parse(R"([1,{"a":null}])").value());

  struct Row {
    const char* name;
    const char* in;
    const char* want;  // "" : valid
  };
  // Every row supplies all three required members, so the single fault named in the row is the one
  // reported. A null "base" breaks both the type and the enum, and the expected message is the one
  // about the type.
  const Row rows[] = {
      {"unknown unit", R"({"from":"rankine","label":null,"base":"kelvin"})",
       R"(validating root: validating /properties/from: enum: rankine does not equal any of: )"
       R"([celsius fahrenheit kelvin <nil>])"},
      {"unit outside the field's subset", R"({"from":null,"label":null,"base":"fahrenheit"})",
       "validating root: validating /properties/base: enum: fahrenheit does not equal any of: [kelvin celsius]"},
      {"null where the type forbids it", R"({"from":null,"label":null,"base":null})",
       R"(validating root: validating /properties/base: type: <nil> has type "null", want "string")"},
      {"nonnull list refuses null", R"({"from":null,"label":null,"base":"kelvin","steps":null})",
       R"(validating root: validating /properties/steps: type: <nil> has type "null", want "array")"},
      {"number outside the allowed ones", R"({"from":null,"label":null,"base":"kelvin","precision":3})",
       "validating root: validating /properties/precision: enum: 3 does not equal any of: [0 1 2]"},
      {"composite allowed value", R"({"from":"kelvin","label":null,"base":"kelvin","extra":[1,{"a":null}]})", ""},
      {"composite value not allowed", R"({"from":"kelvin","label":null,"base":"kelvin","extra":[1]})",
       "validating root: validating /properties/extra: enum: [1] does not equal any of: [<nil> true 1.5 x [1 map[a:<nil>]]]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto v = json::Parse(row.in);
    ASSERT_TRUE(v.has_value());
    base::Error err = (*r)->Validate(*v);
    // The pointer refers to text, so its first character is tested; an empty string marks a row
    // that must validate.
    if (*row.want == '\0') {
      EXPECT_TRUE(err.IsNil()) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), row.want);
    }
  }
}

// A default that its own field's values rule out is caught when the schema
// is resolved with defaults checked, as typed registration does.
struct BadDefault {
  Unit To = Unit::Celsius;
};
// Kelvin is a legal Unit with a name, but the field narrows the allowed values to celsius, so the
// default contradicts the field and not the type.
constexpr auto JSONFields(json::Tag<BadDefault>) {
  return json::Fields(json::Field("to", &BadDefault::To).Enum(Unit::Celsius).Default(Unit::Kelvin));
}

// Inference succeeds, because it only records the default and the allowed values. The
// contradiction appears when Resolve validates the default against its own property.
TEST(Infer, DefaultOutsideTheAllowedValuesFailsResolution) {
  auto s = Infer<BadDefault>();
  ASSERT_TRUE(s.has_value());
  auto r = Resolve(*s, ResolveOptions{.ValidateDefaults = true});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), HasSubstr("default value of /properties/to"));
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
// Embedding places the fields of Base directly among those of Options, with no "base" member.
// Base's "kind" would be required, but the later one has omitempty and replaces it, so "required"
// ends up with "note" and "id". The members marked omitempty or omitzero are missing there too.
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
// This overload takes the place of a field list: the schema is stated outright, and the text
// member is never mentioned in it.
SchemaPtr JSONSchema(json::Tag<Stamp>) {
  auto s = std::make_shared<Schema>();
  s->Type = "string";
  s->Format = "date-time";
  return s;
}

struct Extensible {
  std::string text;
};
// Sets nothing beyond the object type and its properties, which is what allows it to be embedded.
// NotPlain below also sets Required and is refused.
SchemaPtr JSONSchema(json::Tag<Extensible>) {
  auto s = std::make_shared<Schema>();
  s->Type = "object";
  s->Properties["z"] = std::make_shared<Schema>();
  s->Properties["z"]->Type = "integer";
  s->Properties["b"] = std::make_shared<Schema>();
  s->Properties["b"]->Type = "boolean";
  return s;
}

// The name "b" occurs both as a field and in the schema of Extensible. The field wins, so "b"
// appears once and is required, while "z" is added from the embedded schema and stays optional.
// For When, the stated type "string" gains "null" and its format is kept.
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

// JSON member names are strings, so a map with int keys is refused, whereas the maps with string
// keys in the type table are accepted.
struct WithIntKeys {
  std::map<int, std::string> ByNumber;
};
constexpr auto JSONFields(json::Tag<WithIntKeys>) {
  return json::Fields(json::Field("byNumber", &WithIntKeys::ByNumber));
}

struct WithBadDescription {
  std::string X;
};
// The text before the equals sign is a single word with no space after it, which is taken for a
// key=value setting and refused. The next record has spaces around its equals sign and passes.
constexpr auto JSONFields(json::Tag<WithBadDescription>) {
  return json::Fields(json::Field("x", &WithBadDescription::X).Description("title=An X"));
}

struct WithGoodDescription {
  std::string X;
};
constexpr auto JSONFields(json::Tag<WithGoodDescription>) {
  return json::Fields(json::Field("x", &WithGoodDescription::X).Description("x = 1 is fine"));
}

// Naming the struct inside the tag also declares it, so this overload can be declared before the
// struct has a body.
SchemaPtr JSONSchema(json::Tag<struct NotPlain>);
struct NotPlain {
  int64_t v = 0;
};
SchemaPtr JSONSchema(json::Tag<NotPlain>) {
  auto s = std::make_shared<Schema>();
  s->Type = "object";
  // A list of required names is more than properties, and embedding could not carry it over as
  // plain fields, so embedding this type is an error.
  s->Required = {"v"};
  return s;
}
struct EmbedsNotPlain {
  NotPlain inner;
};
constexpr auto JSONFields(json::Tag<EmbedsNotPlain>) {
  return json::Fields(json::Embed(&EmbedsNotPlain::inner));
}

// A string cannot be null in the first place, so nonnull has nothing to remove; Infer reports this
// as a mistake in the description.
struct NonNullString {
  std::string S;
};
constexpr auto JSONFields(json::Tag<NonNullString>) {
  return json::Fields(json::Field("s", &NonNullString::S, json::nonnull));
}
// An optional says that null is allowed and nonnull says that it is not. The conflict is refused
// with the same message as for a member that is no list.
struct NonNullOptionalList {
  std::optional<std::vector<int64_t>> L;
};
constexpr auto JSONFields(json::Tag<NonNullOptionalList>) {
  return json::Fields(json::Field("l", &NonNullOptionalList::L, json::nonnull));
}
struct BadEnumText {
  json::Value V;
};
// The literal is unfinished JSON. Describing the field still works, and the parse error comes back
// from Infer with the field name and "enum" in front of it.
constexpr auto JSONFields(json::Tag<BadEnumText>) {
  return json::Fields(json::Field("v", &BadEnumText::V).Enum(json::Literal::JSON("[1,")));
}
struct BadDefaultText {
  json::Value V;
};
// The text holds a complete value followed by a second one. A literal must be exactly one JSON
// value, so the second is reported as an invalid character.
constexpr auto JSONFields(json::Tag<BadDefaultText>) {
  return json::Fields(json::Field("v", &BadDefaultText::V).Default(json::Literal::JSON("1 2")));
}
// Has no JSONEnum overload, so there are no names to write; the optional around it does not hide
// the unsupported type.
enum class Unnamed { A };
struct WithUnnamedEnum {
  std::optional<Unnamed> U;
};
constexpr auto JSONFields(json::Tag<WithUnnamedEnum>) { return json::Fields(json::Field("u", &WithUnnamedEnum::U)); }

// The counterpart of InferJSON for types that must be refused. If Infer succeeds, it records a
// failure and returns an empty string, in which none of the expected fragments can be found.
template <class T>
std::string InferError() {
  auto s = Infer<T>();
  EXPECT_FALSE(s.has_value());
  return s ? "" : std::string(s.error().Text());
}

// Close relatives of supported types are tested on purpose: char is a distinct type from int8_t,
// and a raw pointer is refused where a shared pointer is accepted.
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
  EXPECT_THAT(InferError<NonNullString>(), HasSubstr(R"(field "s": nonnull applies to a list member)"));
  EXPECT_THAT(InferError<NonNullOptionalList>(), HasSubstr(R"(field "l": nonnull applies to a list member)"));
  EXPECT_THAT(InferError<BadEnumText>(), HasSubstr(R"(field "v": enum: JSON literal "[1,": unexpected end)"));
  EXPECT_THAT(InferError<BadDefaultText>(), HasSubstr(R"(field "v": default: JSON literal "1 2": invalid character)"));
  // Only an enumeration with a name table has a JSON form.
  EXPECT_THAT(InferError<WithUnnamedEnum>(), HasSubstr("unsupported type"));

  // Unsupported fields can be skipped instead.
  auto skipped = Infer<WithCallable>(InferOptions{.IgnoreInvalidTypes = true});
  // The only field is dropped, so neither "properties" nor "required" is written. With
  // "additionalProperties":false still there, the resulting schema accepts just the empty object.
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(*ToJSON(**skipped), R"({"type":"object","additionalProperties":false})");
}

}  // namespace
}  // namespace tavrin::jsonschema
