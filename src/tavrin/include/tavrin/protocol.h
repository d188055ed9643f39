// Lifecycle and capability records: identities, initialize, capabilities,
// discovery, ping, cancellation and progress; and the request side of the
// message conventions: checking a request's "_meta" and the request wrappers
// handed to handlers.
//
// JSON members are written in the order of each record's field list; see the
// per-member notes for omission. Records are written by the standard writer
// with HTML escaping off and read with the protocol's reader.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tavrin/base/error.h>
#include <tavrin/json/record.h>
#include <tavrin/json/value.h>
#include <tavrin/jsonrpc2/messages.h>
#include <tavrin/meta.h>

namespace tavrin {

// ---- identity ----

using IconTheme = std::string;

struct Icon {
  std::string Source;              // "src"
  std::string MIMEType;            // "mimeType", omitted when empty
  std::vector<std::string> Sizes;  // "sizes", omitted when empty
  IconTheme Theme;                 // "theme", omitted when empty
};
constexpr auto JSONFields(json::Tag<Icon>) {
  return json::Fields(json::Field("src", &Icon::Source),
                      json::Field("mimeType", &Icon::MIMEType, json::omitempty),
                      json::Field("sizes", &Icon::Sizes, json::omitempty),
                      json::Field("theme", &Icon::Theme, json::omitempty));
}

// Implementation names a client or a server.
struct Implementation {
  std::string Name{};         // "name"
  std::string Title{};        // "title", omitted when empty
  std::string Description{};  // "description", omitted when empty
  std::string Version{};      // "version"
  std::string WebsiteURL{};   // "websiteUrl", omitted when empty
  std::vector<Icon> Icons{};  // "icons", omitted when empty
};
constexpr auto JSONFields(json::Tag<Implementation>) {
  return json::Fields(json::Field("name", &Implementation::Name),
                      json::Field("title", &Implementation::Title, json::omitempty),
                      json::Field("description", &Implementation::Description, json::omitempty),
                      json::Field("version", &Implementation::Version),
                      json::Field("websiteUrl", &Implementation::WebsiteURL, json::omitempty),
                      json::Field("icons", &Implementation::Icons, json::omitempty));
}

// ---- capabilities ----
// The presence of a sub-record declares the capability; an empty one is {}.

// presenceCapability is a capability with no settings: declared by being
// there, written {}. It gives the record its (empty) field list.
template <class Self>
struct presenceCapability {
  friend constexpr auto JSONFields(json::Tag<Self>) { return json::Fields(); }
};

struct ToolCapabilities {
  bool ListChanged = false;  // "listChanged", omitted when false
};
constexpr auto JSONFields(json::Tag<ToolCapabilities>) {
  return json::Fields(json::Field("listChanged", &ToolCapabilities::ListChanged, json::omitempty));
}

struct PromptCapabilities {
  bool ListChanged = false;  // "listChanged", omitted when false
};
constexpr auto JSONFields(json::Tag<PromptCapabilities>) {
  return json::Fields(json::Field("listChanged", &PromptCapabilities::ListChanged, json::omitempty));
}

struct ResourceCapabilities {
  bool ListChanged = false;  // "listChanged", omitted when false
  bool Subscribe = false;    // "subscribe", omitted when false
};
constexpr auto JSONFields(json::Tag<ResourceCapabilities>) {
  return json::Fields(json::Field("listChanged", &ResourceCapabilities::ListChanged, json::omitempty),
                      json::Field("subscribe", &ResourceCapabilities::Subscribe, json::omitempty));
}

struct LoggingCapabilities : presenceCapability<LoggingCapabilities> {};
struct CompletionCapabilities : presenceCapability<CompletionCapabilities> {};

struct RootCapabilities {
  bool ListChanged = false;  // "listChanged", omitted when false
};
constexpr auto JSONFields(json::Tag<RootCapabilities>) {
  return json::Fields(json::Field("listChanged", &RootCapabilities::ListChanged, json::omitempty));
}

struct SamplingContextCapabilities : presenceCapability<SamplingContextCapabilities> {};
struct SamplingToolsCapabilities : presenceCapability<SamplingToolsCapabilities> {};

struct SamplingCapabilities {
  std::optional<SamplingContextCapabilities> Context;  // "context", omitted when absent
  std::optional<SamplingToolsCapabilities> Tools;      // "tools", omitted when absent
};
constexpr auto JSONFields(json::Tag<SamplingCapabilities>) {
  return json::Fields(json::Field("context", &SamplingCapabilities::Context, json::omitempty),
                      json::Field("tools", &SamplingCapabilities::Tools, json::omitempty));
}

struct FormElicitationCapabilities : presenceCapability<FormElicitationCapabilities> {};
struct URLElicitationCapabilities : presenceCapability<URLElicitationCapabilities> {};

struct ElicitationCapabilities {
  std::optional<FormElicitationCapabilities> Form;  // "form", omitted when absent
  std::optional<URLElicitationCapabilities> URL;    // "url", omitted when absent
};
constexpr auto JSONFields(json::Tag<ElicitationCapabilities>) {
  return json::Fields(json::Field("form", &ElicitationCapabilities::Form, json::omitempty),
                      json::Field("url", &ElicitationCapabilities::URL, json::omitempty));
}

// ClientCapabilities is what a client supports, as the engine holds it.
// Sub-records are held by value, so a copy is a deep copy.
struct ClientCapabilities {
  std::map<std::string, json::Value> Experimental;  // "experimental", omitted when empty
  std::map<std::string, json::Value> Extensions;    // "extensions", omitted when empty
  RootCapabilities Roots;                           // "roots", always written
  // The new-protocol form of the roots capability; never encoded here.
  std::optional<RootCapabilities> RootsV2;
  std::optional<SamplingCapabilities> Sampling;        // "sampling", omitted when absent
  std::optional<ElicitationCapabilities> Elicitation;  // "elicitation", omitted when absent

