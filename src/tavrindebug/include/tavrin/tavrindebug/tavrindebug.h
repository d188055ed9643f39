// Compatibility switches.
//
// TAVRINDEBUG holds comma-separated key=value items that bring back earlier
// engine behaviours. It is read once, on the first call of Init or Value
// (main calls Init before anything else), and the values are fixed from then
// on; changing the environment later has no effect. After that first read
// every function here may be called from any thread without locking.
//
// A switch is on exactly when its value is "1". Unknown keys are kept and
// ignored by the engine.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <tavrin/base/error.h>

namespace tavrin::tavrindebug {

inline constexpr std::string_view kEnvVar = "TAVRINDEBUG";

// The switches the engine knows, one row each.
inline constexpr std::string_view kSetErrorOverwrite = "seterroroverwrite";
inline constexpr std::string_view kHintOmitEmpty = "hintomitempty";
inline constexpr std::string_view kCustomResNotFoundErrCode = "customresnotfounderrcode";
inline constexpr std::string_view kDisableCompleteParamsValidation = "disablecompleteparamsvalidation";
inline constexpr std::string_view kNoWrapInvalidParams = "nowrapinvalidparams";
inline constexpr std::string_view kNoMethodNotFoundCodeInError = "nomethodnotfoundcodeinerror";
// Without effect here (they concern an HTTP transport), accepted for completeness.
inline constexpr std::string_view kDisableLocalhostProtection = "disablelocalhostprotection";
inline constexpr std::string_view kEnableOriginVerification = "enableoriginverification";
inline constexpr std::string_view kAllowSessionsInStateless = "allowsessionsinstateless";
inline constexpr std::string_view kNoProtocolErrorBody = "noprotocolerrorbody";
inline constexpr std::string_view kDisableContentTypeCheck = "disablecontenttypecheck";

using Params = std::map<std::string, std::string, std::less<>>;

// parseCompatibility splits value at every ',' into key=value items (split at
// the first '=', both halves trimmed of white space; a later key replaces an
// earlier one). An empty value gives an empty map. An item without '=' (an
// empty item from a doubled or trailing comma included) fails the whole
// value with "TAVRINDEBUG: invalid format: %q".
base::Result<Params> parseCompatibility(std::string_view value);

// Init reads TAVRINDEBUG (only the first time it or Value runs) and returns
// the parse error, or nil. On an error no switch is on; the caller is
// expected to stop the program. Every call returns the same error.
base::Error Init();

// Value is the stored value of key, or "" when it is not set.
std::string_view Value(std::string_view key);

// Enabled reports whether the switch key is on (its value is exactly "1").
bool Enabled(std::string_view key);

// compatibilityParams is the whole stored map.
const Params& compatibilityParams();

}  // namespace tavrin::tavrindebug
