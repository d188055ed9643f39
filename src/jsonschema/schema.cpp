/*
 * Turns JSON values into trees of Schema nodes and such trees back into JSON. Reading runs from
 * FromValue into one Reader, which looks each object key up in a static table and calls the
 * handler found there; handlers for nested schemas return to Read with a longer path and a larger
 * depth. Writing runs from EncodeJSON into SchemaWriter, which emits the fields that are set in a
 * fixed order and recurses in the same way. Both directions have a depth limit and stop at the
 * first error: Read returns it, while the writer leaves it in the json::Writer.
 */
#include <tavrin/jsonschema/schema.h>

#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>

#include <tavrin/base/format.h>
#include <tavrin/json/json.h>
#include "children.h"

namespace tavrin::jsonschema {

// Write fails with this when Type and Types are both non-empty, because the output has a single
// "type" key for the two. KwType does not produce that state, as either form clears the other.
const base::Error ErrBothTypes = base::New("both Type and Types are set; at most one should be");

// A schema is empty when it equals a default-built one, which is also what the JSON schema true
// reads as. The test rests on Schema's own equality: a field left out of that equality would go
// unnoticed here and be lost when Write emits a bare true.
bool Schema::IsEmpty() const {
  static const Schema empty;
  return *this == empty;
}

// False has the shape {"not": {}} and nothing beside it. Not is cleared on a copy and the rest
// compared with the empty schema, so {"not": {}, "title": "x"} does not count as False even though
// it rejects the same values; otherwise Write would drop the title.
bool Schema::IsFalse() const {
  if (!Not || !Not->IsEmpty()) return false;
  Schema rest = *this;
  rest.Not = nullptr;
  return rest.IsEmpty();
}

// Makes a new node at each call, so a caller may change the result without altering another
// schema.
SchemaPtr True() { return std::make_shared<Schema>(); }

// Builds the one shape that IsFalse recognises. The two have to change together, or a false that
// was read would no longer be written back as false.
SchemaPtr False() {
  auto s = std::make_shared<Schema>();
  s->Not = True();
  return s;
}

namespace {

// Copies the node first, which leaves its child slots pointing at the originals, and then replaces
// each slot with a clone. The memo maps an original to its copy, so a child shared by two parents
// is still shared in the result.
SchemaPtr CloneMemo(const Schema& s, std::unordered_map<const Schema*, SchemaPtr>& memo) {
  auto copy = std::make_shared<Schema>(s);
  // Registered before the children are visited: a cycle that leads back to s then finds this copy
  // instead of recursing without end.
  memo.emplace(&s, copy);
  detail::ForEachChild(*copy, [&](std::string_view, std::string_view, SchemaPtr& slot) {
    auto it = memo.find(slot.get());
    slot = it != memo.end() ? it->second : CloneMemo(*slot, memo);
  });
  return copy;
}

// ---- reading ----

// Schemas nest far less deeply than JSON may; the limit keeps hostile input
// from exhausting the stack of the recursive reader.
constexpr int kMaxReadDepth = 512;
// A named string and not a literal, so that Read can bind a reference to either this or the path;
// with a literal the conditional there would build a temporary string at every call.
const std::string kRoot = "root";

// Names a value for error texts. The three number representations share one name, because the
// difference between them comes from parsing and says nothing about the kind of value that was
// given.
const char* KindName(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "?";
}

// Reads one schema tree. The keyword handlers share one signature so that the table can hold them
// as member pointers, and they return a bare reason such as "want a string, got number", to which
// Read adds the location. On null a handler leaves its field as it is, except for default and
// const, where null is a value like any other.
class Reader {
 public:
  base::Result<SchemaPtr> Read(const json::Value& v, const std::string& path, int depth);

 private:
  using Handler = base::Error (Reader::*)(Schema& s, const json::Value& v, const std::string& path,
                                          int depth);
  static const std::unordered_map<std::string_view, std::pair<Handler, size_t>>& Table();

