/*
 * Tests of turning schemas into JSON text, reading them back and copying them. The writing tests
 * build a Schema by hand or through Read and compare the exact text from ToJSON, so member order,
 * number form and escapes all count. The reading tests go from text to fields and to error
 * messages, directly through FromJSON and through the json::Marshal and json::Unmarshal hooks. The
 * clone test checks pointer identity as well as content. Each test builds its own schemas, so the
 * tests share no state and run in any order.
 */
#include <tavrin/jsonschema/schema.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tavrin/json/json.h>

namespace tavrin::jsonschema {
namespace {

using ::testing::HasSubstr;

// Returns the written text, or records a failure and returns "" so that the caller's comparison
// fails too instead of reading an empty result. The streamed error is evaluated only when the
// expectation fails, so error() is not called on a success.
std::string Write(const Schema& s) {
  auto out = ToJSON(s);
  EXPECT_TRUE(out.has_value()) << out.error().Text();
  return out ? *out : "";
}

// On failure this returns null after recording the error. A fatal ASSERT cannot be used in a
// function that returns a value, so callers that dereference the result have to ASSERT_TRUE it
// first.
SchemaPtr Read(std::string_view text) {
  auto s = FromJSON(text);
  EXPECT_TRUE(s.has_value()) << text << ": " << s.error().Text();
  return s ? *s : nullptr;
}

// Every keyword, given in reverse of the written order: writing puts them
// back in the fixed order, extra members last in byte order.
TEST(SchemaWrite, EveryKeywordInFixedOrder) {
  // Some values are spelled differently from their written form on purpose: 2.0 comes back as 2
  // and 1e21 as 1e+21. Names inside nested objects are out of byte order too, which shows which
  // objects get sorted.
  const std::string in = R"({
    "zExtra": {"b": 1, "a": [true]},
    "format": "date",
    "contentSchema": {"type": "string"},
    "contentMediaType": "application/json",
    "contentEncoding": "base64",
    "dependentSchemas": {"a": {"required": ["b"]}},
    "else": {"minimum": 1},
    "then": {"maximum": 2},
    "if": {"type": "integer"},
    "not": {"type": "null"},
    "oneOf": [true, {"type": "string"}],
    "anyOf": [{"type": "number"}],
    "allOf": [{"title": "t"}],
    "unevaluatedProperties": false,
    "propertyNames": {"maxLength": 3},
    "additionalProperties": {"type": "boolean"},
    "patternProperties": {"^x": {"type": "string"}},
    "dependentRequired": {"a": ["b", "c"]},
    "required": ["a"],
    "maxProperties": 9,
    "minProperties": 1,
    "unevaluatedItems": false,
    "maxContains": 3,
    "minContains": 2,
    "contains": {"const": 1},
    "uniqueItems": true,
    "additionalItems": {"type": "integer"},
    "maxItems": 4,
    "minItems": 1,
    "prefixItems": [{"type": "integer"}],
    "pattern": "^a+$",
    "maxLength": 10,
    "minLength": 2.0,
    "exclusiveMaximum": 1e21,
    "exclusiveMinimum": -0.5,
    "maximum": 2147483647,
    "minimum": 0,
    "multipleOf": 0.25,
    "const": null,
    "enum": [1, "a", null],
    "examples": [{"k": "v"}],
    "writeOnly": true,
    "readOnly": true,
    "deprecated": true,
    "default": {"z": 1, "a": 2},
    "description": "d",
    "title": "t",
    "$vocabulary": {"https://example.com/v": true},
    "$dynamicRef": "#meta",
    "$dynamicAnchor": "meta",
    "$anchor": "here",
    "definitions": {"old": {"type": "null"}},
    "$defs": {"b": {"type": "string"}, "a": {"type": "integer"}},
    "$comment": "c",
    "$ref": "#/$defs/a",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "$id": "https://example.com/s",
    "items": {"type": "string"},
    "dependencies": {"q": ["r"]},
    "properties": {"b": {"type": "string"}, "a": true},
    "type": ["object", "null"]
  })";
  // The names under "$defs", "default" and "zExtra" come out sorted, while "properties" keeps b
  // before a, because the reader records the order of properties in the text.
  const std::string want =
      R"({"type":["object","null"],"properties":{"b":{"type":"string"},"a":true},)"
      R"("dependencies":{"q":["r"]},"items":{"type":"string"},"$id":"https://example.com/s",)"
      R"("$schema":"https://json-schema.org/draft/2020-12/schema","$ref":"#/$defs/a",)"
      R"("$comment":"c","$defs":{"a":{"type":"integer"},"b":{"type":"string"}},)"
      R"("definitions":{"old":{"type":"null"}},"$anchor":"here","$dynamicAnchor":"meta",)"
      R"("$dynamicRef":"#meta","$vocabulary":{"https://example.com/v":true},"title":"t",)"
      R"("description":"d","default":{"a":2,"z":1},"deprecated":true,"readOnly":true,)"
      R"("writeOnly":true,"examples":[{"k":"v"}],"enum":[1,"a",null],"const":null,)"
      R"("multipleOf":0.25,"minimum":0,"maximum":2147483647,"exclusiveMinimum":-0.5,)"
      R"("exclusiveMaximum":1e+21,"minLength":2,"maxLength":10,"pattern":"^a+$",)"
      R"("prefixItems":[{"type":"integer"}],"minItems":1,"maxItems":4,)"
      R"("additionalItems":{"type":"integer"},"uniqueItems":true,"contains":{"const":1},)"
      R"("minContains":2,"maxContains":3,"unevaluatedItems":false,"minProperties":1,)"
      R"("maxProperties":9,"required":["a"],"dependentRequired":{"a":["b","c"]},)"
      R"("patternProperties":{"^x":{"type":"string"}},"additionalProperties":{"type":"boolean"},)"
      R"("propertyNames":{"maxLength":3},"unevaluatedProperties":false,"allOf":[{"title":"t"}],)"
      R"("anyOf":[{"type":"number"}],"oneOf":[true,{"type":"string"}],"not":{"type":"null"},)"
      R"("if":{"type":"integer"},"then":{"maximum":2},"else":{"minimum":1},)"
      R"("dependentSchemas":{"a":{"required":["b"]}},"contentEncoding":"base64",)"
      R"("contentMediaType":"application/json","contentSchema":{"type":"string"},)"
      R"("format":"date","zExtra":{"a":[true],"b":1}})";
  SchemaPtr s = Read(in);
  ASSERT_TRUE(s);
  EXPECT_EQ(Write(*s), want);
  // What was written reads back to the same text.
  SchemaPtr again = Read(want);
  // This second pass starts from text already in the fixed order, so it catches a value that
  // changes a little on each trip, which one pass could not show.
  ASSERT_TRUE(again);
  EXPECT_EQ(Write(*again), want);
}

