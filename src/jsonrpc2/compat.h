// The connection engine's compatibility setting, read once from the
// compatibility switches.
#pragma once

namespace tavrin::jsonrpc2 {

// noMethodNotFoundCodeInError reports whether "nomethodnotfoundcodeinerror"
// is "1": handler errors then go out unchanged instead of being rewritten
// into method-not-found errors.
bool noMethodNotFoundCodeInError();

// SetNoMethodNotFoundCodeInErrorForTesting overrides the setting (tests only;
// call it while no connection is running).
void SetNoMethodNotFoundCodeInErrorForTesting(bool on);

}  // namespace tavrin::jsonrpc2
