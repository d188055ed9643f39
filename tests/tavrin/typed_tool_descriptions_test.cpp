// Typed tools whose records say more than their types: an enumeration with a
// name table, allowed values and defaults, from the description to the wire.
#include <tavrin/typed_tool.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tavrin/server.h>
#include "server_parts.h"

namespace tavrin {
namespace {

// The enumerators count from zero, so Rankine is 3, the number in the "Unit(3) has no name" error
// expected below. The three names in the table are also the enum list in the schemas of
// ConvertInput and Conversion.
enum class Unit { Celsius, Fahrenheit, Kelvin, Rankine };
constexpr auto JSONEnum(json::Tag<Unit>) {
  // Rankine has no name: a handler that answers with it breaks its output.
  return json::EnumNames(std::pair{Unit::Celsius, "celsius"}, std::pair{Unit::Fahrenheit, "fahrenheit"},
                         std::pair{Unit::Kelvin, "kelvin"});
}

// Value and From have no schema default and so are required arguments; To has one and may be left
// out. With {"value":20,"from":"celsius"} the handler gets To == Kelvin, since the default is put
// into the arguments before they are decoded over the Celsius initialiser.
struct ConvertInput {
  double Value = 0;
  Unit From = Unit::Celsius;
  Unit To = Unit::Celsius;  // the schema's default differs: it is the one that counts
};
// The order of the fields here is the order of the properties and of the required list in the
// schema, which the listing test compares as exact text.
constexpr auto JSONFields(json::Tag<ConvertInput>) {
  return json::Fields(json::Field("value", &ConvertInput::Value).Description("The temperature"),
                      json::Field("from", &ConvertInput::From),
                      json::Field("to", &ConvertInput::To).Default(Unit::Kelvin));
}

// The member To goes out under the JSON name "unit", so error paths and expected texts use that
// name.
struct Conversion {
  double Value = 0;
  Unit To = Unit::Celsius;
  std::optional<int64_t> Digits;
  std::vector<Unit> Steps;
};
// An empty Digits is left out of the encoding and then filled with 2 from the schema, while a
// Digits holding 0 is kept as 0. Because the member is optional, its type admits null and null is
// appended to the allowed values. Marking steps nonnull gives it the single type "array", and an
// empty vector is written as [].
constexpr auto JSONFields(json::Tag<Conversion>) {
  return json::Fields(json::Field("value", &Conversion::Value), json::Field("unit", &Conversion::To),
                      json::Field("digits", &Conversion::Digits, json::omitempty).Enum(0, 1, 2).Default(2),
                      json::Field("steps", &Conversion::Steps, json::nonnull));
}

using Req = ServerRequest<CallToolParamsRaw>;

// Registers one tool on one server and talks to its handler through members: a test sets answer_
// before a call and reads seen_ after it.
class DescribedTool : public ::testing::Test {
 protected:
  DescribedTool() {
    auto impl = std::make_shared<Implementation>();
    impl->Name = "units";
    impl->Version = "1";
    server_ = std::make_unique<Server>(impl, nullptr);
    Tool t;
    t.Name = "convert";
    // The handler runs once the arguments have passed the schema, so a seen_ that is still empty
    // shows that they were refused. The null result means the handler adds no content block of its
    // own.
    AddTool<ConvertInput, Conversion>(*server_, t, [this](const base::Context&, const Req&, ConvertInput in) {
      seen_ = in;
      return ToolResultFor<Conversion>{nullptr, answer_};
    });
  }

  // Calls the feature layer directly, with a null session, and blocks until the call is done. A
  // failed Result is a JSON-RPC error; a tool error comes back as a successful Result with IsError
  // set.
  base::Result<std::shared_ptr<CallToolResult>> call(std::string args) {
    auto params = std::make_shared<CallToolParamsRaw>();
    params->Name = "convert";
    params->Arguments.data = std::move(args);
    return base::SyncWait(detail::featuresOf(*server_).callTool(base::Context::Background(), Req(nullptr, params)));
  }

