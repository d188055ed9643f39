/*
 * Encodes and decodes prompt, resource, completion and sampling records, and converts sampling
 * params between a form with one content block per message and a form with a list. Decoders of
 * records with content first read into a private wire record that keeps the content as raw text,
 * then parse that text with the content types given for the record, and fill the output last.
 * Encoders go through writeContent, whose overload follows from the type of the Content field, so
 * one template serves both forms. Decoders return their errors, whereas the reference encoder
 * records them on the writer with Fail.
 */
#include <tavrin/protocol_features.h>

#include <tavrin/base/format.h>

namespace tavrin {

namespace {

// The single-block records hold their "content" as one block, the
// multi-block ones as a list: writeContent and readContent take either, so
// each pair of forms has one encoder and one decoder.

void writeContent(json::Writer& w, const std::shared_ptr<Content>& block) { json::Encode(w, block); }

// One block is written as an object; any other count as an array (null when
// the list is absent). The array is written block by block: a ContentList
// handed to json::Encode as a whole would take the nested form of
// tool_result content.
void writeContent(json::Writer& w, const std::optional<ContentList>& blocks) {
  // A list of one takes the same shape as the single-block form, so a reader that knows only that
  // form can take it. Lists of 0, 1 and 3 blocks give an empty array, an object and an array of
  // three.
  if (blocks && blocks->size() == 1) {
    writeContent(w, blocks->front());
    return;
  }
  if (!blocks) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& block : *blocks) writeContent(w, block);
  w.EndArray();
}

// The raw "content" of a single-block message: exactly one block object.
base::Error readContent(const json::RawMessage& raw, ContentTypes allow, const json::DecodeOptions& opts,
                        std::shared_ptr<Content>& out) {
  std::string_view text = raw.view();
  size_t i = text.find_first_not_of(" \t\r\n");
  // Blank text, or text that starts with null after the blanks, is refused before the decode: for
  // " null", i is 1 and the rest starts with null. The npos test has to come first, because
  // substr(npos) would throw.
  if (i == std::string_view::npos || text.substr(i).starts_with("null")) return base::New("nil content");
  wireContent wire;
  if (base::Error err = json::Decode(text, wire, opts)) return err;
  auto block = contentFromWire(&wire, allow);
  if (!block) return block.error();
  out = std::move(*block);
  return {};
}

// A multi-block "content": one block object or an array of them.
base::Error readContent(const json::RawMessage& raw, ContentTypes allow, const json::DecodeOptions& opts,
                        std::optional<ContentList>& out) {
  auto blocks = unmarshalContent(raw.view(), allow, opts);
  if (!blocks) return blocks.error();
  out = std::move(*blocks);
  return {};
}

// PromptMessage, SamplingMessage and SamplingMessageV2: "content", "role".
struct messageWire {
  // Kept raw because its final type depends on the message form; readMessage parses it once the
  // type of out.Content has picked a readContent overload.
  json::RawMessage Content;
  tavrin::Role Role;
};
constexpr auto JSONFields(json::Tag<messageWire>) {
  return json::Fields(json::Field("content", &messageWire::Content), json::Field("role", &messageWire::Role));
}

// M needs a Content that one of the writeContent overloads accepts, a block pointer or an optional
// list, and a Role that can be written as a string.
template <class M>
void writeMessage(json::Writer& w, const M& m) {
  w.BeginObject();
  w.Key("content");
  writeContent(w, m.Content);
  w.Key("role");
  w.String(m.Role);
  w.EndObject();
}

// An error leaves out unchanged: readContent assigns only on success, and Role is set after it.
template <class M>
base::Error readMessage(std::string_view raw, M& out, ContentTypes allow, const json::DecodeOptions& opts) {
  messageWire wire;
  if (base::Error err = json::Decode(raw, wire, opts)) return err;
  if (base::Error err = readContent(wire.Content, allow, opts, out.Content)) return err;
  out.Role = std::move(wire.Role);
  return {};
}

}  // namespace

// ---- prompts ----

void EncodeJSON(json::Writer& w, const PromptMessage& m) { writeMessage(w, m); }

base::Error DecodeJSON(std::string_view raw, PromptMessage& out, const json::DecodeOptions& opts) {
  return readMessage(raw, out, {}, opts);
}

void EncodeJSON(json::Writer& w, const GetPromptResult& r) {
  w.BeginObject();
  json::EncodeFields(w, r);
  w.EndObject();
}

// ---- resources ----

void EncodeJSON(json::Writer& w, const ReadResourceResult& r) {
  w.BeginObject();
  json::EncodeFields(w, r);
  w.EndObject();
}