TEST(SchemaWrite, Forms) {
  struct Row {
    const char* name;
    SchemaPtr schema;
    std::string want;
  };
  // Makes a fresh schema, lets the callback set fields on it and returns it, so that a table row
  // can hold a finished schema as a single expression.
  auto with = [](auto f) {
    auto s = std::make_shared<Schema>();
    f(*s);
    return s;
  };
  const Row rows[] = {
      {"empty is true", True(), "true"},
      {"not-empty is false", False(), "false"},
      {"not with more is an object",
       with([](Schema& s) {
         // With Not alone this schema would be written as the short form false, as in the row
         // above. The title forces the object form, since false would lose it.
         s.Not = True();
         s.Title = "x";
       }),
       R"({"title":"x","not":true})"},
      {"html-safe strings",
       with([](Schema& s) { s.Description = "<a> & \"b\" \u2028"; }),
       R"({"description":"\u003ca\u003e \u0026 \"b\" \u2028"})"},
      {"recorded property order, then the rest in byte order",
       with([](Schema& s) {
         // The recorded order is c, missing, c. The name without a property is skipped and the
         // second c is not written again, then a and b, which the order does not mention, follow
         // sorted: c, a, b.
         s.Properties["c"] = True();
         s.Properties["b"] = True();
         s.Properties["a"] = True();
         s.PropertyOrder = {"c", "missing", "c"};
       }),
       R"({"properties":{"c":true,"a":true,"b":true}})"},
      {"shortest numbers",
       with([](Schema& s) {
         // Whole values are written without fraction or exponent even beyond the int32 range, as
         // 4294967295 shows, while 1e-7 keeps its exponent.
         s.Minimum = -2147483648.0;
         s.Maximum = 4294967295.0;
         s.MultipleOf = 1e-7;
       }),
       R"({"multipleOf":1e-7,"minimum":-2147483648,"maximum":4294967295})"},
      {"null default and const are values",
       with([](Schema& s) {
         // These optionals are set and hold a JSON null, which differs from being unset. If the
         // writer tested for null rather than for presence, both members would vanish from the
         // text.
         s.Default = json::Value(nullptr);
         s.Const = json::Value(nullptr);
       }),
       R"({"default":null,"const":null})"},
      {"empty enum is written", with([](Schema& s) { s.Enum.emplace(); }), R"({"enum":[]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Write(*row.schema), row.want);
  }
}

TEST(SchemaWrite, BothTypesFail) {
  auto s = std::make_shared<Schema>();
  s->Type = "object";
  s->Types = {"null", "object"};
  // Type and Types both map to the one "type" member, so there is no text that could carry both.
  // ToJSON reports this as an error that can be recognised by ErrBothTypes as well as by its
  // message.
  auto out = ToJSON(*s);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "both Type and Types are set; at most one should be");
  EXPECT_TRUE(base::Is(out.error(), ErrBothTypes));

  // Also deep inside, and through the record hook.
  auto outer = std::make_shared<Schema>();
  // The faulty schema now sits one level down, and the message stays the same, with no path added
  // for "items".
  outer->Items = s;
  auto via_hook = json::Marshal(*outer);
  ASSERT_FALSE(via_hook.has_value());
  EXPECT_EQ(via_hook.error().Text(), "both Type and Types are set; at most one should be");
}

