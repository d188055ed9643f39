/*
 * Converts message content blocks between their C++ variant form and JSON, in both directions.
 * Encoding dispatches on the variant's active kind. Decoding first parses JSON into wireContent,
 * one record that has a member for every block member, then picks the kind from its "type" and
 * copies that kind's members across. A block with nested content sends its children back through
 * the same conversion under a narrower list of allowed types. Failures come back as errors, or are
 * recorded on the writer during encoding.
 */
#include <tavrin/content.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <tavrin/base/ascii.h>
#include <tavrin/base/base64.h>
#include <tavrin/base/format.h>

namespace tavrin {

// Raw bytes travel as a Base64 JSON string, so the three bytes "abc" are written as "YWJj".
void EncodeJSON(json::Writer& w, const Bytes& b) { w.String(base::Base64Encode(b.data)); }

base::Error DecodeJSON(std::string_view raw, Bytes& out, const json::DecodeOptions& opts) {
  std::string text;
  if (base::Error err = json::Decode(raw, text, opts)) return err;
  // Returning before the assignment leaves out.data as the caller had it, whereas an empty string
  // goes on to be decoded and assigned.
  if (raw.starts_with("null")) return {};  // null sets nothing
  auto bytes = base::Base64Decode(text);
  if (!bytes) return bytes.error();
  out.data = std::move(*bytes);
  return {};
}

// ---- encoding ----

std::string_view Content::type() const {
  // The lambda sees a const reference, so decay_t strips it to the plain block type before the
  // static kType can be named.
  return std::visit([](const auto& block) { return std::decay_t<decltype(block)>::kType; }, *this);
}

base::Result<std::string> Content::MarshalJSON() const { return json::Marshal(*this); }

void EncodeJSON(json::Writer& w, const Content& c) {
  std::visit([&w](const auto& block) { EncodeJSON(w, block); }, c);
}

void EncodeJSON(json::Writer& w, const nestedContent& blocks) {
  w.BeginArray();
  for (const auto& block : blocks) {
    // A nested block is written as the wire record reads it back from its
    // own form, so it follows the wire record's omission rules (an empty
    // nested text has no "text").
    if (!block) {
      // Null holds the failed block's place in the array, and the loop goes on to write the
      // remaining blocks.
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
}

// ---- decoding ----

namespace {
constexpr std::string_view kSamplingMessageTypes[] = {"text", "image", "audio", "tool_use", "tool_result"};
constexpr std::string_view kSamplingResultTypes[] = {"text", "image", "audio"};
constexpr std::string_view kSamplingResultToolsTypes[] = {"text", "image", "audio", "tool_use"};
// Leaves out "tool_use" and "tool_result", so a tool result nested in another is rejected, which
// also keeps the decoding recursion from going deeper through tool results.
constexpr std::string_view kToolResultNestedTypes[] = {"text", "image", "audio", "resource_link", "resource"};
}  // namespace

const ContentTypes kSamplingMessageContentTypes{kSamplingMessageTypes};
const ContentTypes kSamplingResultContentTypes{kSamplingResultTypes};
const ContentTypes kSamplingResultToolsContentTypes{kSamplingResultToolsTypes};
const ContentTypes kToolResultNestedContentTypes{kToolResultNestedTypes};

namespace {

// takeFromWire copies one wire member into the block member of the same key.
template <class M>
base::Error takeFromWire(const M& from, M& to) {
  to = from;
  return {};
}

// Handles the member whose wire and block types differ, which the template above can't match
// because it needs one type on both sides. This closes the recursion: contentsFromWire leads back
// to fromWire for each child.
base::Error takeFromWire(const std::vector<std::shared_ptr<wireContent>>& from, nestedContent& to) {
  auto nested = contentsFromWire(from, kToolResultNestedContentTypes);
  if (!nested) return base::Errorf("tool_result nested content: %w", nested.error());
  to = std::move(*nested);
  return {};
}

constexpr auto& kWireFields = json::kFieldsOf<wireContent>.items;
constexpr size_t kWireFieldCount = json::kFieldsOf<wireContent>.size;

// The position in the wire record's field list of the member with key.
constexpr size_t wireFieldIndex(std::string_view key) {
  // Starts as the field count, which is one past the last valid index and so means "not found".
  // The fold stops at the first matching key.
  size_t found = kWireFieldCount;
  [&]<size_t... J>(std::index_sequence<J...>) {
    (void)((std::get<J>(kWireFields).key == key ? (found = J, true) : false) || ...);
  }(std::make_index_sequence<kWireFieldCount>{});
  return found;
}

// fromWire fills a block of kind K from the wire record, member by member
// as K's field list names them.
template <contentKind K>
base::Error fromWire(const wireContent& wire, K& out) {
  base::Error err;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          constexpr auto& field = std::get<I>(json::kFieldsOf<K>.items);
          constexpr size_t at = wireFieldIndex(field.key);
          // Turns a key missing from the wire record into a compile error, so adding a member to a
          // block kind requires adding one with the same key to wireContent.
          static_assert(at < kWireFieldCount, "every member of a block has a member of the wire record");
          base::Error e = takeFromWire(wire.*std::get<at>(kWireFields).member, out.*field.member);
          // The fold doesn't stop on failure: later members are still copied and the first error
          // is kept. On error, out may therefore be partly filled, and blockOfType discards it.
          if (e && !err) err = std::move(e);
        }(),
        ...);
  }(std::make_index_sequence<json::kFieldsOf<K>.size>{});
  return err;
}

// blockOfType builds the block whose kind has the wire record's "type",
// trying the kinds from the I-th on.
template <size_t I = 0>
base::Result<std::shared_ptr<Content>> blockOfType(const wireContent& wire) {
  // Ends the compile-time recursion once every alternative has been tried. A type matching the
  // third alternative, for instance, is found at I = 2 after two failed comparisons.
  if constexpr (I == std::variant_size_v<Content::variant>) {
    return base::Unexpected(base::Errorf("unrecognized content type %q", wire.Type));
  } else {
    using K = std::variant_alternative_t<I, Content::variant>;
    if (wire.Type != K::kType) return blockOfType<I + 1>(wire);
    // Constructing the block with K already active is what makes the std::get<K> below valid.
    auto block = std::make_shared<Content>(std::in_place_type<K>);
    if (base::Error err = fromWire(wire, std::get<K>(*block))) return base::Unexpected(std::move(err));
    return block;
  }
}

}  // namespace

