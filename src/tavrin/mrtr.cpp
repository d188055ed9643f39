#include <tavrin/mrtr.h>

#include <mutex>
#include <string_view>
#include <utility>

#include <tavrin/base/format.h>
#include <tavrin/base/task.h>
#include <tavrin/jsonrpc2/wire.h>
#include <tavrin/protocol_features.h>
#include <tavrin/protocol_tools.h>
#include <tavrin/session.h>

namespace tavrin {
namespace {

// mayAnswerWithInputRequests reads the fact from method's row in the
// session's receiving table.
bool mayAnswerWithInputRequests(const Session& session, std::string_view method) {
  const methodInfo* row = findMethodInfo(session.receivingMethodInfos(), method);
  return row != nullptr && row->has(inputRequestsFlag);
}

template <class R>
base::Result<InputResponse> asResponse(base::Result<std::shared_ptr<R>> res) {
  if (!res) return base::Unexpected(res.error());
  return InputResponse(std::move(*res));
}

// fulfil carries out one input request through the session's own
// server-initiated requests, with their checks. A single-block sampling
// request goes out in the tool-capable form, so its answer is a
// CreateMessageWithToolsResult.
base::Result<InputResponse> fulfil(const base::Context& ctx, ServerSession& session,
                                   const std::shared_ptr<ListRootsParams>& p) {
  return asResponse(session.ListRoots(ctx, p));
}
base::Result<InputResponse> fulfil(const base::Context& ctx, ServerSession& session,
                                   const std::shared_ptr<CreateMessageParams>& p) {
  return asResponse(session.CreateMessageWithTools(ctx, toCreateMessageWithToolsParams(*p)));
}
base::Result<InputResponse> fulfil(const base::Context& ctx, ServerSession& session,
                                   const std::shared_ptr<CreateMessageWithToolsParams>& p) {
  return asResponse(session.CreateMessageWithTools(ctx, p));
}
base::Result<InputResponse> fulfil(const base::Context& ctx, ServerSession& session,
                                   const std::shared_ptr<ElicitParams>& p) {
  return asResponse(session.Elicit(ctx, p));
}

base::Result<InputResponse> fulfillOne(const base::Context& ctx, ServerSession& session,
                                       const InputRequest& request) {
  if (request.params() == nullptr) return base::Unexpected(base::New("unknown input request type: <nil>"));
  return std::visit([&](const auto& p) { return fulfil(ctx, session, p); }, request);
}

}  // namespace

base::Error handleMultiRoundTripResult(const std::shared_ptr<ServerSession>& session,
                                       const std::shared_ptr<base::Logger>& logger, multiRoundTripResponse& result) {
  const InputRequestMap* requests = result.inputRequests();
  if (requests != nullptr && result.hasContent()) {
    if (logger) logger->Warning("handler returned both content and inputRequests");
    return jsonrpc2::NewWireError(jsonrpc2::kCodeInternalError,
                                  "server bug: result has both content and inputRequests");
  }
  std::string version(kNewProtocolVersion);
  if (session) {
    if (auto params = session->InitializeParams()) version = params->ProtocolVersion;
  }
  if (isNewProtocolVersion(version)) {
    result.setResultType(std::string(requests != nullptr ? resultTypeInputRequired : resultTypeComplete));
  }
  return {};
}

bool clientSupportsMultiRoundTrip(const ServerSession& session) {
  std::shared_ptr<const InitializeParams> params = session.InitializeParams();
  return !params || isNewProtocolVersion(params->ProtocolVersion);
}

MethodHandler serverMultiRoundTripMiddleware(MethodHandler next) {
  return [next = std::move(next)](const base::Context& ctx, const std::string& method,
                                  const std::shared_ptr<Request>& req) -> MethodResult {
    Session* s = req ? req->GetSession() : nullptr;
    if (s == nullptr || !mayAnswerWithInputRequests(*s, method)) return next(ctx, method, req);
    std::shared_ptr<ServerSession> session = s->serverSession();
    // New-protocol clients carry out the input requests themselves.
    if (!session || clientSupportsMultiRoundTrip(*session)) return next(ctx, method, req);

    MethodResult first = next(ctx, method, req);
    if (!first) return first;
    const auto* mrt = dynamic_cast<const multiRoundTripResponse*>(first->get());
    const InputRequestMap* requests = inputRequestsOf(mrt);
    if (requests == nullptr) return first;
    if (requests->empty()) return base::Unexpected(base::New("the server is busy, retry later"));

    auto answers = fulfillServerInputRequests(ctx, session, *requests);
    if (!answers) return base::Unexpected(answers.error());
    setMultiRoundTripRetryParams(*req, std::move(*answers), mrt->requestState());
    // One retry only: whatever the handler answers now is the answer.
    return next(ctx, method, req);
  };
}

base::Result<InputResponseMap> fulfillServerInputRequests(const base::Context& ctx,
                                                          const std::shared_ptr<ServerSession>& session,
                                                          const InputRequestMap& requests) {
  if (!session) internalPanic("fulfillServerInputRequests: no session");
  std::mutex mu;
  InputResponseMap answers;  // guarded by mu
  base::TaskGroup group(ctx);
  for (const auto& [id, request] : requests) {
    // The tasks borrow the locals: Wait below returns only once every task
    // has ended.
    group.Go([&session, &mu, &answers, id = id, request = request](const base::Context& gctx) -> base::Error {
      auto answer = fulfillOne(gctx, *session, request);
      if (!answer) return base::Errorf("fulfilling input request %q: %w", id, answer.error());
      std::lock_guard lock(mu);
      answers[id] = std::move(*answer);
      return {};
    });
  }
  if (base::Error err = group.Wait()) return base::Unexpected(base::Errorf("multi-round-trip: %w", err));
  return answers;
}

void setMultiRoundTripRetryParams(Request& req, InputResponseMap answers, const std::string& request_state) {
  auto* params = dynamic_cast<multiRoundTripParams*>(req.GetParams());
  if (params == nullptr) return;
  params->InputResponses = std::move(answers);
  params->RequestState = request_state;
}

}  // namespace tavrin
