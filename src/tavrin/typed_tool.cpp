#include <tavrin/typed_tool.h>

#include <algorithm>
#include <cstdlib>

#include <boost/json/monotonic_resource.hpp>

#include <tavrin/base/ascii.h>
#include <tavrin/base/log.h>
#include <tavrin/jsonrpc2/wire.h>
#include <tavrin/content.h>

#include "server_parts.h"
#include "tool.h"

namespace tavrin {
namespace {

const jsonschema::ResolveOptions kResolveOptions{.ValidateDefaults = true};

base::Error nilSchema(std::string_view type_name) { return base::Errorf("schema is nil for type %v", type_name); }

base::Error resolveInto(const jsonschema::SchemaPtr& schema, jsonschema::ResolvedPtr& resolved) {
  auto r = jsonschema::Resolve(schema, kResolveOptions);
  if (!r) return r.error();
  resolved = std::move(*r);
  return {};
}

// applySchemaTo is applySchema that leaves data alone: a re-encoding goes
// to reencoded, and the result says whether there is one.
base::Result<bool> applySchemaTo(std::string_view data, const jsonschema::Resolved* resolved, bool is_output,
                                 std::string& reencoded) {
  if (resolved == nullptr) return false;
  // Output that is no object gets no defaults and is not re-encoded: when
  // its text alone shows it valid, the value need not be built at all.
  if (is_output && !data.empty() && !detail::isObjectJSON(data) && resolved->ProvesValid(data)) return false;
  // The value lives only for this check (and the re-encoding): its nodes go
  // to one arena, freed at once, instead of one allocation each.
  boost::json::monotonic_resource arena(std::max<size_t>(data.size(), 1024));
  json::Value v(&arena);
  if (!is_output) {
    json::Object& args = v.emplace_object();
    if (!data.empty()) {
      if (base::Error err = json::Unmarshal(data, args)) {
        return base::Unexpected(base::Errorf("unmarshaling arguments: %w", err));
      }
    }
  } else {
    if (!data.empty()) {
      auto parsed = json::Parse(data, v.storage());
      if (!parsed) return base::Unexpected(base::Errorf("unmarshaling output: %w", parsed.error()));
      v = std::move(*parsed);
    }
    const jsonschema::SchemaPtr& schema = resolved->schema();
    if (v.is_null() && schema && schema->Type == "object") v.emplace_object();
  }
  bool reencode = false;
  if (v.is_object()) {
    if (base::Error err = resolved->ApplyDefaults(v)) {
      return base::Unexpected(base::Errorf("applying schema defaults:\n%w", err));
    }
    reencode = true;
  }
  if (base::Error err = resolved->Validate(v)) return base::Unexpected(err);
  if (!reencode) return false;
  json::Writer w(json::WriteOptions{.html_safe = true});
  w.Reserve(data.size() + 2);
  json::WriteValue(w, v);
  if (!w.ok()) return base::Unexpected(base::Errorf("marshalling with defaults: %v", w.error()));
  reencoded = w.Take();
  return true;
}

}  // namespace

namespace detail {

bool isObjectJSON(std::string_view text) {
  std::string_view rest = base::ascii::TrimLeft(text);
  return !rest.empty() && rest.front() == '{';
}

base::Result<std::string> applySchema(std::string_view data, const jsonschema::Resolved* resolved, bool is_output) {
  std::string out;
  auto changed = applySchemaTo(data, resolved, is_output, out);
  if (!changed) return base::Unexpected(changed.error());
  if (!*changed) out.assign(data);
  return out;
}

SchemaCache* schemaCacheOf(const Server& s) { return partsOf(s).options().SchemaCache.get(); }

base::Error setSchemaFor(std::type_index type, std::string_view type_name, base::Result<jsonschema::SchemaPtr> (*infer)(),
                         AnyValue& slot, jsonschema::ResolvedPtr& resolved, SchemaCache* shared) {
  schemaStore* cache = shared != nullptr ? &storeOf(*shared) : nullptr;
  if (!slot) {
    if (cache != nullptr) {
      if (auto hit = cache->getByType(type)) {
        slot = AnyValue::Of(hit->schema);
        resolved = hit->resolved;
        return {};
      }
    }
    auto inferred = infer();
    if (!inferred) return inferred.error();
    if (!*inferred) return nilSchema(type_name);
    // The tool lists exactly the inferred schema.
    slot = AnyValue::Of(*inferred);
    if (base::Error err = resolveInto(*inferred, resolved)) return err;
    if (cache != nullptr) cache->setByType(type, cachedSchema{*inferred, resolved});
    return {};
  }
  if (auto held = heldSchemaObject(slot)) {
    if (!*held) return nilSchema(type_name);
    if (cache != nullptr) {
      if (auto hit = cache->getBySchema(held->get())) {
        resolved = std::move(hit);
        return {};
      }
    }
    if (base::Error err = resolveInto(*held, resolved)) return err;
    if (cache != nullptr) cache->setBySchema(*held, resolved);
    return {};
  }
  // Another value (a map, raw JSON): read it as a schema for validation;
  // the slot keeps the value, which is what the tool lists.
  auto text = slot.Marshal();
  if (!text) return text.error();
  if (*text == "null") return nilSchema(type_name);
  auto converted = jsonschema::FromJSON(*text);
  if (!converted) return converted.error();
  if (!*converted) return nilSchema(type_name);
  return resolveInto(*converted, resolved);
}

std::shared_ptr<CallToolResult> errorResult(base::Error err) {
  auto res = std::make_shared<CallToolResult>();
  res->SetError(std::move(err));
  return res;
}

std::shared_ptr<CallToolResult> validateArguments(const ServerRequest<CallToolParamsRaw>& req,
                                                  const jsonschema::Resolved* in, std::string& args) {
  std::string_view raw = req.Params ? req.Params->Arguments.view() : std::string_view();
  auto changed = applySchemaTo(raw, in, false, args);
  if (!changed) {
    // Bad arguments are the tool's failure, answered as a normal result.
    return errorResult(base::Errorf("validating \"arguments\": %v", changed.error()));
  }
  if (!*changed) args.assign(raw);
  return nullptr;
}

base::Result<std::shared_ptr<CallToolResult>> handlerFailed(base::Error err) {
  // Only an error that is itself a JSON-RPC error object is passed on as
  // the call's error.
  if (dynamic_cast<const jsonrpc2::WireError*>(err.Detail()) != nullptr) return base::Unexpected(std::move(err));
  return errorResult(std::move(err));
}

base::Error attachOutput(CallToolResult& res, std::string encoded, const jsonschema::Resolved* out) {
  std::string reencoded;
  auto changed = applySchemaTo(encoded, out, true, reencoded);
  if (!changed) return base::Errorf("validating tool output: %w", changed.error());
  if (*changed) encoded = std::move(reencoded);
  // A client that reads only the content still sees the output. An object
  // is taken to be described by the handler's own blocks already; any other
  // value is added after them.
  if (!res.Content) {
    res.Content = ContentList{std::make_shared<Content>(TextContent(encoded))};
  } else if (!isObjectJSON(encoded)) {
    res.Content->push_back(std::make_shared<Content>(TextContent(encoded)));
  }
  // Either way the writer's own text.
  res.StructuredContent = AnyValue::Of(json::RawMessage::Compacted(std::move(encoded)));
  return {};
}

void abortTypedRegistration(std::string_view tool_name, const base::Error& err) {
  base::Abort(base::Sprintf("AddTool: tool %q: %v", tool_name, err));
}

}  // namespace detail
}  // namespace tavrin