  static base::Error WantErr(std::string_view want, const json::Value& v) {
    return base::Errorf("want %s, got %s", want, KindName(v));
  }
  static base::Error GetString(const json::Value& v, std::string& out) {
    if (!v.is_string()) return WantErr("a string", v);
    out.assign(v.get_string().data(), v.get_string().size());
    return {};
  }
  static base::Error GetBool(const json::Value& v, bool& out) {
    if (!v.is_bool()) return WantErr("a boolean", v);
    out = v.get_bool();
    return {};
  }
  // Integers are converted to double, which rounds above 2^53: a limit of 9007199254740993 is
  // stored as 9007199254740992.
  static base::Error GetNumber(const json::Value& v, std::optional<double>& out) {
    if (v.is_double()) {
      out = v.get_double();
    } else if (v.is_int64()) {
      out = static_cast<double>(v.get_int64());
    } else if (v.is_uint64()) {
      out = static_cast<double>(v.get_uint64());
    } else {
      return WantErr("a number", v);
    }
    return {};
  }
  // Accepts any number without a fraction, whichever representation it was parsed into, and clamps
  // what does not fit instead of failing.
  static base::Error GetInt(const json::Value& v, std::optional<int64_t>& out) {
    if (v.is_int64()) {
      out = v.get_int64();
      return {};
    }
    if (v.is_uint64()) {
      uint64_t u = v.get_uint64();
      // The cast back to a signed type needs a value of at most 9223372036854775807; larger ones,
      // such as 18446744073709551615, become that maximum.
      out = u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                ? std::numeric_limits<int64_t>::max()
                : static_cast<int64_t>(u);
      return {};
    }
    if (v.is_double()) {
      double d = v.get_double();
      // 2.0 is an integer; counts beyond int64 cannot matter to any instance.
      if (std::isfinite(d) && std::floor(d) == d) {
        // 9.2e18 lies just below 2^63, so whatever gets past both range tests fits the cast;
        // converting a double outside the int64_t range is undefined behaviour. 1e19 becomes the
        // maximum and 2.0 becomes 2.
        if (d >= 9.2e18) {
          out = std::numeric_limits<int64_t>::max();
        } else if (d <= -9.2e18) {
          out = std::numeric_limits<int64_t>::min();
        } else {
          out = static_cast<int64_t>(d);
        }
        return {};
      }
    }
    // Reached by values that are no numbers and by doubles with a fraction: 2.5 fails the floor
    // test and is reported as "want an integer, got number".
    return WantErr("an integer", v);
  }

