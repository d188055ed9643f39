// The messages of every feature but tools and the lifecycle: prompts,
// resources and templates, logging, completion, sampling, elicitation, roots
// and notification subscriptions.
//
// Records without an encoder of their own are written with HTML escaping
// off; the ones with their own (GetPromptResult, ReadResourceResult,
// SamplingMessageV2, CreateMessageWithToolsResult, CompleteReference) write
// HTML-safe, nested records included.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tavrin/base/error.h>
#include <tavrin/json/json.h>
#include <tavrin/content.h>
#include <tavrin/meta.h>
#include <tavrin/protocol.h>
#include <tavrin/protocol_mrtr.h>
#include <tavrin/protocol_tools.h>

namespace tavrin {

// ---- prompts ----

struct PromptArgument {
  std::string Name{};         // "name"
  std::string Title{};        // "title", omitted when empty
  std::string Description{};  // "description", omitted when empty
  bool Required = false;    // "required", omitted when false
};
constexpr auto JSONFields(json::Tag<PromptArgument>) {
  return json::Fields(json::Field("name", &PromptArgument::Name),
                      json::Field("title", &PromptArgument::Title, json::omitempty),
                      json::Field("description", &PromptArgument::Description, json::omitempty),
                      json::Field("required", &PromptArgument::Required, json::omitempty));
}

struct Prompt {
  tavrin::Meta Meta{};                                       // "_meta"
  std::vector<std::shared_ptr<PromptArgument>> Arguments{};  // "arguments", omitted when empty
  std::string Description{};                                 // "description", omitted when empty
  std::string Name{};                                        // "name"
  std::string Title{};                                       // "title", omitted when empty
  std::vector<Icon> Icons{};                                 // "icons", omitted when empty

  const tavrin::Meta& GetMeta() const { return Meta; }
  void SetMeta(tavrin::Meta meta) { Meta = std::move(meta); }
};
constexpr auto JSONFields(json::Tag<Prompt>) {
  return json::Fields(json::Field("_meta", &Prompt::Meta, json::omitempty),
                      json::Field("arguments", &Prompt::Arguments, json::omitempty),
                      json::Field("description", &Prompt::Description, json::omitempty),
                      json::Field("name", &Prompt::Name),
                      json::Field("title", &Prompt::Title, json::omitempty),
                      json::Field("icons", &Prompt::Icons, json::omitempty));
}

struct ListPromptsParams : paginatedParams<ListPromptsParams> {};

struct ListPromptsResult : paginatedResult<ListPromptsResult> {
  std::optional<std::vector<std::shared_ptr<Prompt>>> Prompts;  // "prompts" (null when absent)
};
constexpr auto JSONFields(json::Tag<ListPromptsResult>) {
  return paginatedResultFields<ListPromptsResult>(json::Field("prompts", &ListPromptsResult::Prompts));
}

struct GetPromptParams : ParamsBase<GetPromptParams>, multiRoundTripParams {
  tavrin::Meta Meta;                             // "_meta"
  std::map<std::string, std::string> Arguments;  // "arguments", omitted when empty
  std::string Name;                              // "name"
  // multiRoundTripParams: "inputResponses", "requestState"
};
constexpr auto JSONFields(json::Tag<GetPromptParams>) {
  using P = GetPromptParams;
  return multiRoundTripParamsFields<P>(json::Field("_meta", &P::Meta, json::omitempty),
                                       json::Field("arguments", &P::Arguments, json::omitempty),
                                       json::Field("name", &P::Name));
}

// PromptMessage: one message of a prompt: "content" (one block), "role".
// Reading takes one block of any kind; a missing or null "content" fails
// with "nil content".
//
// The records that hold a single block (PromptMessage, SamplingMessage,
// CreateMessageResult) have decoders of their own, which read the block
// through the common wire record under their context's allow-list, and
// encoders to match; so they write HTML-safe.
struct PromptMessage {
  std::shared_ptr<tavrin::Content> Content;  // "content"
  tavrin::Role Role;                         // "role"
};
void EncodeJSON(json::Writer& w, const PromptMessage& m);
base::Error DecodeJSON(std::string_view raw, PromptMessage& out, const json::DecodeOptions& opts);

// GetPromptResult: a multi-round-trip result, written HTML-safe by its own
// encoder.
class GetPromptResult final : public ResultBase<GetPromptResult>, public multiRoundTripResult {
 public:
  tavrin::Meta Meta;        // "_meta", omitted when empty
  std::string Description;  // "description", omitted when empty
  std::optional<std::vector<std::shared_ptr<PromptMessage>>> Messages;  // "messages" (null when absent)
  // multiRoundTripResult: "requestState", "resultType", "inputRequests"

