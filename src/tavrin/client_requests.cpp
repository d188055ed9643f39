/*
 * Lets a server session ask its client for something and wait for the answer: its roots, a sampled
 * message or an elicitation. These operations first ask assertServerInitiatedRequestAllowed
 * whether the agreed version permits such a request, then send through handleSendAsync; the
 * blocking forms only wait for the Async ones. Elicitation adds two steps: the client's
 * capabilities are compared with the mode before sending, and accepted content is checked against
 * the requested schema afterwards. That schema may only describe a flat object of simple
 * properties, which the validate functions enforce property by property, stopping at the first
 * error.
 */
#include <tavrin/client_requests.h>

#include <memory>
#include <string>
#include <utility>

#include <tavrin/base/format.h>
#include <tavrin/json/json.h>
#include <tavrin/jsonrpc2/wire.h>
#include <tavrin/jsonschema/resolve.h>
#include <tavrin/binding.h>
#include <tavrin/protocol_features.h>
#include <tavrin/server.h>
#include <tavrin/session.h>
#include <tavrin/methods.h>

#include "server_parts.h"

namespace tavrin {
namespace {

constexpr std::string_view kModeForm = "form";
constexpr std::string_view kModeURL = "url";
constexpr std::string_view kActionAccept = "accept";

// readsAs reports whether v reads as a T with the protocol's reader, and
// why not.
template <class T>
base::Error readsAs(const json::Value& v) {
  // The value makes a round trip through JSON text. Reading it into a throwaway T decides the
  // matter, and the reader's error says why it does not fit.
  auto text = json::Marshal(v);
  if (!text) return text.error();
  T out{};
  return json::Unmarshal(*text, out);
}

// A property without a default passes. The flag chooses between the two types handled here: a
// default of "yes" passes for a string property and fails for a boolean one. Numbers are tested in
// validateNumberProperty, since their default may read as either of two types.
base::Error checkDefault(std::string_view name, const jsonschema::Schema& prop, bool boolean) {
  if (!prop.Default) return {};
  base::Error err = boolean ? readsAs<bool>(*prop.Default) : readsAs<std::string>(*prop.Default);
  if (!err) return {};
  return base::Errorf("elicit schema property %q has invalid default value, must be a %s: %v", name,
                      boolean ? "bool" : "string", err);
}

// validateTitledEnumEntry checks one {"const": ..., "title": ...} entry of a
// titled enumeration.
base::Error validateTitledEnumEntry(const jsonschema::SchemaPtr& entry) {
  // The tests run from presence to type to content, because get_string may only be asked of a
  // value known to be a string. A null entry is reported as one without a const.
  if (!entry || !entry->Const) return base::New("const is required for titled enum entries");
  if (!entry->Const->is_string()) return base::New("const must be a string for titled enum entries");
  if (entry->Const->get_string().empty()) return base::New("const cannot be empty for titled enum entries");
  if (entry->Title.empty()) return base::New("title is required for titled enum entries");
  return {};
}

// A string property takes one of three shapes, tried in this order: a plain enum, a titled
// enumeration in oneOf, or free text. The first match returns, so format, length limits and
// default are looked at for free text only.
base::Error validateStringProperty(std::string_view name, const jsonschema::Schema& prop) {
  if (prop.Enum && !prop.Enum->empty()) {
    // enumNames is looked up among the schema's extra keywords. It may be absent, but when given
    // it must have as many entries as the enum: three values with two names is an error. The names
    // themselves are not examined.
    auto it = prop.Extra.find("enumNames");
    if (it == prop.Extra.end()) return {};
    if (!it->second.is_array()) {
      return base::Errorf("elicit schema property %q has invalid enumNames type, must be an array", name);
    }
    size_t names = it->second.get_array().size();
    if (names != prop.Enum->size()) {
      return base::Errorf("elicit schema property %q has %d enum values but %d enumNames, they must match", name,
                          static_cast<int64_t>(prop.Enum->size()), static_cast<int64_t>(names));
    }
    return {};
  }
  if (!prop.OneOf.empty()) {
    for (const auto& entry : prop.OneOf) {
      if (base::Error err = validateTitledEnumEntry(entry)) {
        return base::Errorf("elicit schema property %q oneOf has invalid entry: %v", name, err);
      }
    }
    return {};
  }
  // An empty format means that none was set.
  if (!prop.Format.empty() && prop.Format != "email" && prop.Format != "uri" && prop.Format != "date" &&
      prop.Format != "date-time") {
    return base::Errorf(
        "elicit schema property %q has unsupported format %q, only email, uri, date, and date-time are allowed",
        name, prop.Format);
  }
  if (prop.MinLength && *prop.MinLength < 0) {
    return base::Errorf("elicit schema property %q has invalid minLength %d, must be non-negative", name,
                        *prop.MinLength);
  }
  if (prop.MaxLength) {
    if (*prop.MaxLength < 0) {
      return base::Errorf("elicit schema property %q has invalid maxLength %d, must be non-negative", name,
                          *prop.MaxLength);
    }
    // Equal limits pass: minLength 5 with maxLength 5 asks for exactly five characters, while 5
    // with 4 leaves no possible answer and is refused.
    if (prop.MinLength && *prop.MaxLength < *prop.MinLength) {
      return base::Errorf("elicit schema property %q has maxLength %d less than minLength %d", name,
                          *prop.MaxLength, *prop.MinLength);
    }
  }
  return checkDefault(name, prop, false);
}

base::Error validateNumberProperty(std::string_view name, const jsonschema::Schema& prop) {
  // The limits are compared only when both are set, and equal ones pass, leaving a single
  // permitted number.
  if (prop.Minimum && prop.Maximum && *prop.Maximum < *prop.Minimum) {
    return base::Errorf("elicit schema property %q has maximum %g less than minimum %g", name, *prop.Maximum,
                        *prop.Minimum);
  }
  // readsAs returns an error on failure, so this condition holds only when both readings fail. A
  // default of 3 reads as an integer, 2.5 fails there but reads as a double, and "x" fails both
  // and is refused.
  if (prop.Default && readsAs<int64_t>(*prop.Default) && readsAs<double>(*prop.Default)) {
    return base::Errorf("elicit schema property %q has default value that cannot be interpreted as an int or float",
                        name);
  }
  return {};
}

// An array property has to list its choices in items. If items has a type, that must be "string"
// and come with a non-empty enum; if it has none, a non-empty anyOf of titled entries is needed.
// Typed items return before anyOf is looked at.
base::Error validateArrayProperty(std::string_view name, const jsonschema::Schema& prop) {
  if (!prop.Items) return base::Errorf("elicit schema property %q is array but missing 'items' definition", name);
  const jsonschema::Schema& items = *prop.Items;
  if (!items.Type.empty()) {
    if (items.Type != "string") {
      return base::Errorf("elicit schema property %q items have unsupported type %q", name, items.Type);
    }
    if (!items.Enum || items.Enum->empty()) {
      return base::Errorf("elicit schema property %q items must specify enum for untitled enums", name);
    }
    return {};
  }
  if (items.AnyOf.empty()) {
    return base::Errorf("elicit schema property %q items must specify anyOf for titled enums", name);
  }
  for (const auto& entry : items.AnyOf) {
    if (base::Error err = validateTitledEnumEntry(entry)) {
      return base::Errorf("elicit schema property %q items has invalid entry: %v", name, err);
    }
  }
  return {};
}

// checkContent validates accepted content against the requested schema and
// fills in the schema's defaults, in place.
base::Error checkContent(const jsonschema::SchemaPtr& schema, std::map<std::string, json::Value>& content) {
  auto resolved = jsonschema::Resolve(schema);
  if (!resolved) return resolved.error();
  json::Object object;
  // From here until the refill below, content holds moved-from values, so no return may be placed
  // in between. A schema that fails to resolve returns earlier, with content untouched.
  for (auto& [key, value] : content) object.emplace(key, std::move(value));
  json::Value instance(std::move(object));
  // Validation comes before the defaults, so a default cannot make up for something the schema
  // demands of the client's own answer.
  base::Error err = (*resolved)->Validate(instance);
  if (!err) {
    err = (*resolved)->ApplyDefaults(instance);
    if (err) err = base::Errorf("failed to apply schema defaults to elicitation result: %v", err);
  } else {
    err = base::Errorf("elicitation result content does not match requested schema: %v", err);
  }
  // The content goes back either way: on failure the caller discards the
  // result, but the map must not be left with moved-from values.
  content.clear();
  // The object may now have more keys than the client sent, because ApplyDefaults worked on it;
  // they go back with the rest.
  if (instance.is_object()) {
    for (auto& [key, value] : instance.get_object()) content.emplace(std::string(key), std::move(value));
  }
  return err;
}

}  // namespace

// Before the client's initialize parameters are known, and on classic versions, the request is
// allowed and the error is empty. On a new version the server has to put its question in the
// result of the request it is serving.
base::Error assertServerInitiatedRequestAllowed(const ServerSession& session, std::string_view method) {
  std::shared_ptr<const InitializeParams> params = session.InitializeParams();
  if (!params || !isNewProtocolVersion(params->ProtocolVersion)) return {};
  return base::Errorf(
      "%q cannot be sent while serving a request on protocol version %s: return an InputRequests map instead "
      "(multi round-trip requests, SEP-2322)",
      method, params->ProtocolVersion);
}

// A null schema without an error means that there is nothing to check, so callers must test the
// pointer as well as the error, as ElicitAsync does. Other values are converted by remarshal,
// which lets the caller supply any type that reads as a schema.
base::Result<jsonschema::SchemaPtr> validateElicitSchema(const AnyValue& schema) {
  if (!schema) return jsonschema::SchemaPtr();
  jsonschema::SchemaPtr s;
  if (base::Error err = remarshal(schema, s)) return base::Unexpected(err);
  if (!s) return jsonschema::SchemaPtr();
  // A missing type is taken to mean an object; only a different type is refused.
  if (!s->Type.empty() && s->Type != "object") {
    return base::Unexpected(base::Errorf("elicit schema must be of type 'object', got %q", s->Type));
  }
  for (const auto& [name, prop] : s->Properties) {
    if (!prop) continue;
    if (base::Error err = validateElicitProperty(name, *prop)) return base::Unexpected(err);
  }
  return s;
}

// Nested properties are refused before the type is looked at, so even a property with a supported
// type may not carry them. An empty type matches no branch and ends in the error below.
base::Error validateElicitProperty(std::string_view name, const jsonschema::Schema& prop) {
  if (!prop.Properties.empty()) {
    return base::Errorf("elicit schema property %q contains nested properties, only primitive properties are allowed",
                        name);
  }
  const std::string& type = prop.Type;
  if (type == "string") return validateStringProperty(name, prop);
  if (type == "number" || type == "integer") return validateNumberProperty(name, prop);
  if (type == "boolean") return checkDefault(name, prop, true);
  if (type == "array") return validateArrayProperty(name, prop);
  return base::Errorf(
      "elicit schema property %q has unsupported type %q, only string, number, integer, boolean, and array are "
      "allowed",
      name, type);
}

// ---- the session's operations ----

base::Task<base::Result<std::shared_ptr<ListRootsResult>>> ServerSession::ListRootsAsync(
    const base::Context& ctx, std::shared_ptr<ListRootsParams> params) {
  // The coroutine holds ctx by reference, so the caller must keep the context alive until the task
  // has ended. ListRoots does so by waiting here in the same call.
  if (base::Error err = assertServerInitiatedRequestAllowed(*this, methods::kRootsList)) {
    co_return base::Unexpected(err);
  }
  // The request owns a reference to the session, which keeps the session alive while the answer is
  // awaited. shared_from_this requires that the session is already held by a shared_ptr.
  auto req = std::make_shared<ServerRequest<ListRootsParams>>(shared_from_this(), std::move(params));
  const std::string method(methods::kRootsList);
  co_return co_await handleSendAsync<ListRootsResult>(ctx, method, req);
}

base::Result<std::shared_ptr<ListRootsResult>> ServerSession::ListRoots(const base::Context& ctx,
                                                                        std::shared_ptr<ListRootsParams> params) {
  // Blocks the calling thread until the client has answered or the call has failed.
  return base::SyncWait(ListRootsAsync(ctx, std::move(params)));
}

base::Task<base::Result<std::shared_ptr<CreateMessageWithToolsResult>>> ServerSession::CreateMessageWithToolsAsync(
    const base::Context& ctx, std::shared_ptr<CreateMessageWithToolsParams> params) {
  if (base::Error err = assertServerInitiatedRequestAllowed(*this, methods::kSamplingCreateMessage)) {
    co_return base::Unexpected(err);
  }
  // "messages" always goes out as an array; the caller's record stays as it is.
  if (!params) {
    params = std::make_shared<CreateMessageWithToolsParams>();
    params->Messages.emplace();
  } else if (!params->Messages) {
    params = std::make_shared<CreateMessageWithToolsParams>(*params);
    params->Messages.emplace();
  }
  auto req = std::make_shared<ServerRequest<CreateMessageWithToolsParams>>(shared_from_this(), std::move(params));
  const std::string method(methods::kSamplingCreateMessage);
  co_return co_await handleSendAsync<CreateMessageWithToolsResult>(ctx, method, req);
}

base::Result<std::shared_ptr<CreateMessageWithToolsResult>> ServerSession::CreateMessageWithTools(
    const base::Context& ctx, std::shared_ptr<CreateMessageWithToolsParams> params) {
  return base::SyncWait(CreateMessageWithToolsAsync(ctx, std::move(params)));
}

base::Task<base::Result<std::shared_ptr<ElicitResult>>> ServerSession::ElicitAsync(
    const base::Context& ctx, std::shared_ptr<ElicitParams> params) {
  if (base::Error err = assertServerInitiatedRequestAllowed(*this, methods::kElicitationCreate)) {
    co_return base::Unexpected(err);
  }
  if (!params) co_return base::Unexpected(base::Errorf("%w: params cannot be nil", jsonrpc2::ErrInvalidParams));
  // This is the record that goes out: the caller's own if it names a mode, otherwise a copy with
  // the mode filled in. The caller's record is still needed after the answer, for its schema.
  std::shared_ptr<ElicitParams> sent = params;
  if (params->Mode.empty()) {
    // withInferredMode made a fresh copy: nobody else holds it.
    sent = std::const_pointer_cast<ElicitParams>(withInferredMode(params));
  }
  const std::string& mode = sent->Mode;

  std::shared_ptr<const tavrin::InitializeParams> init = InitializeParams();
  // The capabilities are known only from the client's initialize parameters, so a session that has
  // not received them counts as one without elicitation.
  if (!init || !init->Capabilities || !init->Capabilities->Elicitation) {
    co_return base::Unexpected(base::New("client does not support elicitation"));
  }
  // The two modes are judged differently. A client naming only url gets no forms, one naming
  // neither gets forms but no url, and one naming both gets either.
  const ElicitationCapabilities& caps = *init->Capabilities->Elicitation;
  if (mode == kModeURL && !caps.URL) {
    co_return base::Unexpected(base::New("client does not support \"url\" elicitation"));
  }
  // A capability naming neither mode supports forms.
  if (mode == kModeForm && !caps.Form && caps.URL) {
    co_return base::Unexpected(base::New("client does not support \"form\" elicitation"));
  }

  auto req = std::make_shared<ServerRequest<ElicitParams>>(shared_from_this(), sent);
  const std::string method(methods::kElicitationCreate);
  auto res = co_await handleSendAsync<ElicitResult>(ctx, method, req);
  // A failed call, or one without a result record, is passed on as it is; the lines below may then
  // dereference both levels.
  if (!res || !*res) co_return res;
  ElicitResult& result = **res;
  // Other actions carry no content that would have to match, and a request without a schema sets
  // no conditions, so those results go back unchecked.
  if (result.Action == kActionAccept && result.Content && params->RequestedSchema) {
    auto schema = validateElicitSchema(params->RequestedSchema);
    if (!schema) co_return base::Unexpected(schema.error());
    if (*schema) {
      // checkContent rewrites the map inside the result, which is how the filled-in defaults reach
      // the caller through res.
      if (base::Error err = checkContent(*schema, *result.Content)) co_return base::Unexpected(err);
    }
  }
  co_return res;
}

base::Result<std::shared_ptr<ElicitResult>> ServerSession::Elicit(const base::Context& ctx,
                                                                  std::shared_ptr<ElicitParams> params) {
  return base::SyncWait(ElicitAsync(ctx, std::move(params)));
}

// ---- the client's notifications ----

base::Error ServerSession::callProgressNotificationHandler(const base::Context& ctx,
                                                           const std::shared_ptr<ProgressNotificationParams>& params) {
  // Without a handler the notification is dropped. The outcome is success either way, since the
  // handler's work gives no error to report.
  const auto& handler = server_->options().ProgressNotificationHandler;
  if (handler) handler(ctx, ServerRequest<ProgressNotificationParams>(shared_from_this(), params));
  return {};
}

}  // namespace tavrin