// ---- completion ----

void EncodeJSON(json::Writer& w, const CompleteReference& r) {
  // A prompt reference must not carry a URI and a resource reference must not carry a Name. A
  // breach is recorded with Fail and the object is still written, so that the begin and end calls
  // stay paired.
  if (r.Type == kRefPrompt) {
    if (!r.URI.empty()) {
      w.Fail(base::Errorf("reference of type %q must not have a URI set for marshalling", r.Type));
    }
  } else if (r.Type == kRefResource) {
    if (!r.Name.empty()) {
      w.Fail(base::Errorf("reference of type %q must not have a Name set for marshalling", r.Type));
    }
  } else {
    w.Fail(base::Errorf("unrecognized reference type %q for marshalling", r.Type));
  }
  w.BeginObject();
  json::EncodeFields(w, r);
  w.EndObject();
}

namespace {
// The reference's own members, read through a holder of their own: reading
// a CompleteReference itself would come back to this decoder.
struct completeReferenceWire {
  CompleteReference Ref;
};
// Embed takes the members of Ref from the same JSON object, with no extra level of nesting.
constexpr auto JSONFields(json::Tag<completeReferenceWire>) {
  return json::Fields(json::Embed(&completeReferenceWire::Ref));
}
}  // namespace

base::Error DecodeJSON(std::string_view raw, CompleteReference& out, const json::DecodeOptions& opts) {
  completeReferenceWire wire;
  if (base::Error err = json::Decode(raw, wire, opts)) return err;
  const std::string& type = wire.Ref.Type;
  if (type != kRefPrompt && type != kRefResource) return base::Errorf("unrecognized content type %q", type);
  if (type == kRefPrompt && !wire.Ref.URI.empty()) {
    return base::Errorf("reference of type %q must not have a URI set", type);
  }
  if (type == kRefResource && !wire.Ref.Name.empty()) {
    return base::Errorf("reference of type %q must not have a Name set", type);
  }
  // Must stay last: type refers into wire.Ref, and a reference that was refused above has to leave
  // out as it was.
  out = std::move(wire.Ref);
  return {};
}

// ---- sampling ----

void EncodeJSON(json::Writer& w, const SamplingMessage& m) { writeMessage(w, m); }

base::Error DecodeJSON(std::string_view raw, SamplingMessage& out, const json::DecodeOptions& opts) {
  return readMessage(raw, out, kSamplingMessageContentTypes, opts);
}

void EncodeJSON(json::Writer& w, const SamplingMessageV2& m) { writeMessage(w, m); }

// Takes the same content types as SamplingMessage. The difference lies in the Content field, which
// makes readMessage pick the overload that accepts an array as well as one block.
base::Error DecodeJSON(std::string_view raw, SamplingMessageV2& out, const json::DecodeOptions& opts) {
  return readMessage(raw, out, kSamplingMessageContentTypes, opts);
}

namespace {

// convertMessages makes each message of one form into one of the other with
// convert; a null entry becomes an empty message, and an absent list stays
// absent. The first error of convert is returned.
template <class To, class From, class Convert>
base::Error convertMessages(const std::optional<std::vector<std::shared_ptr<From>>>& from,
                            std::optional<std::vector<std::shared_ptr<To>>>& to, Convert convert) {
  // An absent list leaves to as it is, which for the fresh records of both callers means absent
  // too.
  if (!from) return {};
  to.emplace();
  to->reserve(from->size());
  for (const auto& m : *from) {
    auto converted = std::make_shared<To>();
    if (m) {
      // On an error, to holds the messages converted so far; toCreateMessageParams then drops the
      // whole record.
      if (base::Error err = convert(*m, *converted)) return err;
    }
    to->push_back(std::move(converted));
  }
  return {};
}

}  // namespace

std::shared_ptr<CreateMessageWithToolsParams> toCreateMessageWithToolsParams(const CreateMessageParams& p) {
  auto out = std::make_shared<CreateMessageWithToolsParams>();
  // Copies the createMessageOptions base, which both params types share. The messages differ in
  // type and are converted one by one below.
  static_cast<createMessageOptions&>(*out) = p;
  // This conversion has no way to fail, so the returned error is not looked at.
  convertMessages(p.Messages, out->Messages, [](const SamplingMessage& m, SamplingMessageV2& v2) {
    // The list gets exactly one entry, a null one if m.Content is null, and writeContent therefore
    // sends it in the single-block shape.
    v2.Content = ContentList{m.Content};
    v2.Role = m.Role;
    return base::Error();
  });
  return out;
}