  // On null, out stays untouched and the caller decides what that means: a single keyword stays
  // unset, SubList puts True() in its place and SubMap drops the entry. The depth grows here and
  // not in the list and map helpers, so a schema inside a list is one level down, not two.
  base::Error Sub(const json::Value& v, const std::string& path, int depth, SchemaPtr& out) {
    if (v.is_null()) return {};
    auto r = Read(v, path, depth + 1);
    if (!r) {
      // Set after the inner Read has put its path into the error. The Read calls further out see
      // the flag and pass the error on unchanged, so a message names one location, the innermost.
      nested_failed_ = true;
      return r.error();
    }
    out = std::move(*r);
    return {};
  }
  // Null elements are kept as schemas that accept everything, because positions carry meaning in
  // prefixItems: [null, {"type": "string"}] gives two entries and the string schema stays at index
  // 1.
  base::Error SubList(const json::Value& v, const std::string& path, int depth,
                      std::vector<SchemaPtr>& out) {
    if (v.is_null()) return {};
    if (!v.is_array()) return WantErr("an array of schemas", v);
    out.clear();
    const auto& a = v.get_array();
    for (size_t i = 0; i < a.size(); i++) {
      SchemaPtr s;
      if (base::Error err = Sub(a[i], path + "/" + std::to_string(i), depth, s)) return err;
      out.push_back(s ? s : True());
    }
    return {};
  }
  // A std::map sorts its keys, so the order of the JSON object survives only in order, when the
  // caller passes one. A key enters order together with its schema; a null entry is therefore
  // absent from both.
  base::Error SubMap(const json::Value& v, const std::string& path, int depth,
                     std::map<std::string, SchemaPtr>& out, std::vector<std::string>* order) {
    if (v.is_null()) return {};
    if (!v.is_object()) return WantErr("an object of schemas", v);
    out.clear();
    if (order) order->clear();
    for (const auto& kv : v.get_object()) {
      std::string key(kv.key());
      SchemaPtr s;
      if (base::Error err = Sub(kv.value(), path + "/" + key, depth, s)) return err;
      if (!s) continue;
      if (order) order->push_back(key);
      out[key] = std::move(s);
    }
    return {};
  }
  // Stops at the first element that is no string and names its kind: ["a", 1] gives "want an array
  // of strings, got number". By then out may hold some elements, which does no harm because Read
  // drops the whole schema on an error.
  static base::Error StringList(const json::Value& v, std::vector<std::string>& out) {
    if (v.is_null()) return {};
    if (!v.is_array()) return WantErr("an array of strings", v);
    out.clear();
    for (const auto& e : v.get_array()) {
      if (!e.is_string()) return WantErr("an array of strings", e);
      out.emplace_back(e.get_string());
    }
    return {};
  }

// These macros stamp out handlers that differ only in the member they fill and in how the value is
// converted. Path and depth stay unnamed where the value contains no schema, but they must be
// there to fit Handler.
#define TAVRIN_STRING_KW(Name, Member)                                                  \
  base::Error Name(Schema& s, const json::Value& v, const std::string&, int) {           \
    if (v.is_null()) return {};                                                          \
    return GetString(v, s.Member);                                                       \
  }
#define TAVRIN_BOOL_KW(Name, Member)                                                    \
  base::Error Name(Schema& s, const json::Value& v, const std::string&, int) {           \
    if (v.is_null()) return {};                                                          \
    return GetBool(v, s.Member);                                                         \
  }
#define TAVRIN_NUMBER_KW(Name, Member)                                                  \
  base::Error Name(Schema& s, const json::Value& v, const std::string&, int) {           \
    if (v.is_null()) return {};                                                          \
    return GetNumber(v, s.Member);                                                       \
  }
#define TAVRIN_INT_KW(Name, Member)                                                     \
  base::Error Name(Schema& s, const json::Value& v, const std::string&, int) {           \
    if (v.is_null()) return {};                                                          \
    return GetInt(v, s.Member);                                                          \
  }
// Kw has to be a string literal: the compiler joins it to "/" before the result is appended to
// path, so "items" below /properties/a gives /properties/a/items. Its spelling should equal the
// key in Table, as error texts show this path.
#define TAVRIN_SUB_KW(Name, Kw, Member)                                                 \
  base::Error Name(Schema& s, const json::Value& v, const std::string& path, int depth) { \
    return Sub(v, path + "/" Kw, depth, s.Member);                                       \
  }
#define TAVRIN_LIST_KW(Name, Kw, Member)                                                \
  base::Error Name(Schema& s, const json::Value& v, const std::string& path, int depth) { \
    return SubList(v, path + "/" Kw, depth, s.Member);                                   \
  }
// Passes no order list, so these maps are written back in sorted key order.
#define TAVRIN_MAP_KW(Name, Kw, Member)                                                 \
  base::Error Name(Schema& s, const json::Value& v, const std::string& path, int depth) { \
    return SubMap(v, path + "/" Kw, depth, s.Member, nullptr);                           \
  }

