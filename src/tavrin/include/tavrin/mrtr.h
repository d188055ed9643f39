// Multi-round-trip input requests on the server.
//
// A tool call, prompt read or resource read may answer with input requests
// (protocol_mrtr.h) instead of content: the client carries them out and
// sends the same request again with the answers. Every such result passes
// handleMultiRoundTripResult, which refuses results with both content and
// input requests and, in the new protocol, sets "resultType".
//
// Clients of the classic protocol cannot do that round trip, so the
// receiving middleware serverMultiRoundTripMiddleware does it for them: it
// sends the input requests to the client as ordinary server-initiated
// requests (client_requests.h), all at once, and calls the handler a second
// time with the answers in "inputResponses" and the result's "requestState".
// Nothing is kept on the server between the two passes.
#pragma once

#include <memory>
#include <string>

#include <tavrin/base/context.h>
#include <tavrin/base/error.h>
#include <tavrin/base/log.h>
#include <tavrin/dispatch.h>
#include <tavrin/protocol_mrtr.h>

namespace tavrin {

class ServerSession;

// handleMultiRoundTripResult checks a handler's result (called on every
// result a tool, prompt or read handler returns without error). A result
// with input requests and content fails with -32603 "server bug: result has
// both content and inputRequests" (logged as a warning). Otherwise, when
// the session speaks the new protocol (or has no initialize params), the
// result kind becomes "input_required" (input requests present, even an
// empty map) or "complete"; classic sessions get no kind. session and
// logger may be null.
base::Error handleMultiRoundTripResult(const std::shared_ptr<ServerSession>& session,
                                       const std::shared_ptr<base::Logger>& logger, multiRoundTripResponse& result);

// clientSupportsMultiRoundTrip: the session has no initialize params, or its
// protocol version is the new protocol's.
bool clientSupportsMultiRoundTrip(const ServerSession& session);

// serverMultiRoundTripMiddleware is the fallback for classic-protocol
// clients on the methods whose rows have inputRequestsFlag ("tools/call",
// "prompts/get" and "resources/read"), read from the request's session's
// receiving table; every other request passes through. The server constructor installs it first, so it
// sits right around the method handlers. A first result with an empty
// input-request map fails with "the server is busy, retry later"; the
// second pass is returned as it is, whatever it holds.
MethodHandler serverMultiRoundTripMiddleware(MethodHandler next);

// fulfillServerInputRequests sends every input request to the client at
// once, one coroutine each (no thread waits for an answer), and collects
// the answers under their identifiers.
// The first failure cancels the others and is returned as "multi-round-trip:
// %w" around "fulfilling input request %q: %w"; an input request of no known
// kind fails with "unknown input request type: %T".
base::Task<base::Result<InputResponseMap>> fulfillServerInputRequests(const base::Context& ctx,
                                                                      const std::shared_ptr<ServerSession>& session,
                                                                      const InputRequestMap& requests);

// setMultiRoundTripRetryParams stores the answers and the request state in
// the request's params, in place, for the params of the retryable methods
// (CallToolParamsRaw, CallToolParams, GetPromptParams, ReadResourceParams);
// other params, and absent ones, are left alone.
void setMultiRoundTripRetryParams(Request& req, InputResponseMap answers, const std::string& request_state);

}  // namespace tavrin
