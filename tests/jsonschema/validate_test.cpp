/*
 * Checks resolved schemas against instances, first with the JSON Schema test suite on disk and
 * then with tables of exact error texts. A schema is read, passed to Resolve, and the result is
 * asked through IsValid, Validate and ProvesValid, whose answers have to agree. Validate gives the
 * message, IsValid only a yes or no, and ProvesValid works on unparsed text and may say no to a
 * valid one. Further tests cover number kinds, patterns, deep nesting, member lookup, use from
 * several threads and filling in defaults. The suite tests share one registry of documents, built
 * on first use.
 */
#include <tavrin/jsonschema/resolve.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tavrin/json/json.h>
#include <tavrin/jsonschema/schema.h>

namespace tavrin::jsonschema {
namespace {

namespace fs = std::filesystem;

// WEATHER_TESTDATA_DIR has to be defined by the build as a string literal naming the directory
// that holds both test data trees.
const fs::path kSuite = fs::path(WEATHER_TESTDATA_DIR) / "json-schema-test-suite";
const fs::path kMeta = fs::path(WEATHER_TESTDATA_DIR) / "json-schema-metaschemas";

// Binary mode keeps the bytes as they are on each platform. A file that cannot be opened gives an
// empty string, not an error, so the failure shows up later when the text is parsed.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The suite's remote documents (served as http://localhost:1234/...) and the
// official meta-schemas, registered under their URIs.
const Registry& SuiteRegistry() {
  // The static's initialiser runs once, on the first call, and the registry is never deleted.
  // Resolve options can therefore hold a plain pointer to it for the rest of the run.
  static const Registry* reg = [] {
    auto* r = new Registry();
    for (const auto& e : fs::recursive_directory_iterator(kSuite / "remotes")) {
      if (!e.is_regular_file() || e.path().extension() != ".json") continue;
      // The path below "remotes" becomes the tail of the URI. generic_string gives forward slashes
      // on every platform, without which the names would not match the references in the suite's
      // schemas on Windows.
      std::string rel = fs::relative(e.path(), kSuite / "remotes").generic_string();
      // Documents of older drafts may not read as 2020-12 schemas; no
      // 2020-12 case needs them.
      (void)r->AddJSON("http://localhost:1234/" + rel, ReadFile(e.path()));
    }
    // Unlike the remotes, each of these has to read and register without error. They are added
    // under the ID found in the document itself, so their place on disk does not matter.
    for (const auto& e : fs::recursive_directory_iterator(kMeta)) {
      if (!e.is_regular_file() || e.path().extension() != ".json") continue;
      auto s = FromJSON(ReadFile(e.path()));
      EXPECT_TRUE(s.has_value()) << e.path();
      if (s) {
        EXPECT_FALSE(r->Add((*s)->ID, *s)) << e.path();
      }
    }
    return r;
  }();
  return *reg;
}

// Tallies over one or more files. Each case adds one to total and then either one to passed or one
// line to failures, so total equals passed plus the number of failures.
struct SuiteResult {
  int passed = 0;
  int total = 0;
  std::vector<std::string> failures;
};

// RunSuiteFile runs every case of one file with default-value validation off.
void RunSuiteFile(const fs::path& file, const std::string& name, SuiteResult& out) {
  // The file is an array of groups, each with one schema and several tests. boost::json::parse
  // throws on malformed text, so a damaged or unreadable suite file ends the test with an
  // exception rather than being skipped.
  boost::json::value doc = boost::json::parse(ReadFile(file));
  for (const auto& group : doc.as_array()) {
    const auto& g = group.as_object();
    std::string gname = name + ": " + std::string(g.at("description").as_string());
    // After the steps below, either resolved is set or err says why reading or resolving failed.
    // The loop over the tests relies on that.
    base::Error err;
    ResolvedPtr resolved;
    auto s = FromValue(g.at("schema"));
    if (!s) {
      err = s.error();
    } else {
      auto r = Resolve(*s, ResolveOptions{.Documents = &SuiteRegistry()});
      if (r) {
        resolved = *r;
      } else {
        err = r.error();
      }
    }
    for (const auto& t : g.at("tests").as_array()) {
      const auto& to = t.as_object();
      std::string tname = gname + ": " + std::string(to.at("description").as_string());
      out.total++;
      // A schema that could not be used fails every one of its cases, whatever they expect.
      // Otherwise cases that want "invalid" would seem to pass without having been checked.
      if (!resolved) {
        out.failures.push_back(tname + " (" + err.Message() + ")");
        continue;
      }
      bool want = to.at("valid").as_bool();
      bool got = resolved->IsValid(to.at("data"));
      base::Error verr = resolved->Validate(to.at("data"));
      // The check of the text alone may leave a case to the others, but
      // never passes an invalid one.
      bool proven = resolved->ProvesValid(boost::json::serialize(to.at("data")));
      // Three conditions must hold: IsValid gives the expected answer, Validate has an error
      // exactly when IsValid says no, and a proof from the text occurs only for a valid case. For
      // want false that means got false, verr set and proven false. For want true, proven may be
      // either.
      if (got == want && verr.IsNil() == got && (!proven || want)) {
        out.passed++;
      } else {
        // The message is added only if Validate gave one. A valid case wrongly refused by IsValid
        // alone, or an invalid one let through by all, is listed by name only.
        out.failures.push_back(tname + (verr ? " (" + verr.Message() + ")" : ""));
      }
    }
  }
}

// Runs the .json files of a directory, with or without those below it, and adds them all up in one
// result.
SuiteResult RunSuiteDir(const fs::path& dir, bool recursive) {
  SuiteResult res;
  std::vector<fs::path> files;
  if (recursive) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
    }
  } else {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
    }
  }
  // Directory iteration has no defined order, so sorting keeps the list of failures the same from
  // run to run and machine to machine.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) RunSuiteFile(f, fs::relative(f, dir).generic_string(), res);
  return res;
}