  bool hasContent() const override { return Messages && !Messages->empty(); }
};
constexpr auto JSONFields(json::Tag<GetPromptResult>) {
  using R = GetPromptResult;
  return multiRoundTripResultFields<R>(json::Field("_meta", &R::Meta, json::omitempty),
                                       json::Field("description", &R::Description, json::omitempty),
                                       json::Field("messages", &R::Messages));
}
void EncodeJSON(json::Writer& w, const GetPromptResult& r);

struct PromptListChangedParams : metaOnlyParams<PromptListChangedParams> {};

// ---- resources ----

struct Resource {
  tavrin::Meta Meta{};                                 // "_meta"
  std::shared_ptr<tavrin::Annotations> Annotations{};  // "annotations", omitted when absent
  std::string Description{};                           // "description", omitted when empty
  std::string MIMEType{};                              // "mimeType", omitted when empty
  std::string Name{};                                  // "name"
  int64_t Size = 0;                                    // "size", omitted when zero
  std::string Title{};                                 // "title", omitted when empty
  std::string URI{};                                   // "uri"
  std::vector<Icon> Icons{};                           // "icons", omitted when empty

  const tavrin::Meta& GetMeta() const { return Meta; }
  void SetMeta(tavrin::Meta meta) { Meta = std::move(meta); }
};
constexpr auto JSONFields(json::Tag<Resource>) {
  return json::Fields(json::Field("_meta", &Resource::Meta, json::omitempty),
                      json::Field("annotations", &Resource::Annotations, json::omitempty),
                      json::Field("description", &Resource::Description, json::omitempty),
                      json::Field("mimeType", &Resource::MIMEType, json::omitempty),
                      json::Field("name", &Resource::Name),
                      json::Field("size", &Resource::Size, json::omitempty),
                      json::Field("title", &Resource::Title, json::omitempty),
                      json::Field("uri", &Resource::URI),
                      json::Field("icons", &Resource::Icons, json::omitempty));
}

struct ResourceTemplate {
  tavrin::Meta Meta{};                                 // "_meta"
  std::shared_ptr<tavrin::Annotations> Annotations{};  // "annotations", omitted when absent
  std::string Description{};                           // "description", omitted when empty
  std::string MIMEType{};                              // "mimeType", omitted when empty
  std::string Name{};                                  // "name"
  std::string Title{};                                 // "title", omitted when empty
  std::string URITemplate{};                           // "uriTemplate"
  std::vector<Icon> Icons{};                           // "icons", omitted when empty