TEST(SchemaWrite, RecordHookIsHtmlSafe) {
  auto s = std::make_shared<Schema>();
  s->Pattern = "<&>";
  auto out = json::Marshal(s);  // a shared_ptr member, outer writer not html-safe
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, R"({"pattern":"\u003c\u0026\u003e"})");
}

TEST(SchemaRead, Values) {
  // The names z and a are out of byte order, so the PropertyOrder check below can tell the order
  // of the text from a sorted one.
  SchemaPtr s = Read(R"({"type":"string","minLength":null,"default":null,"const":null,
                        "properties":{"z":{},"a":false},"x-extra":[1]})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Type, "string");
  EXPECT_FALSE(s->MinLength.has_value());  // null leaves a keyword unset
  ASSERT_TRUE(s->Default.has_value());
  EXPECT_TRUE(s->Default->is_null());
  ASSERT_TRUE(s->Const.has_value());
  EXPECT_EQ(s->PropertyOrder, (std::vector<std::string>{"z", "a"}));
  EXPECT_TRUE(s->Properties.at("z")->IsEmpty());
  EXPECT_TRUE(s->Properties.at("a")->IsFalse());
  EXPECT_EQ(s->Extra.count("x-extra"), 1u);

  // 3.0 is accepted for an integer keyword because its value is whole. The error table below has
  // 2.5, which is refused.
  SchemaPtr neg = Read(R"({"minLength":-1,"maxItems":3.0})");
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->MinLength, -1);  // kept, so that checks of schemas can report it
  EXPECT_EQ(neg->MaxItems, 3);

  // A list goes to Types and leaves Type empty, which keeps the rule that at most one of the two
  // is set, so the schema can be written again.
  SchemaPtr types = Read(R"({"type":["null","array"]})");
  ASSERT_TRUE(types);
  EXPECT_TRUE(types->Type.empty());
  EXPECT_EQ(types->Types, (std::vector<std::string>{"null", "array"}));
}

TEST(SchemaRead, Errors) {
  struct Row {
    const char* text;
    const char* want;
  };
  // A path in these messages is a pointer to the subschema that failed, and a bad keyword is named
  // after it. The fifth row goes down through properties, a and items, while an error in the top
  // schema says root.
  const Row rows[] = {
      {R"(1)", "schema at root: want an object or a boolean, got number"},
      {R"({"minLength":2.5})", "schema at root: \"minLength\": want an integer, got number"},
      {R"({"type":3})", "schema at root: \"type\": want a string or an array of strings"},
      {R"({"required":["a",1]})", "schema at root: \"required\": want an array of strings"},
      {R"({"properties":{"a":{"items":"x"}}})",
       "schema at /properties/a/items: want an object or a boolean, got string"},
      {R"({"allOf":{}})", "schema at root: \"allOf\": want an array of schemas, got object"},
      {R"({"title":)", "unexpected end of JSON input"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto s = FromJSON(row.text);
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(std::string(s.error().Text()), HasSubstr(row.want));
  }

  // Hostile nesting is refused, not followed down the stack.
  std::string deep;
  // The braces are balanced, 3000 opened and 3000 closed around true, so the text is valid JSON
  // and only its depth can be the cause of the error.
  for (int i = 0; i < 3000; i++) deep += R"({"not":)";
  deep += "true";
  for (int i = 0; i < 3000; i++) deep += "}";
  auto s = FromJSON(deep);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(std::string(s.error().Text()), HasSubstr("nested too deeply"));
}

TEST(SchemaRead, DecodeHook) {
  struct Holder {
    SchemaPtr schema;
  };
  SchemaPtr s;
  // Unmarshal returns an error that tests false on success, hence ASSERT_FALSE for a call that
  // should work.
  ASSERT_FALSE(json::Unmarshal(R"({"type":"object","required":["a"]})", s));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Type, "object");
  EXPECT_EQ(s->Required, std::vector<std::string>{"a"});

  SchemaPtr none;
  // JSON null gives a null pointer and counts as success, unlike false or {}, which are schemas in
  // their own right.
  ASSERT_FALSE(json::Unmarshal("null", none));
  EXPECT_FALSE(none);

  SchemaPtr bad;
  EXPECT_TRUE(json::Unmarshal(R"({"type":false})", bad));
}

TEST(SchemaClone, DeepAndSharingKept) {
  // One leaf is stored under two names. The copy must have a new leaf, yet a single one for both
  // names, so a clone that copied each member separately would fail the second check.
  auto leaf = std::make_shared<Schema>();
  leaf->Type = "string";
  auto s = std::make_shared<Schema>();
  s->Properties["a"] = leaf;
  s->Properties["b"] = leaf;
  SchemaPtr c = Clone(*s);
  ASSERT_NE(c->Properties.at("a"), leaf);
  EXPECT_EQ(c->Properties.at("a"), c->Properties.at("b"));
  // Changing the copy must leave the source alone, which proves that the two graphs have no leaf
  // in common.
  c->Properties.at("a")->Type = "integer";
  EXPECT_EQ(leaf->Type, "string");
}

}  // namespace
}  // namespace tavrin::jsonschema
