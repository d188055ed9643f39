/*
 * Converts between UTF-8 bytes and code points, one at a time, and checks whole strings. Decoding
 * reports malformed input as kInvalid with length 1, so a caller can step over one byte and go on;
 * only empty input gives length 0. The check of whole strings is built on decoding and needs both
 * value and length to recognise an error.
 */
#include <tavrin/base/utf8.h>

namespace tavrin::base::utf8 {

std::pair<char32_t, size_t> Decode(std::string_view s) {
  if (s.empty()) return {kInvalid, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // C0 and C1 could only begin overlong forms of ASCII, so they reach the error at the end, as do
  // stray continuation bytes.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kInvalid, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kInvalid, 1};
    char32_t r = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {kInvalid, 1};
    return {r, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kInvalid, 1};
    char32_t r = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    // F4 90 80 80 is well formed but gives 0x110000, past the last code point.
    if (r < 0x10000 || r > 0x10FFFF) return {kInvalid, 1};
    return {r, 4};
  }
  return {kInvalid, 1};
}

void Append(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kInvalid;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // For example, 0x20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool Valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [r, n] = Decode(s.substr(i));
    if (r == kInvalid && n == 1) return false;
    i += n;
  }
  return true;
}

}  // namespace tavrin::base::utf8
