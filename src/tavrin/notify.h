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
// The bookkeeping and the handlers of "resources/subscribe",
// "resources/unsubscribe" and "subscriptions/listen" belong to the server's
// subscription hub (server_parts.h); notify.cpp defines them.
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
#include <tavrin/session.h>

namespace tavrin {

// The delay between the last change and its notification.
inline constexpr auto kNotificationDebounce = std::chrono::milliseconds(10);
// The time limit for one batch of notification sends.
inline constexpr auto kNotificationSendLimit = std::chrono::seconds(10);


// injectMetaSubscriptionID puts id under "io.tavrin/subscriptionId" in the
// params' metadata (replacing an earlier value; other keys are kept).
void injectMetaSubscriptionID(Params& params, const jsonrpc2::ID& id);

// subscriptionIDMeta is the metadata {"io.tavrin/subscriptionId": id}.
MetaMap subscriptionIDMeta(const jsonrpc2::ID& id);

// notifySubscriptionAcked sends "notifications/subscriptions/acknowledged"
// to the session's client.
base::Task<base::Error> notifySubscriptionAcked(const base::Context& ctx, ServerSession& session,
                                                std::shared_ptr<SubscriptionsAcknowledgedParams> params);

}  // namespace tavrin
