// The raw tool registry: the checks a tool definition passes before it
// enters the server's tool set, and the shape check of the "x-tavrin-header"
// annotation on input properties.
//
// The registry itself is part of Server (server.h): AddTool registers,
// getServerTool looks a tool up, and callTool and listTools are the handlers
// of "tools/call" and "tools/list". Their definitions live in tool.cpp.
// Typed registration, which infers schemas and validates arguments and
// output around a raw handler, is in typed_tool.h.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <tavrin/base/error.h>
#include <tavrin/json/json.h>
#include <tavrin/json/value.h>
#include <tavrin/jsonschema/schema.h>
#include <tavrin/protocol_tools.h>

namespace tavrin {

// The notice sent when the tool set changes.
inline constexpr std::string_view kToolListChanged = "notifications/tools/list_changed";

// validateToolName checks a tool name: 1 to 128 bytes of A-Z, a-z, 0-9, "_",
// "-" and ".". Errors: "tool name cannot be empty", "tool name exceeds
// maximum length of 128 characters (current: %d)", "tool name contains
// invalid characters: %s" (each offending character once, quoted, in order of
// first appearance, joined by ", "). Registration only logs a failure.
base::Error validateToolName(std::string_view name);

// paramProperty is what the header check reads of an input schema: a
// property's type, its "x-tavrin-header" annotation (raw JSON, empty when
// absent) and its own nested properties.
struct paramProperty {
  std::string Type;                                // "type"
  json::RawMessage Header;                         // "x-tavrin-header"
  std::map<std::string, paramProperty> Properties;  // "properties"
};
constexpr auto JSONFields(json::Tag<paramProperty>) {
  return json::Fields(json::Field("type", &paramProperty::Type),
                      json::Field("x-tavrin-header", &paramProperty::Header),
                      json::Field("properties", &paramProperty::Properties));
}

// validateParamHeaderAnnotations checks every "x-tavrin-header" annotation
// in t's input schema: only on string, integer or boolean properties, a
// non-empty string holding a valid header name, no name used twice (letter
// case ignored). A schema that does not read as properties has nothing to
// check.
base::Error validateParamHeaderAnnotations(const Tool& t);

// validateParamHeadersIn walks one level of properties; prefix is the path
// of the level ("" at the top, else "a.b"), seen the lower-cased header names
// met so far. The first failure ends the walk.
base::Error validateParamHeadersIn(const std::map<std::string, paramProperty>& props, std::string_view prefix,
                                   std::set<std::string>& seen);

// validateHeaderName checks a header field name: non-empty, made of the token
// characters of HTTP field names (ASCII letters and digits and
// !#$%&'*+-.^_`|~).
base::Error validateHeaderName(std::string_view name);

// heldSchemaObject gives the schema object a tool's schema slot holds (a
// jsonschema::SchemaPtr, possibly null, or a jsonschema::Schema), and
// nothing when the slot is empty or holds another kind of value (a map, raw
// JSON text).
std::optional<jsonschema::SchemaPtr> heldSchemaObject(const AnyValue& v);

// plainJSONValue prints a JSON value in plain form: strings unquoted, numbers
// in shortest form, null as <nil>, arrays as [a b], objects as map[k:v].
std::string plainJSONValue(const json::Value& v);

}  // namespace tavrin
