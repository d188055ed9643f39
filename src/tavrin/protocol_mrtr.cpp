/*
 * Encodes and decodes the maps of input requests and input responses, keyed by id, and writes the
 * fields that a multi-round-trip result adds to its object. Each entry is a variant of shared
 * pointers to params or results. A request entry names its method, and that picks the type on
 * decoding; a response entry has no such tag, so its type is worked out from the keys it contains.
 * Both decoders build a local map and hand it over at the end, so one bad entry leaves the output
 * as it was.
 */
#include <tavrin/protocol_mrtr.h>

#include <tavrin/base/format.h>
#include <tavrin/client_requests.h>
#include <tavrin/protocol_features.h>
#include <tavrin/methods.h>

namespace tavrin {

// ---- the kinds ----

namespace {

// The method a client runs for each kind of input request; the elicitation
// goes out with its mode filled in.
template <class P>
void writeEntry(json::Writer& w, std::string_view method, const P& params) {
  w.BeginObject();
  w.Key("method");
  w.String(method);
  w.Key("params");
  json::Encode(w, params);
  w.EndObject();
}
// These overloads dereference their pointer without a test, so it must not be null; the encoder of
// InputRequestMap checks that before it visits the entry.
void writeEntry(json::Writer& w, const std::shared_ptr<ListRootsParams>& p) { writeEntry(w, methods::kRootsList, *p); }
void writeEntry(json::Writer& w, const std::shared_ptr<CreateMessageParams>& p) {
  writeEntry(w, methods::kSamplingCreateMessage, *p);
}
void writeEntry(json::Writer& w, const std::shared_ptr<CreateMessageWithToolsParams>& p) {
  writeEntry(w, methods::kSamplingCreateMessage, *p);
}
void writeEntry(json::Writer& w, const std::shared_ptr<ElicitParams>& p) {
  // Shares the caller's record rather than copy it when nothing changes.
  writeEntry(w, methods::kElicitationCreate, *withInferredMode(p));
}

}  // namespace

// Null when the held pointer is null, whichever kind the entry has. The pointer is borrowed: the
// record stays owned by the shared_ptr in the variant.
const Params* InputRequest::params() const {
  return std::visit([](const auto& p) -> const Params* { return p.get(); }, *this);
}

const Result* InputResponse::result() const {
  return std::visit([](const auto& r) -> const Result* { return r.get(); }, *this);
}

// ---- InputRequestMap ----

void EncodeJSON(json::Writer& w, const InputRequestMap& m) {
  w.BeginObject();
  for (const auto& [id, req] : m) {
    w.Key(id);
    // The key is already out, so a null is written to give it a value, and Fail records the error
    // while the loop goes on.
    if (req.params() == nullptr) {
      w.Fail(base::New("unsupported type: <nil>"));
      w.Null();
      continue;
    }
    std::visit([&w](const auto& p) { writeEntry(w, p); }, req);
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
base::Result<InputRequest> decodeRequest(const json::RawMessage& raw) {
  // An entry without params keeps this default record, so a decoded request does not hold a null
  // pointer and can be encoded again.
  auto p = std::make_shared<P>();
  if (!raw.empty()) {
    if (base::Error err = json::UnmarshalStandard(raw.view(), *p)) return base::Unexpected(err);
  }
  return InputRequest(std::move(p));
}

const json::DecodeOptions kStandard{.case_insensitive = true};

}  // namespace

base::Error DecodeJSON(std::string_view raw, InputRequestMap& out, const json::DecodeOptions&) {
  // Input requests are read with the standard reader whatever the caller's rule.
  std::map<std::string, inputRequestWire> wire;
  if (base::Error err = json::Decode(raw, wire, kStandard)) return err;
  InputRequestMap result;
  for (auto& [id, entry] : wire) {
    base::Result<InputRequest> req;
    if (entry.Method == methods::kRootsList) {
      req = decodeRequest<ListRootsParams>(entry.Params);
    } else if (entry.Method == methods::kElicitationCreate) {
      req = decodeRequest<ElicitParams>(entry.Params);
    } else if (entry.Method == methods::kSamplingCreateMessage) {
      // Both sampling params types are written under this one method, so the method cannot tell
      // them apart. Reading takes the with-tools form, whose message content may be one block or
      // an array and so covers both.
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
    const Result* answer = resp.result();
    // A missing answer is written as null and is no error, in contrast to a null request.
    if (answer == nullptr) {
      w.Null();
      continue;
    }
    auto text = answer->MarshalJSON();
    if (!text) {
      // The id has been written by now, so null stands in for the text that could not be made.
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
base::Result<InputResponse> decodeResponse(std::string_view raw) {
  auto r = std::make_shared<R>();
  if (base::Error err = json::UnmarshalStandard(raw, *r)) return base::Unexpected(err);
  return InputResponse(std::move(r));
}

// The first decode only splits the object into raw members to see its keys; decodeResponse then
// parses the whole text again as the chosen type.
base::Result<InputResponse> decodeAnswer(std::string_view raw) {
  std::map<std::string, json::RawMessage> members;
  if (base::Error err = json::Decode(raw, members, kStandard)) return base::Unexpected(err);
  // The order of the tests settles answers with several of these keys: one with both "action" and
  // "role" is read as an ElicitResult.
  if (members.contains("roots")) return decodeResponse<ListRootsResult>(raw);
  if (members.contains("action")) return decodeResponse<ElicitResult>(raw);
  if (members.contains("role")) return decodeResponse<CreateMessageWithToolsResult>(raw);
  return base::Unexpected(base::New(
      "cannot determine InputResponse type: expected \"action\", \"role\", or \"roots\" key"));
}

}  // namespace

// Reads with kStandard, as the request map does, and ignores the options of the caller.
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

void writeMultiRoundTripTail(json::Writer& w, const multiRoundTripResult& r) {
  // Needs an open object and leaves closing it to the caller. Empty strings are left out, but
  // InputRequests is tested for presence, so a map without entries is still written as an empty
  // object.
  if (!r.RequestState.empty()) {
    w.Key("requestState");
    w.String(r.RequestState);
  }
  if (!r.ResultType().empty()) {
    w.Key("resultType");
    w.String(r.ResultType());
  }
  if (r.InputRequests) {
    w.Key("inputRequests");
    json::Encode(w, *r.InputRequests);
  }
}

}  // namespace tavrin
