// Base64 with "=" padding, in the standard alphabet (A-Z a-z 0-9 + /) or the
// URL-safe one (- and _ in place of + and /). The one codec of the engine:
// binary data in content blocks uses the standard alphabet, page cursors the
// URL-safe one, and both read with the same rules.
#pragma once

#include <string>
#include <string_view>

#include <tavrin/base/error.h>

namespace tavrin::base {

enum class Base64Alphabet { kStandard, kURL };

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::kStandard);

// Base64Decode reads padded base64. Line feeds and carriage returns are
// skipped wherever they appear; any other byte outside the alphabet (a
// space, or a character of the other alphabet), a missing or misplaced "=",
// or data after the padding fails with "illegal base64 data at input byte N"
// (N counts from 0 over the whole input, line breaks included). The unused
// low bits of a padded last quantum are not checked: "QR==" reads as "A",
// like "QQ==".
Result<std::string> Base64Decode(std::string_view text,
                                 Base64Alphabet alphabet = Base64Alphabet::kStandard);

inline std::string Base64URLEncode(std::string_view bytes) {
  return Base64Encode(bytes, Base64Alphabet::kURL);
}
inline Result<std::string> Base64URLDecode(std::string_view text) {
  return Base64Decode(text, Base64Alphabet::kURL);
}

}  // namespace tavrin::base
