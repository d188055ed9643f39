#include <tavrin/protocol_features.h>

#include <tavrin/base/format.h>

namespace tavrin {

namespace {

void writeBlock(json::Writer& w, const std::shared_ptr<Content>& block) { json::Encode(w, block); }

// One block is written as an object; any other count as an array (null when
// the list is absent).
void writeBlocks(json::Writer& w, const std::optional<ContentList>& blocks) {
  if (blocks && blocks->size() == 1) {
    writeBlock(w, blocks->front());
    return;
  }
  if (!blocks) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& b : *blocks) writeBlock(w, b);
  w.EndArray();
}

// The raw "content" of a single-block message: exactly one block object.
base::Result<std::shared_ptr<Content>> singleBlock(const json::RawMessage& raw, ContentTypes allow,
                                                   const json::DecodeOptions& opts) {
  std::string_view text = raw.view();
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || text.substr(i).starts_with("null")) {
    return base::Unexpected(base::New("nil content"));
  }
  wireContent wire;
  if (base::Error err = json::Decode(text, wire, opts)) return base::Unexpected(err);
  return contentFromWire(&wire, allow);
}

struct messageWire {
  json::RawMessage Content;
  tavrin::Role Role;
};
constexpr auto JSONFields(json::Tag<messageWire>) {
  return json::Fields(json::Field("content", &messageWire::Content), json::Field("role", &messageWire::Role));
}

}  // namespace

// ---- prompts ----

void EncodeJSON(json::Writer& w, const PromptMessage& m) {
  w.BeginObject();
  w.Key("content");
  writeBlock(w, m.Content);
  w.Key("role");
  w.String(m.Role);
  w.EndObject();
}

base::Error DecodeJSON(std::string_view raw, PromptMessage& out, const json::DecodeOptions& opts) {
  messageWire wire;
  if (base::Error err = json::Decode(raw, wire, opts)) return err;
  auto block = singleBlock(wire.Content, {}, opts);
  if (!block) return block.error();
  out.Content = std::move(*block);
  out.Role = std::move(wire.Role);
  return {};
}

void EncodeJSON(json::Writer& w, const GetPromptResult& r) {
  w.BeginObject();
  writeMeta(w, r.Meta);
  if (!r.Description.empty()) {
    w.Key("description");
    w.String(r.Description);
  }
  w.Key("messages");
  json::Encode(w, r.Messages);
  writeMultiRoundTripTail(w, r);
  w.EndObject();
}

namespace {
struct getPromptResultWire {
  tavrin::Meta Meta;
  std::string Description;
  std::optional<std::vector<std::shared_ptr<PromptMessage>>> Messages;
  std::string RequestState;
  std::string ResultType;
  std::optional<InputRequestMap> InputRequests;
};
constexpr auto JSONFields(json::Tag<getPromptResultWire>) {
  using W = getPromptResultWire;
  return json::Fields(json::Field("_meta", &W::Meta), json::Field("description", &W::Description),
                      json::Field("messages", &W::Messages), json::Field("requestState", &W::RequestState),
                      json::Field("resultType", &W::ResultType),
                      json::Field("inputRequests", &W::InputRequests));
}
}  // namespace

base::Error DecodeJSON(std::string_view raw, GetPromptResult& out, const json::DecodeOptions& opts) {
  getPromptResultWire wire;
  if (base::Error err = json::Decode(raw, wire, opts)) return err;
  out.Meta = std::move(wire.Meta);
  out.Description = std::move(wire.Description);
  out.Messages = std::move(wire.Messages);
  out.RequestState = std::move(wire.RequestState);
  out.InputRequests = std::move(wire.InputRequests);
  out.setResultType(std::move(wire.ResultType));
  return {};
}

// ---- resources ----

void EncodeJSON(json::Writer& w, const ReadResourceResult& r) {
  w.BeginObject();
  writeMeta(w, r.Meta);
  w.Key("ttlMs");
  w.Int(r.TTLMs);
  w.Key("cacheScope");
  w.String(r.CacheScope);
  w.Key("contents");
  json::Encode(w, r.Contents);
  writeMultiRoundTripTail(w, r);
  w.EndObject();
}