  std::shared_ptr<ClientCapabilities> clone() const;
};
constexpr auto JSONFields(json::Tag<ClientCapabilities>) {
  return json::Fields(json::Field("experimental", &ClientCapabilities::Experimental, json::omitempty),
                      json::Field("extensions", &ClientCapabilities::Extensions, json::omitempty),
                      json::Field("roots", &ClientCapabilities::Roots),
                      json::Field("sampling", &ClientCapabilities::Sampling, json::omitempty),
                      json::Field("elicitation", &ClientCapabilities::Elicitation, json::omitempty));
}

// clientCapabilitiesV2 is the wire form of client capabilities (initialize
// params and the "io.tavrin/clientCapabilities" key).
struct clientCapabilitiesV2 {
  std::map<std::string, json::Value> Experimental;     // "experimental", omitted when empty
  std::map<std::string, json::Value> Extensions;       // "extensions", omitted when empty
  std::optional<SamplingCapabilities> Sampling;        // "sampling", omitted when absent
  std::optional<ElicitationCapabilities> Elicitation;  // "elicitation", omitted when absent
  std::optional<RootCapabilities> Roots;               // "roots", omitted when absent
};
constexpr auto JSONFields(json::Tag<clientCapabilitiesV2>) {
  return json::Fields(json::Field("experimental", &clientCapabilitiesV2::Experimental, json::omitempty),
                      json::Field("extensions", &clientCapabilitiesV2::Extensions, json::omitempty),
                      json::Field("sampling", &clientCapabilitiesV2::Sampling, json::omitempty),
                      json::Field("elicitation", &clientCapabilitiesV2::Elicitation, json::omitempty),
                      json::Field("roots", &clientCapabilitiesV2::Roots, json::omitempty));
}

// The conversions between the two forms: RootsV2 is the wire "roots", and the
// general form's Roots.ListChanged follows it when present.
ClientCapabilities fromClientCapabilitiesV2(const clientCapabilitiesV2& v2);
clientCapabilitiesV2 toClientCapabilitiesV2(const ClientCapabilities& caps);

struct ServerCapabilities {
  std::map<std::string, json::Value> Experimental;   // "experimental", omitted when empty
  std::map<std::string, json::Value> Extensions;     // "extensions", omitted when empty
  std::optional<CompletionCapabilities> Completions;  // "completions", omitted when absent
  std::optional<LoggingCapabilities> Logging;         // "logging", omitted when absent
  std::optional<PromptCapabilities> Prompts;          // "prompts", omitted when absent
  std::optional<ResourceCapabilities> Resources;      // "resources", omitted when absent
  std::optional<ToolCapabilities> Tools;              // "tools", omitted when absent

