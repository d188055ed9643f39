// The protocol's method names, each written once.
//
// What a method is and how it is served is said by its row in the method
// tables (dispatch.h); these are only the names, for the rows and for the
// code that sends a method or needs to tell one apart.
#pragma once

#include <string_view>

namespace tavrin::methods {

// ---- requests ----
inline constexpr std::string_view kCompletionComplete = "completion/complete";
inline constexpr std::string_view kElicitationCreate = "elicitation/create";
inline constexpr std::string_view kInitialize = "initialize";
inline constexpr std::string_view kLoggingSetLevel = "logging/setLevel";
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kPromptsGet = "prompts/get";
inline constexpr std::string_view kPromptsList = "prompts/list";
inline constexpr std::string_view kResourcesList = "resources/list";
inline constexpr std::string_view kResourcesRead = "resources/read";
inline constexpr std::string_view kResourcesSubscribe = "resources/subscribe";
inline constexpr std::string_view kResourcesTemplatesList = "resources/templates/list";
inline constexpr std::string_view kResourcesUnsubscribe = "resources/unsubscribe";
inline constexpr std::string_view kRootsList = "roots/list";
inline constexpr std::string_view kSamplingCreateMessage = "sampling/createMessage";
inline constexpr std::string_view kServerDiscover = "server/discover";
inline constexpr std::string_view kSubscriptionsListen = "subscriptions/listen";
inline constexpr std::string_view kToolsCall = "tools/call";
inline constexpr std::string_view kToolsList = "tools/list";

// ---- notifications ----
inline constexpr std::string_view kNotificationsCancelled = "notifications/cancelled";
inline constexpr std::string_view kNotificationsElicitationComplete = "notifications/elicitation/complete";
inline constexpr std::string_view kNotificationsInitialized = "notifications/initialized";
inline constexpr std::string_view kNotificationsMessage = "notifications/message";
inline constexpr std::string_view kNotificationsProgress = "notifications/progress";
inline constexpr std::string_view kNotificationsPromptsListChanged = "notifications/prompts/list_changed";
inline constexpr std::string_view kNotificationsResourcesListChanged = "notifications/resources/list_changed";
inline constexpr std::string_view kNotificationsResourcesUpdated = "notifications/resources/updated";
inline constexpr std::string_view kNotificationsRootsListChanged = "notifications/roots/list_changed";
inline constexpr std::string_view kNotificationsSubscriptionsAcknowledged =
    "notifications/subscriptions/acknowledged";
inline constexpr std::string_view kNotificationsToolsListChanged = "notifications/tools/list_changed";

}  // namespace tavrin::methods
