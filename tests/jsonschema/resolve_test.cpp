/*
 * Exercises Resolve, which turns a parsed or hand-built Schema into a Resolved object that can
 * validate values. References are looked up inside the schema itself or in a Registry that the
 * test fills beforehand and passes by pointer in the options, so the registry must be filled
 * before Resolve runs. Failures are checked by their error text, and successes by validating small
 * JSON values against the result.
 */
#include <tavrin/jsonschema/resolve.h>

#include <string>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tavrin/jsonschema/schema.h>

namespace tavrin::jsonschema {
namespace {

using ::testing::HasSubstr;

// Joins parsing and resolving, so a schema text that does not parse comes back as the same kind of
// failed result as one that does not resolve.
base::Result<ResolvedPtr> ResolveText(std::string_view text, const ResolveOptions& opts = {}) {
  auto s = FromJSON(text);
  if (!s) return base::Unexpected(s.error());
  return Resolve(*s, opts);
}

TEST(Resolve, Errors) {
  struct Row {
    const char* name;
    const char* schema;
    const char* want;  // substring of the error
  };
  // The x delimiters are needed where a pattern puts a parenthesis right before a quote, which
  // would end a plain raw string.
  const Row rows[] = {
      {"unknown type", R"({"properties":{"a":{"type":"float"}}})",
       R"(schema at /properties/a: unknown type "float")"},
      {"look-ahead RE2 lacks", R"x({"pattern":"a(?=b)"})x", "invalid regular expression \"a(?=b)\""},
      {"back-reference", R"x({"patternProperties":{"(a)\\1":true}})x", "invalid regular expression"},
      {"missing pointer target", R"({"$ref":"#/$defs/nope"})", R"($ref "#/$defs/nope": no schema at)"},
      {"missing anchor", R"({"$ref":"#nope"})", R"(no anchor "nope")"},
      {"no document, nothing fetched", R"({"$ref":"https://example.com/other.json"})",
       R"(no schema document "https://example.com/other.json")"},
      {"zero multipleOf", R"({"multipleOf":0})", "multipleOf must be greater than 0"},
      {"required unknown vocabulary", R"({"$schema":"https://example.com/meta"})",
       R"(unsupported vocabulary "https://example.com/vocab/x")"},
  };
  // The registry holds a meta-schema that marks its vocabulary as required with true. The last row
  // names it in "$schema" and must fail because that vocabulary is not supported; the other rows
  // do not use it.
  Registry reg;
  ASSERT_FALSE(reg.AddJSON("https://example.com/meta",
                           R"({"$vocabulary":{"https://example.com/vocab/x":true}})"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = ResolveText(row.schema, ResolveOptions{.Documents = &reg});
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(std::string(r.error().Text()), HasSubstr(row.want));
  }
}

TEST(Resolve, SchemasInsideOtherMembers) {
  // A reference into a member that is no keyword reads the schema there,
  // once, even when it refers to its own place.
  auto r = ResolveText(R"({"x-defs":{"pos":{"type":"integer","minimum":0}},
                           "x-loop":{"$ref":"#/x-loop"},
                           "properties":{"a":{"$ref":"#/x-defs/pos"},"b":{"$ref":"#/x-loop"}}})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The value has no "b", so the self-referring schema is never applied and only the minimum of 0
  // on "a" counts.
  EXPECT_TRUE((*r)->IsValid(boost::json::parse(R"({"a":3})")));
  EXPECT_FALSE((*r)->IsValid(boost::json::parse(R"({"a":-3})")));
  EXPECT_FALSE((*r)->IsValid(boost::json::parse(R"({"b":1})")));  // the loop never validates
}

// The two fields are set directly on the Schema, since a JSON text has just one "type" member to
// fill them from. The error can be recognised by ErrBothTypes as well as by its text.
TEST(Resolve, BothTypesIsAnError) {
  auto s = std::make_shared<Schema>();
  s->Properties["a"] = std::make_shared<Schema>();
  s->Properties["a"]->Type = "string";
  s->Properties["a"]->Types = {"string", "null"};
  auto r = Resolve(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrBothTypes));
  EXPECT_EQ(r.error().Text(), "both Type and Types are set; at most one should be");
}

TEST(Resolve, DefaultsAreValidatedWhenAsked) {
  const char* schema = R"({"properties":{"n":{"type":"integer","minimum":1,"default":0}}})";
  // The default 0 is below the minimum 1, but without the option nobody looks at it and resolution
  // succeeds.
  EXPECT_TRUE(ResolveText(schema).has_value());
  auto r = ResolveText(schema, ResolveOptions{.ValidateDefaults = true});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "default value of /properties/n: validating /properties/n: minimum: 0 is less than 1");
  // A default that fits passes, also through a reference.
  EXPECT_TRUE(ResolveText(R"({"$defs":{"p":{"type":"integer"}},
                              "properties":{"n":{"$ref":"#/$defs/p","default":3}}})",
                          ResolveOptions{.ValidateDefaults = true})
                  .has_value());
}

TEST(Resolve, ReferencesThroughTheRegistry) {
  Registry reg;
  ASSERT_FALSE(reg.AddJSON("https://example.com/defs.json", R"({
    "$defs": {
      "lat": {"type": "number", "minimum": -90, "maximum": 90},
      "named": {"$anchor": "point", "type": "object", "required": ["lat"],
                "properties": {"lat": {"$ref": "#/$defs/lat"}}}
    }})"));
  auto r = ResolveText(R"({
    "$id": "https://example.com/root.json",
    "type": "array",
    "prefixItems": [{"$ref": "defs.json#point"}],
    "items": {"$ref": "https://example.com/defs.json#/$defs/lat"}
  })", ResolveOptions{.Documents = &reg});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const Resolved& res = **r;
  // The limits are inclusive, so -90 passes, while 91 further down fails. The long message below
  // shows each schema passed through, references included, on the way to the limit.
  EXPECT_TRUE(res.IsValid(boost::json::parse(R"([{"lat":10},45,-90])")));
  EXPECT_EQ(res.Validate(boost::json::parse(R"([{"lat":100}])")).Text(),
            "validating https://example.com/root.json: validating /prefixItems/0: "
            "validating /$defs/named: validating /$defs/named/properties/lat: validating /$defs/lat: "
            "maximum: 100 is greater than 90");
  EXPECT_FALSE(res.IsValid(boost::json::parse(R"([{"lat":1},91])")));
}

TEST(Resolve, BaseURIForRelativeReferences) {
  Registry reg;
  ASSERT_FALSE(reg.AddJSON("https://example.com/schemas/int.json", R"({"type":"integer"})"));
  auto s = FromJSON(R"({"items":{"$ref":"int.json"}})");
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(Resolve(*s, ResolveOptions{.Documents = &reg}).has_value());
  auto r = Resolve(*s, ResolveOptions{.BaseURI = "https://example.com/schemas/root.json",
                                      .Documents = &reg});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE((*r)->IsValid(boost::json::parse("[1,2]")));
  EXPECT_FALSE((*r)->IsValid(boost::json::parse("[1,2.5]")));
  // The resolved object still gives access to the very schema it was made from.
  EXPECT_EQ((*r)->schema(), *s);
}

TEST(Resolve, ResolvedOutlivesItsSchemaChanges) {
  // Resolution copies what validation needs; later edits of the schema
  // object do not reach an earlier Resolved.
  auto s = std::make_shared<Schema>();
  s->Type = "string";
  s->Enum = std::vector<json::Value>{json::Value("a")};
  auto r = Resolve(s);
  ASSERT_TRUE(r.has_value());
  s->Type = "integer";
  s->Enum.reset();
  // Under the edited schema "a" would fail the type and 1 would pass, so both checks would turn
  // round if the earlier Resolved saw the edits.
  EXPECT_TRUE((*r)->IsValid(json::Value("a")));
  EXPECT_FALSE((*r)->IsValid(json::Value(1)));
}

}  // namespace
}  // namespace tavrin::jsonschema