namespace {
struct readResourceResultWire {
  tavrin::Meta Meta;
  int64_t TTLMs = 0;
  std::string CacheScope;
  std::optional<std::vector<std::shared_ptr<ResourceContents>>> Contents;
  std::string RequestState;
  std::string ResultType;
  std::optional<InputRequestMap> InputRequests;
};
constexpr auto JSONFields(json::Tag<readResourceResultWire>) {
  using W = readResourceResultWire;
  return json::Fields(json::Field("_meta", &W::Meta), json::Field("ttlMs", &W::TTLMs),
                      json::Field("cacheScope", &W::CacheScope), json::Field("contents", &W::Contents),
                      json::Field("requestState", &W::RequestState),
                      json::Field("resultType", &W::ResultType),
                      json::Field("inputRequests", &W::InputRequests));
}
}  // namespace

base::Error DecodeJSON(std::string_view raw, ReadResourceResult& out, const json::DecodeOptions& opts) {
  readResourceResultWire wire;
  if (base::Error err = json::Decode(raw, wire, opts)) return err;
  out.Meta = std::move(wire.Meta);
  out.TTLMs = wire.TTLMs;
  out.CacheScope = std::move(wire.CacheScope);
  out.Contents = std::move(wire.Contents);
  out.RequestState = std::move(wire.RequestState);
  out.InputRequests = std::move(wire.InputRequests);
  out.setResultType(std::move(wire.ResultType));
  return {};
}

// ---- completion ----

void EncodeJSON(json::Writer& w, const CompleteReference& r) {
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
struct completeReferenceWire {
  std::string Type;
  std::string Name;
  std::string URI;
};
constexpr auto JSONFields(json::Tag<completeReferenceWire>) {
  using W = completeReferenceWire;
  return json::Fields(json::Field("type", &W::Type), json::Field("name", &W::Name),
                      json::Field("uri", &W::URI));
}
}  // namespace

base::Error DecodeJSON(std::string_view raw, CompleteReference& out, const json::DecodeOptions& opts) {
  completeReferenceWire wire;
  if (base::Error err = json::Decode(raw, wire, opts)) return err;
  if (wire.Type != kRefPrompt && wire.Type != kRefResource) {
    return base::Errorf("unrecognized content type %q", wire.Type);
  }
  if (wire.Type == kRefPrompt && !wire.URI.empty()) {
    return base::Errorf("reference of type %q must not have a URI set", wire.Type);
  }
  if (wire.Type == kRefResource && !wire.Name.empty()) {
    return base::Errorf("reference of type %q must not have a Name set", wire.Type);
  }
  out.Type = std::move(wire.Type);
  out.Name = std::move(wire.Name);
  out.URI = std::move(wire.URI);
  return {};
}

// ---- sampling ----

void EncodeJSON(json::Writer& w, const SamplingMessage& m) {
  w.BeginObject();
  w.Key("content");
  writeBlock(w, m.Content);
  w.Key("role");
  w.String(m.Role);
  w.EndObject();
}

base::Error DecodeJSON(std::string_view raw, SamplingMessage& out, const json::DecodeOptions& opts) {
  messageWire wire;
  if (base::Error err = json::Decode(raw, wire, opts)) return err;
  auto block = singleBlock(wire.Content, kSamplingMessageContentTypes, opts);
  if (!block) return block.error();
  out.Content = std::move(*block);
  out.Role = std::move(wire.Role);
  return {};
}

void EncodeJSON(json::Writer& w, const SamplingMessageV2& m) {
  w.BeginObject();
  w.Key("content");
  writeBlocks(w, m.Content);
  w.Key("role");
  w.String(m.Role);
  w.EndObject();
}

base::Error DecodeJSON(std::string_view raw, SamplingMessageV2& out, const json::DecodeOptions& opts) {
  messageWire wire;
  if (base::Error err = json::Decode(raw, wire, opts)) return err;
  auto blocks = unmarshalContent(wire.Content.view(), kSamplingMessageContentTypes, opts);
  if (!blocks) return blocks.error();
  out.Content = std::move(*blocks);
  out.Role = std::move(wire.Role);
  return {};
}

std::shared_ptr<CreateMessageWithToolsParams> toCreateMessageWithToolsParams(const CreateMessageParams& p) {
  auto out = std::make_shared<CreateMessageWithToolsParams>();
  out->Meta = p.Meta;
  out->IncludeContext = p.IncludeContext;
  out->MaxTokens = p.MaxTokens;
  if (p.Messages) {
    out->Messages.emplace();
    out->Messages->reserve(p.Messages->size());
    for (const auto& m : *p.Messages) {
      auto v2 = std::make_shared<SamplingMessageV2>();
      if (m) {
        v2->Content = ContentList{m->Content};
        v2->Role = m->Role;
      }
      out->Messages->push_back(std::move(v2));
    }
  }
  out->Metadata = p.Metadata;
  out->ModelPreferences = p.ModelPreferences;
  out->StopSequences = p.StopSequences;
  out->SystemPrompt = p.SystemPrompt;
  out->Temperature = p.Temperature;
  return out;
}

