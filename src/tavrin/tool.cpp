/*
 * Checks tool definitions as they are registered, then lists and calls the registered tools.
 * addTool validates name, schemas, header annotations and handler; a definition that cannot work
 * ends the program, so callTool and listTools can rely on what the registry holds. Both read the
 * tools_ list under the server's lock, and callTool releases it before the handler runs. A schema
 * held as a Schema object is inspected directly, while another kind of value is first turned into
 * JSON.
 */
#include "tool.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include <tavrin/base/ascii.h>
#include <tavrin/base/format.h>
#include <tavrin/base/log.h>
#include <tavrin/base/utf8.h>
#include <tavrin/jsonrpc2/wire.h>
#include <tavrin/jsonschema/schema.h>
#include <tavrin/mrtr.h>
#include <tavrin/server.h>
#include <tavrin/methods.h>

#include "notify.h"
#include "server_parts.h"

namespace tavrin {
namespace {

// Counted in bytes. Valid names are ASCII, so for them bytes and characters agree. The error text
// in validateToolName spells the number out and must change with it.
constexpr size_t kMaxToolNameLength = 128;

// abortRegistration stops the program: the embedding code handed over a
// tool definition that cannot work.
[[noreturn]] void abortRegistration(const base::Error& err) {
  base::Abort(err.Message());
}

bool isToolNameChar(char32_t r) {
  // The range test has to come before the cast: U+0141 cut down to a char would become 0x41, the
  // letter A, and pass.
  return (r < 0x80 && base::ascii::IsAlnum(static_cast<char>(r))) || r == '_' || r == '-' || r == '.';
}

// The token characters of HTTP field names besides letters and digits.
bool isHeaderNameChar(char32_t r) {
  if (r < 0x80 && base::ascii::IsAlnum(static_cast<char>(r))) return true;
  switch (r) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Renders a value for error messages, not as JSON: {"b":[1,true],"a":null} becomes map[a:<nil>
// b:[1 true]]. Strings are written without quotes, so the text cannot be parsed back. Nested
// values recurse.
void appendPlain(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "<nil>";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case boost::json::kind::double_:
      out += base::FormatShortest(v.get_double());
      return;
    case boost::json::kind::string:
      out.append(v.get_string().data(), v.get_string().size());
      return;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const json::Value& e : v.get_array()) {
        if (!first) out.push_back(' ');
        first = false;
        appendPlain(out, e);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      // Keys in byte order, as a map prints.
      std::vector<const boost::json::key_value_pair*> members;
      // Pointers are collected and sorted, so the object itself keeps its order and nothing is
      // copied.
      for (const auto& kv : v.get_object()) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += "map[";
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(kv->key().data(), kv->key().size());
        out.push_back(':');
        appendPlain(out, kv->value());
      }
      out.push_back(']');
      return;
    }
  }
}

}  // namespace

// There are three outcomes: no value when v holds something other than a Schema, a null pointer
// when it holds a nil schema, and otherwise the schema. Callers must test both levels.
std::optional<jsonschema::SchemaPtr> heldSchemaObject(const AnyValue& v) {
  if (const auto* p = v.As<jsonschema::SchemaPtr>()) return *p;
  // Schemas are never changed after registration, so a held value can be
  // shared as it is.
  if (auto s = v.Shared<jsonschema::Schema>()) return std::const_pointer_cast<jsonschema::Schema>(s);
  return std::nullopt;
}

std::string plainJSONValue(const json::Value& v) {
  std::string out;
  appendPlain(out, v);
  return out;
}

// ---- name and header checks ----

base::Error validateToolName(std::string_view name) {
  if (name.empty()) return base::New("tool name cannot be empty");
  if (name.size() > kMaxToolNameLength) {
    return base::Errorf("tool name exceeds maximum length of 128 characters (current: %d)", name.size());
  }
  // Each offending character is listed once, in order of first appearance: "a b/c d" reports the
  // space and the slash. The loop advances by the length Decode returns, so it relies on that
  // being at least one for non-empty input.
  std::vector<char32_t> invalid;
  for (size_t i = 0; i < name.size();) {
    auto [r, n] = base::utf8::Decode(name.substr(i));
    i += n;
    if (isToolNameChar(r)) continue;
    if (std::find(invalid.begin(), invalid.end(), r) == invalid.end()) invalid.push_back(r);
  }
  if (invalid.empty()) return {};
  std::string list;
  for (char32_t r : invalid) {
    if (!list.empty()) list += ", ";
    std::string one;
    base::utf8::Append(one, r);
    list += base::Quote(one);
  }
  return base::Errorf("tool name contains invalid characters: %s", list);
}

