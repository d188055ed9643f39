// Helpers shared by the JSON layer's own .cpp files.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace json::internal {

// ScanPlain returns the index of the first byte at or after i that is '"',
// '\\', a control character or 0x80 and up (or n), eight bytes at a time:
// string contents are most of any JSON text. With html, '<', '>' and '&'
// stop the scan too.
inline size_t ScanPlain(const char* p, size_t i, size_t n, bool html = false) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    // The lowest flagged byte of these masks is exact, which is all a
    // first-match search needs.
    auto zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      uint64_t m = zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHigh) |
                   (w & kHigh);
      if (html) m |= zero(w ^ (kOnes * '<')) | zero(w ^ (kOnes * '>')) | zero(w ^ (kOnes * '&'));
      if (m != 0) return i + static_cast<size_t>(std::countr_zero(m) >> 3);
      i += 8;
    }
  }
  for (; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return i;
    if (html && (c == '<' || c == '>' || c == '&')) return i;
  }
  return n;
}

// AppendQuoted writes s as a JSON string with the writer's escaping rules.
void AppendQuoted(std::string& out, std::string_view s, bool html_safe);

}  // namespace json::internal