  const tavrin::Meta& GetMeta() const { return Meta; }
  void SetMeta(tavrin::Meta meta) { Meta = std::move(meta); }
};
constexpr auto JSONFields(json::Tag<ResourceTemplate>) {
  return json::Fields(json::Field("_meta", &ResourceTemplate::Meta, json::omitempty),
                      json::Field("annotations", &ResourceTemplate::Annotations, json::omitempty),
                      json::Field("description", &ResourceTemplate::Description, json::omitempty),
                      json::Field("mimeType", &ResourceTemplate::MIMEType, json::omitempty),
                      json::Field("name", &ResourceTemplate::Name),
                      json::Field("title", &ResourceTemplate::Title, json::omitempty),
                      json::Field("uriTemplate", &ResourceTemplate::URITemplate),
                      json::Field("icons", &ResourceTemplate::Icons, json::omitempty));
}

struct ListResourcesParams : paginatedParams<ListResourcesParams> {};

struct ListResourceTemplatesParams : paginatedParams<ListResourceTemplatesParams> {};

struct ListResourcesResult : paginatedResult<ListResourcesResult> {
  std::optional<std::vector<std::shared_ptr<Resource>>> Resources;  // "resources" (null when absent)
};
constexpr auto JSONFields(json::Tag<ListResourcesResult>) {
  return paginatedResultFields<ListResourcesResult>(json::Field("resources", &ListResourcesResult::Resources));
}

struct ListResourceTemplatesResult : paginatedResult<ListResourceTemplatesResult> {
  // "resourceTemplates" (null when absent)
  std::optional<std::vector<std::shared_ptr<ResourceTemplate>>> ResourceTemplates;
};
constexpr auto JSONFields(json::Tag<ListResourceTemplatesResult>) {
  using R = ListResourceTemplatesResult;
  return paginatedResultFields<R>(json::Field("resourceTemplates", &R::ResourceTemplates));
}

struct ReadResourceParams : ParamsBase<ReadResourceParams>, multiRoundTripParams {
  tavrin::Meta Meta;  // "_meta"
  std::string URI;    // "uri"
  // multiRoundTripParams: "inputResponses", "requestState"
};
constexpr auto JSONFields(json::Tag<ReadResourceParams>) {
  using P = ReadResourceParams;
  return multiRoundTripParamsFields<P>(json::Field("_meta", &P::Meta, json::omitempty),
                                       json::Field("uri", &P::URI));
}

// ReadResourceResult: a multi-round-trip result, written HTML-safe by its
// own encoder.
class ReadResourceResult final : public ResultBase<ReadResourceResult>,
                                 public multiRoundTripResult,
                                 public Cacheable {
 public:
  tavrin::Meta Meta;  // "_meta", omitted when empty
  // Cacheable: "ttlMs", "cacheScope"
  std::optional<std::vector<std::shared_ptr<ResourceContents>>> Contents;  // "contents" (null when absent)
  // multiRoundTripResult: "requestState", "resultType", "inputRequests"

  bool hasContent() const override { return Contents && !Contents->empty(); }
};
constexpr auto JSONFields(json::Tag<ReadResourceResult>) {
  using R = ReadResourceResult;
  return multiRoundTripResultFields<R>(json::Field("_meta", &R::Meta, json::omitempty),
                                       json::Field("ttlMs", &R::TTLMs), json::Field("cacheScope", &R::CacheScope),
                                       json::Field("contents", &R::Contents));
}
void EncodeJSON(json::Writer& w, const ReadResourceResult& r);

// resourceParams is the whole of the params that name one resource, field
// list included: "_meta" (omitted when empty) and "uri".
template <class Self>
struct resourceParams : ParamsBase<Self> {
  tavrin::Meta Meta;
  std::string URI;

