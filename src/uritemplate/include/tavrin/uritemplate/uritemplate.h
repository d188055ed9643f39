// URI templates (RFC 6570, all four levels).
//
// A Template is parsed once, compiled into one anchored RE2 pattern, and then
// matched against any number of URIs. Matching runs in time linear in the URI
// (RE2 never backtracks). A Template is immutable after Parse: copies share
// the compiled pattern and every const member may be called from any number
// of threads at once without locking.
//
// The pattern accepts every string that Expand can produce for some values of
// the variables (undefined, empty, strings, lists, maps, with the template's
// prefixes and explode modifiers). It is slightly more permissive than that
// in three places: characters outside ASCII are accepted raw as well as
// percent-encoded (IRIs), percent-encoded hex digits match in either case, and
// long prefixes (:N above kMaxBoundedPrefix) do not bound the length.
#pragma once

#include <memory>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tavrin/base/error.h>

namespace tavrin::uritemplate {

// Prefix lengths up to this bound are checked exactly by Matches.
inline constexpr int kMaxBoundedPrefix = 255;

// Value is one variable's value for Expand. A default Value is undefined;
// an empty list or map counts as undefined too.
class Value {
 public:
  using List = std::vector<std::string>;
  using Map = std::vector<std::pair<std::string, std::string>>;  // in order

  Value() = default;
  static Value String(std::string s) { return Value(Rep(std::move(s))); }
  static Value OfList(List items) { return Value(Rep(std::move(items))); }
  static Value OfMap(Map pairs) { return Value(Rep(std::move(pairs))); }

  bool IsDefined() const;
  const std::string* AsString() const { return std::get_if<std::string>(&rep_); }
  const List* AsList() const { return std::get_if<List>(&rep_); }
  const Map* AsMap() const { return std::get_if<Map>(&rep_); }

 private:
  using Rep = std::variant<std::monostate, std::string, List, Map>;
  explicit Value(Rep rep) : rep_(std::move(rep)) {}
  Rep rep_;
};

using Variables = std::map<std::string, Value, std::less<>>;

namespace detail {
struct Compiled;
}

class Template {
 public:
  // Parse checks the template against the RFC grammar and compiles its
  // matcher. Invalid templates give an error naming the offset of the fault.
  static base::Result<Template> Parse(std::string_view text);

  // The template text as given to Parse.
  const std::string& Text() const;

  // Matches reports whether the whole uri fits the template.
  bool Matches(std::string_view uri) const;

  // Expand substitutes the variables. A prefix modifier on a list or map
  // value is an error; undefined variables expand to nothing.
  base::Result<std::string> Expand(const Variables& vars) const;

  // The anchored RE2 pattern (Latin-1 mode) that Matches uses.
  const std::string& Pattern() const;

 private:
  explicit Template(std::shared_ptr<const detail::Compiled> c) : c_(std::move(c)) {}
  std::shared_ptr<const detail::Compiled> c_;
};

// Matches parses tmpl and matches uri against it in one go; a template that
// does not parse matches nothing. Prefer Parse once and Template::Matches.
bool Matches(std::string_view tmpl, std::string_view uri);

}  // namespace tavrin::uritemplate
