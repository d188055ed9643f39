// URI template parsing, expansion and matching.
//
// Input, one item per line: the template, a URI to match, then the values
// of the template's variables in the order they first appear:
//   =text         a string
//   @a,b,c        a list
//   %k=v,k2=v2    a map (pairs in order)
//   anything else undefined
// Variables without a line get the string "x".
//
// Checked: whatever Expand produces, the template matches; a failing Parse
// or Expand has an error text. Each template is parsed and compiled once
// (the one-shot Matches would compile it again).
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include <tavrin/uritemplate/uritemplate.h>

namespace {

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// VariableNames lists the names in the template's expressions, first
// appearance first (a rough reading: the parser decides what is valid).
std::vector<std::string> VariableNames(std::string_view tmpl) {
  std::vector<std::string> names;
  std::set<std::string, std::less<>> seen;
  for (size_t open = tmpl.find('{'); open != std::string_view::npos; open = tmpl.find('{', open + 1)) {
    size_t close = tmpl.find('}', open);
    if (close == std::string_view::npos) break;
    std::string_view expr = tmpl.substr(open + 1, close - open - 1);
    if (!expr.empty() && std::string_view("+#./;?&=,!@|").find(expr[0]) != std::string_view::npos) {
      expr.remove_prefix(1);
    }
    for (std::string_view spec : Split(expr, ',')) {
      std::string_view name = spec.substr(0, spec.find_first_of(":*"));
      if (!seen.contains(name)) {
        seen.emplace(name);
        names.emplace_back(name);
      }
    }
  }
  return names;
}

tavrin::uritemplate::Value ValueOf(std::string_view line) {
  if (line.empty()) return {};
  std::string_view body = line.substr(1);
  switch (line[0]) {
    case '=':
      return tavrin::uritemplate::Value::String(std::string(body));
    case '@': {
      tavrin::uritemplate::Value::List items;
      for (std::string_view item : Split(body, ',')) items.emplace_back(item);
      return tavrin::uritemplate::Value::OfList(std::move(items));
    }
    case '%': {
      tavrin::uritemplate::Value::Map pairs;
      for (std::string_view pair : Split(body, ',')) {
        size_t eq = pair.find('=');
        pairs.emplace_back(std::string(pair.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1)));
      }
      return tavrin::uritemplate::Value::OfMap(std::move(pairs));
    }
    default:
      return {};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  std::vector<std::string_view> lines = Split(data, '\n');
  std::string_view text = lines[0];
  std::string_view uri = lines.size() > 1 ? lines[1] : std::string_view();

  auto tmpl = tavrin::uritemplate::Template::Parse(text);
  if (!tmpl) {
    FUZZ_CHECK(!tmpl.error().Text().empty(), "errors have a text");
    return 0;
  }
  FUZZ_CHECK(tmpl->Text() == text, "the template keeps its text");
  (void)tmpl->Matches(uri);

  tavrin::uritemplate::Variables vars;
  std::vector<std::string> names = VariableNames(text);
  for (size_t i = 0; i < names.size(); ++i) {
    vars[names[i]] = i + 2 < lines.size() ? ValueOf(lines[i + 2]) : tavrin::uritemplate::Value::String("x");
  }
  auto expanded = tmpl->Expand(vars);
  if (!expanded) {
    FUZZ_CHECK(!expanded.error().Text().empty(), "errors have a text");
    return 0;
  }
  FUZZ_CHECK(tmpl->Matches(*expanded), "a template matches its own expansions", text, *expanded);
  auto empty = tmpl->Expand({});
  FUZZ_CHECK(empty.has_value(), "expanding no variables", empty.error());
  FUZZ_CHECK(tmpl->Matches(*empty), "a template matches its expansion without values", text, *empty);
  return 0;
}