  // A handler generated here takes effect through its entry in Table; a keyword without an entry
  // ends up in Extra, even if a handler for it exists.
  TAVRIN_STRING_KW(KwID, ID)
  TAVRIN_STRING_KW(KwSchema, SchemaURI)
  TAVRIN_STRING_KW(KwRef, Ref)
  TAVRIN_STRING_KW(KwComment, Comment)
  TAVRIN_STRING_KW(KwAnchor, Anchor)
  TAVRIN_STRING_KW(KwDynamicAnchor, DynamicAnchor)
  TAVRIN_STRING_KW(KwDynamicRef, DynamicRef)
  TAVRIN_STRING_KW(KwTitle, Title)
  TAVRIN_STRING_KW(KwDescription, Description)
  TAVRIN_STRING_KW(KwPattern, Pattern)
  TAVRIN_STRING_KW(KwContentEncoding, ContentEncoding)
  TAVRIN_STRING_KW(KwContentMediaType, ContentMediaType)
  TAVRIN_STRING_KW(KwFormat, Format)
  TAVRIN_BOOL_KW(KwDeprecated, Deprecated)
  TAVRIN_BOOL_KW(KwReadOnly, ReadOnly)
  TAVRIN_BOOL_KW(KwWriteOnly, WriteOnly)
  TAVRIN_BOOL_KW(KwUniqueItems, UniqueItems)
  TAVRIN_NUMBER_KW(KwMultipleOf, MultipleOf)
  TAVRIN_NUMBER_KW(KwMinimum, Minimum)
  TAVRIN_NUMBER_KW(KwMaximum, Maximum)
  TAVRIN_NUMBER_KW(KwExclusiveMinimum, ExclusiveMinimum)
  TAVRIN_NUMBER_KW(KwExclusiveMaximum, ExclusiveMaximum)
  TAVRIN_INT_KW(KwMinLength, MinLength)
  TAVRIN_INT_KW(KwMaxLength, MaxLength)
  TAVRIN_INT_KW(KwMinItems, MinItems)
  TAVRIN_INT_KW(KwMaxItems, MaxItems)
  TAVRIN_INT_KW(KwMinContains, MinContains)
  TAVRIN_INT_KW(KwMaxContains, MaxContains)
  TAVRIN_INT_KW(KwMinProperties, MinProperties)
  TAVRIN_INT_KW(KwMaxProperties, MaxProperties)
  TAVRIN_SUB_KW(KwItems, "items", Items)
  TAVRIN_SUB_KW(KwAdditionalItems, "additionalItems", AdditionalItems)
  TAVRIN_SUB_KW(KwContains, "contains", Contains)
  TAVRIN_SUB_KW(KwUnevaluatedItems, "unevaluatedItems", UnevaluatedItems)
  TAVRIN_SUB_KW(KwAdditionalProperties, "additionalProperties", AdditionalProperties)
  TAVRIN_SUB_KW(KwPropertyNames, "propertyNames", PropertyNames)
  TAVRIN_SUB_KW(KwUnevaluatedProperties, "unevaluatedProperties", UnevaluatedProperties)
  TAVRIN_SUB_KW(KwNot, "not", Not)
  TAVRIN_SUB_KW(KwIf, "if", If)
  TAVRIN_SUB_KW(KwThen, "then", Then)
  TAVRIN_SUB_KW(KwElse, "else", Else)
  TAVRIN_SUB_KW(KwContentSchema, "contentSchema", ContentSchema)
  TAVRIN_LIST_KW(KwPrefixItems, "prefixItems", PrefixItems)
  TAVRIN_LIST_KW(KwAllOf, "allOf", AllOf)
  TAVRIN_LIST_KW(KwAnyOf, "anyOf", AnyOf)
  TAVRIN_LIST_KW(KwOneOf, "oneOf", OneOf)
  TAVRIN_MAP_KW(KwDefs, "$defs", Defs)
  TAVRIN_MAP_KW(KwDefinitions, "definitions", Definitions)
  TAVRIN_MAP_KW(KwPatternProperties, "patternProperties", PatternProperties)
  TAVRIN_MAP_KW(KwDependentSchemas, "dependentSchemas", DependentSchemas)

#undef TAVRIN_STRING_KW
#undef TAVRIN_BOOL_KW
#undef TAVRIN_NUMBER_KW
#undef TAVRIN_INT_KW
#undef TAVRIN_SUB_KW
#undef TAVRIN_LIST_KW
#undef TAVRIN_MAP_KW

  base::Error KwType(Schema& s, const json::Value& v, const std::string&, int) {
    if (v.is_null()) return {};
    if (v.is_string()) {
      // Either form empties the other field, so a schema that was read has Type or Types but not
      // both, which Write insists on.
      s.Type = std::string(v.get_string());
      s.Types.clear();
      return {};
    }
    if (v.is_array()) {
      s.Type.clear();
      return StringList(v, s.Types);
    }
    return WantErr("a string or an array of strings", v);
  }
  // The one map whose key order is recorded, which lets Write emit the properties in the order
  // they were read.
  base::Error KwProperties(Schema& s, const json::Value& v, const std::string& path, int depth) {
    return SubMap(v, path + "/properties", depth, s.Properties, &s.PropertyOrder);
  }
  // The values are stored as raw JSON and not read as schemas, so they get no nested error paths
  // and count nothing towards the depth limit.
  base::Error KwDependencies(Schema& s, const json::Value& v, const std::string&, int) {
    if (v.is_null()) return {};
    if (!v.is_object()) return WantErr("an object", v);
    s.Dependencies.clear();
    for (const auto& kv : v.get_object()) s.Dependencies[std::string(kv.key())] = kv.value();
    return {};
  }
  base::Error KwVocabulary(Schema& s, const json::Value& v, const std::string&, int) {
    if (v.is_null()) return {};
    if (!v.is_object()) return WantErr("an object of booleans", v);
    s.Vocabulary.clear();
    for (const auto& kv : v.get_object()) {
      if (!kv.value().is_bool()) return WantErr("an object of booleans", kv.value());
      s.Vocabulary[std::string(kv.key())] = kv.value().get_bool();
    }
    return {};
  }
  // There is no null test, because a default of null differs from having no default: {"default":
  // null} sets the optional and is written back as it came.
  base::Error KwDefault(Schema& s, const json::Value& v, const std::string&, int) {
    s.Default = v;
    return {};
  }
  // Null is stored here too, since {"const": null} demands the value null.
  base::Error KwConst(Schema& s, const json::Value& v, const std::string&, int) {
    s.Const = v;
    return {};
  }
  base::Error KwEnum(Schema& s, const json::Value& v, const std::string&, int) {
    if (v.is_null()) return {};
    if (!v.is_array()) return WantErr("an array", v);
    // An empty array still fills the optional, which keeps {"enum": []} apart from a schema
    // without enum. Write tests the optional and not the size, so the difference survives a round
    // trip.
    s.Enum.emplace(v.get_array().begin(), v.get_array().end());
    return {};
  }
  base::Error KwExamples(Schema& s, const json::Value& v, const std::string&, int) {
    if (v.is_null()) return {};
    if (!v.is_array()) return WantErr("an array", v);
    s.Examples.assign(v.get_array().begin(), v.get_array().end());
    return {};
  }
  base::Error KwRequired(Schema& s, const json::Value& v, const std::string&, int) {
    return StringList(v, s.Required);
  }
  // True once a nested schema has failed. Nothing clears it, so a Reader serves one top-level
  // read; FromValue makes a new one each time.
  bool nested_failed_ = false;

