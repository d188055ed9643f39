// Internal: visiting the sub-schema slots of a Schema.
#pragma once

#include <string>
#include <string_view>

#include <tavrin/jsonschema/schema.h>

namespace tavrin::jsonschema::detail {

// ForEachChild calls f(keyword, key, slot) for every set sub-schema slot of
// s, where key is the member name or the decimal index for keywords that
// hold maps or lists and empty for keywords that hold one schema. Slots are
// visited in written member order.
template <class S, class F>
void ForEachChild(S& s, F&& f) {
  auto one = [&](std::string_view kw, auto& slot) {
    if (slot) f(kw, std::string_view(), slot);
  };
  auto map = [&](std::string_view kw, auto& m) {
    for (auto& [name, slot] : m) {
      if (slot) f(kw, std::string_view(name), slot);
    }
  };
  auto list = [&](std::string_view kw, auto& l) {
    for (size_t i = 0; i < l.size(); i++) {
      if (l[i]) {
        std::string index = std::to_string(i);
        f(kw, std::string_view(index), l[i]);
      }
    }
  };
  map("properties", s.Properties);
  one("items", s.Items);
  map("$defs", s.Defs);
  map("definitions", s.Definitions);
  list("prefixItems", s.PrefixItems);
  one("additionalItems", s.AdditionalItems);
  one("contains", s.Contains);
  one("unevaluatedItems", s.UnevaluatedItems);
  map("patternProperties", s.PatternProperties);
  one("additionalProperties", s.AdditionalProperties);
  one("propertyNames", s.PropertyNames);
  one("unevaluatedProperties", s.UnevaluatedProperties);
  list("allOf", s.AllOf);
  list("anyOf", s.AnyOf);
  list("oneOf", s.OneOf);
  one("not", s.Not);
  one("if", s.If);
  one("then", s.Then);
  one("else", s.Else);
  map("dependentSchemas", s.DependentSchemas);
  one("contentSchema", s.ContentSchema);
}

}  // namespace tavrin::jsonschema::detail
