// The records of multi-round-trip input requests: what a tool call, prompt
// read or resource read returns when it needs something from the client
// first (input requests), and the answers the client sends back with its
// retry (input responses).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tavrin/base/error.h>
#include <tavrin/json/json.h>
#include <tavrin/meta.h>

namespace tavrin {

// The records that are input requests and input responses (protocol_features.h).
struct ListRootsParams;
struct CreateMessageParams;
struct CreateMessageWithToolsParams;
struct ElicitParams;
struct ListRootsResult;
struct CreateMessageResult;
struct CreateMessageWithToolsResult;
struct ElicitResult;

// InputRequest: a request the client must carry out, one of four params
// records. An entry that holds a null reference is no request; every use of
// it fails.
class InputRequest
    : public std::variant<std::shared_ptr<ListRootsParams>, std::shared_ptr<CreateMessageParams>,
                          std::shared_ptr<CreateMessageWithToolsParams>, std::shared_ptr<ElicitParams>> {
 public:
  using variant::variant;

  // As gives the request when it is a P, else null.
  template <class P>
  std::shared_ptr<P> As() const {
    const auto* p = std::get_if<std::shared_ptr<P>>(this);
    return p ? *p : nullptr;
  }
  // params gives the request as its params record; null for an empty entry.
  const Params* params() const;
};

// InputResponse: an answer to an input request, one of four result records;
// null like an InputRequest.
class InputResponse
    : public std::variant<std::shared_ptr<ListRootsResult>, std::shared_ptr<CreateMessageResult>,
                          std::shared_ptr<CreateMessageWithToolsResult>, std::shared_ptr<ElicitResult>> {
 public:
  using variant::variant;

  template <class R>
  std::shared_ptr<R> As() const {
    const auto* r = std::get_if<std::shared_ptr<R>>(this);
    return r ? *r : nullptr;
  }
  // result gives the answer as its result record; null for an empty entry.
  const Result* result() const;
};

// InputRequestMap: identifier -> input request. Written HTML-safe as
// {"<id>":{"method":...,"params":{...}}, ...} in ascending identifier order.
class InputRequestMap : public std::map<std::string, InputRequest> {
 public:
  using map::map;
};
// Encoding fails with "unsupported type: <nil>" for an empty entry. An
// elicitation without a mode is written with the inferred mode.
void EncodeJSON(json::Writer& w, const InputRequestMap& m);
// Decoding reads with the standard (case-folding) reader; "method" picks the
// record ("sampling/createMessage" always gives CreateMessageWithToolsParams);
// others fail with "unsupported InputRequest method: %q". A null entry is
// rejected the same way (its method is empty).
base::Error DecodeJSON(std::string_view raw, InputRequestMap& out, const json::DecodeOptions& opts);
// decodeInputRequestMap: null gives an absent map.
base::Error decodeInputRequestMap(std::string_view raw, std::optional<InputRequestMap>& out);

// InputResponseMap: identifier -> the client's answer, as its result object.
class InputResponseMap : public std::map<std::string, InputResponse> {
 public:
  using map::map;
  bool IsZero() const { return empty(); }
};
// Each answer is written as its result record (an empty entry as null).
void EncodeJSON(json::Writer& w, const InputResponseMap& m);
// The kind of each answer follows from its members: "roots" gives
// ListRootsResult, else "action" ElicitResult, else "role"
// CreateMessageWithToolsResult; none of them fails with "cannot determine
// InputResponse type: expected \"action\", \"role\", or \"roots\" key".
// Failures read "inputResponses[%q]: %w".
base::Error DecodeJSON(std::string_view raw, InputResponseMap& out, const json::DecodeOptions& opts);

// multiRoundTripParams is the part the params of the retryable methods
// (CallToolParamsRaw, CallToolParams, GetPromptParams, ReadResourceParams)
// share: the client's answers and the request state it echoes.
// multiRoundTripParamsFields<P>(head...) is the field list of such params:
// the fields given, then "inputResponses" and "requestState".
struct multiRoundTripParams {
  InputResponseMap InputResponses;  // "inputResponses", omitted when empty
  std::string RequestState;         // "requestState", omitted when empty
};
template <class P, class... Head>
constexpr auto multiRoundTripParamsFields(Head... head) {
  return json::Fields(head..., json::Field("inputResponses", &P::InputResponses, json::omitzero),
                      json::Field("requestState", &P::RequestState, json::omitempty));
}

// multiRoundTripResponse: the results that may carry input requests
// (CallToolResult, GetPromptResult, ReadResourceResult).
class multiRoundTripResponse {
 public:
  virtual ~multiRoundTripResponse() = default;
  // hasContent: the result carries an answer.
  virtual bool hasContent() const = 0;
  // inputRequests: the input-request map, null when absent.
  virtual const InputRequestMap* inputRequests() const = 0;
  virtual const std::string& requestState() const = 0;
  virtual void setResultType(resultType kind) = 0;
};

// multiRoundTripResult is what those three results share: everything of
// multiRoundTripResponse but hasContent, and the kind, which is kept private:
// only setResultType changes it, and only the results' field lists
// (multiRoundTripResultFields) and encoders read it.
class multiRoundTripResult : public multiRoundTripResponse {
 public:
  std::optional<InputRequestMap> InputRequests;  // "inputRequests", omitted when absent
  std::string RequestState;                      // "requestState", omitted when empty

  const resultType& ResultType() const { return kind_; }
  const InputRequestMap* inputRequests() const override { return InputRequests ? &*InputRequests : nullptr; }
  const std::string& requestState() const override { return RequestState; }
  void setResultType(resultType kind) override { kind_ = std::move(kind); }

 private:
  template <class R, class... Head>
  friend constexpr auto multiRoundTripResultFields(Head... head);

  resultType kind_;
};

// multiRoundTripResultFields<R>(head...) is the field list of such a result:
// the fields given, then "requestState", "resultType" (both omitted when
// empty) and "inputRequests" (omitted when absent). A result described by it
// still needs an encoder of its own, which writes it HTML-safe.
template <class R, class... Head>
constexpr auto multiRoundTripResultFields(Head... head) {
  return json::Fields(head..., json::Field("requestState", &R::RequestState, json::omitempty),
                      json::Field("resultType", &multiRoundTripResult::kind_, json::omitempty),
                      json::Field("inputRequests", &R::InputRequests, json::omitzero));
}

// inputRequestsOf is inputRequests, and null for a null result.
inline const InputRequestMap* inputRequestsOf(const multiRoundTripResponse* r) {
  return r ? r->inputRequests() : nullptr;
}

// writeMultiRoundTripTail writes, for an encoder that writes its members
// itself (CallToolResult's), the members that multiRoundTripResultFields
// ends with: "requestState" and "resultType" (omitted when empty), then
// "inputRequests" (omitted when absent).
void writeMultiRoundTripTail(json::Writer& w, const multiRoundTripResult& r);

}  // namespace tavrin