base::Result<std::shared_ptr<CreateMessageParams>> toCreateMessageParams(
    const CreateMessageWithToolsParams& p) {
  auto out = std::make_shared<CreateMessageParams>();
  // Only the shared base is copied, so apart from Messages a member declared on
  // CreateMessageWithToolsParams itself does not carry over.
  static_cast<createMessageOptions&>(*out) = p;
  auto to_single = [](const SamplingMessageV2& m, SamplingMessage& single) {
    size_t n = m.Content ? m.Content->size() : 0;
    // Two or more blocks are an error because taking the first would silently lose the others. An
    // absent or empty list gives n = 0 and leaves the single Content at its default.
    if (n > 1) {
      return base::Errorf(
          "message has %d content blocks; use CreateMessageWithToolsHandler to support multiple content",
          static_cast<int64_t>(n));
    }
    if (n == 1) single.Content = m.Content->front();
    single.Role = m.Role;
    return base::Error();
  };
  if (base::Error err = convertMessages(p.Messages, out->Messages, to_single)) return base::Unexpected(err);
  return out;
}

namespace {

// CreateMessageResult and CreateMessageWithToolsResult: "_meta", "content",
// "model", "role", "stopReason".
struct createMessageResultWire {
  tavrin::Meta Meta;
  // Raw for the same reason as in messageWire: one result type holds a block, the other a list.
  json::RawMessage Content;
  std::string Model;
  tavrin::Role Role;
  std::string StopReason;
};
constexpr auto JSONFields(json::Tag<createMessageResultWire>) {
  using W = createMessageResultWire;
  return json::Fields(json::Field("_meta", &W::Meta), json::Field("content", &W::Content),
                      json::Field("model", &W::Model), json::Field("role", &W::Role),
                      json::Field("stopReason", &W::StopReason));
}

template <class R>
void writeCreateMessageResult(json::Writer& w, const R& r) {
  w.BeginObject();
  // writeMeta gets the open object and deals with its own key, so no Key call precedes it.
  writeMeta(w, r.Meta);
  w.Key("content");
  writeContent(w, r.Content);
  w.Key("model");
  w.String(r.Model);
  w.Key("role");
  w.String(r.Role);
  // An empty StopReason is left out, while an empty Model or Role is still written as an empty
  // string.
  if (!r.StopReason.empty()) {
    w.Key("stopReason");
    w.String(r.StopReason);
  }
  w.EndObject();
}

template <class R>
base::Error readCreateMessageResult(std::string_view raw, R& out, ContentTypes allow,
                                    const json::DecodeOptions& opts) {
  createMessageResultWire wire;
  if (base::Error err = json::Decode(raw, wire, opts)) return err;
  // The last step that can fail; the moves after it run together, so out is either filled
  // completely or not changed.
  if (base::Error err = readContent(wire.Content, allow, opts, out.Content)) return err;
  out.Meta = std::move(wire.Meta);
  out.Model = std::move(wire.Model);
  out.Role = std::move(wire.Role);
  out.StopReason = std::move(wire.StopReason);
  return {};
}

}  // namespace

void EncodeJSON(json::Writer& w, const CreateMessageResult& r) { writeCreateMessageResult(w, r); }

base::Error DecodeJSON(std::string_view raw, CreateMessageResult& out, const json::DecodeOptions& opts) {
  return readCreateMessageResult(raw, out, kSamplingResultContentTypes, opts);
}

void EncodeJSON(json::Writer& w, const CreateMessageWithToolsResult& r) { writeCreateMessageResult(w, r); }

// Has its own set of content types, apart from that of CreateMessageResult, and its list accepts
// one block or an array.
base::Error DecodeJSON(std::string_view raw, CreateMessageWithToolsResult& out,
                       const json::DecodeOptions& opts) {
  return readCreateMessageResult(raw, out, kSamplingResultToolsContentTypes, opts);
}

// ---- elicitation ----

std::shared_ptr<const ElicitParams> withInferredMode(std::shared_ptr<const ElicitParams> p) {
  // A null p or one with a mode comes back as the same pointer. Otherwise a copy is filled in, so
  // a record shared with others is not modified.
  if (!p || !p->Mode.empty()) return p;
  auto copy = std::make_shared<ElicitParams>(*p);
  // Either field is enough for "url": an ElicitationID with an empty URL still gives "url", and
  // "form" needs both to be empty.
  copy->Mode = (!p->URL.empty() || !p->ElicitationID.empty()) ? "url" : "form";
  return copy;
}

}  // namespace tavrin
