// Typed tools: a tool written as a handler from an input record to an output
// value, registered on top of the raw registry (tool.h).
//
//   struct Input { double Latitude = 0; };   // with JSONFields
//   tavrin::ToolResultFor<Output> handle(const tavrin::Context& ctx,
//                                        const tavrin::ServerRequest<tavrin::CallToolParamsRaw>& req,
//                                        Input in);
//   tavrin::AddTool<Input, Output>(server, tavrin::Tool{.Description = "...", .Name = "x"}, handle);
//
// Registration infers the JSON Schemas of In and Out from their record
// descriptions (unless the tool brings its own), resolves them once, and
// wraps the handler. Each call then validates the arguments against the
// input schema (filling in defaults), decodes them into a fresh In, runs the
// handler, turns its errors into tool error results ("isError": true), and
// validates the encoded output against the output schema before storing it
// as "structuredContent" (plus a text copy where the result needs one).
//
// In and Out may be records (json::JSONFields), lists of records, or
// json::Value for "any JSON value" (no input record: the arguments need
// only be an object; no output: nothing is attached while the handler
// returns null). An Out of std::shared_ptr<R> or std::optional<R> is a
// reference: its schema is R's, and a null output is written as R{}. An
// std::optional of a list is a list that may be null.
//
// Thread safety: the wrapper and the resolved schemas are only read after
// registration, so calls may run concurrently; the typed handler must allow
// that too.
//
// What an author uses is ToolResultFor, ToolHandlerFor and AddTool; the
// rest (namespace detail) is the machinery behind them.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include <tavrin/base/context.h>
#include <tavrin/base/error.h>
#include <tavrin/base/format.h>
#include <tavrin/json/json.h>
#include <tavrin/json/value.h>
#include <tavrin/jsonschema/infer.h>
#include <tavrin/jsonschema/resolve.h>
#include <tavrin/jsonschema/schema.h>
#include <tavrin/common.h>
#include <tavrin/protocol_tools.h>
#include <tavrin/schema_cache.h>
#include <tavrin/server.h>

namespace tavrin {

// ToolResultFor is what a typed handler returns: a result (null: an empty
// one is made), the output, and an error. A non-nil err discards the other
// two: a jsonrpc2::WireError becomes the call's JSON-RPC error, any other
// error a tool error result carrying its text.
template <class Out>
struct ToolResultFor {
  ToolResultFor() = default;
  ToolResultFor(std::shared_ptr<CallToolResult> r, Out o = Out{}, base::Error e = {})
      : result(std::move(r)), output(std::move(o)), err(std::move(e)) {}
  // A failure alone: `return base::Errorf(...);` from a handler.
  ToolResultFor(base::Error e) : err(std::move(e)) {}  // NOLINT(google-explicit-constructor)