  base::Error KwDependentRequired(Schema& s, const json::Value& v, const std::string&, int) {
    if (v.is_null()) return {};
    if (!v.is_object()) return WantErr("an object of string arrays", v);
    s.DependentRequired.clear();
    for (const auto& kv : v.get_object()) {
      std::vector<std::string> names;
      if (base::Error err = StringList(kv.value(), names)) return err;
      s.DependentRequired[std::string(kv.key())] = std::move(names);
    }
    return {};
  }
};

// Built on first use, with the initialisation guarded by the rules for function-local statics. The
// map is allocated and not freed, so it remains usable while other statics are being destroyed.
// The keys are views of string literals, which live as long as the program; a view of a temporary
// string would dangle.
const std::unordered_map<std::string_view, std::pair<Reader::Handler, size_t>>& Reader::Table() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, std::pair<Handler, size_t>>();
    auto add = [t](std::string_view k, Handler h) { t->emplace(k, std::pair(h, t->size())); };
    add("type", &Reader::KwType);
    add("properties", &Reader::KwProperties);
    add("dependencies", &Reader::KwDependencies);
    add("items", &Reader::KwItems);
    add("$id", &Reader::KwID);
    add("$schema", &Reader::KwSchema);
    add("$ref", &Reader::KwRef);
    add("$comment", &Reader::KwComment);
    add("$defs", &Reader::KwDefs);
    add("definitions", &Reader::KwDefinitions);
    add("$anchor", &Reader::KwAnchor);
    add("$dynamicAnchor", &Reader::KwDynamicAnchor);
    add("$dynamicRef", &Reader::KwDynamicRef);
    add("$vocabulary", &Reader::KwVocabulary);
    add("title", &Reader::KwTitle);
    add("description", &Reader::KwDescription);
    add("default", &Reader::KwDefault);
    add("deprecated", &Reader::KwDeprecated);
    add("readOnly", &Reader::KwReadOnly);
    add("writeOnly", &Reader::KwWriteOnly);
    add("examples", &Reader::KwExamples);
    add("enum", &Reader::KwEnum);
    add("const", &Reader::KwConst);
    add("multipleOf", &Reader::KwMultipleOf);
    add("minimum", &Reader::KwMinimum);
    add("maximum", &Reader::KwMaximum);
    add("exclusiveMinimum", &Reader::KwExclusiveMinimum);
    add("exclusiveMaximum", &Reader::KwExclusiveMaximum);
    add("minLength", &Reader::KwMinLength);
    add("maxLength", &Reader::KwMaxLength);
    add("pattern", &Reader::KwPattern);
    add("prefixItems", &Reader::KwPrefixItems);
    add("minItems", &Reader::KwMinItems);
    add("maxItems", &Reader::KwMaxItems);
    add("additionalItems", &Reader::KwAdditionalItems);
    add("uniqueItems", &Reader::KwUniqueItems);
    add("contains", &Reader::KwContains);
    add("minContains", &Reader::KwMinContains);
    add("maxContains", &Reader::KwMaxContains);
    add("unevaluatedItems", &Reader::KwUnevaluatedItems);
    add("minProperties", &Reader::KwMinProperties);
    add("maxProperties", &Reader::KwMaxProperties);
    add("required", &Reader::KwRequired);
    add("dependentRequired", &Reader::KwDependentRequired);
    add("patternProperties", &Reader::KwPatternProperties);
    add("additionalProperties", &Reader::KwAdditionalProperties);
    add("propertyNames", &Reader::KwPropertyNames);
    add("unevaluatedProperties", &Reader::KwUnevaluatedProperties);
    add("allOf", &Reader::KwAllOf);
    add("anyOf", &Reader::KwAnyOf);
    add("oneOf", &Reader::KwOneOf);
    add("not", &Reader::KwNot);
    add("if", &Reader::KwIf);
    add("then", &Reader::KwThen);
    add("else", &Reader::KwElse);
    add("dependentSchemas", &Reader::KwDependentSchemas);
    add("contentEncoding", &Reader::KwContentEncoding);
    add("contentMediaType", &Reader::KwContentMediaType);
    add("contentSchema", &Reader::KwContentSchema);
    add("format", &Reader::KwFormat);
    return t;
  }();
  return *table;
}

