// The adapters that turn the client engine's handlers into rows of the
// client table (dispatch.cpp), the twins of serverMethod and
// serverSessionMethod.
#pragma once

#include <memory>
#include <string>

#include <tavrin/base/coro.h>
#include <tavrin/client.h>
#include <tavrin/client_session.h>
#include <tavrin/dispatch.h>

namespace tavrin {
namespace detail {

template <class P>
const ClientRequest<P>& asClientRequest(const std::string& method, const std::shared_ptr<Request>& req) {
  auto* typed = dynamic_cast<const ClientRequest<P>*>(req.get());
  if (typed == nullptr) badRequestType(method, recordTypeName<P>());
  if (!typed->Session) internalPanic(method + ": request without a client session");
  return *typed;
}

}  // namespace detail

// clientMethod adapts a Client member taking the whole request.
template <class P, class R>
typedMethodHandler<P, R> clientMethod(base::Result<std::shared_ptr<R>> (Client::*f)(const base::Context&,
                                                                                   const ClientRequest<P>&)) {
  // The client's members call the application's handlers, which may block:
  // they run on the growable pool.
  return {[f](const base::Context& ctx, const std::string& method,
              const std::shared_ptr<Request>& req) -> base::Task<MethodResult> {
            const ClientRequest<P>& r = detail::asClientRequest<P>(method, req);
            auto res = co_await base::Blocking([&] { return ((*r.Session->Client()).*f)(ctx, r); });
            if (!res) co_return base::Unexpected(res.error());
            co_return std::shared_ptr<Result>(std::move(*res));
          },
          nullptr};
}
template <class P>
typedMethodHandler<P, void> clientMethod(base::Error (Client::*f)(const base::Context&, const ClientRequest<P>&)) {
  return {[f](const base::Context& ctx, const std::string& method,
              const std::shared_ptr<Request>& req) -> base::Task<MethodResult> {
            const ClientRequest<P>& r = detail::asClientRequest<P>(method, req);
            co_return detail::toMethodResult(
                co_await base::Blocking([&] { return ((*r.Session->Client()).*f)(ctx, r); }));
          },
          nullptr};
}

// clientSessionMethod adapts a ClientSession member taking only the params
// (null when the request had none).
template <class P, class R>
typedMethodHandler<P, R> clientSessionMethod(
    base::Result<std::shared_ptr<R>> (ClientSession::*f)(const base::Context&, const std::shared_ptr<P>&)) {
  // The session's own members never wait: they answer on the calling thread.
  return {nullptr, [f](const base::Context& ctx, const std::string& method,
                       const std::shared_ptr<Request>& req) -> MethodResult {
            const ClientRequest<P>& r = detail::asClientRequest<P>(method, req);
            auto res = ((*r.Session).*f)(ctx, r.Params);
            if (!res) return base::Unexpected(res.error());
            return std::shared_ptr<Result>(std::move(*res));
          }};
}
template <class P>
typedMethodHandler<P, void> clientSessionMethod(base::Error (ClientSession::*f)(const base::Context&,
                                                                                 const std::shared_ptr<P>&)) {
  return {nullptr, [f](const base::Context& ctx, const std::string& method,
                       const std::shared_ptr<Request>& req) -> MethodResult {
            const ClientRequest<P>& r = detail::asClientRequest<P>(method, req);
            return detail::toMethodResult(((*r.Session).*f)(ctx, r.Params));
          }};
}

}  // namespace tavrin
