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
#include <type_traits>
#include <variant>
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
//
// Each kind is a plain record described once: its "type" (kType) and its
// field list (JSONFields), which gives the members' keys, order and omission
// in the block's own JSON form. The same list drives reading: each member is
// taken from the member of the common wire record (wireContent) that has its
// key, so every key of a kind must be one of the wire record's.

class Content;
using ContentList = std::vector<std::shared_ptr<Content>>;

struct TextContent {
  static constexpr std::string_view kType = "text";
  TextContent() = default;
  explicit TextContent(std::string text) : Text(std::move(text)) {}

  std::string Text;                                  // "text", always written
  tavrin::Meta Meta;                                 // "_meta", omitted when empty
  std::shared_ptr<tavrin::Annotations> Annotations;  // "annotations", omitted when absent
};
constexpr auto JSONFields(json::Tag<TextContent>) {
  return json::Fields(json::Field("text", &TextContent::Text),
                      json::Field("_meta", &TextContent::Meta, json::omitempty),
                      json::Field("annotations", &TextContent::Annotations, json::omitempty));
}

struct ImageContent {
  static constexpr std::string_view kType = "image";

  tavrin::Meta Meta;                                 // "_meta", omitted when empty
  std::shared_ptr<tavrin::Annotations> Annotations;  // "annotations", omitted when absent
  Bytes Data;                                        // "data", always written ("" without bytes)
  std::string MIMEType;                              // "mimeType", always written
};
constexpr auto JSONFields(json::Tag<ImageContent>) {
  return json::Fields(json::Field("mimeType", &ImageContent::MIMEType), json::Field("data", &ImageContent::Data),
                      json::Field("_meta", &ImageContent::Meta, json::omitempty),
                      json::Field("annotations", &ImageContent::Annotations, json::omitempty));
}

struct AudioContent {
  static constexpr std::string_view kType = "audio";

  Bytes Data;                                        // "data", always written ("" without bytes)
  std::string MIMEType;                              // "mimeType", always written
  tavrin::Meta Meta;                                 // "_meta", omitted when empty
  std::shared_ptr<tavrin::Annotations> Annotations;  // "annotations", omitted when absent
};
constexpr auto JSONFields(json::Tag<AudioContent>) {
  return json::Fields(json::Field("mimeType", &AudioContent::MIMEType), json::Field("data", &AudioContent::Data),
                      json::Field("_meta", &AudioContent::Meta, json::omitempty),
                      json::Field("annotations", &AudioContent::Annotations, json::omitempty));
}

// ResourceLink is written in the wire record's member order, every member
// omitted when empty.
struct ResourceLink {
  static constexpr std::string_view kType = "resource_link";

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
constexpr auto JSONFields(json::Tag<ResourceLink>) {
  using L = ResourceLink;
  return json::Fields(json::Field("mimeType", &L::MIMEType, json::omitempty),
                      json::Field("uri", &L::URI, json::omitempty), json::Field("name", &L::Name, json::omitempty),
                      json::Field("title", &L::Title, json::omitempty),
                      json::Field("description", &L::Description, json::omitempty),
                      json::Field("size", &L::Size, json::omitempty), json::Field("_meta", &L::Meta, json::omitempty),
                      json::Field("annotations", &L::Annotations, json::omitempty),
                      json::Field("icons", &L::Icons, json::omitempty));
}

struct EmbeddedResource {
  static constexpr std::string_view kType = "resource";

  std::shared_ptr<ResourceContents> Resource;        // "resource", omitted when absent
  tavrin::Meta Meta;                                 // "_meta", omitted when empty
  std::shared_ptr<tavrin::Annotations> Annotations;  // "annotations", omitted when absent
};
constexpr auto JSONFields(json::Tag<EmbeddedResource>) {
  return json::Fields(json::Field("resource", &EmbeddedResource::Resource, json::omitempty),
                      json::Field("_meta", &EmbeddedResource::Meta, json::omitempty),
                      json::Field("annotations", &EmbeddedResource::Annotations, json::omitempty));
}

struct ToolUseContent {
  static constexpr std::string_view kType = "tool_use";