  // clone gives a new record equal to this one; changing it leaves this
  // record as it was.
  std::shared_ptr<ServerCapabilities> clone() const;
};
constexpr auto JSONFields(json::Tag<ServerCapabilities>) {
  return json::Fields(json::Field("experimental", &ServerCapabilities::Experimental, json::omitempty),
                      json::Field("extensions", &ServerCapabilities::Extensions, json::omitempty),
                      json::Field("completions", &ServerCapabilities::Completions, json::omitempty),
                      json::Field("logging", &ServerCapabilities::Logging, json::omitempty),
                      json::Field("prompts", &ServerCapabilities::Prompts, json::omitempty),
                      json::Field("resources", &ServerCapabilities::Resources, json::omitempty),
                      json::Field("tools", &ServerCapabilities::Tools, json::omitempty));
}

// ---- caching hint ----

// Cacheable is embedded in discovery, list and read results; its members are
// written inline, always.
struct Cacheable {
  int64_t TTLMs = 0;       // "ttlMs"
  std::string CacheScope;  // "cacheScope"

  int64_t GetTTLMs() const { return TTLMs; }
};
constexpr auto JSONFields(json::Tag<Cacheable>) {
  return json::Fields(json::Field("ttlMs", &Cacheable::TTLMs),
                      json::Field("cacheScope", &Cacheable::CacheScope));
}

// cacheableResultFields<R>(tail...) is the field list of a complete result
// with the caching hint: "resultType" and "_meta" (both omitted when
// empty), "ttlMs", "cacheScope", then the fields given.
template <class R, class... Tail>
constexpr auto cacheableResultFields(Tail... tail) {
  return json::Fields(json::Field("resultType", &R::ResultType, json::omitempty),
                      json::Field("_meta", &R::Meta, json::omitempty), json::Field("ttlMs", &R::TTLMs),
                      json::Field("cacheScope", &R::CacheScope), tail...);
}

// ---- pagination ----

// paginatedParams is the whole of a list method's params, field list
// included: "_meta" and the opaque cursor of the page asked for.
template <class Self>
struct paginatedParams : ParamsBase<Self> {
  tavrin::Meta Meta;   // "_meta", omitted when empty
  std::string Cursor;  // "cursor", omitted when empty

  std::string* cursorPtr() { return &Cursor; }

  friend constexpr auto JSONFields(json::Tag<Self>) {
    return json::Fields(json::Field("_meta", &Self::Meta, json::omitempty),
                        json::Field("cursor", &Self::Cursor, json::omitempty));
  }
};

// paginatedResult is what a list method's result holds besides its list:
// the result kind, "_meta", the caching hint and the cursor of the next page.
// Each list result derives from it and gives paginatedResultFields the field
// of its list, which is written last and always (null when absent).
template <class Self>
struct paginatedResult : ResultBase<Self>, completeResultWithType, Cacheable {
  tavrin::Meta Meta;       // "_meta", omitted when empty
  std::string NextCursor;  // "nextCursor", omitted when empty

