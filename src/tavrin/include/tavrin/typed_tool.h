// Typed tools: a tool written as a handler from an input record to an output
// value, registered on top of the raw registry (tool.h).
//
//   struct Input { double Latitude = 0; };   // with JSONFields
//   tavrin::ToolResultFor<Output> handle(const tavrin::Context& ctx,
//                                        const tavrin::ServerRequest<tavrin::CallToolParamsRaw>& req,
//                                        Input in);
//   tavrin::AddTool<Input, Output>(server, tavrin::Tool{.Description = "...", .Name = "x"}, handle);
//
// The handler may instead be asynchronous: a coroutine returning a task of
// the same ToolResultFor, which holds no thread while it waits (for a reply
// of a service, say) and goes on wherever what it waited for completed:
//
//   tavrin::base::Task<tavrin::ToolResultFor<Output>> handle(
//       const tavrin::Context& ctx, const tavrin::ServerRequest<tavrin::CallToolParamsRaw>& req, Input in) {
//     auto answer = co_await service.Get(ctx, in.Latitude);   // e.g. through base::Suspend
//     if (!answer) co_return answer.error();
//     co_return tavrin::ToolResultFor<Output>(nullptr, Output{*answer});
//   }
//   tavrin::AddTool<Input, Output>(server, tool, handle);   // the same call
//
// ctx and req live until its task has ended; in is its own. It must not
// block its thread (one of the coroutine pool's, shared by every call): to
// call code that may, it awaits base::Blocking. When ctx is cancelled (the
// client cancelled the call, or the input ended) it should end soon; its
// answer then goes out as any answer does. A synchronous handler runs on
// the growable pool, one thread for it while it runs. Both shapes get the
// same validation and result handling: one wrapper serves both.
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

#include <algorithm>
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
#include <tavrin/base/coro.h>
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

// ToolHandlerFor is a typed tool handler; AsyncToolHandlerFor the same as a
// coroutine.
template <class In, class Out>
using ToolHandlerFor =
    std::function<ToolResultFor<Out>(const base::Context&, const ServerRequest<CallToolParamsRaw>&, In)>;
template <class In, class Out>
using AsyncToolHandlerFor =
    std::function<base::Task<ToolResultFor<Out>>(const base::Context&, const ServerRequest<CallToolParamsRaw>&, In)>;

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

// marshalOutput is json::Marshal of an output, HTML-safe, in a text sized
// for it up front: an output of thousands of records is then written into
// one buffer instead of being copied over at each of its doublings.
template <class T>
base::Result<std::string> marshalOutput(const T& v) {
  json::Writer w(json::WriteOptions{.html_safe = true});
  const size_t hint = json::SizeHint(v);
  // Room for the escapes too (a line feed in every line of a description).
  w.Reserve(std::max<size_t>(128, hint + hint / 16));
  json::Encode(w, v);
  if (!w.ok()) return base::Unexpected(w.error());
  return w.Take();
}

// callTyped is the one typed call path, for both shapes of handler (a
// synchronous one comes as asyncFor made it).
template <class In, class Out>
base::Task<base::Result<std::shared_ptr<CallToolResult>>> callTyped(
    const AsyncToolHandlerFor<In, Out>& h, const jsonschema::Resolved* in_resolved,
    const jsonschema::Resolved* out_resolved, const std::shared_ptr<const schemaTarget<Out>>& out_zero,
    const base::Context& ctx, const ServerRequest<CallToolParamsRaw>& req) {
  std::string args;
  if (auto bad = validateArguments(req, in_resolved, args)) co_return bad;
  In in{};
  if (!args.empty()) {
    if (base::Error err = json::Unmarshal(args, in)) co_return errorResult(std::move(err));
  }
  ToolResultFor<Out> r = co_await h(ctx, req, std::move(in));
  if (r.err) co_return handlerFailed(std::move(r.err));
  std::shared_ptr<CallToolResult> res = r.result ? std::move(r.result) : std::make_shared<CallToolResult>();
  // A result that asks the client for input carries no output yet.
  if (res->InputRequests) co_return res;

  base::Result<std::string> encoded;
  if constexpr (std::is_same_v<Out, json::Value>) {
    if (r.output.is_null()) co_return res;
    encoded = marshalOutput(r.output);
  } else if constexpr (isReferenceType<Out>) {
    encoded = r.output ? marshalOutput(*r.output) : marshalOutput(*out_zero);
  } else {
    encoded = marshalOutput(r.output);
  }
  if (!encoded) co_return base::Unexpected(base::Errorf("marshaling output: %w", encoded.error()));
  if (base::Error err = attachOutput(*res, std::move(*encoded), out_resolved)) co_return base::Unexpected(err);
  co_return res;
}

// asyncFor gives a synchronous typed handler the asynchronous shape: it
// runs on the growable pool, one thread for it while it runs.
template <class In, class Out>
AsyncToolHandlerFor<In, Out> asyncFor(ToolHandlerFor<In, Out> h) {
  if (!h) return nullptr;
  return [h = std::move(h)](const base::Context& ctx, const ServerRequest<CallToolParamsRaw>& req,
                            In in) -> base::Task<ToolResultFor<Out>> {
    co_return co_await base::Blocking([&] { return h(ctx, req, std::move(in)); });
  };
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
  AsyncToolHandler handler;
};

// toolForErr prepares t for h: a copy of t with both schemas set (the
// caller's record is not changed) and the raw handler that validates around
// h. Errors: "input schema: %w", "output schema: %v".
template <class In, class Out>
base::Result<preparedTool> toolForErr(const Tool& t, AsyncToolHandlerFor<In, Out> h, SchemaCache* cache) {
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
  // The task refers to what the handler captures: the registry entry that
  // holds the handler outlives every call of it. No handler, no raw one
  // (which registration refuses).
  AsyncToolHandler raw;
  if (h) {
    raw = [h = std::move(h), in_resolved = std::move(in_resolved), out_resolved = std::move(out_resolved),
           out_zero = std::move(out_zero)](const base::Context& ctx, const ServerRequest<CallToolParamsRaw>& req) {
      return callTyped<In, Out>(h, in_resolved.get(), out_resolved.get(), out_zero, ctx, req);
    };
  }
  return preparedTool{std::move(tool), std::move(raw)};
}
template <class In, class Out>
base::Result<preparedTool> toolForErr(const Tool& t, ToolHandlerFor<In, Out> h, SchemaCache* cache) {
  return toolForErr<In, Out>(t, asyncFor<In, Out>(std::move(h)), cache);
}

// schemaCacheOf gives the SchemaCache of s's options, or null.
SchemaCache* schemaCacheOf(const Server& s);

}  // namespace detail

// AddTool registers a typed tool on s (a copy of t with its schemas), using
// s's SchemaCache when it has one; h is a handler of either shape. Aborts
// with "AddTool: tool %q: %v" when the tool cannot be prepared; the raw
// AddTool's checks then apply.
template <class In, class Out>
void AddTool(Server& s, const Tool& t, AsyncToolHandlerFor<In, Out> h) {
  auto prepared = detail::toolForErr<In, Out>(t, std::move(h), detail::schemaCacheOf(s));
  if (!prepared) detail::abortTypedRegistration(t.Name, prepared.error());
  s.AddTool(std::move(prepared->tool), std::move(prepared->handler));
}
template <class In, class Out>
void AddTool(Server& s, const Tool& t, ToolHandlerFor<In, Out> h) {
  AddTool<In, Out>(s, t, detail::asyncFor<In, Out>(std::move(h)));
}

}  // namespace tavrin