TEST(JSONSchemaTestSuite, Draft2020_12) {
  // This does not recurse because "optional" lies below the same directory, and its cases must not
  // count towards the required ones.
  SuiteResult req = RunSuiteDir(kSuite / "draft2020-12", false);
  std::printf("json-schema-test-suite draft2020-12: %d/%d passed\n", req.passed, req.total);
  for (const std::string& f : req.failures) std::printf("  FAIL %s\n", f.c_str());
  // Optional cases are counted and printed but no expectation is placed on them. Their failures
  // are listed only when the environment variable is set.
  SuiteResult opt = RunSuiteDir(kSuite / "draft2020-12" / "optional", true);
  std::printf("json-schema-test-suite draft2020-12 optional: %d/%d passed\n", opt.passed,
              opt.total);
  if (std::getenv("WEATHER_SUITE_VERBOSE")) {
    for (const std::string& f : opt.failures) std::printf("  optional FAIL %s\n", f.c_str());
  }
  // Without a lower bound, a directory with no suite files would pass, since 0 equals 0 in the
  // next check.
  EXPECT_GT(req.total, 1000);
  EXPECT_EQ(req.passed, req.total);
}


// ---- texts ----

ResolvedPtr MustResolve(std::string_view text, ResolveOptions opts = {}) {
  // Returns null after recording a failure in either step, so callers ASSERT_TRUE the pointer
  // before using it.
  auto s = FromJSON(text);
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  if (!s) return nullptr;
  auto r = Resolve(*s, opts);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r ? *r : nullptr;
}

// Boost.JSON keeps whole numbers as int64 or uint64 and makes the rest doubles, so 1 and 1.0 reach
// the validator as different kinds. Malformed text throws.
json::Value Instance(std::string_view text) { return boost::json::parse(text); }
// Doubles parses like the protocol's reader: every number a double.
json::Value Doubles(std::string_view text) { return *json::Parse(text); }

