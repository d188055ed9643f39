// Helpers shared by the JSON layer's own .cpp files.
#pragma once

#include <string>
#include <string_view>

namespace json::internal {

// AppendQuoted writes s as a JSON string with the writer's escaping rules.
void AppendQuoted(std::string& out, std::string_view s, bool html_safe);

}  // namespace json::internal
