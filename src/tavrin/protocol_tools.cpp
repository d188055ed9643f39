/*
 * Encodes and decodes tool annotations and tool call results, and turns an error into result
 * content. Two debug settings change this: one drops false hints from the output, the other lets
 * an error replace content that is already set. Each is read once, on first use, and handed as an
 * argument to a function that does the work, so a later change of the setting has no effect.
 * Results are decoded through a wire record, and their content is converted before the output is
 * touched.
 */
#include <tavrin/protocol_tools.h>

#include <tavrin/tavrindebug/tavrindebug.h>

namespace tavrin {

// ---- ToolAnnotations ----

void writeToolAnnotations(json::Writer& w, const ToolAnnotations& a, bool hint_omit_empty) {
  w.BeginObject();
  // The optional hints are written whenever they are set, even to false. The two plain bools
  // cannot show absence, so hint_omit_empty decides about false: with no title and no optional
  // hint set, two false bools give both keys, or an empty object when it is true.
  if (a.DestructiveHint) {
    w.Key("destructiveHint");
    w.Bool(*a.DestructiveHint);
  }
  if (a.IdempotentHint || !hint_omit_empty) {
    w.Key("idempotentHint");
    w.Bool(a.IdempotentHint);
  }
  if (a.OpenWorldHint) {
    w.Key("openWorldHint");
    w.Bool(*a.OpenWorldHint);
  }
  if (a.ReadOnlyHint || !hint_omit_empty) {
    w.Key("readOnlyHint");
    w.Bool(a.ReadOnlyHint);
  }
  if (!a.Title.empty()) {
    w.Key("title");
    w.String(a.Title);
  }
  w.EndObject();
}

void EncodeJSON(json::Writer& w, const ToolAnnotations& a) {
  static const bool omit_empty = tavrindebug::Enabled(tavrindebug::kHintOmitEmpty);
  writeToolAnnotations(w, a, omit_empty);
}

base::Result<std::string> ToolAnnotations::MarshalJSON() const { return json::Marshal(*this); }

// ---- CallToolResult ----

void CallToolResult::SetError(base::Error err) {
  static const bool overwrite = tavrindebug::Enabled(tavrindebug::kSetErrorOverwrite);
  setError(std::move(err), overwrite);
}

void CallToolResult::setError(base::Error err, bool overwrite) {
  IsError = true;
  // Blocks that are already there survive unless overwrite is set; an empty list counts as no
  // content.
  if (!Content || Content->empty() || overwrite) {
    Content = ContentList{std::make_shared<tavrin::Content>(TextContent(err.Message()))};
  }
  // Moved last, because the message above is still read from err.
  err_ = std::move(err);
}

bool CallToolResult::hasContent() const {
  // Structured content alone is enough; an empty block list is not.
  return (Content && !Content->empty()) || StructuredContent.has_value();
}

void EncodeJSON(json::Writer& w, const CallToolResult& r) {
  // Room for the texts up front: a large result (thousands of alerts) then
  // grows the output once instead of copying it on every doubling.
  size_t room = 256;
  if (r.Content) {
    for (const auto& block : *r.Content) {
      const auto* text = block ? block->As<TextContent>() : nullptr;
      // The extra sixteenth leaves slack for text that grows when escaped: 1600 bytes add 1600 +
      // 100 = 1700. Null blocks and other types add nothing.
      if (text != nullptr) room += text->Text.size() + text->Text.size() / 16;
    }
  }
  if (const auto* raw = r.StructuredContent.As<json::RawMessage>()) room += raw->data.size();
  w.Reserve(w.str().size() + room);
  w.BeginObject();
  writeMeta(w, r.Meta);
  w.Key("content");
  if (r.Content) {
    w.BeginArray();
    for (const auto& block : *r.Content) json::Encode(w, block);
    w.EndArray();
  } else {
    // An absent list still gets its key, with null as the value.
    w.Null();
  }
  if (r.StructuredContent) {
    w.Key("structuredContent");
    r.StructuredContent.Write(w);
  }
  if (r.IsError) {
    w.Key("isError");
    w.Bool(true);
  }
  writeMultiRoundTripTail(w, r);
  w.EndObject();
}

namespace {
struct callToolResultWire {
  tavrin::Meta Meta;
  std::optional<std::vector<std::shared_ptr<wireContent>>> Content;
  AnyValue StructuredContent;
  bool IsError = false;
  std::string RequestState;
  std::string ResultType;
  std::optional<InputRequestMap> InputRequests;
};
constexpr auto JSONFields(json::Tag<callToolResultWire>) {
  using W = callToolResultWire;
  return json::Fields(json::Field("_meta", &W::Meta), json::Field("content", &W::Content),
                      json::Field("structuredContent", &W::StructuredContent),
                      json::Field("isError", &W::IsError), json::Field("requestState", &W::RequestState),
                      json::Field("resultType", &W::ResultType),
                      json::Field("inputRequests", &W::InputRequests));
}
}  // namespace

base::Error DecodeJSON(std::string_view raw, CallToolResult& out, const json::DecodeOptions& opts) {
  callToolResultWire wire;
  if (base::Error err = json::Decode(raw, wire, opts)) return err;
  std::optional<ContentList> content;
  if (wire.Content) {
    auto blocks = contentsFromWire(*wire.Content);
    if (!blocks) return blocks.error();
    content = std::move(*blocks);
  }
  out.Meta = std::move(wire.Meta);
  out.Content = std::move(content);
  out.StructuredContent = std::move(wire.StructuredContent);
  out.IsError = wire.IsError;
  out.RequestState = std::move(wire.RequestState);
  out.InputRequests = std::move(wire.InputRequests);
  // The error given to SetError is not part of the JSON: only IsError and the content travel, and
  // err_ is not set here.
  out.setResultType(std::move(wire.ResultType));
  return {};
}

}  // namespace tavrin
