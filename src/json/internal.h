// Helpers shared by the JSON layer's own .cpp files.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrin::json::internal {

#if defined(__SSE2__)
// StopMask has a bit set for each of the sixteen bytes in v that a string
// scan stops at: '"', '\\', a control character or 0x80 and up, and with
// html '<', '>' and '&' too.
inline unsigned StopMask(__m128i v, bool html) {
  __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  // Below 0x20, compared unsigned: max(v, 0x1F) is then 0x1F.
  const __m128i control = _mm_set1_epi8(0x1F);
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
  if (html) {
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
  }
  // The sign bits of v itself flag the bytes from 0x80 up.
  return static_cast<unsigned>(_mm_movemask_epi8(m) | _mm_movemask_epi8(v));
}
#endif

// ScanPlain returns the index of the first byte at or after i that is '"',
// '\\', a control character or 0x80 and up (or n), eight bytes at a time:
// string contents are most of any JSON text. With html, '<', '>' and '&'
// stop the scan too.
inline size_t ScanPlain(const char* p, size_t i, size_t n, bool html = false) {
#if defined(__SSE2__)
  // Sixteen bytes at a time where the processor has the instructions (every
  // x86-64 does); the eight-byte loop below finishes the rest.
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (const unsigned mask = StopMask(v, html)) return i + static_cast<size_t>(std::countr_zero(mask));
    i += 16;
  }
#endif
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

// StringEnd returns the index of the quote that closes the string whose
// contents start at i (or n when it is not closed): the first '"' that no
// backslash escapes. Nothing else is checked.
inline size_t StringEnd(const char* p, size_t i, size_t n) {
  for (;;) {
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const auto m = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))));
      if (m != 0) {
        i += static_cast<size_t>(std::countr_zero(m));
        break;
      }
    }
#endif
    while (i < n && p[i] != '"' && p[i] != '\\') ++i;
    if (i >= n || p[i] == '"') return i;
    i += 2;  // a backslash and the byte it escapes
    if (i > n) return n;
  }
}

// AppendQuoted writes s as a JSON string with the writer's escaping rules.
void AppendQuoted(std::string& out, std::string_view s, bool html_safe);

}  // namespace tavrin::json::internal