  std::string* nextCursorPtr() { return &NextCursor; }
};
template <class R, class List>
constexpr auto paginatedResultFields(List list) {
  return cacheableResultFields<R>(json::Field("nextCursor", &R::NextCursor, json::omitempty), list);
}

// ---- initialize ----

// InitializeParams: the params of "initialize" as the engine holds them.
struct InitializeParams : ParamsBase<InitializeParams> {
  tavrin::Meta Meta;                                // "_meta"
  std::shared_ptr<ClientCapabilities> Capabilities;  // "capabilities"
  std::shared_ptr<Implementation> ClientInfo;        // "clientInfo"
  std::string ProtocolVersion;                       // "protocolVersion"
};
constexpr auto JSONFields(json::Tag<InitializeParams>) {
  return json::Fields(json::Field("_meta", &InitializeParams::Meta, json::omitempty),
                      json::Field("capabilities", &InitializeParams::Capabilities),
                      json::Field("clientInfo", &InitializeParams::ClientInfo),
                      json::Field("protocolVersion", &InitializeParams::ProtocolVersion));
}

// initializeParamsV2 is the wire form of the initialize params: capabilities
// in the new-protocol form.
struct initializeParamsV2 : ParamsBase<initializeParamsV2> {
  tavrin::Meta Meta;                                  // "_meta"
  std::shared_ptr<Implementation> ClientInfo;          // "clientInfo"
  std::string ProtocolVersion;                         // "protocolVersion"
  std::shared_ptr<clientCapabilitiesV2> Capabilities;  // "capabilities"
};
constexpr auto JSONFields(json::Tag<initializeParamsV2>) {
  return json::Fields(json::Field("_meta", &initializeParamsV2::Meta, json::omitempty),
                      json::Field("clientInfo", &initializeParamsV2::ClientInfo),
                      json::Field("protocolVersion", &initializeParamsV2::ProtocolVersion),
                      json::Field("capabilities", &initializeParamsV2::Capabilities));
}

std::shared_ptr<InitializeParams> fromInitializeParamsV2(const initializeParamsV2& v2);
std::shared_ptr<initializeParamsV2> toInitializeParamsV2(const InitializeParams& params);

// decodeInitializeParams is the decoder of incoming "initialize" params:
// raw params (possibly empty) to InitializeParams. Errors, with no JSON-RPC
// code: "unmarshaling %q into a %T: %w", "missing required \"params\"".
base::Result<std::shared_ptr<InitializeParams>> decodeInitializeParams(std::string_view raw);

struct InitializeResult : ResultBase<InitializeResult> {
  tavrin::Meta Meta;                                // "_meta"
  std::shared_ptr<ServerCapabilities> Capabilities;  // "capabilities"
  std::string Instructions;                          // "instructions", omitted when empty
  std::string ProtocolVersion;                       // "protocolVersion"
  std::shared_ptr<Implementation> ServerInfo;        // "serverInfo"
};
constexpr auto JSONFields(json::Tag<InitializeResult>) {
  return json::Fields(json::Field("_meta", &InitializeResult::Meta, json::omitempty),
                      json::Field("capabilities", &InitializeResult::Capabilities),
                      json::Field("instructions", &InitializeResult::Instructions, json::omitempty),
                      json::Field("protocolVersion", &InitializeResult::ProtocolVersion),
                      json::Field("serverInfo", &InitializeResult::ServerInfo));
}

struct InitializedParams : metaOnlyParams<InitializedParams> {};

// ---- discovery (new protocol) ----

struct DiscoverParams : metaOnlyParams<DiscoverParams> {};

struct DiscoverResult : ResultBase<DiscoverResult>, completeResultWithType, Cacheable {
  // completeResultWithType: "resultType", omitted when empty
  tavrin::Meta Meta;                                 // "_meta"
  // Cacheable: "ttlMs", "cacheScope"
  std::vector<std::string> SupportedVersions;        // "supportedVersions"
  std::shared_ptr<ServerCapabilities> Capabilities;  // "capabilities"
  std::string Instructions;                          // "instructions", omitted when empty
};
constexpr auto JSONFields(json::Tag<DiscoverResult>) {
  using R = DiscoverResult;
  return cacheableResultFields<R>(json::Field("supportedVersions", &R::SupportedVersions),
                                  json::Field("capabilities", &R::Capabilities),
                                  json::Field("instructions", &R::Instructions, json::omitempty));
}

// UnsupportedProtocolVersionData is the "data" of the unsupported-version error.
struct UnsupportedProtocolVersionData {
  std::vector<std::string> Supported;  // "supported"
  std::string Requested;               // "requested"
};
constexpr auto JSONFields(json::Tag<UnsupportedProtocolVersionData>) {
  return json::Fields(json::Field("supported", &UnsupportedProtocolVersionData::Supported),
                      json::Field("requested", &UnsupportedProtocolVersionData::Requested));
}

// ---- ping, cancellation, progress ----

struct PingParams : metaOnlyParams<PingParams> {};

struct CancelledParams : ParamsBase<CancelledParams> {
  tavrin::Meta Meta;      // "_meta"
  std::string Reason;     // "reason", omitted when empty
  json::Value RequestID;  // "requestId": the id of the cancelled request
};
constexpr auto JSONFields(json::Tag<CancelledParams>) {
  return json::Fields(json::Field("_meta", &CancelledParams::Meta, json::omitempty),
                      json::Field("reason", &CancelledParams::Reason, json::omitempty),
                      json::Field("requestId", &CancelledParams::RequestID));
}

struct ProgressNotificationParams : ParamsBase<ProgressNotificationParams> {
  tavrin::Meta Meta;          // "_meta"
  json::Value ProgressToken;  // "progressToken"
  std::string Message;        // "message", omitted when empty
  double Progress = 0;        // "progress", always written
  double Total = 0;           // "total", omitted when zero
};
constexpr auto JSONFields(json::Tag<ProgressNotificationParams>) {
  return json::Fields(json::Field("_meta", &ProgressNotificationParams::Meta, json::omitempty),
                      json::Field("progressToken", &ProgressNotificationParams::ProgressToken),
                      json::Field("message", &ProgressNotificationParams::Message, json::omitempty),
                      json::Field("progress", &ProgressNotificationParams::Progress),
                      json::Field("total", &ProgressNotificationParams::Total, json::omitempty));
}

// ---- request metadata and wrappers ----

// validatedMeta is the outcome of checking one request's "_meta".
struct validatedMeta {
  bool usesNewProtocol = false;
  std::shared_ptr<InitializeParams> initializeParams;  // only in the new protocol
  std::string logLevel;                                // a LoggingLevel; empty when not given
};

// validateRequestMeta checks an incoming request's reserved "_meta" keys.
// A request that declares no version at or after "2026-07-28" is a classic
// one (empty result, no error). In the new protocol a bad
// "io.tavrin/clientInfo" fails with -32602 "invalid _meta field %q", and a
// missing or bad "io.tavrin/clientCapabilities" with -32602 "missing or
// invalid _meta field %q" (both WireErrors, to be answered as they are).
base::Result<validatedMeta> validateRequestMeta(const jsonrpc2::Request& req);

// The accessors' logic: the request's own metadata first, then the session's
// initialize params (may be null).
std::string metaProtocolVersion(const Meta& meta, const InitializeParams* session);
std::shared_ptr<const Implementation> metaClientInfo(const Meta& meta, const InitializeParams* session);
std::shared_ptr<const ClientCapabilities> metaClientCapabilities(const Meta& meta,
                                                                 const InitializeParams* session);

// TokenInfo: what an authenticating transport learned about the caller.
struct TokenInfo {
  std::vector<std::string> Scopes;
  std::chrono::system_clock::time_point Expiration;
  std::string UserID;
  std::map<std::string, json::Value> Extra;
};

struct CloseSSEStreamArgs {
  std::chrono::milliseconds RetryAfter{0};
};

// RequestExtra: transport facts about one request. The standard-stream
// transport supplies none.
struct RequestExtra {
  std::shared_ptr<tavrin::TokenInfo> TokenInfo;
  std::map<std::string, std::vector<std::string>> Header;
  std::function<void(CloseSSEStreamArgs)> CloseSSEStream;
};

class Session;        // the session abstraction of dispatch
class ServerSession;  // a server's session
class ClientSession;  // a client's session

// Provided by the server: its session as the shared Session abstraction, and
// the session's stored initialize params (read under the session's lock;
// null on a fresh session).
Session* asSession(ServerSession& session);
std::shared_ptr<const InitializeParams> sessionInitializeParams(const ServerSession& session);
// Provided by the client engine.
Session* asSession(ClientSession& session);

// Request is what a handler or middleware receives: ServerRequest or
// ClientRequest.
class Request {
 public:
  virtual ~Request() = default;
  // The params; null when the request had none.
  virtual Params* GetParams() const = 0;
  virtual Session* GetSession() const = 0;
  // The transport extras; null over standard streams.
  virtual const std::shared_ptr<RequestExtra>& GetExtra() const = 0;

