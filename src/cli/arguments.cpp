/*
 * Turns NAME=VALUE words into the arguments of a tool call or a prompt. Both builders share one
 * splitter and differ in what their callback does with a value: one writes JSON text, the other
 * fills a map of plain strings. The first bad item stops the work, and its error is returned in
 * place of a result.
 */
#include "cli/arguments.h"

#include <set>
#include <string_view>
#include <utility>

#include <tavrin/base/format.h>
#include <tavrin/json/json.h>

namespace cli {
namespace {

using tavrin::base::Errorf;
using tavrin::base::Result;
using tavrin::base::Unexpected;

// forEachItem splits every item at its first "=" and hands NAME and VALUE
// to add, refusing malformed items and repeated names.
template <class Add>
tavrin::base::Error forEachItem(const std::vector<std::string>& items, Add add) {
  std::set<std::string_view> seen;
  for (const std::string& item : items) {
    const size_t eq = item.find('=');
    // An empty name is refused but an empty value is not, and later "=" signs belong to the value:
    // "a=b=c" gives "b=c".
    if (eq == std::string::npos || eq == 0) return Errorf("argument %q is not NAME=VALUE", item);
    std::string_view name = std::string_view(item).substr(0, eq);
    if (!seen.insert(name).second) return Errorf("argument %q is given twice", name);
    add(name, std::string_view(item).substr(eq + 1));
  }
  return {};
}

}  // namespace

Result<std::string> ToolArguments(const std::vector<std::string>& items) {
  tavrin::json::Writer w;
  w.BeginObject();
  auto err = forEachItem(items, [&](std::string_view name, std::string_view value) {
    w.Key(name);
    // So n=42 is sent as a number and state=CA as a string.
    if (tavrin::json::Valid(value)) {
      w.Raw(value);
    } else {
      w.String(value);
    }
  });
  if (err) return Unexpected(err);
  w.EndObject();
  if (!w.ok()) return Unexpected(w.error());
  return w.Take();
}

Result<std::map<std::string, std::string>> PromptArguments(const std::vector<std::string>& items) {
  std::map<std::string, std::string> out;
  auto err = forEachItem(items, [&](std::string_view name, std::string_view value) {
    out.emplace(name, value);
  });
  if (err) return Unexpected(err);
  return out;
}

}  // namespace cli
