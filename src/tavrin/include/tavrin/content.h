// Content blocks: the seven kinds of typed block that tool results, prompt
// messages and sampling messages carry, their JSON forms with the "type"
// discriminator, and the decoding of blocks through the common wire record.
//
// A block is held by reference (std::shared_ptr<Content>), so lists of
// blocks copy cheaply; a block shared between records must not be changed.
// Every block writes itself HTML-safe: <, > and & inside it become \u003c,
// \u003e and \u0026 on the wire.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tavrin/base/error.h>
#include <tavrin/json/json.h>
#include <tavrin/meta.h>
#include <tavrin/protocol.h>

namespace tavrin {

// Bytes is binary data; JSON carries it as a string holding its standard
// base64 encoding with padding, read back with base::Base64Decode's rules.
struct Bytes {
  std::string data;

  Bytes() = default;
  explicit Bytes(std::string bytes) : data(std::move(bytes)) {}
  bool IsZero() const { return data.empty(); }
  friend bool operator==(const Bytes&, const Bytes&) = default;
};
void EncodeJSON(json::Writer& w, const Bytes& b);
base::Error DecodeJSON(std::string_view raw, Bytes& out, const json::DecodeOptions& opts);

// Role names a participant of a conversation; values are not checked.
using Role = std::string;

struct Annotations {
  std::vector<Role> Audience;  // "audience", omitted when empty
  std::string LastModified;    // "lastModified", omitted when empty
  double Priority = 0;         // "priority", omitted when zero
};
constexpr auto JSONFields(json::Tag<Annotations>) {
  return json::Fields(json::Field("audience", &Annotations::Audience, json::omitempty),
                      json::Field("lastModified", &Annotations::LastModified, json::omitempty),
                      json::Field("priority", &Annotations::Priority, json::omitempty));
}

// ResourceContents: the contents of one resource. It is only ever written
// inside HTML-safe records (an embedded resource, a read result).
struct ResourceContents {
  std::string URI;           // "uri", always written
  std::string MIMEType;      // "mimeType", omitted when empty
  std::string Text;          // "text", omitted when empty
  std::optional<Bytes> Blob;  // "blob": written when present, even empty
  tavrin::Meta Meta;         // "_meta", omitted when empty
};
constexpr auto JSONFields(json::Tag<ResourceContents>) {
  return json::Fields(json::Field("uri", &ResourceContents::URI),
                      json::Field("mimeType", &ResourceContents::MIMEType, json::omitempty),
                      json::Field("text", &ResourceContents::Text, json::omitempty),
                      json::Field("blob", &ResourceContents::Blob, json::omitempty),
                      json::Field("_meta", &ResourceContents::Meta, json::omitempty));
}

// ---- the blocks ----

// Content is a content block, one of the seven final kinds below.
class Content {
 public:
  virtual ~Content() = default;
  // The "type" discriminator.
  virtual std::string_view type() const = 0;
  // writeJSON writes the block's object into w (under w's escaping; the JSON
  // layer switches HTML-safe escaping on for it). Errors go to w.Fail.
  virtual void writeJSON(json::Writer& w) const = 0;
  // MarshalJSON gives the block's JSON object, HTML-safe.
  base::Result<std::string> MarshalJSON() const;

 protected:
  Content() = default;
  Content(const Content&) = default;
  Content& operator=(const Content&) = default;
};
void EncodeJSON(json::Writer& w, const Content& c);

using ContentList = std::vector<std::shared_ptr<Content>>;

class TextContent final : public Content {
 public:
  TextContent() = default;
  explicit TextContent(std::string text) : Text(std::move(text)) {}
  std::string_view type() const override { return "text"; }
  void writeJSON(json::Writer& w) const override;

  std::string Text;
  tavrin::Meta Meta;
  std::shared_ptr<tavrin::Annotations> Annotations;
};

class ImageContent final : public Content {
 public:
  std::string_view type() const override { return "image"; }
  void writeJSON(json::Writer& w) const override;

  tavrin::Meta Meta;
  std::shared_ptr<tavrin::Annotations> Annotations;
  Bytes Data;
  std::string MIMEType;
};

class AudioContent final : public Content {
 public:
  std::string_view type() const override { return "audio"; }
  void writeJSON(json::Writer& w) const override;

  Bytes Data;
  std::string MIMEType;
  tavrin::Meta Meta;
  std::shared_ptr<tavrin::Annotations> Annotations;
};

class ResourceLink final : public Content {
 public:
  std::string_view type() const override { return "resource_link"; }
  void writeJSON(json::Writer& w) const override;