// Unlike validateToolName, this stops at the first character that does not fit.
base::Error validateHeaderName(std::string_view name) {
  if (name.empty()) return base::New("x-tavrin-header value must be a non-empty string");
  for (size_t i = 0; i < name.size();) {
    auto [r, n] = base::utf8::Decode(name.substr(i));
    i += n;
    if (!isHeaderNameChar(r)) {
      return base::Errorf("x-tavrin-header value %q contains invalid character %q", name, static_cast<int64_t>(r));
    }
  }
  return {};
}

// Walks the properties depth first and names the failing one by its dotted path, such as
// "filter.region". seen is shared by the whole walk because a header must be unique across the
// tool, not just among siblings.
base::Error validateParamHeadersIn(const std::map<std::string, paramProperty>& props, std::string_view prefix,
                                   std::set<std::string>& seen) {
  for (const auto& [name, prop] : props) {
    std::string path = prefix.empty() ? name : std::string(prefix) + "." + name;
    // Header holds raw JSON text, so empty means that the annotation is absent. An annotation of
    // "" is two characters long here and is caught below, after decoding.
    if (!prop.Header.empty()) {
      if (prop.Type != "string" && prop.Type != "integer" && prop.Type != "boolean") {
        return base::Errorf(
            "property %q: x-tavrin-header can only be applied to primitive types (integer, string, boolean), got %q",
            path, prop.Type);
      }
      std::string header;
      if (json::Unmarshal(prop.Header.view(), header) || header.empty()) {
        return base::Errorf("property %q: x-tavrin-header must be a non-empty string", path);
      }
      if (base::Error err = validateHeaderName(header)) return base::Errorf("property %q: %w", path, err);
      // HTTP field names ignore case, so the lowered form is what must be unique: after "X-Region"
      // on one property, "x-region" on another is refused.
      if (!seen.insert(base::ascii::Lower(header)).second) {
        return base::Errorf("property %q: duplicate x-tavrin-header value %q (case-insensitive)", path, header);
      }
    }
    if (!prop.Properties.empty()) {
      if (base::Error err = validateParamHeadersIn(prop.Properties, path, seen)) return err;
    }
  }
  return {};
}

base::Error validateParamHeaderAnnotations(const Tool& t) {
  // Only the shape of the annotation is checked; a schema that does not
  // read as nested properties carries none that could be checked.
  auto text = t.InputSchema.Marshal();
  if (!text) return {};
  paramProperty root;
  if (json::Unmarshal(*text, root)) return {};
  // The walk starts at the root's properties; an annotation on the root schema itself is not
  // looked at.
  if (root.Properties.empty()) return {};
  std::set<std::string> seen;
  return validateParamHeadersIn(root.Properties, "", seen);
}

// ---- registration ----

