#include <tavrin/content.h>

#include <algorithm>
#include <array>

#include <tavrin/base/ascii.h>
#include <tavrin/base/base64.h>
#include <tavrin/base/format.h>

namespace tavrin {

void EncodeJSON(json::Writer& w, const Bytes& b) { w.String(base::Base64Encode(b.data)); }

base::Error DecodeJSON(std::string_view raw, Bytes& out, const json::DecodeOptions& opts) {
  std::string text;
  if (base::Error err = json::Decode(raw, text, opts)) return err;
  if (raw.starts_with("null")) return {};  // null sets nothing
  auto bytes = base::Base64Decode(text);
  if (!bytes) return bytes.error();
  out.data = std::move(*bytes);
  return {};
}

// ---- encoding ----

namespace {

void writeAnnotations(json::Writer& w, const std::shared_ptr<Annotations>& a) {
  if (!a) return;
  w.Key("annotations");
  json::Encode(w, *a);
}

void writeMedia(json::Writer& w, std::string_view type, const std::string& mime, const Bytes& data,
                const Meta& meta, const std::shared_ptr<Annotations>& annotations) {
  w.BeginObject();
  w.Key("type");
  w.String(type);
  w.Key("mimeType");
  w.String(mime);
  w.Key("data");
  w.String(base::Base64Encode(data.data));
  writeMeta(w, meta);
  writeAnnotations(w, annotations);
  w.EndObject();
}

}  // namespace

base::Result<std::string> Content::MarshalJSON() const { return json::Marshal(*this); }

void EncodeJSON(json::Writer& w, const Content& c) { c.writeJSON(w); }

void TextContent::writeJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("type");
  w.String("text");
  w.Key("text");
  w.String(Text);
  writeMeta(w, Meta);
  writeAnnotations(w, Annotations);
  w.EndObject();
}

void ImageContent::writeJSON(json::Writer& w) const {
  writeMedia(w, "image", MIMEType, Data, Meta, Annotations);
}

void AudioContent::writeJSON(json::Writer& w) const {
  writeMedia(w, "audio", MIMEType, Data, Meta, Annotations);
}

void ResourceLink::writeJSON(json::Writer& w) const {
  wireContent wire;
  wire.Type = "resource_link";
  wire.MIMEType = MIMEType;
  wire.URI = URI;
  wire.Name = Name;
  wire.Title = Title;
  wire.Description = Description;
  wire.Size = Size;
  wire.Meta = Meta;
  wire.Annotations = Annotations;
  wire.Icons = Icons;
  json::Encode(w, wire);
}

void EmbeddedResource::writeJSON(json::Writer& w) const {
  wireContent wire;
  wire.Type = "resource";
  wire.Resource = Resource;
  wire.Meta = Meta;
  wire.Annotations = Annotations;
  json::Encode(w, wire);
}

void ToolUseContent::writeJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("type");
  w.String("tool_use");
  w.Key("id");
  w.String(ID);
  w.Key("name");
  w.String(Name);
  w.Key("input");
  json::Encode(w, Input);  // {} when empty
  writeMeta(w, Meta);
  w.EndObject();
}

void ToolResultContent::writeJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("type");
  w.String("tool_result");
  w.Key("toolUseId");
  w.String(ToolUseID);
  w.Key("content");
  w.BeginArray();
  for (const auto& block : Content) {
    // Nested blocks go out in their wire-record form, so they follow its
    // omission rules (an empty nested text has no "text").
    if (!block) {
      w.Fail(base::New("nil content"));
      w.Null();
      continue;
    }
    auto text = block->MarshalJSON();
    if (!text) {
      w.Fail(text.error());
      w.Null();
      continue;
    }
    wireContent wire;
    if (base::Error err = json::Unmarshal(*text, wire)) {
      w.Fail(err);
      w.Null();
      continue;
    }
    json::Encode(w, wire);
  }
  w.EndArray();
  if (StructuredContent) {
    w.Key("structuredContent");
    StructuredContent.Write(w);
  }
  if (IsError) {
    w.Key("isError");
    w.Bool(true);
  }
  writeMeta(w, Meta);
  w.EndObject();
}

// ---- decoding ----