 protected:
  Request() = default;
};

// ServerRequest wraps one request on a server for its handler.
template <class P>
class ServerRequest final : public Request {
 public:
  ServerRequest() = default;
  ServerRequest(std::shared_ptr<ServerSession> session, std::shared_ptr<P> params,
                std::shared_ptr<RequestExtra> extra = nullptr)
      : Session(std::move(session)), Params(std::move(params)), Extra(std::move(extra)) {}

  std::shared_ptr<ServerSession> Session;
  std::shared_ptr<P> Params;  // null when the request had no params
  std::shared_ptr<RequestExtra> Extra;

  tavrin::Params* GetParams() const override { return Params.get(); }
  tavrin::Session* GetSession() const override { return Session ? asSession(*Session) : nullptr; }
  const std::shared_ptr<RequestExtra>& GetExtra() const override { return Extra; }

  // The protocol version, client identity and capabilities: from this
  // request's "_meta" when it carries them, else what the session learned at
  // initialisation (absent / empty when it has not).
  std::string ProtocolVersion() const {
    return metaProtocolVersion(meta(), sessionParams().get());
  }
  std::shared_ptr<const Implementation> ClientInfo() const {
    return metaClientInfo(meta(), sessionParams().get());
  }
  std::shared_ptr<const tavrin::ClientCapabilities> ClientCapabilities() const {
    return metaClientCapabilities(meta(), sessionParams().get());
  }