  std::string URI;
  std::string Name;
  std::string Title;
  std::string Description;
  std::string MIMEType;
  std::optional<int64_t> Size;  // absent when unknown
  tavrin::Meta Meta;
  std::shared_ptr<tavrin::Annotations> Annotations;
  std::vector<Icon> Icons;
};

class EmbeddedResource final : public Content {
 public:
  std::string_view type() const override { return "resource"; }
  void writeJSON(json::Writer& w) const override;

  std::shared_ptr<ResourceContents> Resource;
  tavrin::Meta Meta;
  std::shared_ptr<tavrin::Annotations> Annotations;
};

class ToolUseContent final : public Content {
 public:
  std::string_view type() const override { return "tool_use"; }
  void writeJSON(json::Writer& w) const override;

  std::string ID;
  std::string Name;
  std::map<std::string, json::Value> Input;  // written as {} when empty
  tavrin::Meta Meta;
};

class ToolResultContent final : public Content {
 public:
  std::string_view type() const override { return "tool_result"; }
  void writeJSON(json::Writer& w) const override;

  std::string ToolUseID;
  ContentList Content;  // written as [] when empty
  AnyValue StructuredContent;
  bool IsError = false;
  tavrin::Meta Meta;
};

// ---- decoding ----

// wireContent is the union of every block's members; every incoming block is
// read into it first. All members but "type" are omitted when empty.
struct wireContent {
  std::string Type;
  std::string Text;
  std::string MIMEType;
  Bytes Data;
  std::shared_ptr<ResourceContents> Resource;
  std::string URI;
  std::string Name;
  std::string Title;
  std::string Description;
  std::optional<int64_t> Size;
  tavrin::Meta Meta;
  std::shared_ptr<tavrin::Annotations> Annotations;
  std::vector<Icon> Icons;
  std::string ID;
  std::map<std::string, json::Value> Input;
  std::string ToolUseID;
  std::vector<std::shared_ptr<wireContent>> NestedContent;
  AnyValue StructuredContent;
  bool IsError = false;
};
constexpr auto JSONFields(json::Tag<wireContent>) {
  return json::Fields(json::Field("type", &wireContent::Type),
                      json::Field("text", &wireContent::Text, json::omitempty),
                      json::Field("mimeType", &wireContent::MIMEType, json::omitempty),
                      json::Field("data", &wireContent::Data, json::omitzero),
                      json::Field("resource", &wireContent::Resource, json::omitempty),
                      json::Field("uri", &wireContent::URI, json::omitempty),
                      json::Field("name", &wireContent::Name, json::omitempty),
                      json::Field("title", &wireContent::Title, json::omitempty),
                      json::Field("description", &wireContent::Description, json::omitempty),
                      json::Field("size", &wireContent::Size, json::omitempty),
                      json::Field("_meta", &wireContent::Meta, json::omitempty),
                      json::Field("annotations", &wireContent::Annotations, json::omitempty),
                      json::Field("icons", &wireContent::Icons, json::omitempty),
                      json::Field("id", &wireContent::ID, json::omitempty),
                      json::Field("input", &wireContent::Input, json::omitempty),
                      json::Field("toolUseId", &wireContent::ToolUseID, json::omitempty),
                      json::Field("content", &wireContent::NestedContent, json::omitempty),
                      json::Field("structuredContent", &wireContent::StructuredContent, json::omitzero),
                      json::Field("isError", &wireContent::IsError, json::omitempty));
}

// An allow-list of "type" values; an empty list admits every kind.
using ContentTypes = std::span<const std::string_view>;

// The allow-lists of the contexts that have one.
extern const ContentTypes kSamplingMessageContentTypes;      // text image audio tool_use tool_result
extern const ContentTypes kSamplingResultContentTypes;       // text image audio
extern const ContentTypes kSamplingResultToolsContentTypes;  // text image audio tool_use
extern const ContentTypes kToolResultNestedContentTypes;     // text image audio resource_link resource

// contentFromWire builds one block. Errors: "nil content" (null record),
// "invalid content type %q" (not admitted), "unrecognized content type %q",
// "tool_result nested content: %w".
base::Result<std::shared_ptr<Content>> contentFromWire(const wireContent* wire, ContentTypes allow = {});
// contentsFromWire converts in order; the first error is returned.
base::Result<ContentList> contentsFromWire(const std::vector<std::shared_ptr<wireContent>>& wire,
                                           ContentTypes allow = {});
// unmarshalContent reads one block object or an array of them. Empty raw
// text or null fails with "nil content"; reader errors pass through.
base::Result<ContentList> unmarshalContent(std::string_view raw, ContentTypes allow = {},
                                           const json::DecodeOptions& opts = {});

}  // namespace tavrin