base::Result<SchemaPtr> Reader::Read(const json::Value& v, const std::string& path, int depth) {
  const std::string& where = path.empty() ? kRoot : path;
  // The root has depth 0 and depth 512 still passes, so 513 nested levels can be read. The test
  // comes before the value is examined and thus before any further recursion.
  if (depth > kMaxReadDepth) {
    return base::Unexpected(base::Errorf("schema at %s: nested too deeply", where));
  }
  if (v.is_bool()) return v.get_bool() ? True() : False();
  if (!v.is_object()) {
    return base::Unexpected(
        base::Errorf("schema at %s: want an object or a boolean, got %s", where, KindName(v)));
  }
  auto s = std::make_shared<Schema>();
  const auto& table = Table();
  for (const auto& kv : v.get_object()) {
    auto it = table.find(kv.key());
    if (it == table.end()) {
      // Unknown keywords are kept as raw JSON so that Write can emit them again. Schemas inside
      // them are not read.
      s->Extra[std::string(kv.key())] = kv.value();
      continue;
    }
    // Handlers run in the order of the members in the document, and the first failure ends the
    // read. The half-filled s is dropped then, so callers get a complete schema or an error.
    base::Error err = (this->*(it->second.first))(*s, kv.value(), path, depth);
    if (err) {
      // Errors of nested schemas already name their own location.
      if (nested_failed_) return base::Unexpected(err);
      // For {"properties": {"a": {"minLength": "x"}}} the inner Read has the path /properties/a
      // and returns: schema at /properties/a: "minLength": want an integer, got string.
      return base::Unexpected(base::Errorf("schema at %s: %q: %w", where, kv.key(), err));
    }
  }
  return s;
}

// ---- writing ----

constexpr int kMaxWriteDepth = 1000;

// Writes one schema tree into a json::Writer it does not own. Failure is recorded in that writer
// alone, so the helpers below return nothing and need no error handling of their own.
class SchemaWriter {
 public:
  explicit SchemaWriter(json::Writer& w) : w_(w) {}

