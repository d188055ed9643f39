/*
 * Tells sessions that a tool, prompt or resource list has changed or that a resource was updated,
 * and serves the requests that subscribe to such news. A list change passes from changeAndNotify
 * through a debounce timer to notifySessions, which sends plain notifications to older-protocol
 * sessions and tagged ones to sessions with a listen open. The subscription maps and the timer map
 * are guarded by the server's mu. Recipients are copied under that lock, and sending and the
 * application's subscribe handlers happen without it, so a slow client or handler does not hold up
 * the server's state.
 */
#include "notify.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include <tavrin/base/coro.h>
#include <tavrin/base/format.h>
#include <tavrin/base/task.h>
#include <tavrin/base/timer.h>
#include <tavrin/binding.h>
#include <tavrin/protocol_tools.h>
#include <tavrin/session.h>
#include <tavrin/methods.h>

#include "server_parts.h"

namespace tavrin {
namespace {

template <class P>
std::shared_ptr<Params> newParamsOf() {
  return std::make_shared<P>();
}

// The static cast does no check: params must have the type P, which holds as long as both come
// from the same table row.
template <class P>
std::shared_ptr<Request> newRequestOf(std::shared_ptr<ServerSession> session, std::shared_ptr<Params> params) {
  return std::make_shared<ServerRequest<P>>(std::move(session), std::static_pointer_cast<P>(std::move(params)));
}

// A missing capability counts as announced, and only one present with ListChanged off suppresses
// the notification. allowedSubscriptions is stricter and refuses when the capability is missing.
bool toolsAnnounced(const ServerCapabilities& caps) { return !caps.Tools || caps.Tools->ListChanged; }
bool promptsAnnounced(const ServerCapabilities& caps) { return !caps.Prompts || caps.Prompts->ListChanged; }
bool resourcesAnnounced(const ServerCapabilities& caps) { return !caps.Resources || caps.Resources->ListChanged; }

using detail::changeKind;
using detail::changeNotification;

// One row for each list kind, tying the method name to its parameter and request factories and its
// capability check. The kind also serves as index into changeSubscriptions_, so a new kind needs
// both a row here and a slot there.
const std::array<changeNotification, 3> kChangeNotifications = {{
    {methods::kNotificationsToolsListChanged, changeKind::kTools, &newParamsOf<ToolListChangedParams>,
     &newRequestOf<ToolListChangedParams>, &toolsAnnounced},
    {methods::kNotificationsPromptsListChanged, changeKind::kPrompts, &newParamsOf<PromptListChangedParams>,
     &newRequestOf<PromptListChangedParams>, &promptsAnnounced},
    {methods::kNotificationsResourcesListChanged, changeKind::kResources, &newParamsOf<ResourceListChangedParams>,
     &newRequestOf<ResourceListChangedParams>, &resourcesAnnounced},
}};

void logSendFailure(const detail::serverParts& server, std::string_view method, const base::Error& err) {
  server.logger()->Warning(base::Sprintf("calling %s: %v", method, err));
}

// sendChange sends one list-changed notification to one session.
void sendChange(const detail::serverParts& server, const base::Context& ctx, const changeNotification& row,
                const std::shared_ptr<ServerSession>& session, std::shared_ptr<Params> params) {
  std::string method(row.method);
  // A failed send is logged and not returned, so the loops that call this go on to the next
  // session.
  if (base::Error err = handleNotify(ctx, method, row.newRequest(session, std::move(params)))) {
    logSendFailure(server, method, err);
  }
}

void logWithRequestID(const detail::serverParts& server, std::string_view msg, const std::string& uri, const std::string& session_id,
                      const jsonrpc2::ID& id) {
  // The ID is logged in its own type, number or string. subscribe has already rejected invalid IDs
  // before this is reached.
  if (id.IsInt()) {
    server.logger()->Info(msg, {{"uri", uri}, {"session_id", session_id}, {"request_id", id.AsInt()}});
  } else {
    server.logger()->Info(msg, {{"uri", uri}, {"session_id", session_id}, {"request_id", id.AsString()}});
  }
}

}  // namespace

namespace detail {

const changeNotification* changeNotificationParams(std::string_view method) {
  for (const changeNotification& row : kChangeNotifications) {
    if (row.method == method) return &row;
  }
  return nullptr;
}

}  // namespace detail

MetaMap subscriptionIDMeta(const jsonrpc2::ID& id) {
  return MetaMap{{std::string(kMetaSubscriptionID), jsonrpc2::IDToJSON(id)}};
}

// Works on a copy of the metadata and sets it back, so other entries survive and an earlier
// subscription ID is replaced.
void injectMetaSubscriptionID(Params& params, const jsonrpc2::ID& id) {
  Meta meta = params.GetMeta();
  if (!meta) meta.emplace();
  (*meta)[std::string(kMetaSubscriptionID)] = jsonrpc2::IDToJSON(id);
  params.SetMeta(std::move(meta));
}

base::Task<base::Error> notifySubscriptionAcked(const base::Context& ctx, ServerSession& session,
                                                std::shared_ptr<SubscriptionsAcknowledgedParams> params) {
  // shared_from_this requires the session to be owned by a shared_ptr already.
  auto req = std::make_shared<ServerRequest<SubscriptionsAcknowledgedParams>>(session.shared_from_this(),
                                                                              std::move(params));
  const std::string method(methods::kNotificationsSubscriptionsAcknowledged);
  co_return co_await handleNotifyAsync(ctx, method, req);
}

namespace detail {

// ---- change notifications ----

void subscriptionHub::changeAndNotify(std::string_view notification, const std::function<bool()>& change) {
  const changeNotification* row = changeNotificationParams(notification);
  if (row == nullptr) internalPanic(base::Sprintf("changeAndNotify: unknown notification %q", notification));
  const ServerOptions& opts = server_.options();
  // A timer taken out of the map is destroyed only after the lock is
  // released: destroying it waits for a running callback, which takes mu.
  std::shared_ptr<base::Timer> retired;
  std::lock_guard lock(server_.mu);
  // The change runs under mu, so it must not lock mu itself. It runs before the capability and
  // session checks, so the change takes effect even if nobody is told. Returning false means
  // nothing changed and leaves any pending timer as it is.
  if (!change()) return;
  if (opts.Capabilities && !row->announced(*opts.Capabilities)) return;
  // With no sessions there is nobody to tell, so a timer still waiting is stopped and dropped too.
  if (server_.sessions.listLocked().empty()) {
    auto it = pendingNotifications_.find(notification);
    if (it != pendingNotifications_.end()) {
      if (it->second) it->second->Stop();
      retired = std::move(it->second);
      pendingNotifications_.erase(it);
    }
    return;
  }
  // The entry keeps its timer after it fires (a timer must not be destroyed
  // by its own callback); Reset restarts a pending timer and re-arms a fired
  // one alike, so a burst yields one notification after its last change.
  std::shared_ptr<base::Timer>& timer = pendingNotifications_[std::string(notification)];
  if (!timer) {
    // The callback holds a bare this, so the timers must be gone before the hub is; retireTimers
    // hands them out for that.
    timer = std::make_shared<base::Timer>([this, method = std::string(notification)] { notifySessions(method); });
  }
  // With a debounce of D, changes at 0 and D/2 give one notification at 1.5 D, since the second
  // Reset moves the deadline.
  timer->Reset(kNotificationDebounce);
}

void subscriptionHub::notifySessions(std::string_view notification) {
  const changeNotification* row = changeNotificationParams(notification);
  if (row == nullptr) return;
  std::vector<std::shared_ptr<ServerSession>> classic;
  sessionIDs listeners;
  {
    std::lock_guard lock(server_.mu);
    for (const std::shared_ptr<ServerSession>& ss : server_.sessions.listLocked()) {
      std::shared_ptr<const InitializeParams> params = ss->InitializeParams();
      // A session that has no initialize parameters yet is treated as an older-protocol one.
      // New-protocol sessions are skipped here and reached through the listeners they registered.
      if (!params || !isNewProtocolVersion(params->ProtocolVersion)) classic.push_back(ss);
    }
    // Copied under the same lock as the session list, so both describe the same moment.
    listeners = listenersLocked(row->kind);
  }
  if (!classic.empty()) {
    // One time limit covers the whole loop, so the sessions share it rather than getting one each.
    auto [ctx, release] = base::WithTimeout(base::Context::Background(), kNotificationSendLimit);
    // One parameter record serves these sessions, because nothing specific to a session is added
    // to it.
    std::shared_ptr<Params> params = row->newParams();
    for (const std::shared_ptr<ServerSession>& ss : classic) sendChange(server_, ctx, *row, ss, params);
    release();
  }
  notifySubscribedSessions(listeners, *row);
}

void subscriptionHub::notifySubscribedSessions(const sessionIDs& listeners, const changeNotification& row) {
  if (listeners.empty()) return;
  auto [ctx, release] = base::WithTimeout(base::Context::Background(), kNotificationSendLimit);
  for (const auto& [ss, id] : listeners) {
    // A fresh record for each listener, since each carries the ID of that session's own listen
    // request.
    std::shared_ptr<Params> params = row.newParams();
    injectMetaSubscriptionID(*params, id);
    sendChange(server_, ctx, row, ss, std::move(params));
  }
  release();
}

void subscriptionHub::notifyResourceUpdated(const base::Context& ctx,
                                            const ResourceUpdatedNotificationParams& params) {
  std::vector<std::pair<std::shared_ptr<ServerSession>, std::optional<jsonrpc2::ID>>> recipients;
  {
    std::lock_guard lock(server_.mu);
    auto it = resourceSubscriptions_.find(params.URI);
    if (it == resourceSubscriptions_.end()) return;
    for (const auto& [ss, id] : it->second) {
      std::shared_ptr<const InitializeParams> init = ss->InitializeParams();
      bool classic = !init || !isNewProtocolVersion(init->ProtocolVersion);
      // An empty ID marks an older-protocol session, whose notification goes out without
      // subscription metadata.
      recipients.emplace_back(ss, classic ? std::nullopt : std::optional(id));
    }
  }
  // Derived from the caller's context, unlike the list-change sends, so cancelling the caller also
  // ends these.
  auto [sctx, release] = base::WithTimeout(ctx, kNotificationSendLimit);
  const std::string method(methods::kNotificationsResourcesUpdated);
  for (auto& [ss, id] : recipients) {
    // A record of its own for each recipient: the metadata differs.
    auto p = std::make_shared<ResourceUpdatedNotificationParams>(params);
    if (id) injectMetaSubscriptionID(*p, *id);
    auto req = std::make_shared<ServerRequest<ResourceUpdatedNotificationParams>>(ss, std::move(p));
    if (base::Error err = handleNotify(sctx, method, req)) logSendFailure(server_, method, err);
  }
  release();
}

// ---- bookkeeping ----

NotificationSubscriptions subscriptionHub::allowedSubscriptions(const NotificationSubscriptions& requested) const {
  // Grants the overlap of what was asked for and what the server's capabilities offer. Refused
  // items are simply left out, and the acknowledgement shows the client what it got.
  std::shared_ptr<ServerCapabilities> caps = server_.capabilities();
  NotificationSubscriptions granted;
  granted.ToolsListChanged = requested.ToolsListChanged && caps->Tools && caps->Tools->ListChanged;
  granted.PromptsListChanged = requested.PromptsListChanged && caps->Prompts && caps->Prompts->ListChanged;
  granted.ResourcesListChanged =
      requested.ResourcesListChanged && caps->Resources && caps->Resources->ListChanged;
  // Resource URIs are granted all together or not at all; single URIs are not checked here.
  if (!requested.ResourceSubscriptions.empty() && caps->Resources && caps->Resources->Subscribe) {
    granted.ResourceSubscriptions = requested.ResourceSubscriptions;
  }
  return granted;
}

void subscriptionHub::listen(const NotificationSubscriptions& granted, const std::shared_ptr<ServerSession>& ss,
                             const jsonrpc2::ID& id) {
  std::lock_guard lock(server_.mu);
  // Each map holds one ID per session, so a later listen of the same session replaces the earlier
  // one. The cleanup in subscriptionsListen relies on comparing that ID.
  if (granted.ToolsListChanged) listenersLocked(changeKind::kTools)[ss] = id;
  if (granted.PromptsListChanged) listenersLocked(changeKind::kPrompts)[ss] = id;
  if (granted.ResourcesListChanged) listenersLocked(changeKind::kResources)[ss] = id;
}

void subscriptionHub::recordResourceSubscription(const std::string& uri, const std::shared_ptr<ServerSession>& ss,
                                                 const jsonrpc2::ID& id) {
  std::lock_guard lock(server_.mu);
  // The session may have ended while the application's handler ran. Recording it then would leave
  // an entry that forgetLocked has already passed by.
  if (server_.sessions.containsLocked(ss)) resourceSubscriptions_[uri][ss] = id;
}

// The caller must hold mu. Removes the session from both the resource and the list-change
// subscriptions.
void subscriptionHub::forgetLocked(const std::shared_ptr<ServerSession>& ss) {
  // A URI nobody is subscribed to any more goes too: a long-running server
  // would otherwise keep every URI any session ever subscribed to.
  for (auto it = resourceSubscriptions_.begin(); it != resourceSubscriptions_.end();) {
    it->second.erase(ss);
    it = it->second.empty() ? resourceSubscriptions_.erase(it) : std::next(it);
  }
  for (sessionIDs& listeners : changeSubscriptions_) listeners.erase(ss);
}

// Empties the timer map and stops the timers, but leaves destroying them to the caller, after mu
// is released. Destroying one waits for its running callback, and that callback may itself be
// waiting for mu.
std::map<std::string, std::shared_ptr<base::Timer>, std::less<>> subscriptionHub::retireTimers() {
  std::map<std::string, std::shared_ptr<base::Timer>, std::less<>> timers;
  std::lock_guard lock(server_.mu);
  timers.swap(pendingNotifications_);
  for (auto& [method, timer] : timers) {
    if (timer) timer->Stop();
  }
  return timers;
}

sessionIDs subscriptionHub::changeListeners(std::string_view notification) const {
  const changeNotification* row = changeNotificationParams(notification);
  if (row == nullptr) return {};
  std::lock_guard lock(server_.mu);
  // Returns a copy made under the lock, so the caller can walk it while subscriptions change.
  return changeSubscriptions_[static_cast<size_t>(row->kind)];
}

std::map<std::string, sessionIDs, std::less<>> subscriptionHub::resourceSubscriptions() const {
  std::lock_guard lock(server_.mu);
  return resourceSubscriptions_;
}

std::shared_ptr<base::Timer> subscriptionHub::pendingTimer(std::string_view notification) const {
  std::lock_guard lock(server_.mu);
  auto it = pendingNotifications_.find(notification);
  return it == pendingNotifications_.end() ? nullptr : it->second;
}

std::vector<std::string> subscriptionHub::pendingNotifications() const {
  std::lock_guard lock(server_.mu);
  std::vector<std::string> names;
  for (const auto& [method, timer] : pendingNotifications_) names.push_back(method);
  return names;
}

// ---- the handlers ----

base::Result<std::shared_ptr<emptyResult>> subscriptionHub::subscribe(const base::Context& ctx,
                                                                      const ServerRequest<SubscribeParams>& req) {
  // The request ID is needed because later update notifications to new-protocol sessions carry it
  // as their subscription ID.
  const jsonrpc2::ID* id = ctx.Value(idContextKey);
  if (id == nullptr || !id->IsValid()) {
    return base::Unexpected(base::Errorf("%w: subscribe requires a request ID", jsonrpc2::ErrInvalidRequest));
  }
  const ServerOptions& opts = server_.options();
  if (!opts.SubscribeHandler) {
    return base::Unexpected(
        base::Errorf("%w: server does not support resource subscriptions", jsonrpc2::ErrMethodNotFound));
  }
  // Runs without mu held and before anything is recorded, so a refusal by the application leaves
  // no subscription behind.
  if (base::Error err = opts.SubscribeHandler(ctx, req)) return base::Unexpected(err);
  std::string uri = req.Params ? req.Params->URI : std::string();
  recordResourceSubscription(uri, req.Session, *id);
  logWithRequestID(server_, "resource subscribed", uri, req.Session->ID(), *id);
  return std::make_shared<emptyResult>();
}

base::Result<std::shared_ptr<emptyResult>> subscriptionHub::unsubscribe(const base::Context& ctx,
                                                                        const ServerRequest<UnsubscribeParams>& req) {
  const ServerOptions& opts = server_.options();
  if (!opts.UnsubscribeHandler) return base::Unexpected(jsonrpc2::ErrMethodNotFound);
  // If the application refuses, the subscription stays recorded and updates keep going out.
  if (base::Error err = opts.UnsubscribeHandler(ctx, req)) return base::Unexpected(err);
  std::string uri = req.Params ? req.Params->URI : std::string();
  {
    std::lock_guard lock(server_.mu);
    auto it = resourceSubscriptions_.find(uri);
    // Unsubscribing from a URI that has no entry is not an error: the request still succeeds.
    if (it != resourceSubscriptions_.end()) {
      it->second.erase(req.Session);
      if (it->second.empty()) resourceSubscriptions_.erase(it);
    }
  }
  server_.logger()->Info("resource unsubscribed", {{"uri", uri}, {"session_id", req.Session->ID()}});
  return std::make_shared<emptyResult>();
}

// Serves one long-lived listen request: it registers what is granted, acknowledges it, waits until
// the listen ends, undoes its registrations and only then answers. Failures on the way are kept in
// failed instead of returned at once, so the same cleanup runs for them.
base::Task<base::Result<std::shared_ptr<SubscriptionsListenResult>>> subscriptionHub::subscriptionsListen(
    const base::Context& ctx, const ServerRequest<SubscriptionsListenParams>& req) {
  const jsonrpc2::ID* found = ctx.Value(idContextKey);
  if (found == nullptr || !found->IsValid()) {
    co_return base::Unexpected(
        base::Errorf("%w: subscriptions/listen requires a request ID", jsonrpc2::ErrInvalidRequest));
  }
  const jsonrpc2::ID id = *found;
  if (!req.Params || !req.Params->Notifications) {
    co_return base::Unexpected(
        base::Errorf("%w: missing required 'notifications' field", jsonrpc2::ErrInvalidParams));
  }
  const std::shared_ptr<ServerSession>& session = req.Session;
  const Meta& meta = req.Params->Meta;
  NotificationSubscriptions granted = allowedSubscriptions(*req.Params->Notifications);
  // Registered before the acknowledgement goes out, so a list change that follows the
  // acknowledgement finds the session in the maps.
  listen(granted, session, id);

  // Resource subscriptions call the application's handlers, which may
  // block: those run on the growable pool. (Only a server with a
  // SubscribeHandler grants any.)
  std::vector<std::string> subscribed;
  base::Error failed;
  if (!granted.ResourceSubscriptions.empty()) {
    failed = co_await base::Blocking([&]() -> base::Error {
      for (const std::string& uri : granted.ResourceSubscriptions) {
        auto params = std::make_shared<SubscribeParams>();
        params->Meta = meta;
        params->URI = uri;
        auto res = subscribe(ctx, ServerRequest<SubscribeParams>(session, std::move(params)));
        // Stops at the first failing URI. If the second of three fails, subscribed holds just the
        // first, and only that one is undone below.
        if (!res) return res.error();
        subscribed.push_back(uri);
      }
      return {};
    });
  }

  if (!failed) {
    auto ack = std::make_shared<SubscriptionsAcknowledgedParams>();
    ack->Meta = subscriptionIDMeta(id);
    ack->Notifications = granted;
    // A client that could not be told of its subscription must not keep it, so a failed
    // acknowledgement skips the wait and goes on to the cleanup.
    if (base::Error err = co_await notifySubscriptionAcked(ctx, *session, std::move(ack))) {
      failed = base::Errorf("sending subscriptions/acknowledged: %w", err);
    }
  }

  bool anything = granted.ToolsListChanged || granted.PromptsListChanged || granted.ResourcesListChanged ||
                  !granted.ResourceSubscriptions.empty();
  // When nothing was granted there is nothing to wait for, and the listen finishes right after its
  // acknowledgement.
  if (!failed && anything) {
    // Held until the client cancels the request or the connection's input
    // ends, holding no thread. The end of input usually cancels the request
    // too; a server that finishes its calls at the end of input leaves that
    // to this wait.
    std::optional<std::stop_callback<std::function<void()>>> input_ended;
    std::shared_ptr<jsonrpc2::Connection> conn = session->getConn();
    (void)co_await base::SuspendCancellable<bool>(
        ctx,
        [&](auto done) {
          // If the input has already ended, the stop_callback runs its function while being
          // constructed, so the wait finishes at once. Without a connection only cancellation ends
          // it.
          if (conn) input_ended.emplace(conn->InputEnded(), std::function<void()>([done] { done(true); }));
        },
        [] { return true; });
    // Deregisters the callback before the cleanup starts. The destructor waits if the callback is
    // running on another thread, so it is finished when this returns.
    input_ended.reset();
  }

  // Whichever way the listen ends: undo the resource subscriptions it made,
  // most recent first, then drop the session from the change maps. The
  // undoing must not fail because the request was cancelled, which is the
  // usual way a listen ends.
  if (!subscribed.empty()) {
    co_await base::Blocking([&] {
      base::Context uctx = base::WithoutCancel(ctx);
      for (auto it = subscribed.rbegin(); it != subscribed.rend(); ++it) {
        auto params = std::make_shared<UnsubscribeParams>();
        params->Meta = meta;
        params->URI = *it;
        (void)unsubscribe(uctx, ServerRequest<UnsubscribeParams>(session, std::move(params)));
      }
    });
  }
  {
    // Only what this listen recorded: another listen of the same session
    // may have replaced the entry meanwhile (a listen granted nothing ends
    // after its acknowledgement has gone out, when the client may have
    // opened the next one), and it stays until that one ends.
    std::lock_guard lock(server_.mu);
    for (sessionIDs& listeners : changeSubscriptions_) {
      auto it = listeners.find(session);
      // If listen 7 was replaced by listen 8, the entry holds 8 when 7 ends, the IDs differ, and
      // the entry stays.
      if (it != listeners.end() && it->second == id) listeners.erase(it);
    }
  }
  // Reported only now that the registrations have been undone.
  if (failed) co_return base::Unexpected(failed);

  auto result = std::make_shared<SubscriptionsListenResult>();
  // The final result carries the same subscription ID as the acknowledgement, so the client can
  // tell which listen has ended.
  result->Meta = subscriptionIDMeta(id);
  co_return result;
}

}  // namespace detail
}  // namespace tavrin
