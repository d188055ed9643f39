/*
 * Lets a handler answer a request with further questions for the client, and hides that exchange
 * from clients on older protocol versions. The middleware calls the handler, sends the input
 * requests found in its result as ordinary server requests, stores the answers and request state
 * in the original request, and calls the handler once more. Requests from new-protocol clients
 * pass straight through. A separate check rejects results that hold both content and input
 * requests, and labels the result type for new-protocol sessions.
 */
#include <tavrin/mrtr.h>

#include <atomic>
#include <mutex>
#include <string_view>
#include <utility>

#include <tavrin/base/coro.h>
#include <tavrin/base/format.h>
#include <tavrin/jsonrpc2/wire.h>
#include <tavrin/protocol_features.h>
#include <tavrin/protocol_tools.h>
#include <tavrin/session.h>

namespace tavrin {
namespace {

// mayAnswerWithInputRequests reads the fact from method's row in the
// session's receiving table.
bool mayAnswerWithInputRequests(const Session& session, std::string_view method) {
  // A method with no row counts as unable to ask, so the middleware hands it straight to the next
  // handler.
  const methodInfo* row = findMethodInfo(session.receivingMethodInfos(), method);
  return row != nullptr && row->has(inputRequestsFlag);
}

// Turns a typed reply into the common InputResponse, so the fulfil overloads share one return
// type. Errors pass through unchanged.
template <class R>
base::Result<InputResponse> asResponse(base::Result<std::shared_ptr<R>> res) {
  if (!res) return base::Unexpected(res.error());
  return InputResponse(std::move(*res));
}

// fulfil carries out one input request through the session's own
// server-initiated requests, with their checks. A single-block sampling
// request goes out in the tool-capable form, so its answer is a
// CreateMessageWithToolsResult.
base::Task<base::Result<InputResponse>> fulfil(const base::Context& ctx, ServerSession& session,
                                               const std::shared_ptr<ListRootsParams>& p) {
  co_return asResponse(co_await session.ListRootsAsync(ctx, p));
}
base::Task<base::Result<InputResponse>> fulfil(const base::Context& ctx, ServerSession& session,
                                               const std::shared_ptr<CreateMessageParams>& p) {
  co_return asResponse(co_await session.CreateMessageWithToolsAsync(ctx, toCreateMessageWithToolsParams(*p)));
}
base::Task<base::Result<InputResponse>> fulfil(const base::Context& ctx, ServerSession& session,
                                               const std::shared_ptr<CreateMessageWithToolsParams>& p) {
  co_return asResponse(co_await session.CreateMessageWithToolsAsync(ctx, p));
}
base::Task<base::Result<InputResponse>> fulfil(const base::Context& ctx, ServerSession& session,
                                               const std::shared_ptr<ElicitParams>& p) {
  co_return asResponse(co_await session.ElicitAsync(ctx, p));
}

// fulfillOne's arguments are copies: the task runs on after the loop that
// starts it has moved on.
base::Task<base::Result<InputResponse>> fulfillOne(base::Context ctx, std::shared_ptr<ServerSession> session,
                                                   InputRequest request) {
  // Checked before the visit because an overload may dereference the pointer, as the
  // CreateMessageParams one does.
  if (request.params() == nullptr) co_return base::Unexpected(base::New("unknown input request type: <nil>"));
  // The visit selects the overload by the pointer type the request holds. Its lambda refers to
  // this frame's ctx and session, which stay alive because the task is awaited here.
  co_return co_await std::visit(
      [&](const auto& p) { return fulfil(ctx, *session, p); }, request);
}

}  // namespace

base::Error handleMultiRoundTripResult(const std::shared_ptr<ServerSession>& session,
                                       const std::shared_ptr<base::Logger>& logger, multiRoundTripResponse& result) {
  const InputRequestMap* requests = result.inputRequests();
  // The test is on the pointer, not on the map's size: a result with content and an empty request
  // map is rejected as well.
  if (requests != nullptr && result.hasContent()) {
    if (logger) logger->Warning("handler returned both content and inputRequests");
    return jsonrpc2::NewWireError(jsonrpc2::kCodeInternalError,
                                  "server bug: result has both content and inputRequests");
  }
  // Without a session or its initialize parameters the version stays at the new protocol, the same
  // default clientSupportsMultiRoundTrip uses.
  std::string version(kNewProtocolVersion);
  if (session) {
    if (auto params = session->InitializeParams()) version = params->ProtocolVersion;
  }
  // Older versions leave the result type untouched.
  if (isNewProtocolVersion(version)) {
    result.setResultType(std::string(requests != nullptr ? kResultTypeInputRequired : kResultTypeComplete));
  }
  return {};
}

bool clientSupportsMultiRoundTrip(const ServerSession& session) {
  std::shared_ptr<const InitializeParams> params = session.InitializeParams();
  return !params || isNewProtocolVersion(params->ProtocolVersion);
}

MethodHandler serverMultiRoundTripMiddleware(MethodHandler next) {
  return [next = std::move(next)](const base::Context& ctx, const std::string& method,
                                  const std::shared_ptr<Request>& req) -> base::Task<MethodResult> {
    Session* s = req ? req->GetSession() : nullptr;
    if (s == nullptr || !mayAnswerWithInputRequests(*s, method)) co_return co_await next(ctx, method, req);
    std::shared_ptr<ServerSession> session = s->serverSession();
    // New-protocol clients carry out the input requests themselves.
    if (!session || clientSupportsMultiRoundTrip(*session)) co_return co_await next(ctx, method, req);

    MethodResult first = co_await next(ctx, method, req);
    if (!first) co_return first;
    // mrt and requests point into the result owned by first, so first has to stay alive until the
    // request state has been read for the retry.
    const auto* mrt = dynamic_cast<const multiRoundTripResponse*>(first->get());
    const InputRequestMap* requests = inputRequestsOf(mrt);
    if (requests == nullptr) co_return first;
    // A present but empty map asks nothing that could be answered, so it becomes an error telling
    // the caller to retry, unlike a null pointer, which marks a finished result.
    if (requests->empty()) co_return base::Unexpected(base::New("the server is busy, retry later"));

    auto answers = co_await fulfillServerInputRequests(ctx, session, *requests);
    if (!answers) co_return base::Unexpected(answers.error());
    // Changes the request in place, so the second call gets the same object with the answers
    // added.
    setMultiRoundTripRetryParams(*req, std::move(*answers), mrt->requestState());
    // One retry only: whatever the handler answers now is the answer.
    co_return co_await next(ctx, method, req);
  };
}

base::Task<base::Result<InputResponseMap>> fulfillServerInputRequests(const base::Context& ctx,
                                                                      const std::shared_ptr<ServerSession>& session,
                                                                      const InputRequestMap& requests) {
  if (!session) internalPanic("fulfillServerInputRequests: no session");
  // All at once, each a coroutine of its own; the first failure cancels
  // the others' context. This frame waits for every one of them, so they
  // may use what it holds.
  auto group = base::WithCancel(ctx);
  const base::Context gctx = std::move(group.first);
  const base::CancelFunc cancel = std::move(group.second);
  std::mutex mu;
  InputResponseMap answers;  // guarded by mu
  base::Error first;         // guarded by mu
  // Counts the requests plus one for the starting loop. With two requests it starts at 3: even if
  // both answers arrive at once it only falls to 1, and the loop's own one_done brings it to 0.
  // The frame therefore cannot resume while the loop is still running, and an empty map completes
  // too.
  std::atomic<size_t> left{requests.size() + 1};
  co_await base::Suspend<bool>([&](base::Completion<bool> all_done) {
    auto one_done = [&, all_done] {
      // fetch_sub returns the old value, so 1 marks the last caller. The acquire-release order
      // makes the other callbacks' writes visible to it, which is why answers and first are read
      // without the lock after the wait.
      if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) all_done(true);
    };
    for (const auto& [id, request] : requests) {
      base::Spawn(fulfillOne(gctx, session, request), [&, id = id, one_done](base::Result<InputResponse> answer) {
        bool failed_first = false;
        {
          std::lock_guard lock(mu);
          if (!answer) {
            // Only the first failure is kept; later ones are often just the result of the
            // cancellation it caused.
            if (!first) {
              first = base::Errorf("fulfilling input request %q: %w", id, answer.error());
              failed_first = true;
            }
          } else {
            answers[id] = std::move(*answer);
          }
        }
        // Outside the lock: cancelling runs the context's callbacks.
        if (failed_first) cancel();
        one_done();
      });
    }
    one_done();
  });
  // Also needed on success, to release the derived context once nothing uses it.
  cancel();
  // The prefixes nest, so a failure of request "a" reads: multi-round-trip: fulfilling input
  // request "a": and then the cause.
  if (first) co_return base::Unexpected(base::Errorf("multi-round-trip: %w", first));
  co_return answers;
}

// Parameters that are not multiRoundTripParams are left alone, and the handler then sees the
// request unchanged.
void setMultiRoundTripRetryParams(Request& req, InputResponseMap answers, const std::string& request_state) {
  auto* params = dynamic_cast<multiRoundTripParams*>(req.GetParams());
  if (params == nullptr) return;
  params->InputResponses = std::move(answers);
  params->RequestState = request_state;
}

}  // namespace tavrin