namespace {
constexpr std::string_view kSamplingMessageTypes[] = {"text", "image", "audio", "tool_use", "tool_result"};
constexpr std::string_view kSamplingResultTypes[] = {"text", "image", "audio"};
constexpr std::string_view kSamplingResultToolsTypes[] = {"text", "image", "audio", "tool_use"};
constexpr std::string_view kToolResultNestedTypes[] = {"text", "image", "audio", "resource_link", "resource"};
}  // namespace

const ContentTypes kSamplingMessageContentTypes{kSamplingMessageTypes};
const ContentTypes kSamplingResultContentTypes{kSamplingResultTypes};
const ContentTypes kSamplingResultToolsContentTypes{kSamplingResultToolsTypes};
const ContentTypes kToolResultNestedContentTypes{kToolResultNestedTypes};

base::Result<std::shared_ptr<Content>> contentFromWire(const wireContent* wire, ContentTypes allow) {
  if (wire == nullptr) return base::Unexpected(base::New("nil content"));
  const std::string& type = wire->Type;
  if (!allow.empty() && std::find(allow.begin(), allow.end(), type) == allow.end()) {
    return base::Unexpected(base::Errorf("invalid content type %q", type));
  }
  if (type == "text") {
    auto c = std::make_shared<TextContent>(wire->Text);
    c->Meta = wire->Meta;
    c->Annotations = wire->Annotations;
    return c;
  }
  if (type == "image") {
    auto c = std::make_shared<ImageContent>();
    c->MIMEType = wire->MIMEType;
    c->Data = wire->Data;
    c->Meta = wire->Meta;
    c->Annotations = wire->Annotations;
    return c;
  }
  if (type == "audio") {
    auto c = std::make_shared<AudioContent>();
    c->MIMEType = wire->MIMEType;
    c->Data = wire->Data;
    c->Meta = wire->Meta;
    c->Annotations = wire->Annotations;
    return c;
  }
  if (type == "resource") {
    auto c = std::make_shared<EmbeddedResource>();
    c->Resource = wire->Resource;
    c->Meta = wire->Meta;
    c->Annotations = wire->Annotations;
    return c;
  }
  if (type == "resource_link") {
    auto c = std::make_shared<ResourceLink>();
    c->URI = wire->URI;
    c->Name = wire->Name;
    c->Title = wire->Title;
    c->Description = wire->Description;
    c->MIMEType = wire->MIMEType;
    c->Size = wire->Size;
    c->Meta = wire->Meta;
    c->Annotations = wire->Annotations;
    c->Icons = wire->Icons;
    return c;
  }
  if (type == "tool_use") {
    auto c = std::make_shared<ToolUseContent>();
    c->ID = wire->ID;
    c->Name = wire->Name;
    c->Input = wire->Input;
    c->Meta = wire->Meta;
    return c;
  }
  if (type == "tool_result") {
    auto c = std::make_shared<ToolResultContent>();
    c->ToolUseID = wire->ToolUseID;
    c->StructuredContent = wire->StructuredContent;
    c->IsError = wire->IsError;
    c->Meta = wire->Meta;
    auto nested = contentsFromWire(wire->NestedContent, kToolResultNestedContentTypes);
    if (!nested) return base::Unexpected(base::Errorf("tool_result nested content: %w", nested.error()));
    c->Content = std::move(*nested);
    return c;
  }
  return base::Unexpected(base::Errorf("unrecognized content type %q", type));
}

base::Result<ContentList> contentsFromWire(const std::vector<std::shared_ptr<wireContent>>& wire,
                                           ContentTypes allow) {
  ContentList out;
  out.reserve(wire.size());
  for (const auto& w : wire) {
    auto block = contentFromWire(w.get(), allow);
    if (!block) return base::Unexpected(block.error());
    out.push_back(std::move(*block));
  }
  return out;
}

base::Result<ContentList> unmarshalContent(std::string_view raw, ContentTypes allow,
                                           const json::DecodeOptions& opts) {
  std::string_view trimmed = base::ascii::Trim(raw);
  if (trimmed.empty() || trimmed == "null") return base::Unexpected(base::New("nil content"));
  if (trimmed.front() == '[') {
    std::vector<std::shared_ptr<wireContent>> list;
    if (!json::Decode(trimmed, list, opts)) return contentsFromWire(list, allow);
  }
  wireContent single;
  if (base::Error err = json::Decode(trimmed, single, opts)) return base::Unexpected(err);
  auto block = contentFromWire(&single, allow);
  if (!block) return base::Unexpected(block.error());
  return ContentList{std::move(*block)};
}

}  // namespace tavrin