  std::string ID;                            // "id", always written
  std::string Name;                          // "name", always written
  std::map<std::string, json::Value> Input;  // "input", always written ({} when empty)
  tavrin::Meta Meta;                         // "_meta", omitted when empty
};
constexpr auto JSONFields(json::Tag<ToolUseContent>) {
  return json::Fields(json::Field("id", &ToolUseContent::ID), json::Field("name", &ToolUseContent::Name),
                      json::Field("input", &ToolUseContent::Input),
                      json::Field("_meta", &ToolUseContent::Meta, json::omitempty));
}

// nestedContent is the block list inside a tool_result. It is written as an
// array ([] when empty) of each block in the form the wire record gives it
// when it reads the block back (every member but "type" omitted when empty);
// a null block fails the writing with "nil content". It admits the kinds of
// kToolResultNestedContentTypes.
struct nestedContent : ContentList {
  using ContentList::ContentList;
  using ContentList::operator=;
  nestedContent() = default;
  nestedContent(ContentList blocks) : ContentList(std::move(blocks)) {}  // NOLINT(google-explicit-constructor)
};
void EncodeJSON(json::Writer& w, const nestedContent& blocks);
base::Error DecodeJSON(std::string_view raw, nestedContent& out, const json::DecodeOptions& opts);

struct ToolResultContent {
  static constexpr std::string_view kType = "tool_result";

  std::string ToolUseID;       // "toolUseId", always written
  nestedContent Content;       // "content", always written
  AnyValue StructuredContent;  // "structuredContent", omitted when absent
  bool IsError = false;        // "isError", omitted when false
  tavrin::Meta Meta;           // "_meta", omitted when empty
};
constexpr auto JSONFields(json::Tag<ToolResultContent>) {
  using R = ToolResultContent;
  return json::Fields(json::Field("toolUseId", &R::ToolUseID), json::Field("content", &R::Content),
                      json::Field("structuredContent", &R::StructuredContent, json::omitzero),
                      json::Field("isError", &R::IsError, json::omitempty),
                      json::Field("_meta", &R::Meta, json::omitempty));
}

// Content is a content block: exactly one of the seven kinds. Visit it with
// std::visit, or ask for one kind with As.
class Content final : public std::variant<TextContent, ImageContent, AudioContent, ResourceLink, EmbeddedResource,
                                          ToolUseContent, ToolResultContent> {
 public:
  using variant::variant;

  // The "type" discriminator.
  std::string_view type() const;
  // MarshalJSON gives the block's JSON object, HTML-safe.
  base::Result<std::string> MarshalJSON() const;

  // As gives the block when it is a K, else null.
  template <class K>
  const K* As() const {
    return std::get_if<K>(this);
  }
  template <class K>
  K* As() {
    return std::get_if<K>(this);
  }
};

namespace detail {
template <class K, class V>
struct isAlternative : std::false_type {};
template <class K, class... Ts>
struct isAlternative<K, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<K, Ts> || ...)> {};
}  // namespace detail

// contentKind: one of Content's seven kinds.
template <class K>
concept contentKind = detail::isAlternative<K, Content::variant>::value;

// A block writes itself as {"type":..., its members} and HTML-safe, whether
// it is held as a Content or as its kind.
void EncodeJSON(json::Writer& w, const Content& c);
template <contentKind K>
void EncodeJSON(json::Writer& w, const K& block) {
  w.BeginObject();
  w.Key("type");
  w.String(K::kType);
  json::EncodeFields(w, block);
  w.EndObject();
}

// ---- decoding ----

// wireContent is the union of every block's members; every incoming block is
// read into it first, so a member of the wrong JSON type fails any block.
// It also gives nested blocks their form: all members but "type" omitted
// when empty.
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