base::Result<std::shared_ptr<Content>> contentFromWire(const wireContent* wire, ContentTypes allow) {
  if (wire == nullptr) return base::Unexpected(base::New("nil content"));
  const std::string& type = wire->Type;
  // An empty allow list means no restriction, though blockOfType still rejects unknown types. With
  // kSamplingResultContentTypes, "tool_use" fails here as invalid even though other lists accept
  // it.
  if (!allow.empty() && std::find(allow.begin(), allow.end(), type) == allow.end()) {
    return base::Unexpected(base::Errorf("invalid content type %q", type));
  }
  return blockOfType(*wire);
}

base::Result<ContentList> contentsFromWire(const std::vector<std::shared_ptr<wireContent>>& wire,
                                           ContentTypes allow) {
  ContentList out;
  out.reserve(wire.size());
  for (const auto& w : wire) {
    // A null entry reaches contentFromWire as a null pointer and yields "nil content". One bad
    // entry fails the whole list, and the blocks built so far are dropped.
    auto block = contentFromWire(w.get(), allow);
    if (!block) return base::Unexpected(block.error());
    out.push_back(std::move(*block));
  }
  return out;
}

// Accepts either one block or an array of blocks and returns a list in both cases, so a lone
// object becomes a list of one. Blank input and null are errors.
base::Result<ContentList> unmarshalContent(std::string_view raw, ContentTypes allow,
                                           const json::DecodeOptions& opts) {
  std::string_view trimmed = base::ascii::Trim(raw);
  if (trimmed.empty() || trimmed == "null") return base::Unexpected(base::New("nil content"));
  if (trimmed.front() == '[') {
    std::vector<std::shared_ptr<wireContent>> list;
    // Only a parse failure falls through to the single-block attempt, whose error is the one
    // reported. Once the array parses, a disallowed or unknown type inside it is returned
    // directly.
    if (!json::Decode(trimmed, list, opts)) return contentsFromWire(list, allow);
  }
  wireContent single;
  if (base::Error err = json::Decode(trimmed, single, opts)) return base::Unexpected(err);
  auto block = contentFromWire(&single, allow);
  if (!block) return base::Unexpected(block.error());
  return ContentList{std::move(*block)};
}

base::Error DecodeJSON(std::string_view raw, nestedContent& out, const json::DecodeOptions& opts) {
  std::vector<std::shared_ptr<wireContent>> wire;
  if (base::Error err = json::Decode(raw, wire, opts)) return err;
  auto blocks = contentsFromWire(wire, kToolResultNestedContentTypes);
  if (!blocks) return blocks.error();
  // Assigned only after every block has converted, so a failure leaves out unchanged.
  out = std::move(*blocks);
  return {};
}

}  // namespace tavrin