 private:
  const Meta& meta() const {
    static const Meta kNone;
    return Params ? Params->GetMeta() : kNone;
  }
  std::shared_ptr<const InitializeParams> sessionParams() const {
    return Session ? sessionInitializeParams(*Session) : nullptr;
  }
};

// getRequestMeta gives the "_meta" of a request's params (absent without params).
template <class P>
Meta getRequestMeta(const ServerRequest<P>& req) {
  return req.Params ? req.Params->GetMeta() : Meta();
}

// ClientRequest wraps one request on a client. It has no extras.
template <class P>
class ClientRequest final : public Request {
 public:
  ClientRequest() = default;
  ClientRequest(std::shared_ptr<ClientSession> session, std::shared_ptr<P> params)
      : Session(std::move(session)), Params(std::move(params)) {}

  std::shared_ptr<ClientSession> Session;
  std::shared_ptr<P> Params;

  tavrin::Params* GetParams() const override { return Params.get(); }
  tavrin::Session* GetSession() const override { return Session ? asSession(*Session) : nullptr; }
  const std::shared_ptr<RequestExtra>& GetExtra() const override {
    static const std::shared_ptr<RequestExtra> kNone;
    return kNone;
  }
};

// clientMetaSource is what a client knows when it sends a request in the new
// protocol: the version from the server's initialize result, its identity,
// and its capabilities for a version.
struct clientMetaSource {
  std::string ProtocolVersion;
  std::shared_ptr<const Implementation> ClientInfo;
  std::function<ClientCapabilities(std::string_view version)> Capabilities;
};

// injectRequestMeta fills in the three reserved request keys that params
// does not carry yet (keys present are kept).
void injectRequestMeta(const clientMetaSource& client, Params& params);

template <class P>
std::shared_ptr<P> injectRequestMeta(const clientMetaSource& client, std::shared_ptr<P> params) {
  if (!params) params = std::make_shared<P>();
  injectRequestMeta(client, static_cast<Params&>(*params));
  return params;
}

}  // namespace tavrin
