// Change notifications and subscriptions.
//
// When the set of tools, prompts or resources changes, the server tells its
// clients with a list-changed notification, debounced: a burst of changes
// closer together than kNotificationDebounce gives one notification, that
// long after the last change. Classic clients get it unasked; clients of the
// new protocol only while they hold an open "subscriptions/listen" request
// that asked for it, and then with that request's id under
// "io.tavrin/subscriptionId" in the params' metadata.
//
// The handlers of "resources/subscribe", "resources/unsubscribe" and
// "subscriptions/listen" are members of Server (server.h) and are defined in
// notify.cpp, as is Server::changeAndNotify.
//
// Locks: the bookkeeping (the subscription maps, the pending timers) is
// guarded by the server lock. Sending never happens under it: recipients are
// picked under the lock, then served without it, so a slow client holds up
// neither registration nor dispatch.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include <tavrin/base/context.h>
#include <tavrin/base/error.h>
#include <tavrin/jsonrpc2/wire.h>
#include <tavrin/meta.h>
#include <tavrin/protocol.h>
#include <tavrin/protocol_features.h>
#include <tavrin/server.h>

namespace tavrin {

// The delay between the last change and its notification.
inline constexpr auto kNotificationDebounce = std::chrono::milliseconds(10);
// The time limit for one batch of notification sends.
inline constexpr auto kNotificationSendLimit = std::chrono::seconds(10);

inline constexpr std::string_view kMethodToolListChanged = "notifications/tools/list_changed";
inline constexpr std::string_view kMethodPromptListChanged = "notifications/prompts/list_changed";
inline constexpr std::string_view kMethodResourceListChanged = "notifications/resources/list_changed";
inline constexpr std::string_view kMethodSubscriptionsAcknowledged = "notifications/subscriptions/acknowledged";

// changeNotification is one row of the table of list-changed notifications.
struct changeNotification {
  std::string_view method;
  // A fresh, empty params record (one per recipient that gets metadata of
  // its own, so no recipient sees another's).
  std::shared_ptr<Params> (*newParams)();
  // The request that carries params to a session's sending chain.
  std::shared_ptr<Request> (*newRequest)(std::shared_ptr<ServerSession> session, std::shared_ptr<Params> params);
  // The server's map of the sessions that listen for this notification.
  Server::sessionIDs Server::*listeners;
  // Whether base capabilities let this kind of change be announced: true
  // unless caps has an entry for the kind whose ListChanged is false.
  bool (*announced)(const ServerCapabilities& caps);
};

// changeNotificationParams finds the row of a list-changed notification,
// or null for any other method.
const changeNotification* changeNotificationParams(std::string_view method);

// notifySessions sends the notification now: one plain notification to each
// classic session (no initialisation params, or a version before the new
// protocol), in session-list order, then one with the subscription id to
// each session listening for it. Run by the debounce timer. A failed send is
// logged as a warning "calling %s: %v"; the other sessions are still served.
void notifySessions(Server& server, std::string_view notification);

// notifySubscribedSessions sends row's notification to each listening
// session, each with a fresh params record carrying that session's listen id.
void notifySubscribedSessions(Server& server, const Server::sessionIDs& listeners, const changeNotification& row);

// injectMetaSubscriptionID puts id under "io.tavrin/subscriptionId" in the
// params' metadata (replacing an earlier value; other keys are kept).
void injectMetaSubscriptionID(Params& params, const jsonrpc2::ID& id);

// subscriptionIDMeta is the metadata {"io.tavrin/subscriptionId": id}.
MetaMap subscriptionIDMeta(const jsonrpc2::ID& id);

// allowedSubscriptions grants what was requested and the server's current
// capabilities allow: each list-changed flag when the kind's capability says
// ListChanged; all the requested resource URIs, in order, when resources may
// be subscribed to, else none. Takes the server lock.
NotificationSubscriptions allowedSubscriptions(const Server& server, const NotificationSubscriptions& requested);

// notifySubscriptionAcked sends "notifications/subscriptions/acknowledged"
// to the session's client.
base::Error notifySubscriptionAcked(const base::Context& ctx, ServerSession& session,
                                    std::shared_ptr<SubscriptionsAcknowledgedParams> params);

}  // namespace tavrin