// A closed object: both members are required and no others are allowed, so one instance can break
// several rules and show which is reported first.
constexpr std::string_view kForecastInput =
    R"({"type":"object","properties":{"latitude":{"type":"number","description":"Latitude of the location"},)"
    R"("longitude":{"type":"number","description":"Longitude of the location"}},)"
    R"("required":["latitude","longitude"],"additionalProperties":false})";

// The list may be null, and its elements are closed objects with an integer temperature, which
// gives the tests a failure four levels deep.
constexpr std::string_view kForecastOutput =
    R"({"type":"object","properties":{"latitude":{"type":"number"},"longitude":{"type":"number"},)"
    R"("periods":{"type":["null","array"],"items":{"type":"object","properties":{)"
    R"("name":{"type":"string"},"temperature":{"type":"integer"},"temperatureUnit":{"type":"string"},)"
    R"("windSpeed":{"type":"string"},"windDirection":{"type":"string"},"detailedForecast":{"type":"string"}},)"
    R"("required":["name","temperature","temperatureUnit","windSpeed","windDirection","detailedForecast"],)"
    R"("additionalProperties":false}}},"required":["latitude","longitude","periods"],"additionalProperties":false})";

struct TextRow {
  const char* name;
  std::string_view schema;
  const char* instance;
  const char* want;  // "" for valid
};

// Checks one instance per row against the exact message, and that IsValid agrees with whether
// there was an error. A schema that does not resolve ends the whole table, because the assertion
// returns from this function.
void RunTextRows(const std::vector<TextRow>& rows) {
  for (const TextRow& row : rows) {
    SCOPED_TRACE(row.name);
    ResolvedPtr r = MustResolve(row.schema);
    ASSERT_TRUE(r);
    json::Value v = Instance(row.instance);
    base::Error err = r->Validate(v);
    EXPECT_EQ(r->IsValid(v), err.IsNil());
    if (*row.want == '\0') {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), row.want);
    }
  }
}

TEST(ValidateText, ToolSchemas) {
  // Only the first failure is reported, so several rows fix the order of the checks: declared
  // properties, then extra members, then required ones. {"a":1,"b":2} also lacks latitude and
  // longitude, but the message speaks of the extras alone. Each level adds "validating" and its
  // location, which is the $id when the schema has one and otherwise the path within the schema,
  // not the instance. List elements share the path /items, without an index.
  RunTextRows({
      {"nothing given", kForecastInput, "{}",
       R"(validating root: required: missing properties: ["latitude" "longitude"])"},
      {"wrong type", kForecastInput, R"({"latitude":"north","longitude":1})",
       R"(validating root: validating /properties/latitude: type: north has type "string", want "number")"},
      {"extra member", kForecastInput, R"({"latitude":1,"longitude":2,"state":"KS"})",
       R"(validating root: unexpected additional properties ["state"])"},
      {"integer passes number", kForecastInput, R"({"latitude":40,"longitude":-97})", ""},
      {"property value before extras and required", kForecastInput,
       R"({"latitude":true,"zzz":1})",
       R"(validating root: validating /properties/latitude: type: true has type "boolean", want "number")"},
      {"extras before required", kForecastInput, R"({"a":1,"b":2})",
       R"(validating root: unexpected additional properties ["a" "b"])"},
      {"not an object", kForecastInput, "[1,2]",
       R"(validating root: type: [1 2] has type "array", want "object")"},
      {"nested path", kForecastOutput,
       R"({"latitude":1,"longitude":2,"periods":[{"name":"Tonight","temperature":4.5,"temperatureUnit":"F",)"
       R"("windSpeed":"5 mph","windDirection":"N","detailedForecast":"Clear"}]})",
       "validating root: validating /properties/periods: validating /properties/periods/items: "
       R"(validating /properties/periods/items/properties/temperature: type: 4.5 has type "number", want "integer")"},
      {"type list", kForecastOutput, R"({"latitude":1,"longitude":2,"periods":{"a":[1,"x"],"b":null}})",
       "validating root: validating /properties/periods: type: map[a:[1 x] b:<nil>] has type "
       R"("object", want one of "null, array")"},
      {"null list passes the type list", kForecastOutput,
       R"({"latitude":1,"longitude":2,"periods":null})", ""},
      {"array of records", R"({"type":"array","items":{"type":"object","required":["event"]}})",
       R"([{"event":"x"},{}])",
       R"(validating root: validating /items: required: missing properties: ["event"])"},
      {"list of records: a whole number stored as a double is an integer",
       R"({"type":"array","items":{"type":"object","properties":{"n":{"type":"integer"}}}})",
       R"([{"n":1.0},{"n":2}])", ""},
      {"list of records: a fraction further down the list",
       R"({"type":"array","items":{"type":"object","properties":{"n":{"type":"integer"}}}})",
       R"([{"n":1},{"n":2.5}])",
       R"(validating root: validating /items: validating /items/properties/n: type: 2.5 has type "number", want "integer")"},
      {"list of records: an element that is no object",
       R"({"type":"array","items":{"type":"object","properties":{"n":{"type":"integer"}}}})",
       R"([{"n":1},"x"])", R"(validating root: validating /items: type: x has type "string", want "object")"},
      {"list of untyped records: elements of other kinds pass",
       R"({"type":"array","items":{"properties":{"n":{"type":"integer"}},"additionalProperties":false}})",
       R"([1,"x",null,{"n":2}])", ""},
      {"list of untyped records: an extra member",
       R"({"type":"array","items":{"properties":{"n":{"type":"integer"}},"additionalProperties":false}})",
       R"([1,{"n":2,"m":3}])", R"(validating root: validating /items: unexpected additional properties ["m"])"},
      {"$id names the level", R"({"$id":"https://example.com/s","type":"string"})", "1.5",
       R"(validating https://example.com/s: type: 1.5 has type "number", want "string")"},
      {"through $ref", R"({"$defs":{"n":{"type":"integer"}},"properties":{"a":{"$ref":"#/$defs/n"}}})",
       R"({"a":"x"})",
       R"(validating root: validating /properties/a: validating /$defs/n: type: x has type "string", want "integer")"},
  });
}

