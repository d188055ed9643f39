/*
 * Converts client capabilities and initialize params between two forms, of which the V2 one is
 * what JSON is decoded into, and reads and writes the same information in the _meta of single
 * requests. decodeInitializeParams parses a V2 record and converts it, while validateRequestMeta
 * builds equivalent params from one request's metadata. The accessors that take a session prefer
 * the request's own value and fall back to the session's. injectRequestMeta is the sending side:
 * it fills in keys that the metadata still lacks, under the names that the accessors look up.
 */
#include <tavrin/protocol.h>

#include <tavrin/base/format.h>
#include <tavrin/jsonrpc2/wire.h>

namespace tavrin {

// ---- capabilities ----

std::shared_ptr<ClientCapabilities> ClientCapabilities::clone() const {
  // Sub-records are values: a copy shares nothing that a later change could reach.
  return std::make_shared<ClientCapabilities>(*this);
}

std::shared_ptr<ServerCapabilities> ServerCapabilities::clone() const {
  return std::make_shared<ServerCapabilities>(*this);
}

namespace {

// What the two forms of the client capabilities hold alike, copied either way.
template <class From, class To>
void copySharedCapabilities(const From& from, To& to) {
  to.Experimental = from.Experimental;
  to.Extensions = from.Extensions;
  to.Sampling = from.Sampling;
  to.Elicitation = from.Elicitation;
}

// The two forms of the initialize params differ only in their capabilities,
// which convert is given.
template <class To, class From, class Convert>
std::shared_ptr<To> convertInitializeParams(const From& from, Convert convert) {
  auto to = std::make_shared<To>();
  to->Meta = from.Meta;
  to->ClientInfo = from.ClientInfo;
  to->ProtocolVersion = from.ProtocolVersion;
  // Absent capabilities stay null instead of turning into an empty record, so code that reads the
  // result has to allow for null.
  if (from.Capabilities) {
    using Caps = typename decltype(to->Capabilities)::element_type;
    to->Capabilities = std::make_shared<Caps>(convert(*from.Capabilities));
  }
  return to;
}

}  // namespace

// The roots record is kept twice: RootsV2 holds it as received, so an absent record stays distinct
// from one whose ListChanged is false, and Roots.ListChanged mirrors the flag. Without a roots
// record that flag keeps its default.
ClientCapabilities fromClientCapabilitiesV2(const clientCapabilitiesV2& v2) {
  ClientCapabilities caps;
  copySharedCapabilities(v2, caps);
  caps.RootsV2 = v2.Roots;
  if (v2.Roots) caps.Roots.ListChanged = v2.Roots->ListChanged;
  return caps;
}

clientCapabilitiesV2 toClientCapabilitiesV2(const ClientCapabilities& caps) {
  clientCapabilitiesV2 v2;
  copySharedCapabilities(caps, v2);
  // RootsV2 alone decides what goes out; a change made only to Roots.ListChanged does not reach
  // the V2 form.
  v2.Roots = caps.RootsV2;
  return v2;
}

// ---- initialize ----

std::shared_ptr<InitializeParams> fromInitializeParamsV2(const initializeParamsV2& v2) {
  return convertInitializeParams<InitializeParams>(v2, fromClientCapabilitiesV2);
}

std::shared_ptr<initializeParamsV2> toInitializeParamsV2(const InitializeParams& params) {
  return convertInitializeParams<initializeParamsV2>(params, toClientCapabilitiesV2);
}

base::Result<std::shared_ptr<InitializeParams>> decodeInitializeParams(std::string_view raw) {
  std::shared_ptr<initializeParamsV2> v2;
  if (!raw.empty()) {
    if (base::Error err = json::Unmarshal(raw, v2)) {
      return base::Unexpected(
          base::Errorf("unmarshaling %q into a %s: %w", raw, recordTypeName<initializeParamsV2>(), err));
    }
  }
  // Still null when raw was empty, which skips the parse, or when the parse left no record. Both
  // count as missing params, so the dereference below has a record to work on.
  if (!v2) return base::Unexpected(base::New("missing required \"params\""));
  return fromInitializeParamsV2(*v2);
}

// ---- request metadata ----

namespace {

// format must hold one verb, which key fills.
base::Error metaFieldError(std::string_view format, std::string_view key) {
  return jsonrpc2::NewWireError(jsonrpc2::kCodeInvalidParams, base::Sprintf(format, key));
}

// The accessors and the check read the capabilities the same way.
std::optional<ClientCapabilities> metaCapabilities(const Meta& meta) {
  auto v2 = decodeMetaValue<clientCapabilitiesV2>(meta, kMetaClientCapabilities);
  if (!v2) return std::nullopt;
  return fromClientCapabilitiesV2(*v2);
}

}  // namespace

// There are three outcomes. Metadata that is missing, has no string version or names a version
// that isNewProtocolVersion turns down gives a default validatedMeta. A new version with a bad
// field gives an invalid-params error, and everything else gives filled params with
// usesNewProtocol set. Because the version is tested first, a request of another version is not
// refused here for its other _meta fields.
base::Result<validatedMeta> validateRequestMeta(const jsonrpc2::Request& req) {
  Meta meta = extractRequestMeta(req.Params.view());
  if (!meta) return validatedMeta{};
  auto it = meta->find(std::string(kMetaProtocolVersion));
  if (it == meta->end() || !it->second.is_string()) return validatedMeta{};
  std::string version(it->second.get_string());
  if (!isNewProtocolVersion(version)) return validatedMeta{};

  std::shared_ptr<Implementation> client_info;
  // Client info may be left out, which leaves client_info null, but a key that is present must
  // decode. The capabilities below are required.
  if (meta->contains(std::string(kMetaClientInfo))) {
    auto info = decodeMetaValue<Implementation>(meta, kMetaClientInfo);
    if (!info) return base::Unexpected(metaFieldError("invalid _meta field %q", kMetaClientInfo));
    client_info = std::make_shared<Implementation>(std::move(*info));
  }
  auto caps = metaCapabilities(meta);
  if (!caps) {
    return base::Unexpected(metaFieldError("missing or invalid _meta field %q", kMetaClientCapabilities));
  }
  // The log level is lenient: when no string can be read, the level is empty and the request still
  // passes.
  auto level = decodeMetaValue<std::string>(meta, kMetaLogLevel);

  validatedMeta out;
  out.usesNewProtocol = true;
  out.initializeParams = std::make_shared<InitializeParams>();
  out.initializeParams->ProtocolVersion = std::move(version);
  out.initializeParams->Capabilities = std::make_shared<ClientCapabilities>(std::move(*caps));
  out.initializeParams->ClientInfo = std::move(client_info);
  out.logLevel = level.value_or("");
  return out;
}

// A string version in the metadata wins without being checked by isNewProtocolVersion; a value of
// another type is passed over for the session's. With neither source the result is empty.
std::string metaProtocolVersion(const Meta& meta, const InitializeParams* session) {
  if (meta) {
    auto it = meta->find(std::string(kMetaProtocolVersion));
    if (it != meta->end() && it->second.is_string()) return std::string(it->second.get_string());
  }
  return session ? session->ProtocolVersion : std::string();
}

// Unlike validateRequestMeta, this treats client info that does not decode as absent and turns to
// the session, whose record is then shared, not copied. The result is null when there is no
// session either.
std::shared_ptr<const Implementation> metaClientInfo(const Meta& meta, const InitializeParams* session) {
  if (auto info = decodeMetaValue<Implementation>(meta, kMetaClientInfo)) {
    return std::make_shared<const Implementation>(std::move(*info));
  }
  return session ? session->ClientInfo : nullptr;
}

std::shared_ptr<const ClientCapabilities> metaClientCapabilities(const Meta& meta,
                                                                 const InitializeParams* session) {
  // The two sources are not merged: the request's capabilities replace the session's as a whole.
  if (auto caps = metaCapabilities(meta)) {
    return std::make_shared<const ClientCapabilities>(std::move(*caps));
  }
  return session ? session->Capabilities : nullptr;
}

// ---- client side ----

namespace {
// A failed remarshal yields a default json::Value, so injectRequestMeta has no error to pass on.
template <class T>
json::Value toValue(const T& v) {
  json::Value out;
  if (remarshal(v, out)) return json::Value();
  return out;
}
}  // namespace

// A key that is already present is kept whatever its value, so a caller can set one field itself
// and have only the others filled in. The edited metadata takes effect through SetMeta at the end.
void injectRequestMeta(const clientMetaSource& client, Params& params) {
  Meta meta = params.GetMeta();
  if (!meta) meta.emplace();
  std::string version_key(kMetaProtocolVersion);
  if (!meta->contains(version_key)) {
    (*meta)[version_key] = json::Value(client.ProtocolVersion);
  }
  std::string info_key(kMetaClientInfo);
  if (!meta->contains(info_key) && client.ClientInfo) {
    (*meta)[info_key] = toValue(*client.ClientInfo);
  }
  std::string caps_key(kMetaClientCapabilities);
  if (!meta->contains(caps_key)) {
    ClientCapabilities caps;
    // With no Capabilities callback the default capabilities are still written, since
    // validateRequestMeta refuses a new-version request that has none.
    if (client.Capabilities) caps = client.Capabilities(client.ProtocolVersion);
    (*meta)[caps_key] = toValue(toClientCapabilitiesV2(caps));
  }
  params.SetMeta(std::move(meta));
}

}  // namespace tavrin
