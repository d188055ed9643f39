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

#include <tavrin/base/error.h>
#include <tavrin/json/json.h>
#include <tavrin/meta.h>

namespace tavrin {

// InputRequest: a request the client must carry out. Exactly four params
// records are input requests: ListRootsParams, CreateMessageParams,
// CreateMessageWithToolsParams and ElicitParams.
class InputRequest : public Params {
 protected:
  InputRequest() = default;
  InputRequest(const InputRequest&) = default;
  InputRequest& operator=(const InputRequest&) = default;
};

// InputResponse: an answer to an input request. Exactly four result records:
// ListRootsResult, CreateMessageResult, CreateMessageWithToolsResult and
// ElicitResult.
class InputResponse : public Result {
 protected:
  InputResponse() = default;
  InputResponse(const InputResponse&) = default;
  InputResponse& operator=(const InputResponse&) = default;
};

// InputRequestMap: identifier -> input request. Written HTML-safe as
// {"<id>":{"method":...,"params":{...}}, ...} in ascending identifier order.
class InputRequestMap : public std::map<std::string, std::shared_ptr<InputRequest>> {
 public:
  using map::map;
};
// Encoding fails with "unsupported type: %T" for an entry of another kind
// (a null entry too). An elicitation without a mode is written with the
// inferred mode.
void EncodeJSON(json::Writer& w, const InputRequestMap& m);
// Decoding reads with the standard (case-folding) reader; "method" picks the
// record ("sampling/createMessage" always gives CreateMessageWithToolsParams);
// others fail with "unsupported InputRequest method: %q". A null entry is
// rejected the same way (its method is empty).
base::Error DecodeJSON(std::string_view raw, InputRequestMap& out, const json::DecodeOptions& opts);
// decodeInputRequestMap: null gives an absent map.
base::Error decodeInputRequestMap(std::string_view raw, std::optional<InputRequestMap>& out);

// InputResponseMap: identifier -> the client's answer, as its result object.
class InputResponseMap : public std::map<std::string, std::shared_ptr<InputResponse>> {
 public:
  using map::map;
  bool IsZero() const { return empty(); }
};
// Each answer is written as its result record.
void EncodeJSON(json::Writer& w, const InputResponseMap& m);
// The kind of each answer follows from its members: "roots" gives
// ListRootsResult, else "action" ElicitResult, else "role"
// CreateMessageWithToolsResult; none of them fails with "cannot determine
// InputResponse type: expected \"action\", \"role\", or \"roots\" key".
// Failures read "inputResponses[%q]: %w".
base::Error DecodeJSON(std::string_view raw, InputResponseMap& out, const json::DecodeOptions& opts);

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

// inputRequestsOf is inputRequests, and null for a null result.
inline const InputRequestMap* inputRequestsOf(const multiRoundTripResponse* r) {
  return r ? r->inputRequests() : nullptr;
}

// writeMultiRoundTripTail writes the members every multi-round-trip result
// ends with: "requestState" and "resultType" (omitted when empty), then
// "inputRequests" (omitted when absent).
void writeMultiRoundTripTail(json::Writer& w, const std::string& request_state, const resultType& kind,
                             const std::optional<InputRequestMap>& input_requests);

}  // namespace tavrin