TEST(ValidateText, Numbers) {
  // The upper bound is the largest uint64, so the rows below cover whole numbers held as double,
  // int64 and uint64 under one schema.
  const char* integer = R"({"type":"integer","minimum":-5,"maximum":18446744073709551615})";
  // Three rows fail under plain double arithmetic. 9007199254740993 is 2^53 + 1, which a double
  // rounds to 2^53, so it would seem to meet the maximum. 0.07 / 0.01 comes out slightly above 7,
  // though 0.07 is seven steps. 9223372036854775806 is a multiple of 3 but has no exact double.
  // The enum row compares by value at every depth, so 2 equals 2.0 and 3.0 equals 3.
  RunTextRows({
      {"1.0 is an integer", integer, "1.0", ""},
      {"int64", integer, "-5", ""},
      {"uint64 at the top", integer, "18446744073709551615", ""},
      {"fraction", integer, "2.5", R"(validating root: type: 2.5 has type "number", want "integer")"},
      {"below minimum", integer, "-6", "validating root: minimum: -6 is less than -5"},
      {"bounds compare exactly with int64", R"({"maximum":9007199254740992})",
       "9007199254740993", "validating root: maximum: 9007199254740993 is greater than 9007199254740992"},
      {"multipleOf decimal step", R"({"multipleOf":0.01})", "0.07", ""},
      {"multipleOf miss", R"({"multipleOf":0.01})", "0.075",
       "validating root: multipleOf: 0.075 is not a multiple of 0.01"},
      {"multipleOf of large int64", R"({"multipleOf":3})", "9223372036854775806", ""},
      {"enum by value", R"({"enum":[1,[2.0,{"a":3}]]})", R"([2,{"a":3.0}])", ""},
      {"const miss", R"({"const":{"a":1}})", R"({"a":2})",
       "validating root: const: map[a:2] does not equal map[a:1]"},
  });
}

