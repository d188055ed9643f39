// UTF-8 decoding and encoding helpers.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tavrin::base::utf8 {

inline constexpr char32_t kInvalid = 0xFFFD;

// Decode reads one code point from the front of s. Invalid or truncated
// sequences, overlong forms and surrogates give {kInvalid, 1}; an empty s
// gives {kInvalid, 0}.
std::pair<char32_t, size_t> Decode(std::string_view s);

// Append writes r as UTF-8; invalid code points are written as U+FFFD.
void Append(std::string& out, char32_t r);

// Valid reports whether s is entirely valid UTF-8.
bool Valid(std::string_view s);

}  // namespace tavrin::base::utf8