  friend constexpr auto JSONFields(json::Tag<Self>) {
    return json::Fields(json::Field("_meta", &Self::Meta, json::omitempty), json::Field("uri", &Self::URI));
  }
};

struct SubscribeParams : resourceParams<SubscribeParams> {};
struct UnsubscribeParams : resourceParams<UnsubscribeParams> {};
struct ResourceUpdatedNotificationParams : resourceParams<ResourceUpdatedNotificationParams> {};

struct ResourceListChangedParams : metaOnlyParams<ResourceListChangedParams> {};

// ---- logging ----

// LoggingLevel is one of the eight levels below; any string is carried.
using LoggingLevel = std::string;

struct loggingLevelInfo {
  std::string_view name;
  int level;  // the engine's numeric level for it
};
// From least to most severe.
inline constexpr std::array<loggingLevelInfo, 8> kLoggingLevels = {{
    {"debug", -4},
    {"info", 0},
    {"notice", 2},
    {"warning", 4},
    {"error", 8},
    {"critical", 12},
    {"alert", 16},
    {"emergency", 20},
}};

struct SetLoggingLevelParams : ParamsBase<SetLoggingLevelParams> {
  tavrin::Meta Meta;   // "_meta"
  LoggingLevel Level;  // "level"
};
constexpr auto JSONFields(json::Tag<SetLoggingLevelParams>) {
  return json::Fields(json::Field("_meta", &SetLoggingLevelParams::Meta, json::omitempty),
                      json::Field("level", &SetLoggingLevelParams::Level));
}

struct LoggingMessageParams : ParamsBase<LoggingMessageParams> {
  tavrin::Meta Meta;   // "_meta"
  json::Value Data;    // "data"
  LoggingLevel Level;  // "level"
  std::string Logger;  // "logger", omitted when empty
};
constexpr auto JSONFields(json::Tag<LoggingMessageParams>) {
  return json::Fields(json::Field("_meta", &LoggingMessageParams::Meta, json::omitempty),
                      json::Field("data", &LoggingMessageParams::Data),
                      json::Field("level", &LoggingMessageParams::Level),
                      json::Field("logger", &LoggingMessageParams::Logger, json::omitempty));
}

// ---- completion ----

struct CompleteParamsArgument {
  std::string Name;   // "name"
  std::string Value;  // "value"
};
constexpr auto JSONFields(json::Tag<CompleteParamsArgument>) {
  return json::Fields(json::Field("name", &CompleteParamsArgument::Name),
                      json::Field("value", &CompleteParamsArgument::Value));
}

struct CompleteContext {
  std::map<std::string, std::string> Arguments;  // "arguments", omitted when empty
};
constexpr auto JSONFields(json::Tag<CompleteContext>) {
  return json::Fields(json::Field("arguments", &CompleteContext::Arguments, json::omitempty));
}

inline constexpr std::string_view kRefPrompt = "ref/prompt";
inline constexpr std::string_view kRefResource = "ref/resource";

// CompleteReference: what is completed, a prompt ("ref/prompt", by Name) or a
// resource ("ref/resource", by URI). Both directions check the pairing; the
// encoder writes HTML-safe.
struct CompleteReference {
  std::string Type;  // "type"
  std::string Name;  // "name", omitted when empty
  std::string URI;   // "uri", omitted when empty
};
constexpr auto JSONFields(json::Tag<CompleteReference>) {
  return json::Fields(json::Field("type", &CompleteReference::Type),
                      json::Field("name", &CompleteReference::Name, json::omitempty),
                      json::Field("uri", &CompleteReference::URI, json::omitempty));
}
void EncodeJSON(json::Writer& w, const CompleteReference& r);
base::Error DecodeJSON(std::string_view raw, CompleteReference& out, const json::DecodeOptions& opts);

struct CompleteParams : ParamsBase<CompleteParams> {
  tavrin::Meta Meta;                         // "_meta"
  CompleteParamsArgument Argument;           // "argument"
  std::shared_ptr<CompleteContext> Context;  // "context", omitted when absent
  std::shared_ptr<CompleteReference> Ref;    // "ref"
};
constexpr auto JSONFields(json::Tag<CompleteParams>) {
  return json::Fields(json::Field("_meta", &CompleteParams::Meta, json::omitempty),
                      json::Field("argument", &CompleteParams::Argument),
                      json::Field("context", &CompleteParams::Context, json::omitempty),
                      json::Field("ref", &CompleteParams::Ref));
}

struct CompletionResultDetails {
  bool HasMore = false;                              // "hasMore", omitted when false
  int64_t Total = 0;                                 // "total", omitted when zero
  std::optional<std::vector<std::string>> Values;    // "values" (null when absent)
};
constexpr auto JSONFields(json::Tag<CompletionResultDetails>) {
  return json::Fields(json::Field("hasMore", &CompletionResultDetails::HasMore, json::omitempty),
                      json::Field("total", &CompletionResultDetails::Total, json::omitempty),
                      json::Field("values", &CompletionResultDetails::Values));
}

struct CompleteResult : ResultBase<CompleteResult>, completeResultWithType {
  tavrin::Meta Meta;                   // "_meta"
  CompletionResultDetails Completion;  // "completion"
};
constexpr auto JSONFields(json::Tag<CompleteResult>) {
  using R = CompleteResult;
  return json::Fields(json::Field("resultType", &R::ResultType, json::omitempty),
                      json::Field("_meta", &R::Meta, json::omitempty),
                      json::Field("completion", &R::Completion));
}

// ---- sampling ----

// SamplingMessage: a message with one block (text, image, audio, tool_use or
// tool_result); a missing or null "content" fails with "nil content".
struct SamplingMessage {
  std::shared_ptr<tavrin::Content> Content;  // "content"
  tavrin::Role Role;                         // "role"
};
void EncodeJSON(json::Writer& w, const SamplingMessage& m);
base::Error DecodeJSON(std::string_view raw, SamplingMessage& out, const json::DecodeOptions& opts);

// SamplingMessageV2: a message with a list of blocks. Its encoder writes one
// block like SamplingMessage and otherwise an array (null when absent);
// reading accepts both forms under SamplingMessage's allow-list.
struct SamplingMessageV2 {
  std::optional<ContentList> Content;  // "content"
  tavrin::Role Role;                   // "role"
};
void EncodeJSON(json::Writer& w, const SamplingMessageV2& m);
base::Error DecodeJSON(std::string_view raw, SamplingMessageV2& out, const json::DecodeOptions& opts);

struct ModelHint {
  std::string Name;  // "name", omitted when empty
};
constexpr auto JSONFields(json::Tag<ModelHint>) {
  return json::Fields(json::Field("name", &ModelHint::Name, json::omitempty));
}

struct ModelPreferences {
  double CostPriority = 0;                         // "costPriority", omitted when zero
  std::vector<std::shared_ptr<ModelHint>> Hints;  // "hints", omitted when empty
  double IntelligencePriority = 0;                 // "intelligencePriority", omitted when zero
  double SpeedPriority = 0;                        // "speedPriority", omitted when zero
};
constexpr auto JSONFields(json::Tag<ModelPreferences>) {
  return json::Fields(json::Field("costPriority", &ModelPreferences::CostPriority, json::omitempty),
                      json::Field("hints", &ModelPreferences::Hints, json::omitempty),
                      json::Field("intelligencePriority", &ModelPreferences::IntelligencePriority,
                                  json::omitempty),
                      json::Field("speedPriority", &ModelPreferences::SpeedPriority, json::omitempty));
}

struct ToolChoice {
  std::string Mode;  // "mode", omitted when empty
};
constexpr auto JSONFields(json::Tag<ToolChoice>) {
  return json::Fields(json::Field("mode", &ToolChoice::Mode, json::omitempty));
}

// createMessageOptions is what the two forms of the "sampling/createMessage"
// params share besides their messages; it carries over as it is when one
// form becomes the other. createMessageParamsFields<P>(tail...) is the field
// list of either form: these members with "messages" after "maxTokens",
// then the fields given.
struct createMessageOptions {
  tavrin::Meta Meta;                                           // "_meta"
  std::string IncludeContext;                                  // "includeContext", omitted when empty
  int64_t MaxTokens = 0;                                       // "maxTokens", always written
  json::Value Metadata;                                        // "metadata", omitted when absent (null)
  std::shared_ptr<tavrin::ModelPreferences> ModelPreferences;  // "modelPreferences", omitted when absent
  std::vector<std::string> StopSequences;                      // "stopSequences", omitted when empty
  std::string SystemPrompt;                                    // "systemPrompt", omitted when empty
  double Temperature = 0;                                      // "temperature", omitted when zero
};
template <class P, class... Tail>
constexpr auto createMessageParamsFields(Tail... tail) {
  return json::Fields(json::Field("_meta", &P::Meta, json::omitempty),
                      json::Field("includeContext", &P::IncludeContext, json::omitempty),
                      json::Field("maxTokens", &P::MaxTokens), json::Field("messages", &P::Messages),
                      json::Field("metadata", &P::Metadata, json::omitempty),
                      json::Field("modelPreferences", &P::ModelPreferences, json::omitempty),
                      json::Field("stopSequences", &P::StopSequences, json::omitempty),
                      json::Field("systemPrompt", &P::SystemPrompt, json::omitempty),
                      json::Field("temperature", &P::Temperature, json::omitempty), tail...);
}

// CreateMessageParams: "sampling/createMessage" with single-block messages.
struct CreateMessageParams : ParamsBase<CreateMessageParams>, createMessageOptions {
  std::optional<std::vector<std::shared_ptr<SamplingMessage>>> Messages;  // "messages"
};
constexpr auto JSONFields(json::Tag<CreateMessageParams>) {
  return createMessageParamsFields<CreateMessageParams>();
}

// CreateMessageWithToolsParams: the same with multi-block messages and tools.
struct CreateMessageWithToolsParams : ParamsBase<CreateMessageWithToolsParams>, createMessageOptions {
  std::optional<std::vector<std::shared_ptr<SamplingMessageV2>>> Messages;  // "messages"
  std::vector<std::shared_ptr<Tool>> Tools;                                // "tools", omitted when empty
  std::shared_ptr<tavrin::ToolChoice> ToolChoice;                          // "toolChoice", omitted when absent
};
constexpr auto JSONFields(json::Tag<CreateMessageWithToolsParams>) {
  using P = CreateMessageWithToolsParams;
  return createMessageParamsFields<P>(json::Field("tools", &P::Tools, json::omitempty),
                                      json::Field("toolChoice", &P::ToolChoice, json::omitempty));
}

// The single-block form becomes the tool-capable one block for block.
std::shared_ptr<CreateMessageWithToolsParams> toCreateMessageWithToolsParams(const CreateMessageParams& p);
// The tool-capable form becomes the single-block one: a message with more
// than one block fails with "message has %d content blocks; use
// CreateMessageWithToolsHandler to support multiple content"; tools and tool
// choice are dropped.
base::Result<std::shared_ptr<CreateMessageParams>> toCreateMessageParams(
    const CreateMessageWithToolsParams& p);

// CreateMessageResult: the sampling answer with one block (text, image or audio).
struct CreateMessageResult : ResultBase<CreateMessageResult> {
  tavrin::Meta Meta;                         // "_meta"
  std::shared_ptr<tavrin::Content> Content;  // "content"
  std::string Model;                         // "model"
  tavrin::Role Role;                         // "role"
  std::string StopReason;                    // "stopReason", omitted when empty
};
void EncodeJSON(json::Writer& w, const CreateMessageResult& r);
base::Error DecodeJSON(std::string_view raw, CreateMessageResult& out, const json::DecodeOptions& opts);

// CreateMessageWithToolsResult: the answer with a list of blocks (text,
// image, audio, tool_use). Its encoder writes one block as a single object.
struct CreateMessageWithToolsResult : ResultBase<CreateMessageWithToolsResult> {
  tavrin::Meta Meta;
  std::optional<ContentList> Content;
  std::string Model;
  tavrin::Role Role;
  std::string StopReason;
};
void EncodeJSON(json::Writer& w, const CreateMessageWithToolsResult& r);
base::Error DecodeJSON(std::string_view raw, CreateMessageWithToolsResult& out,
                       const json::DecodeOptions& opts);

// ---- elicitation ----

struct ElicitParams : ParamsBase<ElicitParams> {
  tavrin::Meta Meta;         // "_meta"
  std::string Mode;          // "mode", always written: "form" or "url"
  std::string Message;       // "message", always written
  AnyValue RequestedSchema;  // "requestedSchema", omitted when absent
  std::string URL;           // "url", omitted when empty
  std::string ElicitationID;  // "elicitationId", omitted when empty
};
constexpr auto JSONFields(json::Tag<ElicitParams>) {
  return json::Fields(json::Field("_meta", &ElicitParams::Meta, json::omitempty),
                      json::Field("mode", &ElicitParams::Mode),
                      json::Field("message", &ElicitParams::Message),
                      json::Field("requestedSchema", &ElicitParams::RequestedSchema, json::omitzero),
                      json::Field("url", &ElicitParams::URL, json::omitempty),
                      json::Field("elicitationId", &ElicitParams::ElicitationID, json::omitempty));
}

// withInferredMode gives p itself when it has a mode, else a copy whose mode
// is "url" (a URL or elicitation id is set) or "form".
std::shared_ptr<const ElicitParams> withInferredMode(std::shared_ptr<const ElicitParams> p);

struct ElicitResult : ResultBase<ElicitResult> {
  tavrin::Meta Meta;    // "_meta"
  std::string Action;   // "action", always written
  std::optional<std::map<std::string, json::Value>> Content;  // "content", omitted when empty
};
constexpr auto JSONFields(json::Tag<ElicitResult>) {
  return json::Fields(json::Field("_meta", &ElicitResult::Meta, json::omitempty),
                      json::Field("action", &ElicitResult::Action),
                      json::Field("content", &ElicitResult::Content, json::omitempty));
}

struct ElicitationCompleteParams : ParamsBase<ElicitationCompleteParams> {
  tavrin::Meta Meta;          // "_meta"
  std::string ElicitationID;  // "elicitationId"
};
constexpr auto JSONFields(json::Tag<ElicitationCompleteParams>) {
  return json::Fields(json::Field("_meta", &ElicitationCompleteParams::Meta, json::omitempty),
                      json::Field("elicitationId", &ElicitationCompleteParams::ElicitationID));
}

// ---- roots ----

struct Root {
  tavrin::Meta Meta;  // "_meta"
  std::string Name;   // "name", omitted when empty
  std::string URI;    // "uri"