// Every level a failure passes on its way out puts its prefix before the
// inner text, in order; a schema that recurses into itself fails at the
// depth limit with one prefix per level.
TEST(ValidateText, NestedFailures) {
  // The expected text for the depth limit: 1000 prefixes, one for each level entered, and then the
  // cause. The string has to outlive the table, which holds only its c_str().
  std::string deep;
  for (int i = 0; i < 1000; i++) deep += "validating https://example.com/s: ";
  deep += "validation nested too deeply";
  // In the first row the failure starts at maxLength, since "xy" has 2 characters, and passes
  // through propertyNames, then, anyOf and properties. The second schema refers to itself and uses
  // up no part of the instance, so only the limit ends it.
  RunTextRows({
      {"prefixes of several keywords",
       R"({"properties":{"a":{"anyOf":[{"if":true,"then":{"propertyNames":{"maxLength":1}}}]}}})",
       R"({"a":{"xy":1}})",
       "validating root: validating /properties/a: anyOf: did not validate against any alternative; "
       "first: validating /properties/a/anyOf/0: then: validating /properties/a/anyOf/0/then: "
       R"(propertyNames: property "xy": validating /properties/a/anyOf/0/then/propertyNames: )"
       R"(maxLength: "xy" has 2 characters, more than 1)"},
      {"recursion to the depth limit", R"({"$id":"https://example.com/s","$ref":"#"})", "{}", deep.c_str()},
  });
}

TEST(Validate, IntegerKindsFromTheParser) {
  // The protocol's parser gives doubles; code may build int64 or uint64.
  ResolvedPtr r = MustResolve(R"({"type":"integer","multipleOf":2})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->IsValid(json::Value(4.0)));
  EXPECT_TRUE(r->IsValid(json::Value(int64_t{-4})));
  // 2^63 is one more than the largest int64, so it passes only if unsigned values are handled as
  // such and not cast to a negative number.
  EXPECT_TRUE(r->IsValid(json::Value(uint64_t{1} << 63)));
  // 3.0 is whole but not a multiple of 2, so multipleOf refuses it. Infinity on the next line must
  // not pass for a whole number.
  EXPECT_FALSE(r->IsValid(json::Value(3.0)));
  EXPECT_FALSE(r->IsValid(json::Value(std::numeric_limits<double>::infinity())));
}

TEST(Validate, Regex) {
  struct Row {
    const char* pattern;
    const char* text;
    bool match;
  };
  // The backslashes are doubled for C++ only, since the pattern is set on the Schema directly and
  // is not JSON text. An escaped surrogate pair has to match one code point, just like the braced
  // form. In the last pattern the hyphen follows a class, which cannot start a range, so it stands
  // for itself. "a\\/b" finds its match inside "xa/b", so patterns are not anchored by themselves.
  const Row rows[] = {
      {"^\\d+$", "123", true},
      {"^\\d+$", "\u0661\u0662", false},  // ECMA \d is ASCII
      {"^\\s$", "\u00a0", true},          // ECMA \s is Unicode white space
      {"^\\S$", "\u2028", false},
      {"^.$", "\n", false},
      {"^.$", "\u00e9", true},  // one code point
      {"^\\u0041\\u{1F600}$", "A\U0001F600", true},
      {"^\\uD83D\\uDE00$", "\U0001F600", true},
      {"^\\p{Letter}+$", "h\u00e9llo", true},
      {"^\\p{Script=Greek}$", "\u03b1", true},
      {"^(?<year>\\d{4})$", "2024", true},
      {"^\\cJ$", "\n", true},
      {"^[^]$", "\n", true},
      {"a\\/b", "xa/b", true},
      {"[\\d-z]", "-", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pattern);
    auto s = std::make_shared<Schema>();
    s->Pattern = row.pattern;
    auto r = Resolve(s);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ((*r)->IsValid(json::Value(row.text)), row.match);
  }
}

TEST(Validate, HostileInstancesFailWithoutCrashing) {
  // A reference loop that consumes nothing, and an instance deeper than the
  // walk allows under a recursive schema.
  ResolvedPtr loop = MustResolve(R"({"$ref":"#"})");
  // Resolving the self-reference succeeds. It is refused only when an instance is checked, and
  // both IsValid and Validate have to stop by themselves.
  ASSERT_TRUE(loop);
  EXPECT_FALSE(loop->IsValid(json::Value(1)));
  EXPECT_THAT(std::string(loop->Validate(json::Value(1)).Text()),
              ::testing::HasSubstr("nested too deeply"));

  ResolvedPtr tree = MustResolve(R"({"type":"array","items":{"$ref":"#"}})");
  ASSERT_TRUE(tree);
  json::Value deep = json::Array();
  for (int i = 0; i < 5000; i++) {
    json::Value outer = json::Array();
    // Each round wraps the previous value in a new array, moving it rather than copying it, so
    // building 5000 levels takes one step per level.
    outer.get_array().push_back(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_FALSE(tree->IsValid(deep));
  // The same schema accepts shallow nesting, so the refusal above comes from the depth and not
  // from the recursive reference.
  EXPECT_TRUE(tree->IsValid(Instance("[[[],[[]]]]")));

  // uniqueItems over many items stays fast (hashing, not all pairs).
  json::Array many;
  for (int i = 0; i < 200000; i++) many.push_back(json::Value(i));
  ResolvedPtr unique = MustResolve(R"({"uniqueItems":true})");
  ASSERT_TRUE(unique);
  EXPECT_TRUE(unique->IsValid(json::Value(many)));
  // The double 17.0 equals the integer 17 at index 17, and it lands at index 200000 after the
  // items 0 to 199999. The hash therefore has to be the same for equal numbers of different kinds,
  // or the pair would be missed.
  many.push_back(json::Value(17.0));
  EXPECT_EQ(unique->Validate(json::Value(many)).Text(),
            "validating root: uniqueItems: items 17 and 200000 are equal");
}

// A record's members are looked up by every byte of their names, whatever
// the name's length (the lookup reads short names as a few words), and
// found in any order.
TEST(Validate, RecordMembersMatchByEveryByte) {
  // Resolves a closed object schema with the given properties, or returns null after recording the
  // failure. Being closed matters: a name the lookup misses becomes an unexpected member, so a
  // wrong match or a missed one changes the result.
  auto record = [](const json::Object& props) {
    auto schema = FromValue(json::Value(
        json::Object{{"type", "object"}, {"properties", props}, {"additionalProperties", false}}));
    EXPECT_TRUE(schema);
    auto resolved = schema ? Resolve(*schema) : base::Result<ResolvedPtr>(base::Unexpected(schema.error()));
    EXPECT_TRUE(resolved);
    return resolved ? *resolved : nullptr;
  };
  const json::Object integer{{"type", "integer"}};
  std::vector<std::string> names;
  // One name for each length from 0 to 20 bytes, the empty name included. The letters depend on
  // position and length: for length 3 the offsets are 3, 10 and 17, which gives "dkr".
  for (size_t len = 0; len <= 20; len++) {
    std::string name;
    for (size_t i = 0; i < len; i++) name += static_cast<char>('a' + (i * 7 + len) % 26);
    names.push_back(name);
  }
  for (const std::string& name : names) {
    SCOPED_TRACE("a name of " + std::to_string(name.size()) + " bytes");
    ResolvedPtr r = record(json::Object{{name, integer}});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->IsValid(json::Value(json::Object{{name, 1}})));
    // The string value shows that the member was matched to its integer schema and not merely let
    // through.
    EXPECT_FALSE(r->IsValid(json::Value(json::Object{{name, "x"}})));
    for (size_t at = 0; at < name.size(); at++) {
      std::string other = name;
      // Moves one letter on and wraps z to a, so the byte always differs and stays a lowercase
      // letter that needs no quoting in the expected message.
      other[at] = static_cast<char>(other[at] == 'z' ? 'a' : other[at] + 1);
      SCOPED_TRACE("byte " + std::to_string(at) + " changed");
      json::Value v(json::Object{{other, 1}});
      EXPECT_FALSE(r->IsValid(v));
      EXPECT_EQ(r->Validate(v).Text(), "validating root: unexpected additional properties [\"" + other + "\"]");
    }
  }

  // All the names at once, in their own order, in name order and reversed.
  json::Object props;
  // The names go in by growing length, which is the first of the three orders tried below. A
  // lookup that guesses the next member from the schema's order has to cope with the other two.
  for (const std::string& name : names) props[name] = integer;
  ResolvedPtr all = record(props);
  ASSERT_TRUE(all);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& order : {names, sorted, std::vector<std::string>(names.rbegin(), names.rend())}) {
    json::Object obj;
    for (const std::string& name : order) obj[name] = 1.0;
    EXPECT_TRUE(all->IsValid(json::Value(obj)));
    // Spoils the last member in the given order, so a walk that stopped early or lost its place
    // after a mismatch would wrongly accept the object.
    obj[order.back()] = "x";
    EXPECT_FALSE(all->IsValid(json::Value(obj)));
  }
}

// The text alone proves the plain shapes of tool output valid, and never
// proves anything the parsed value would fail.
TEST(ProvesValid, PlainShapesFromTheirText) {
  // A nullable list of closed records, and below it an open map whose values must all be integers.
  // Both use only keywords that the check of the text can handle.
  constexpr std::string_view kAlerts =
      R"({"type":["null","array"],"items":{"type":"object","properties":{"event":{"type":"string"},)"
      R"("area":{"type":"string"}},"required":["event","area"],"additionalProperties":false}})";
  constexpr std::string_view kMap = R"({"type":"object","additionalProperties":{"type":"integer"}})";
  const std::string period =
      R"({"name":"Tonight","temperature":52,"temperatureUnit":"F","windSpeed":"5 mph","windDirection":"S",)"
      R"("detailedForecast":"Clear"})";
  struct Row {
    const char* name;
    std::string_view schema;
    std::string text;
    bool proven;
  };
  const Row rows[] = {
      {"forecast", kForecastOutput, R"({"latitude":39.7,"longitude":-97,"periods":[)" + period + "," + period + "]}",
       true},
      {"forecast, members in name order", kForecastOutput,
       R"({"latitude":39.7,"longitude":-97,"periods":[{"detailedForecast":"x","name":"a","temperature":1,)"
       R"("temperatureUnit":"F","windDirection":"S","windSpeed":"1"}]})",
       true},
      {"null list", kForecastOutput, R"({"latitude":1,"longitude":2,"periods":null})", true},
      {"empty list", kAlerts, "[]", true},
      {"integral number for an integer", kForecastOutput,
       R"({"latitude":1,"longitude":2,"periods":[{"name":"a","temperature":4.0,"temperatureUnit":"F",)"
       R"("windSpeed":"1","windDirection":"S","detailedForecast":"x"}]})",
       true},
      {"alerts", kAlerts, R"([{"event":"Heat","area":"Coast"},{"area":"Inland","event":"Wind"}])", true},
      {"escapes in names and texts", kAlerts, R"([{"ev\u0065nt":"a\"b\\c\u00e9","area":"\n"}])", true},
      {"whitespace", kAlerts, " [ { \"event\" : \"a\" ,\n\"area\":\"b\" } ] ", true},
      {"map of integers", kMap, R"({"a":1,"b":2.0,"c":-3e2})", true},
      {"missing member", kAlerts, R"([{"event":"Heat"}])", false},
      {"extra member", kAlerts, R"([{"event":"Heat","area":"x","severity":"y"}])", false},
      {"wrong type", kAlerts, R"([{"event":1,"area":"x"}])", false},
      {"fraction for an integer", kForecastOutput,
       R"({"latitude":1,"longitude":2,"periods":[{"name":"a","temperature":4.5,"temperatureUnit":"F",)"
       R"("windSpeed":"1","windDirection":"S","detailedForecast":"x"}]})",
       false},
      {"number out of range", kMap, R"({"a":1e400})", false},
      {"not a list", kAlerts, R"({"event":"a","area":"b"})", false},
      {"map with a string", kMap, R"({"a":"1"})", false},
      {"cut short", kAlerts, R"([{"event":"a","area":"b"})", false},
      {"text after the value", kAlerts, "[] []", false},
      {"bad escape", kAlerts, R"([{"event":"\q","area":"b"}])", false},
      {"more than plain keywords", R"({"type":"array","items":{"type":"string","pattern":"^a"}})", R"(["a"])",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResolvedPtr r = MustResolve(row.schema);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ProvesValid(row.text), row.proven);
    // Some rows do not parse at all, so the parsed value is looked at only for proven ones. For
    // those it must exist and pass IsValid, which is the promise a caller relies on when it skips
    // parsing.
    auto parsed = json::Parse(row.text);
    if (row.proven) {
      ASSERT_TRUE(parsed);
      EXPECT_TRUE(r->IsValid(*parsed));
    }
  }
}

// Four threads share one resolved schema with no lock, 2000 rounds each. Checking must therefore
// not change the schema in a way that threads could see.
TEST(Validate, ConcurrentUse) {
  ResolvedPtr r = MustResolve(kForecastOutput);
  ASSERT_TRUE(r);
  json::Value good = Instance(
      R"({"latitude":1,"longitude":2,"periods":[{"name":"a","temperature":1,"temperatureUnit":"F",)"
      R"("windSpeed":"1","windDirection":"N","detailedForecast":"x"}]})");
  json::Value bad = Instance(R"({"latitude":1})");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        // Each round takes both paths, a valid value through IsValid and an invalid one through
        // Validate. Errors are counted in an atomic and tested once, after all threads have been
        // joined.
        if (!r->IsValid(good) || r->Validate(bad).IsNil()) wrong++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- defaults ----

TEST(ApplyDefaults, FillsMissingOptionalMembers) {
  // The defaults arrive by different routes: directly, through a $ref, and inside another default,
  // where "opts" starts as {} and then gets its own member "deep". "req" has a default too but is
  // also required.
  ResolvedPtr r = MustResolve(R"({
    "type":"object",
    "$defs":{"unit":{"type":"string","default":"F"}},
    "properties":{
      "count":{"type":"integer","default":5},
      "name":{"type":"string","default":"x"},
      "unit":{"$ref":"#/$defs/unit"},
      "opts":{"type":"object","properties":{"deep":{"default":[1]}},"default":{}},
      "req":{"type":"string","default":"never"}
    },
    "required":["req"]
  })", ResolveOptions{.ValidateDefaults = true});
  ASSERT_TRUE(r);
  json::Value v = Instance(R"({"name":"given"})");
  // Fills v in place and returns an error that tests false on success. The name already given
  // stays, count and unit are added, and opts is created and then filled in turn.
  ASSERT_FALSE(r->ApplyDefaults(v));
  // The expected value is parsed with Doubles because Boost.JSON does not treat an int64 5 and a
  // double 5.0 as equal.
  EXPECT_EQ(v, Doubles(R"({"name":"given","count":5,"unit":"F","opts":{"deep":[1]}})"));
  // The schema's default is copied, not shared.
  v.get_object()["opts"].get_object()["deep"].get_array().push_back(2);
  json::Value again = json::Object();
  ASSERT_FALSE(r->ApplyDefaults(again));
  EXPECT_EQ(again.at("opts"), Doubles(R"({"deep":[1]})"));
  // Required members are not invented, so their absence is still reported.
  EXPECT_EQ(r->Validate(again).Text(), R"(validating root: required: missing properties: ["req"])");

  // A value that is not an object is left as it is, and this is not an error, even though the
  // schema asks for an object. Reporting the wrong type is left to Validate.
  json::Value not_object = Instance("[1]");
  EXPECT_FALSE(r->ApplyDefaults(not_object));
  EXPECT_EQ(not_object, Instance("[1]"));
}
}  // namespace
}  // namespace tavrin::jsonschema