  std::shared_ptr<CallToolResult> result;
  Out output{};
  base::Error err;
};

// ToolHandlerFor is a typed tool handler.
template <class In, class Out>
using ToolHandlerFor =
    std::function<ToolResultFor<Out>(const base::Context&, const ServerRequest<CallToolParamsRaw>&, In)>;

namespace detail {

// isObjectJSON reports whether text is a JSON object: its first byte other
// than space, tab, line feed and carriage return is "{".
bool isObjectJSON(std::string_view text);

// applySchema validates data against resolved (no schema: data is returned
// as it is). Arguments (is_output false) must be an object; output may be
// any value, and an empty or null output counts as {} for a schema of type
// "object". An object gets the schema's defaults and is re-encoded (members
// in byte order, numbers in shortest form, HTML-safe); anything else is
// returned unchanged. Errors: "unmarshaling arguments: %w", "unmarshaling
// output: %w", "applying schema defaults:\n%w", "marshalling with defaults:
// %v", and the validator's own texts unchanged.
base::Result<std::string> applySchema(std::string_view data, const jsonschema::Resolved* resolved, bool is_output);

// refTarget: what a reference type (shared_ptr, optional of a non-list)
// refers to; other types refer to themselves.
template <class T>
struct refTarget {
  using type = T;
  static constexpr bool kIsRef = false;
};
template <class T>
struct refTarget<std::shared_ptr<T>> {
  using type = T;
  static constexpr bool kIsRef = true;
};
template <class T>
struct isListLike : std::false_type {};
template <class T, class A>
struct isListLike<std::vector<T, A>> : std::true_type {};
template <class T, size_t N>
struct isListLike<std::array<T, N>> : std::true_type {};
template <class K, class V, class C, class A>
struct isListLike<std::map<K, V, C, A>> : std::true_type {};
template <class T>
  requires(!isListLike<T>::value)
struct refTarget<std::optional<T>> {
  using type = T;
  static constexpr bool kIsRef = true;
};

// schemaTarget<T> is the type whose schema describes T.
template <class T>
using schemaTarget = typename refTarget<T>::type;
template <class T>
inline constexpr bool isReferenceType = refTarget<T>::kIsRef;

// setSchemaFor is the type-independent part of setSchema.
base::Error setSchemaFor(std::type_index type, std::string_view type_name, base::Result<jsonschema::SchemaPtr> (*infer)(),
                         AnyValue& slot, jsonschema::ResolvedPtr& resolved, SchemaCache* cache);

template <class T>
base::Result<jsonschema::SchemaPtr> inferSchema() {
  return jsonschema::Infer<T>();
}

// The type-independent steps of a typed call.
// validateArguments runs the input schema over the call's arguments; on
// failure it returns the tool error result to answer with.
std::shared_ptr<CallToolResult> validateArguments(const ServerRequest<CallToolParamsRaw>& req,
                                                  const jsonschema::Resolved* in, std::string& args);
// errorResult is a fresh result with SetError(err).
std::shared_ptr<CallToolResult> errorResult(base::Error err);
// handlerFailed answers a handler error: a WireError as the call's error,
// anything else as a tool error result.
base::Result<std::shared_ptr<CallToolResult>> handlerFailed(base::Error err);
// attachOutput validates the encoded output and stores it in res, with the
// text copy where one is needed.
base::Error attachOutput(CallToolResult& res, std::string encoded, const jsonschema::Resolved* out);

[[noreturn]] void abortTypedRegistration(std::string_view tool_name, const base::Error& err);

template <class In, class Out>
base::Result<std::shared_ptr<CallToolResult>> callTyped(const ToolHandlerFor<In, Out>& h,
                                                        const jsonschema::Resolved* in_resolved,
                                                        const jsonschema::Resolved* out_resolved,
                                                        const std::shared_ptr<const schemaTarget<Out>>& out_zero,
                                                        const base::Context& ctx,
                                                        const ServerRequest<CallToolParamsRaw>& req) {
  std::string args;
  if (auto bad = validateArguments(req, in_resolved, args)) return bad;
  In in{};
  if (!args.empty()) {
    if (base::Error err = json::Unmarshal(args, in)) return errorResult(std::move(err));
  }
  ToolResultFor<Out> r = h(ctx, req, std::move(in));
  if (r.err) return handlerFailed(std::move(r.err));
  std::shared_ptr<CallToolResult> res = r.result ? std::move(r.result) : std::make_shared<CallToolResult>();
  // A result that asks the client for input carries no output yet.
  if (res->InputRequests) return res;

  constexpr json::WriteOptions kHtmlSafe{.html_safe = true};
  base::Result<std::string> encoded;
  if constexpr (std::is_same_v<Out, json::Value>) {
    if (r.output.is_null()) return res;
    encoded = json::Marshal(r.output, kHtmlSafe);
  } else if constexpr (isReferenceType<Out>) {
    encoded = r.output ? json::Marshal(*r.output, kHtmlSafe) : json::Marshal(*out_zero, kHtmlSafe);
  } else {
    encoded = json::Marshal(r.output, kHtmlSafe);
  }
  if (!encoded) return base::Unexpected(base::Errorf("marshaling output: %w", encoded.error()));
  if (base::Error err = attachOutput(*res, std::move(*encoded), out_resolved)) return base::Unexpected(err);
  return res;
}

// setSchema fills a tool's schema slot for type T and resolves it: an empty
// slot gets the schema inferred from T (or the cached one), a schema object
// is resolved as it is, any other value (a map, raw JSON) is read as a
// schema and resolved while the slot keeps the value. Returns R{} when T
// refers to an R (the output written for a null reference), else null.
// Errors: inference and resolution errors unchanged, "schema is nil for
// type %v".
template <class T>
base::Result<std::shared_ptr<const schemaTarget<T>>> setSchema(AnyValue& slot, jsonschema::ResolvedPtr& resolved,
                                                               SchemaCache* cache) {
  using Target = schemaTarget<T>;
  if (base::Error err = setSchemaFor(std::type_index(typeid(Target)), json::TypeName<Target>(),
                                     &inferSchema<Target>, slot, resolved, cache)) {
    return base::Unexpected(err);
  }
  if constexpr (isReferenceType<T>) {
    return std::make_shared<const Target>();
  } else {
    return nullptr;
  }
}

// preparedTool is a tool ready for the raw registry.
struct preparedTool {
  std::shared_ptr<Tool> tool;  // a copy of the given tool, with its schemas
  ToolHandler handler;
};

// toolForErr prepares t for h: a copy of t with both schemas set (the
// caller's record is not changed) and the raw handler that validates around
// h. Errors: "input schema: %w", "output schema: %v".
template <class In, class Out>
base::Result<preparedTool> toolForErr(const Tool& t, ToolHandlerFor<In, Out> h, SchemaCache* cache) {
  auto tool = std::make_shared<Tool>(t);
  if constexpr (std::is_same_v<In, json::Value>) {
    if (!tool->InputSchema) {
      auto any_object = std::make_shared<jsonschema::Schema>();
      any_object->Type = "object";
      tool->InputSchema = AnyValue::Of(std::move(any_object));
    }
  }
  jsonschema::ResolvedPtr in_resolved;
  if (auto in = setSchema<In>(tool->InputSchema, in_resolved, cache); !in) {
    return base::Unexpected(base::Errorf("input schema: %w", in.error()));
  }
  jsonschema::ResolvedPtr out_resolved;
  std::shared_ptr<const schemaTarget<Out>> out_zero;
  if (tool->OutputSchema || !std::is_same_v<Out, json::Value>) {
    auto out = setSchema<Out>(tool->OutputSchema, out_resolved, cache);
    if (!out) return base::Unexpected(base::Errorf("output schema: %v", out.error()));
    out_zero = std::move(*out);
  }
  ToolHandler raw = [h = std::move(h), in_resolved = std::move(in_resolved), out_resolved = std::move(out_resolved),
                     out_zero = std::move(out_zero)](const base::Context& ctx,
                                                     const ServerRequest<CallToolParamsRaw>& req) {
    return callTyped<In, Out>(h, in_resolved.get(), out_resolved.get(), out_zero, ctx, req);
  };
  return preparedTool{std::move(tool), std::move(raw)};
}

// schemaCacheOf gives the SchemaCache of s's options, or null.
SchemaCache* schemaCacheOf(const Server& s);

}  // namespace detail

// AddTool registers a typed tool on s (a copy of t with its schemas), using
// s's SchemaCache when it has one. Aborts with "AddTool: tool %q: %v" when
// the tool cannot be prepared; the raw AddTool's checks then apply.
template <class In, class Out>
void AddTool(Server& s, const Tool& t, ToolHandlerFor<In, Out> h) {
  auto prepared = detail::toolForErr<In, Out>(t, std::move(h), detail::schemaCacheOf(s));
  if (!prepared) detail::abortTypedRegistration(t.Name, prepared.error());
  s.AddTool(std::move(prepared->tool), std::move(prepared->handler));
}

}  // namespace tavrin
