#include <tavrin/protocol_mrtr.h>

#include <tavrin/base/format.h>
#include <tavrin/protocol_features.h>

namespace tavrin {

// ---- InputRequestMap ----

namespace {

template <class P>
void writeEntry(json::Writer& w, std::string_view method, const P& params) {
  w.BeginObject();
  w.Key("method");
  w.String(method);
  w.Key("params");
  json::Encode(w, params);
  w.EndObject();
}

}  // namespace

void EncodeJSON(json::Writer& w, const InputRequestMap& m) {
  w.BeginObject();
  for (const auto& [id, req] : m) {
    w.Key(id);
    const InputRequest* r = req.get();
    if (const auto* p = dynamic_cast<const CreateMessageWithToolsParams*>(r)) {
      writeEntry(w, "sampling/createMessage", *p);
    } else if (const auto* p = dynamic_cast<const CreateMessageParams*>(r)) {
      writeEntry(w, "sampling/createMessage", *p);
    } else if (const auto* p = dynamic_cast<const ListRootsParams*>(r)) {
      writeEntry(w, "roots/list", *p);
    } else if (const auto* p = dynamic_cast<const ElicitParams*>(r)) {
      // Share the caller's record rather than copy it when nothing changes.
      std::shared_ptr<const ElicitParams> shared(req, p);
      writeEntry(w, "elicitation/create", *withInferredMode(shared));
    } else {
      w.Fail(base::Errorf("unsupported type: %s", r ? r->TypeName() : std::string_view("<nil>")));
      w.Null();
    }
  }
  w.EndObject();
}

namespace {

struct inputRequestWire {
  std::string Method;
  json::RawMessage Params;
};
constexpr auto JSONFields(json::Tag<inputRequestWire>) {
  return json::Fields(json::Field("method", &inputRequestWire::Method),
                      json::Field("params", &inputRequestWire::Params));
}

template <class P>
base::Result<std::shared_ptr<InputRequest>> decodeRequest(const json::RawMessage& raw) {
  auto p = std::make_shared<P>();
  if (!raw.empty()) {
    if (base::Error err = json::UnmarshalStandard(raw.view(), *p)) return base::Unexpected(err);
  }
  return p;
}

const json::DecodeOptions kStandard{.case_insensitive = true};

}  // namespace

base::Error DecodeJSON(std::string_view raw, InputRequestMap& out, const json::DecodeOptions&) {
  // Input requests are read with the standard reader whatever the caller's rule.
  std::map<std::string, inputRequestWire> wire;
  if (base::Error err = json::Decode(raw, wire, kStandard)) return err;
  InputRequestMap result;
  for (auto& [id, entry] : wire) {
    base::Result<std::shared_ptr<InputRequest>> req;
    if (entry.Method == "roots/list") {
      req = decodeRequest<ListRootsParams>(entry.Params);
    } else if (entry.Method == "elicitation/create") {
      req = decodeRequest<ElicitParams>(entry.Params);
    } else if (entry.Method == "sampling/createMessage") {
      req = decodeRequest<CreateMessageWithToolsParams>(entry.Params);
    } else {
      return base::Errorf("unsupported InputRequest method: %q", entry.Method);
    }
    if (!req) return req.error();
    result.emplace(id, std::move(*req));
  }
  out = std::move(result);
  return {};
}

base::Error decodeInputRequestMap(std::string_view raw, std::optional<InputRequestMap>& out) {
  return json::UnmarshalStandard(raw, out);
}

// ---- InputResponseMap ----

void EncodeJSON(json::Writer& w, const InputResponseMap& m) {
  w.BeginObject();
  for (const auto& [id, resp] : m) {
    w.Key(id);
    if (!resp) {
      w.Null();
      continue;
    }
    auto text = resp->MarshalJSON();
    if (!text) {
      w.Fail(text.error());
      w.Null();
      continue;
    }
    w.Raw(*text);
  }
  w.EndObject();
}

namespace {

template <class R>
base::Result<std::shared_ptr<InputResponse>> decodeResponse(std::string_view raw) {
  auto r = std::make_shared<R>();
  if (base::Error err = json::UnmarshalStandard(raw, *r)) return base::Unexpected(err);
  return r;
}

base::Result<std::shared_ptr<InputResponse>> decodeAnswer(std::string_view raw) {
  std::map<std::string, json::RawMessage> members;
  if (base::Error err = json::Decode(raw, members, kStandard)) return base::Unexpected(err);
  if (members.contains("roots")) return decodeResponse<ListRootsResult>(raw);
  if (members.contains("action")) return decodeResponse<ElicitResult>(raw);
  if (members.contains("role")) return decodeResponse<CreateMessageWithToolsResult>(raw);
  return base::Unexpected(base::New(
      "cannot determine InputResponse type: expected \"action\", \"role\", or \"roots\" key"));
}

}  // namespace

base::Error DecodeJSON(std::string_view raw, InputResponseMap& out, const json::DecodeOptions&) {
  std::map<std::string, json::RawMessage> wire;
  if (base::Error err = json::Decode(raw, wire, kStandard)) return err;
  InputResponseMap result;
  for (auto& [id, answer] : wire) {
    auto resp = decodeAnswer(answer.view());
    if (!resp) return base::Errorf("inputResponses[%q]: %w", id, resp.error());
    result.emplace(id, std::move(*resp));
  }
  out = std::move(result);
  return {};
}

// ---- results ----

void writeMultiRoundTripTail(json::Writer& w, const std::string& request_state, const resultType& kind,
                             const std::optional<InputRequestMap>& input_requests) {
  if (!request_state.empty()) {
    w.Key("requestState");
    w.String(request_state);
  }
  if (!kind.empty()) {
    w.Key("resultType");
    w.String(kind);
  }
  if (input_requests) {
    w.Key("inputRequests");
    json::Encode(w, *input_requests);
  }
}

}  // namespace tavrin
