// Internal: regular expressions of schemas ("pattern", "patternProperties").
//
// Schemas write ECMA-262 regular expressions (with unicode semantics); they
// are matched with RE2, which runs in linear time. TranslateECMA rewrites the
// ECMA syntax that RE2 spells differently or lacks into RE2 syntax; what RE2
// cannot express at all (look-around, back-references) stays as written and
// fails to compile.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include <tavrin/base/error.h>

namespace tavrin::jsonschema::detail {

std::string TranslateECMA(std::string_view pattern);

// CompileRegex translates and compiles a schema pattern. The error names the
// pattern as written.
base::Result<std::unique_ptr<RE2>> CompileRegex(std::string_view pattern);

// Search reports whether re matches anywhere in text.
inline bool Search(const RE2& re, std::string_view text) {
  return re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                  nullptr, 0);
}

}  // namespace tavrin::jsonschema::detail
