// JSON Schema reading, writing, resolution and validation of random schemas.
//
// Input: a schema's JSON text, optionally followed by a NUL byte and the JSON
// text of one more instance. The schema is read, written and read again
// (the writing must be stable, and a deep copy must write the same), then
// resolved with and without a base URI, a document registry and default
// checking, and every instance of a small fixed set (plus the extra one) is
// validated: Validate and IsValid must agree, and the schema read back from
// its own writing must resolve and judge alike. Defaults are applied to the
// object instances.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include <tavrin/json/json.h>
#include <tavrin/json/value.h>
#include <tavrin/jsonschema/resolve.h>
#include <tavrin/jsonschema/schema.h>

namespace {

const std::vector<tavrin::json::Value>& Instances() {
  static const std::vector<tavrin::json::Value> values = [] {
    std::vector<tavrin::json::Value> out;
    for (std::string_view text : {
             "null", "true", "false", "0", "-0", "1", "-1", "2.5", "1e300", "-9007199254740993",
             "18446744073709551616", "\"\"", "\"a\"", "\"abc\"", "\"2024-02-29T12:00:00Z\"",
             "\"\\u00e9t\\u00e9 \\ud83d\\ude00\"", "\"https://example.com/a?b#c\"", "[]", "[1,2,3]",
             "[1,1]", "[\"a\",null,{}]", "[[[]]]", "{}", "{\"a\":1}", "{\"a\":\"x\",\"b\":[true],\"c\":{\"d\":null}}",
             "{\"latitude\":40.7,\"longitude\":-74}", "{\"state\":\"CA\"}", "{\"\":0,\"aa\":[{},{\"a\":{}}]}",
         }) {
      out.push_back(*tavrin::json::Parse(text));
    }
    return out;
  }();
  return values;
}

const tavrin::jsonschema::Registry& Documents() {
  static const tavrin::jsonschema::Registry registry = [] {
    tavrin::jsonschema::Registry r;
    tavrin::base::Error err = r.AddJSON("https://example.com/other.json", R"({
      "$id": "https://example.com/other.json",
      "$defs": {"pos": {"type": "number", "minimum": 0}, "name": {"type": "string", "maxLength": 4}},
      "type": "object", "properties": {"a": {"$ref": "#/$defs/pos"}}})");
    FUZZ_CHECK(!err, "registering the fixed document", err);
    return r;
  }();
  return registry;
}

struct Verdicts {
  bool resolved = false;
  std::vector<bool> valid;
};

Verdicts Judge(const tavrin::jsonschema::SchemaPtr& schema, const tavrin::jsonschema::ResolveOptions& opts,
               const std::vector<const tavrin::json::Value*>& instances) {
  Verdicts out;
  auto resolved = tavrin::jsonschema::Resolve(schema, opts);
  if (!resolved) {
    FUZZ_CHECK(!resolved.error().Text().empty(), "errors have a text");
    return out;
  }
  out.resolved = true;
  for (const tavrin::json::Value* v : instances) {
    tavrin::base::Error err = (*resolved)->Validate(*v);
    bool ok = (*resolved)->IsValid(*v);
    FUZZ_CHECK(err.IsNil() == ok, "Validate and IsValid agree", err);
    if (err) FUZZ_CHECK(!err.Text().empty(), "errors have a text");
    out.valid.push_back(ok);
    if (v->is_object()) {
      tavrin::json::Value copy = *v;
      (void)(*resolved)->ApplyDefaults(copy);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  std::string_view extra;
  if (size_t nul = data.find('\0'); nul != std::string_view::npos) {
    extra = data.substr(nul + 1);
    data = data.substr(0, nul);
  }

  auto schema = tavrin::jsonschema::FromJSON(data);
  if (!schema) {
    FUZZ_CHECK(!schema.error().Text().empty(), "errors have a text");
    return 0;
  }
  auto text = tavrin::jsonschema::ToJSON(**schema);
  if (!text) {
    // Only a schema with both a type and a type list cannot be written.
    FUZZ_CHECK(!(*schema)->Type.empty() && !(*schema)->Types.empty(), "writing a read schema",
               text.error());
    return 0;
  }
  auto back = tavrin::jsonschema::FromJSON(*text);
  FUZZ_CHECK(back.has_value(), *text, back.error());
  auto again = tavrin::jsonschema::ToJSON(**back);
  FUZZ_CHECK(again.has_value() && *again == *text, "writing is stable", *text);
  auto copy = tavrin::jsonschema::ToJSON(*tavrin::jsonschema::Clone(**schema));
  FUZZ_CHECK(copy.has_value() && *copy == *text, "a deep copy writes the same", *text);

  std::vector<const tavrin::json::Value*> instances;
  for (const tavrin::json::Value& v : Instances()) instances.push_back(&v);
  tavrin::base::Result<tavrin::json::Value> extra_value = tavrin::json::Parse(extra);
  if (!extra.empty() && extra_value) instances.push_back(&*extra_value);

  const tavrin::jsonschema::ResolveOptions variants[] = {
      {},
      {.BaseURI = "https://example.com/root.json", .Documents = &Documents(), .ValidateDefaults = true},
  };
  for (const auto& opts : variants) {
    Verdicts first = Judge(*schema, opts, instances);
    Verdicts second = Judge(*back, opts, instances);
    FUZZ_CHECK(first.resolved == second.resolved, "the written schema resolves alike", *text);
    FUZZ_CHECK(first.valid == second.valid, "the written schema judges alike", *text);
  }
  return 0;
}