namespace detail {

void featureRegistry::addTool(std::shared_ptr<const Tool> t, AnyToolHandler h) {
  if (!t) abortRegistration(base::New("AddTool: nil tool"));
  const std::string& name = t->Name;
  // A bad name is only logged and registration goes on, whereas the failures below abort.
  if (base::Error err = validateToolName(name)) {
    server_.logger()->Error(base::Sprintf("AddTool: invalid tool name %q: %v", name, err));
  }
  if (!t->InputSchema) abortRegistration(base::Errorf("AddTool %q: missing input schema", name));
  if (auto schema = heldSchemaObject(t->InputSchema)) {
    if (!*schema) abortRegistration(base::Errorf("AddTool %q: input schema is nil", name));
    // A type list fails even when it holds "object".
    if ((*schema)->Type != "object") {
      abortRegistration(base::Errorf("AddTool %q: input schema must have type \"object\"", name));
    }
  } else {
    // Decoding into a map proves that the schema is a JSON object and gives access to "type". Both
    // encoding and decoding failures end up in err.
    std::map<std::string, json::Value> m;
    base::Error err;
    auto text = t->InputSchema.Marshal();
    if (!text) {
      err = text.error();
    } else {
      err = json::Unmarshal(*text, m);
    }
    if (err) abortRegistration(base::Errorf("AddTool %q: can't marshal input schema to a JSON object: %v", name, err));
    auto type = m.find("type");
    if (type == m.end() || !type->second.is_string() || type->second.get_string() != "object") {
      // The message shows what was found: no type gives <nil>, "array" gives array, and the list
      // ["object"] gives [object].
      std::string got = type == m.end() ? "<nil>" : plainJSONValue(type->second);
      abortRegistration(base::Errorf("AddTool %q: input schema must have type \"object\" (got %s)", name, got));
    }
  }
  // An output schema is optional, but one that is given must be a non-null schema or encode to
  // valid JSON.
  if (t->OutputSchema) {
    // The output schema's type is not examined: tools may return arrays.
    if (auto schema = heldSchemaObject(t->OutputSchema)) {
      if (!*schema) abortRegistration(base::Errorf("AddTool %q: output schema is nil", name));
    } else {
      json::Value v;
      base::Error err;
      auto text = t->OutputSchema.Marshal();
      if (!text) {
        err = text.error();
      } else {
        err = json::Unmarshal(*text, v);
      }
      if (err) abortRegistration(base::Errorf("AddTool %q: can't marshal output schema to JSON: %v", name, err));
    }
  }
  // Placed after the input schema checks, because validateParamHeaderAnnotations quietly accepts a
  // schema that cannot be encoded.
  if (base::Error err = validateParamHeaderAnnotations(*t)) {
    abortRegistration(base::Errorf("AddTool %q: invalid parameter header annotations: %v", name, err));
  }
  if (!h) abortRegistration(base::Errorf("AddTool %q: nil handler", name));

  auto entry = std::make_shared<serverTool>(serverTool{std::move(t), std::move(h)});
  // The addition is handed over as a callback, so that the list change and its notice go through
  // one call.
  server_.subscriptions.changeAndNotify(methods::kNotificationsToolsListChanged, [&] { return tools_.add({entry}); });
}

// The shared pointer keeps the entry usable after the lock is released; it is null for an unknown
// name.
std::shared_ptr<serverTool> featureRegistry::getServerTool(std::string_view name) const {
  std::lock_guard lock(server_.mu);
  return tools_.get(name);
}

// ---- the two methods ----

base::Task<base::Result<std::shared_ptr<CallToolResult>>> featureRegistry::callTool(
    const base::Context& ctx, const ServerRequest<CallToolParamsRaw>& req) {
  // Missing params are treated as an empty name. The view points into req, which must outlive this
  // coroutine.
  std::string_view name = req.Params ? std::string_view(req.Params->Name) : std::string_view();
  std::shared_ptr<serverTool> st = getServerTool(name);
  if (!st) {
    co_return base::Unexpected(
        jsonrpc2::NewWireError(jsonrpc2::kCodeInvalidParams, base::Sprintf("unknown tool %q", name)));
  }
  // The handler runs outside the server lock; an entry replaced meanwhile
  // finishes with the handler it was given (st keeps it).
  base::Result<std::shared_ptr<CallToolResult>> res = co_await st->handler.Call(ctx, req);
  // A handler's error or null result is passed on untouched, and this test must come before res is
  // dereferenced twice below.
  if (!res || !*res) co_return res;
  // An error from this check replaces the handler's result.
  if (base::Error err = handleMultiRoundTripResult(req.Session, server_.logger(), **res)) {
    co_return base::Unexpected(err);
  }
  const CallToolResult& r = **res;
  // A result that asks for more input may go out without content, so it is left as it is.
  if (!r.Content && r.ResultType() != kResultTypeInputRequired) {
    // "content" is written as [] rather than null; the handler's own record
    // stays as it was.
    auto copy = std::make_shared<CallToolResult>(r);
    copy->Content.emplace();
    co_return copy;
  }
  co_return res;
}

base::Result<std::shared_ptr<ListToolsResult>> featureRegistry::listTools(const base::Context&,
                                                                          const ServerRequest<ListToolsParams>& req) {
  // The lock is held while the page is built, since paginateList reads tools_ directly.
  std::lock_guard lock(server_.mu);
  auto result = paginateList(tools_, server_.options().PageSize, req.Params.get(), std::make_shared<ListToolsResult>(),
                             [](ListToolsResult& r, std::vector<std::shared_ptr<serverTool>> page) {
                               // emplace makes the list present even for an empty page, which
                               // keeps "no tools" apart from an unset field.
                               auto& list = r.Tools.emplace();
                               list.reserve(page.size());
                               // The registered definitions are listed as they are; a listing
                               // only writes them.
                               for (const auto& entry : page) list.push_back(std::const_pointer_cast<Tool>(entry->tool));
                             });
  // A failed pagination has no result to mark, so it returns before the dereference.
  if (!result) return result;
  (*result)->CacheScope = "public";
  return result;
}

}  // namespace detail
}  // namespace tavrin