  void Write(const Schema& s, int depth) {
    // After a failure the calls still pending return here at once, so the first error is the one
    // reported and a cyclic schema unwinds without further work.
    if (!w_.ok()) return;
    if (depth > kMaxWriteDepth) {
      w_.Fail(base::New("schema nested too deeply to write (a cycle?)"));
      return;
    }
    if (!s.Type.empty() && !s.Types.empty()) {
      w_.Fail(ErrBothTypes);
      return;
    }
    // Both boolean forms are settled before BeginObject, since they are written as bare values. An
    // empty schema therefore comes out as true, also when it was read from {}.
    if (s.IsEmpty()) {
      w_.Bool(true);
      return;
    }
    if (s.IsFalse()) {
      w_.Bool(false);
      return;
    }
    w_.BeginObject();
    if (!s.Type.empty()) {
      w_.Key("type");
      w_.String(s.Type);
    } else if (!s.Types.empty()) {
      w_.Key("type");
      StringList(s.Types);
    }
    if (!s.Properties.empty()) {
      w_.Key("properties");
      w_.BeginObject();
      // Holds pointers to the keys of s.Properties and no copies; map nodes do not move, and s is
      // not changed while writing.
      std::vector<const std::string*> done;
      auto written = [&](const std::string& name) {
        for (const std::string* d : done) {
          if (*d == name) return true;
        }
        return false;
      };
      // PropertyOrder is a hint and may disagree with the map. With the order b, a, b, x and the
      // properties a, b and c, this loop writes b and a, skipping the repeated b and the unknown
      // x, and the next loop adds c.
      for (const std::string& name : s.PropertyOrder) {
        auto it = s.Properties.find(name);
        if (it == s.Properties.end() || !it->second || written(name)) continue;
        done.push_back(&it->first);
        w_.Key(name);
        Write(*it->second, depth + 1);
      }
      for (const auto& [name, sub] : s.Properties) {
        if (!sub || written(name)) continue;
        w_.Key(name);
        Write(*sub, depth + 1);
      }
      w_.EndObject();
    }
    if (!s.Dependencies.empty()) {
      w_.Key("dependencies");
      w_.BeginObject();
      for (const auto& [k, v] : s.Dependencies) {
        w_.Key(k);
        json::WriteValue(w_, v);
      }
      w_.EndObject();
    }
    Sub("items", s.Items, depth);
    Str("$id", s.ID);
    Str("$schema", s.SchemaURI);
    Str("$ref", s.Ref);
    Str("$comment", s.Comment);
    Map("$defs", s.Defs, depth);
    Map("definitions", s.Definitions, depth);
    Str("$anchor", s.Anchor);
    Str("$dynamicAnchor", s.DynamicAnchor);
    Str("$dynamicRef", s.DynamicRef);
    if (!s.Vocabulary.empty()) {
      w_.Key("$vocabulary");
      w_.BeginObject();
      for (const auto& [k, v] : s.Vocabulary) {
        w_.Key(k);
        w_.Bool(v);
      }
      w_.EndObject();
    }
    Str("title", s.Title);
    Str("description", s.Description);
    if (s.Default) {
      w_.Key("default");
      json::WriteValue(w_, *s.Default);
    }
    Flag("deprecated", s.Deprecated);
    Flag("readOnly", s.ReadOnly);
    Flag("writeOnly", s.WriteOnly);
    if (!s.Examples.empty()) {
      w_.Key("examples");
      Values(s.Examples);
    }
    if (s.Enum) {
      w_.Key("enum");
      Values(*s.Enum);
    }
    if (s.Const) {
      w_.Key("const");
      json::WriteValue(w_, *s.Const);
    }
    Num("multipleOf", s.MultipleOf);
    Num("minimum", s.Minimum);
    Num("maximum", s.Maximum);
    Num("exclusiveMinimum", s.ExclusiveMinimum);
    Num("exclusiveMaximum", s.ExclusiveMaximum);
    Int("minLength", s.MinLength);
    Int("maxLength", s.MaxLength);
    Str("pattern", s.Pattern);
    List("prefixItems", s.PrefixItems, depth);
    Int("minItems", s.MinItems);
    Int("maxItems", s.MaxItems);
    Sub("additionalItems", s.AdditionalItems, depth);
    Flag("uniqueItems", s.UniqueItems);
    Sub("contains", s.Contains, depth);
    Int("minContains", s.MinContains);
    Int("maxContains", s.MaxContains);
    Sub("unevaluatedItems", s.UnevaluatedItems, depth);
    Int("minProperties", s.MinProperties);
    Int("maxProperties", s.MaxProperties);
    if (!s.Required.empty()) {
      w_.Key("required");
      StringList(s.Required);
    }
    if (!s.DependentRequired.empty()) {
      w_.Key("dependentRequired");
      w_.BeginObject();
      for (const auto& [k, names] : s.DependentRequired) {
        w_.Key(k);
        StringList(names);
      }
      w_.EndObject();
    }
    Map("patternProperties", s.PatternProperties, depth);
    Sub("additionalProperties", s.AdditionalProperties, depth);
    Sub("propertyNames", s.PropertyNames, depth);
    Sub("unevaluatedProperties", s.UnevaluatedProperties, depth);
    List("allOf", s.AllOf, depth);
    List("anyOf", s.AnyOf, depth);
    List("oneOf", s.OneOf, depth);
    // A schema consisting of nothing but an empty not has already left as false. Beside other
    // keywords the empty inner schema is written as true, as in {"title":"x","not":true}.
    Sub("not", s.Not, depth);
    Sub("if", s.If, depth);
    Sub("then", s.Then, depth);
    Sub("else", s.Else, depth);
    Map("dependentSchemas", s.DependentSchemas, depth);
    Str("contentEncoding", s.ContentEncoding);
    Str("contentMediaType", s.ContentMediaType);
    Sub("contentSchema", s.ContentSchema, depth);
    Str("format", s.Format);
    // Read puts only unknown keys here. Code that fills Extra itself must keep to that, because a
    // known keyword in it would appear twice in the object.
    for (const auto& [k, v] : s.Extra) {
      w_.Key(k);
      json::WriteValue(w_, v);
    }
    w_.EndObject();
  }