base::Result<std::shared_ptr<CreateMessageParams>> toCreateMessageParams(
    const CreateMessageWithToolsParams& p) {
  auto out = std::make_shared<CreateMessageParams>();
  out->Meta = p.Meta;
  out->IncludeContext = p.IncludeContext;
  out->MaxTokens = p.MaxTokens;
  if (p.Messages) {
    out->Messages.emplace();
    out->Messages->reserve(p.Messages->size());
    for (const auto& m : *p.Messages) {
      auto single = std::make_shared<SamplingMessage>();
      if (m) {
        size_t n = m->Content ? m->Content->size() : 0;
        if (n > 1) {
          return base::Unexpected(base::Errorf(
              "message has %d content blocks; use CreateMessageWithToolsHandler to support multiple content",
              static_cast<int64_t>(n)));
        }
        if (n == 1) single->Content = m->Content->front();
        single->Role = m->Role;
      }
      out->Messages->push_back(std::move(single));
    }
  }
  out->Metadata = p.Metadata;
  out->ModelPreferences = p.ModelPreferences;
  out->StopSequences = p.StopSequences;
  out->SystemPrompt = p.SystemPrompt;
  out->Temperature = p.Temperature;
  return out;
}

namespace {
struct createMessageResultWire {
  tavrin::Meta Meta;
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
void writeCreateMessageResultHead(json::Writer& w, const R& r) {
  w.BeginObject();
  writeMeta(w, r.Meta);
  w.Key("content");
}
template <class R>
void writeCreateMessageResultTail(json::Writer& w, const R& r) {
  w.Key("model");
  w.String(r.Model);
  w.Key("role");
  w.String(r.Role);
  if (!r.StopReason.empty()) {
    w.Key("stopReason");
    w.String(r.StopReason);
  }
  w.EndObject();
}
}  // namespace

void EncodeJSON(json::Writer& w, const CreateMessageResult& r) {
  writeCreateMessageResultHead(w, r);
  writeBlock(w, r.Content);
  writeCreateMessageResultTail(w, r);
}

base::Error DecodeJSON(std::string_view raw, CreateMessageResult& out, const json::DecodeOptions& opts) {
  createMessageResultWire wire;
  if (base::Error err = json::Decode(raw, wire, opts)) return err;
  auto block = singleBlock(wire.Content, kSamplingResultContentTypes, opts);
  if (!block) return block.error();
  out.Meta = std::move(wire.Meta);
  out.Content = std::move(*block);
  out.Model = std::move(wire.Model);
  out.Role = std::move(wire.Role);
  out.StopReason = std::move(wire.StopReason);
  return {};
}

void EncodeJSON(json::Writer& w, const CreateMessageWithToolsResult& r) {
  writeCreateMessageResultHead(w, r);
  writeBlocks(w, r.Content);
  writeCreateMessageResultTail(w, r);
}

base::Error DecodeJSON(std::string_view raw, CreateMessageWithToolsResult& out,
                       const json::DecodeOptions& opts) {
  createMessageResultWire wire;
  if (base::Error err = json::Decode(raw, wire, opts)) return err;
  auto blocks = unmarshalContent(wire.Content.view(), kSamplingResultToolsContentTypes, opts);
  if (!blocks) return blocks.error();
  out.Meta = std::move(wire.Meta);
  out.Content = std::move(*blocks);
  out.Model = std::move(wire.Model);
  out.Role = std::move(wire.Role);
  out.StopReason = std::move(wire.StopReason);
  return {};
}

// ---- elicitation ----

std::shared_ptr<const ElicitParams> withInferredMode(std::shared_ptr<const ElicitParams> p) {
  if (!p || !p->Mode.empty()) return p;
  auto copy = std::make_shared<ElicitParams>(*p);
  copy->Mode = (!p->URL.empty() || !p->ElicitationID.empty()) ? "url" : "form";
  return copy;
}

}  // namespace tavrin
