// What the client engine's files share: the names of the methods it sends
// or acts on, and the check of a protocol version against the engine's.
#pragma once

#include <algorithm>
#include <string_view>

#include <tavrin/session.h>

namespace tavrin::clientMethods {

inline constexpr std::string_view kInitialize = "initialize";
inline constexpr std::string_view kInitialized = "notifications/initialized";
inline constexpr std::string_view kDiscover = "server/discover";
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kListTools = "tools/list";
inline constexpr std::string_view kCallTool = "tools/call";
inline constexpr std::string_view kListPrompts = "prompts/list";
inline constexpr std::string_view kGetPrompt = "prompts/get";
inline constexpr std::string_view kListResources = "resources/list";
inline constexpr std::string_view kListResourceTemplates = "resources/templates/list";
inline constexpr std::string_view kReadResource = "resources/read";
inline constexpr std::string_view kComplete = "completion/complete";
inline constexpr std::string_view kSetLevel = "logging/setLevel";
inline constexpr std::string_view kSubscribe = "resources/subscribe";
inline constexpr std::string_view kUnsubscribe = "resources/unsubscribe";
inline constexpr std::string_view kListen = "subscriptions/listen";
inline constexpr std::string_view kProgress = "notifications/progress";
inline constexpr std::string_view kRootsListChanged = "notifications/roots/list_changed";

// isKnownVersion: v is one of supportedProtocolVersions.
inline bool isKnownVersion(std::string_view v) {
  return std::find(supportedProtocolVersions.begin(), supportedProtocolVersions.end(), v) !=
         supportedProtocolVersions.end();
}

}  // namespace tavrin::clientMethods
