// The NAME=VALUE arguments of tavrin-call's call and prompt commands.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <tavrin/base/error.h>

namespace cli {

// ToolArguments makes the arguments object of a tool call from NAME=VALUE
// items, in their order: a VALUE that is one JSON value (a number, true,
// {"a":1}, "quoted") is sent as that value, anything else (CA, 1abc, an
// empty VALUE) as a string. Fails on an item without "=" or with an empty
// NAME, and on a NAME given twice.
tavrin::base::Result<std::string> ToolArguments(const std::vector<std::string>& items);

// PromptArguments reads the same items for a prompt, whose arguments are
// strings: each VALUE is taken as it is.
tavrin::base::Result<std::map<std::string, std::string>> PromptArguments(const std::vector<std::string>& items);

}  // namespace cli