 private:
  // The empty string stands for an unset keyword, so "title": "" is not written back.
  void Str(std::string_view key, const std::string& v) {
    if (v.empty()) return;
    w_.Key(key);
    w_.String(v);
  }
  void Flag(std::string_view key, bool v) {
    if (!v) return;
    w_.Key(key);
    w_.Bool(true);
  }
  // The optional separates zero from unset: a minimum of 0 is written. The same holds for the
  // integer limits in Int.
  void Num(std::string_view key, const std::optional<double>& v) {
    if (!v) return;
    w_.Key(key);
    w_.Double(*v);
  }
  void Int(std::string_view key, const std::optional<int64_t>& v) {
    if (!v) return;
    w_.Key(key);
    w_.Int(*v);
  }
  void Sub(std::string_view key, const SchemaPtr& s, int depth) {
    if (!s) return;
    w_.Key(key);
    Write(*s, depth + 1);
  }
  // A null entry is written as true, which matches SubList reading null as True() and keeps the
  // later entries at their positions.
  void List(std::string_view key, const std::vector<SchemaPtr>& l, int depth) {
    if (l.empty()) return;
    w_.Key(key);
    w_.BeginArray();
    for (const SchemaPtr& s : l) {
      if (s) {
        Write(*s, depth + 1);
      } else {
        w_.Bool(true);
      }
    }
    w_.EndArray();
  }
  // Null entries are dropped without a key, as in SubMap. A map that holds nothing else still
  // gives an empty object, since the test above looks at the size of the map.
  void Map(std::string_view key, const std::map<std::string, SchemaPtr>& m, int depth) {
    if (m.empty()) return;
    w_.Key(key);
    w_.BeginObject();
    for (const auto& [k, s] : m) {
      if (!s) continue;
      w_.Key(k);
      Write(*s, depth + 1);
    }
    w_.EndObject();
  }
  void StringList(const std::vector<std::string>& l) {
    w_.BeginArray();
    for (const std::string& v : l) w_.String(v);
    w_.EndArray();
  }
  void Values(const std::vector<json::Value>& l) {
    w_.BeginArray();
    for (const json::Value& v : l) json::WriteValue(w_, v);
    w_.EndArray();
  }

  json::Writer& w_;
};

}  // namespace

// The memo lives for one call, so two clones of the same schema share no nodes that were reached
// through ForEachChild.
SchemaPtr Clone(const Schema& s) {
  std::unordered_map<const Schema*, SchemaPtr> memo;
  return CloneMemo(s, memo);
}

// The empty path is what error texts show as "root".
base::Result<SchemaPtr> FromValue(const json::Value& v) {
  Reader r;
  return r.Read(v, "", 0);
}

base::Result<SchemaPtr> FromJSON(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return base::Unexpected(v.error());
  return FromValue(*v);
}

// A failure stays in w and is not returned; the caller has to test w.ok() afterwards, as ToJSON
// does.
void EncodeJSON(json::Writer& w, const Schema& s) {
  json::Writer::HtmlSafeScope html(w);
  SchemaWriter(w).Write(s, 0);
}

base::Result<std::string> ToJSON(const Schema& s) {
  json::Writer w(json::WriteOptions{.html_safe = true});
  EncodeJSON(w, s);
  if (!w.ok()) return base::Unexpected(w.error());
  return w.Take();
}

// The text is parsed and read in full before out is assigned, so an error leaves out as it was. A
// JSON null also leaves it unchanged and counts as success.
base::Error DecodeJSON(std::string_view raw, Schema& out, const json::DecodeOptions&) {
  auto v = json::Parse(raw);
  if (!v) return v.error();
  if (v->is_null()) return {};
  auto s = FromValue(*v);
  if (!s) return s.error();
  out = std::move(**s);
  return {};
}

}  // namespace tavrin::jsonschema