  const tavrin::Meta& GetMeta() const { return Meta; }
  void SetMeta(tavrin::Meta meta) { Meta = std::move(meta); }
};
constexpr auto JSONFields(json::Tag<Root>) {
  return json::Fields(json::Field("_meta", &Root::Meta, json::omitempty),
                      json::Field("name", &Root::Name, json::omitempty),
                      json::Field("uri", &Root::URI));
}

struct ListRootsParams : metaOnlyParams<ListRootsParams> {};

struct ListRootsResult : ResultBase<ListRootsResult> {
  tavrin::Meta Meta;                                       // "_meta"
  std::optional<std::vector<std::shared_ptr<Root>>> Roots;  // "roots" (null when absent)
};
constexpr auto JSONFields(json::Tag<ListRootsResult>) {
  return json::Fields(json::Field("_meta", &ListRootsResult::Meta, json::omitempty),
                      json::Field("roots", &ListRootsResult::Roots));
}

struct RootsListChangedParams : metaOnlyParams<RootsListChangedParams> {};

// ---- notification subscriptions ----

struct NotificationSubscriptions {
  bool ToolsListChanged = false;                  // "toolsListChanged", omitted when false
  bool PromptsListChanged = false;                // "promptsListChanged", omitted when false
  bool ResourcesListChanged = false;              // "resourcesListChanged", omitted when false
  std::vector<std::string> ResourceSubscriptions;  // "resourceSubscriptions", omitted when empty
};
constexpr auto JSONFields(json::Tag<NotificationSubscriptions>) {
  using N = NotificationSubscriptions;
  return json::Fields(json::Field("toolsListChanged", &N::ToolsListChanged, json::omitempty),
                      json::Field("promptsListChanged", &N::PromptsListChanged, json::omitempty),
                      json::Field("resourcesListChanged", &N::ResourcesListChanged, json::omitempty),
                      json::Field("resourceSubscriptions", &N::ResourceSubscriptions, json::omitempty));
}

struct SubscriptionsListenParams : ParamsBase<SubscriptionsListenParams> {
  tavrin::Meta Meta;                                        // "_meta"
  std::shared_ptr<NotificationSubscriptions> Notifications;  // "notifications"
};
constexpr auto JSONFields(json::Tag<SubscriptionsListenParams>) {
  return json::Fields(json::Field("_meta", &SubscriptionsListenParams::Meta, json::omitempty),
                      json::Field("notifications", &SubscriptionsListenParams::Notifications));
}

// SubscriptionsListenResult always writes "_meta" (null when absent).
struct SubscriptionsListenResult : ResultBase<SubscriptionsListenResult>, completeResultWithType {
  tavrin::Meta Meta;  // "_meta", always written
};
constexpr auto JSONFields(json::Tag<SubscriptionsListenResult>) {
  using R = SubscriptionsListenResult;
  return json::Fields(json::Field("resultType", &R::ResultType, json::omitempty),
                      json::Field("_meta", &R::Meta));
}

struct SubscriptionsAcknowledgedParams : ParamsBase<SubscriptionsAcknowledgedParams> {
  tavrin::Meta Meta;                        // "_meta"
  NotificationSubscriptions Notifications;  // "notifications"
};
constexpr auto JSONFields(json::Tag<SubscriptionsAcknowledgedParams>) {
  return json::Fields(json::Field("_meta", &SubscriptionsAcknowledgedParams::Meta, json::omitempty),
                      json::Field("notifications", &SubscriptionsAcknowledgedParams::Notifications));
}

}  // namespace tavrin