  std::unique_ptr<Server> server_;
  std::optional<ConvertInput> seen_;
  Conversion answer_;
};

TEST_F(DescribedTool, ListsTheSchemasItsRecordsDescribe) {
  const Tool& t = *detail::getServerTool(*server_, "convert")->tool;
  // "to" is missing from the required list because it has a default.
  EXPECT_EQ(*t.InputSchema.Marshal(),
            R"({"type":"object","properties":{"value":{"type":"number","description":"The temperature"},)"
            R"("from":{"type":"string","enum":["celsius","fahrenheit","kelvin"]},)"
            R"("to":{"type":"string","default":"kelvin","enum":["celsius","fahrenheit","kelvin"]}},)"
            R"("required":["value","from"],"additionalProperties":false})");
  EXPECT_EQ(*t.OutputSchema.Marshal(),
            R"({"type":"object","properties":{"value":{"type":"number"},)"
            R"("unit":{"type":"string","enum":["celsius","fahrenheit","kelvin"]},)"
            R"("digits":{"type":["null","integer"],"default":2,"enum":[0,1,2,null]},)"
            R"("steps":{"type":"array","items":{"type":"string","enum":["celsius","fahrenheit","kelvin"]}}},)"
            R"("required":["value","unit","steps"],"additionalProperties":false})");
}

TEST_F(DescribedTool, ArgumentsAreDefaultedThenChecked) {
  struct Row {
    const char* name;
    const char* args;
    // Rows that expect an error leave these as {}, which is Celsius; they are not compared there.
    Unit want_from, want_to;  // when the handler runs
    const char* want_error;   // else the tool error's text
  };
  const Row rows[] = {
      {"default filled in", R"({"value":20,"from":"celsius"})", Unit::Celsius, Unit::Kelvin, nullptr},
      {"given value kept", R"({"value":20,"from":"fahrenheit","to":"celsius"})", Unit::Fahrenheit, Unit::Celsius,
       nullptr},
      {"unknown name", R"({"value":20,"from":"rankine"})", {}, {},
       R"(validating "arguments": validating root: validating /properties/from: enum: rankine does not equal any )"
       R"(of: [celsius fahrenheit kelvin])"},
      {"null is no unit", R"({"value":20,"from":"celsius","to":null})", {}, {},
       R"(validating "arguments": validating root: validating /properties/to: type: <nil> has type "null", )"
       R"(want "string")"},
      {"a member without a default is still required", R"({"value":20})", {}, {},
       R"(validating "arguments": validating root: required: missing properties: ["from"])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without the reset, the input of an earlier row would look as if the handler had run for this
    // one.
    seen_.reset();
    auto res = call(row.args);
    // This holds for the refused rows too, since bad arguments are reported inside the result.
    ASSERT_TRUE(res) << res.error().Text();
    if (row.want_error == nullptr) {
      EXPECT_FALSE((*res)->IsError);
      ASSERT_TRUE(seen_.has_value());
      EXPECT_EQ(seen_->From, row.want_from);
      EXPECT_EQ(seen_->To, row.want_to);
    } else {
      EXPECT_FALSE(seen_.has_value());
      ASSERT_TRUE((*res)->IsError);
      ASSERT_TRUE((*res)->Content && (*res)->Content->size() == 1);
      ASSERT_NE((*res)->Content->front()->As<TextContent>(), nullptr);
      EXPECT_EQ((*res)->Content->front()->As<TextContent>()->Text, row.want_error);
    }
  }
}

TEST_F(DescribedTool, OutputIsDefaultedThenChecked) {
  // One of the two wanted texts is null in each row, and want_error decides which branch checks
  // the row.
  struct Row {
    const char* name;
    Conversion answer;
    const char* want_structured;  // or
    const char* want_error;       // the JSON-RPC error's message
  };
  // The two failures come from different stages. Digits 5 encodes well and is refused by the
  // schema check, while Rankine cannot be encoded, so its message starts with "marshaling output"
  // and no check takes place.
  const Row rows[] = {
      {"optional member left out gets its default", Conversion{293.15, Unit::Kelvin, std::nullopt, {Unit::Kelvin}},
       R"({"digits":2,"steps":["kelvin"],"unit":"kelvin","value":293.15})", nullptr},
      {"optional member given", Conversion{68, Unit::Fahrenheit, 0, {}},
       R"({"digits":0,"steps":[],"unit":"fahrenheit","value":68})", nullptr},
      {"value outside the allowed ones", Conversion{68, Unit::Fahrenheit, 5, {}}, nullptr,
       "validating tool output: validating root: validating /properties/digits: enum: 5 does not equal any of: "
       "[0 1 2 <nil>]"},
      {"unit without a name", Conversion{1, Unit::Rankine, std::nullopt, {}}, nullptr,
       "marshaling output: unsupported value: Unit(3) has no name"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The handler copies answer_ while it runs, so it must be set before the call.
    answer_ = row.answer;
    // The same valid arguments serve each row, so a failure can come from the output alone.
    auto res = call(R"({"value":1,"from":"celsius"})");
    if (row.want_error == nullptr) {
      ASSERT_TRUE(res) << res.error().Text();
      EXPECT_FALSE((*res)->IsError);
      EXPECT_EQ(*(*res)->StructuredContent.Marshal(), row.want_structured);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Text(), row.want_error);
    }
  }
}

}  // namespace
}  // namespace tavrin
