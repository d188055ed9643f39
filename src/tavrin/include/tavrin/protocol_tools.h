// Tool messages: the tool definition and its hints, the params and results of
// "tools/list" and "tools/call", and the list-changed notice.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tavrin/base/error.h>
#include <tavrin/json/json.h>
#include <tavrin/content.h>
#include <tavrin/meta.h>
#include <tavrin/protocol.h>
#include <tavrin/protocol_mrtr.h>

namespace tavrin {

// ToolAnnotations: hints about a tool's behaviour. Written HTML-safe by its
// own encoder: "idempotentHint" and "readOnlyHint" are always written, unless
// the switch "hintomitempty" is "1" (then they are omitted when false).
struct ToolAnnotations {
  std::optional<bool> DestructiveHint;  // "destructiveHint", omitted when absent
  bool IdempotentHint = false;          // "idempotentHint"
  std::optional<bool> OpenWorldHint;    // "openWorldHint", omitted when absent
  bool ReadOnlyHint = false;            // "readOnlyHint"
  std::string Title;                    // "title", omitted when empty

  base::Result<std::string> MarshalJSON() const;
};
constexpr auto JSONFields(json::Tag<ToolAnnotations>) {
  return json::Fields(json::Field("destructiveHint", &ToolAnnotations::DestructiveHint, json::omitempty),
                      json::Field("idempotentHint", &ToolAnnotations::IdempotentHint),
                      json::Field("openWorldHint", &ToolAnnotations::OpenWorldHint, json::omitempty),
                      json::Field("readOnlyHint", &ToolAnnotations::ReadOnlyHint),
                      json::Field("title", &ToolAnnotations::Title, json::omitempty));
}
void EncodeJSON(json::Writer& w, const ToolAnnotations& a);
// writeToolAnnotations is that encoder with the switch given.
void writeToolAnnotations(json::Writer& w, const ToolAnnotations& a, bool hint_omit_empty);

// Tool: one tool definition. The schemas are any value that writes a JSON
// Schema object: a schema object (held as jsonschema::SchemaPtr), a map, raw
// JSON text.
struct Tool {
  tavrin::Meta Meta{};                             // "_meta", omitted when empty
  std::shared_ptr<ToolAnnotations> Annotations{};  // "annotations", omitted when absent
  std::string Description{};                       // "description", omitted when empty
  AnyValue InputSchema{};                          // "inputSchema", always written
  std::string Name{};                              // "name"
  AnyValue OutputSchema{};                         // "outputSchema", omitted when absent
  std::string Title{};                             // "title", omitted when empty
  std::vector<Icon> Icons{};                       // "icons", omitted when empty

  const tavrin::Meta& GetMeta() const { return Meta; }
  void SetMeta(tavrin::Meta meta) { Meta = std::move(meta); }
};
constexpr auto JSONFields(json::Tag<Tool>) {
  return json::Fields(json::Field("_meta", &Tool::Meta, json::omitempty),
                      json::Field("annotations", &Tool::Annotations, json::omitempty),
                      json::Field("description", &Tool::Description, json::omitempty),
                      json::Field("inputSchema", &Tool::InputSchema),
                      json::Field("name", &Tool::Name),
                      json::Field("outputSchema", &Tool::OutputSchema, json::omitzero),
                      json::Field("title", &Tool::Title, json::omitempty),
                      json::Field("icons", &Tool::Icons, json::omitempty));
}

// CallToolParamsRaw: the params of "tools/call" as the server reads them;
// the arguments stay raw JSON text for the tool's handler.
struct CallToolParamsRaw : ParamsBase<CallToolParamsRaw>, multiRoundTripParams {
  tavrin::Meta Meta;           // "_meta", omitted when empty
  std::string Name;            // "name"
  json::RawMessage Arguments;  // "arguments", omitted when absent
  // multiRoundTripParams: "inputResponses", "requestState"
};
constexpr auto JSONFields(json::Tag<CallToolParamsRaw>) {
  using P = CallToolParamsRaw;
  return multiRoundTripParamsFields<P>(json::Field("_meta", &P::Meta, json::omitempty), json::Field("name", &P::Name),
                                       json::Field("arguments", &P::Arguments, json::omitempty));
}

// CallToolParams: the same params as a client builds them; Arguments is any
// value that writes JSON.
struct CallToolParams : ParamsBase<CallToolParams>, multiRoundTripParams {
  tavrin::Meta Meta;   // "_meta", omitted when empty
  std::string Name;    // "name"
  AnyValue Arguments;  // "arguments", omitted when absent
  // multiRoundTripParams: "inputResponses", "requestState"
};
constexpr auto JSONFields(json::Tag<CallToolParams>) {
  using P = CallToolParams;
  return multiRoundTripParamsFields<P>(json::Field("_meta", &P::Meta, json::omitempty), json::Field("name", &P::Name),
                                       json::Field("arguments", &P::Arguments, json::omitzero));
}

// CallToolResult: the result of "tools/call". Its own encoder writes it
// HTML-safe: "_meta", "content" (null when absent, [] when empty),
// "structuredContent", "isError", "requestState", "resultType",
// "inputRequests". Its own decoder accepts every kind of block.
class CallToolResult final : public ResultBase<CallToolResult>, public multiRoundTripResult {
 public:
  tavrin::Meta Meta;
  std::optional<ContentList> Content;  // absent is written as null
  // Raw JSON text from typed handlers, or any value; written as it is.
  AnyValue StructuredContent;
  bool IsError = false;
  // multiRoundTripResult: InputRequests, RequestState and the kind

  // SetError records a tool failure: IsError, the error slot, and - when
  // Content is empty or the switch "seterroroverwrite" is "1" - Content
  // becomes one text block with the error's text.
  void SetError(base::Error err);
  // setError is SetError with the switch given.
  void setError(base::Error err, bool overwrite);
  // The error last given to SetError (never written).
  const base::Error& GetError() const { return err_; }

  bool hasContent() const override;

 private:
  base::Error err_;
};
void EncodeJSON(json::Writer& w, const CallToolResult& r);
base::Error DecodeJSON(std::string_view raw, CallToolResult& out, const json::DecodeOptions& opts);

struct ListToolsParams : paginatedParams<ListToolsParams> {};

struct ListToolsResult : paginatedResult<ListToolsResult> {
  std::optional<std::vector<std::shared_ptr<Tool>>> Tools;  // "tools" (null when absent)
};
constexpr auto JSONFields(json::Tag<ListToolsResult>) {
  return paginatedResultFields<ListToolsResult>(json::Field("tools", &ListToolsResult::Tools));
}

struct ToolListChangedParams : metaOnlyParams<ToolListChangedParams> {};

}  // namespace tavrin
