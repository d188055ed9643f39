// The in-memory JSON Schema (draft 2020-12) and its JSON form.
//
// A Schema holds every keyword of the draft as a member. Sub-schemas are
// shared pointers: copying a Schema copies the top level and shares the
// sub-schemas (Clone copies the whole tree). A null SchemaPtr is an absent
// sub-schema. Unset means: an empty string, list or map, a false flag, an
// empty optional. The boolean schemas are ordinary values: true is the empty
// schema, false is {"not": {}}.
//
// A Schema carries a single type (Type) or a type list (Types), never both;
// such a schema can be neither written nor resolved.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tavrin/base/error.h>
#include <tavrin/json/value.h>

namespace tavrin::json {
class Writer;
struct DecodeOptions;
}  // namespace tavrin::json

namespace tavrin::jsonschema {

struct Schema;
using SchemaPtr = std::shared_ptr<Schema>;

struct Schema {
  // "type": a single type or a list of types.
  std::string Type;
  std::vector<std::string> Types;

  // "properties"; PropertyOrder is the order in which they are written (the
  // order of the source text when read, field order when inferred). Names
  // missing from it are written after it in byte order.
  std::map<std::string, SchemaPtr> Properties;
  std::vector<std::string> PropertyOrder;

  // "dependencies" (the older form of dependentRequired/dependentSchemas),
  // kept as written and not evaluated.
  std::map<std::string, json::Value> Dependencies;

  SchemaPtr Items;

  // Core.
  std::string ID;         // "$id"
  std::string SchemaURI;  // "$schema"
  std::string Ref;        // "$ref"
  std::string Comment;    // "$comment"
  std::map<std::string, SchemaPtr> Defs;         // "$defs"
  std::map<std::string, SchemaPtr> Definitions;  // "definitions"
  std::string Anchor;         // "$anchor"
  std::string DynamicAnchor;  // "$dynamicAnchor"
  std::string DynamicRef;     // "$dynamicRef"
  std::map<std::string, bool> Vocabulary;  // "$vocabulary"

  // Meta-data.
  std::string Title;
  std::string Description;
  std::optional<json::Value> Default;  // a JSON null default is a value
  bool Deprecated = false;
  bool ReadOnly = false;
  bool WriteOnly = false;
  std::vector<json::Value> Examples;

  // Validation.
  std::optional<std::vector<json::Value>> Enum;  // present and empty: nothing matches
  std::optional<json::Value> Const;              // a JSON null const is a value
  std::optional<double> MultipleOf;
  std::optional<double> Minimum;
  std::optional<double> Maximum;
  std::optional<double> ExclusiveMinimum;
  std::optional<double> ExclusiveMaximum;
  std::optional<int64_t> MinLength;
  std::optional<int64_t> MaxLength;
  std::string Pattern;

  // Arrays.
  std::vector<SchemaPtr> PrefixItems;
  std::optional<int64_t> MinItems;
  std::optional<int64_t> MaxItems;
  SchemaPtr AdditionalItems;  // an older keyword: kept, not evaluated
  bool UniqueItems = false;
  SchemaPtr Contains;
  std::optional<int64_t> MinContains;
  std::optional<int64_t> MaxContains;
  SchemaPtr UnevaluatedItems;

  // Objects.
  std::optional<int64_t> MinProperties;
  std::optional<int64_t> MaxProperties;
  std::vector<std::string> Required;
  std::map<std::string, std::vector<std::string>> DependentRequired;
  std::map<std::string, SchemaPtr> PatternProperties;
  SchemaPtr AdditionalProperties;
  SchemaPtr PropertyNames;
  SchemaPtr UnevaluatedProperties;

  // Logic and conditionals.
  std::vector<SchemaPtr> AllOf;
  std::vector<SchemaPtr> AnyOf;
  std::vector<SchemaPtr> OneOf;
  SchemaPtr Not;
  SchemaPtr If;
  SchemaPtr Then;
  SchemaPtr Else;
  std::map<std::string, SchemaPtr> DependentSchemas;

  // Content and format (annotations only).
  std::string ContentEncoding;
  std::string ContentMediaType;
  SchemaPtr ContentSchema;
  std::string Format;

  // Members that are no keyword of the draft, kept and written last.
  std::map<std::string, json::Value> Extra;

  // Member-wise equality; sub-schemas compare by identity.
  bool operator==(const Schema&) const = default;

  // IsEmpty reports whether no member is set (the schema true).
  bool IsEmpty() const;
  // IsFalse reports whether the only member is "not" holding the empty
  // schema (the schema false).
  bool IsFalse() const;
};

// True and False return new boolean schemas.
SchemaPtr True();
SchemaPtr False();

// Clone copies the whole tree (shared sub-schemas are copied once each).
SchemaPtr Clone(const Schema& s);

// ErrBothTypes is the failure of writing or resolving a schema that sets
// Type and Types.
extern const base::Error ErrBothTypes;

// ---- JSON form ----

// FromValue reads a schema from a JSON value: true, false or an object.
// Unknown members are kept in Extra; a JSON null for a keyword leaves it
// unset (except for "default" and "const", where null is a value).
base::Result<SchemaPtr> FromValue(const json::Value& v);
// FromJSON parses text and reads it with FromValue.
base::Result<SchemaPtr> FromJSON(std::string_view text);

// ToJSON writes the schema compactly in the fixed member order, with
// HTML-safe escaping.
base::Result<std::string> ToJSON(const Schema& s);

// The hooks of the record mapping, so that a Schema (or a SchemaPtr) can be a
// record member: writing switches HTML-safe escaping on for the schema;
// reading takes the raw JSON text of the member.
void EncodeJSON(json::Writer& w, const Schema& s);
base::Error DecodeJSON(std::string_view raw, Schema& out, const json::DecodeOptions& opts);

}  // namespace tavrin::jsonschema
