#include <tavrin/base/base64.h>

#include <array>
#include <cstdint>

#include <tavrin/base/format.h>

namespace tavrin::base {
namespace {

constexpr char kStandardChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The six-bit value of each character of the standard alphabet.
constexpr std::array<uint8_t, 256> kValues = [] {
  std::array<uint8_t, 256> v{};
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kStandardChars[i])] = static_cast<uint8_t>(i);
  return v;
}();

bool InAlphabet(char c, Base64Alphabet alphabet) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  if (alphabet == Base64Alphabet::kStandard) return c == '+' || c == '/';
  return c == '-' || c == '_';
}

// The standard alphabet's character for c, which is in `alphabet`.
char ToStandard(char c) {
  if (c == '-') return '+';
  if (c == '_') return '/';
  return c;
}

Error Corrupt(size_t offset) { return Errorf("illegal base64 data at input byte %d", offset); }

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

size_t SkipLineBreaks(std::string_view s, size_t i) {
  while (i < s.size() && IsLineBreak(s[i])) ++i;
  return i;
}

// Checks the input and returns it in the standard alphabet without line
// breaks, padding kept, so that decoding only ever sees well-formed quanta.
Result<std::string> Normalize(std::string_view in, Base64Alphabet alphabet, size_t& padding) {
  std::string clean;
  clean.reserve(in.size());
  padding = 0;
  size_t j = 0;  // characters read of the current quantum of four
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (IsLineBreak(c)) continue;
    if (c == '=') {
      if (j < 2) return Unexpected(Corrupt(i));
      if (j == 2) {
        // "==" is needed; the second may come after line breaks.
        size_t k = SkipLineBreaks(in, i + 1);
        if (k == in.size()) return Unexpected(Corrupt(in.size()));
        if (in[k] != '=') return Unexpected(Corrupt(k - 1));
        i = k;
      }
      size_t rest = SkipLineBreaks(in, i + 1);
      if (rest < in.size()) return Unexpected(Corrupt(rest));
      padding = 4 - j;
      clean.append(padding, '=');
      return clean;
    }
    if (!InAlphabet(c, alphabet)) return Unexpected(Corrupt(i));
    clean.push_back(ToStandard(c));
    j = (j + 1) % 4;
  }
  if (j != 0) return Unexpected(Corrupt(in.size() - j));
  return clean;
}

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet) {
  const char* chars = alphabet == Base64Alphabet::kURL ? kURLChars : kStandardChars;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(chars[v >> 18]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    out.push_back(chars[v & 63]);
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    out.push_back(chars[v >> 18]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(rest == 2 ? chars[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet) {
  size_t padding = 0;
  auto clean = Normalize(text, alphabet, padding);
  if (!clean) return Unexpected(clean.error());
  // Whole quanta of four characters in the standard alphabet, the last
  // one padded with "=" (which decodes as zero bits here).
  std::string out;
  out.reserve(clean->size() / 4 * 3);
  const auto* p = reinterpret_cast<const unsigned char*>(clean->data());
  for (size_t i = 0; i + 4 <= clean->size(); i += 4) {
    const uint32_t v = (uint32_t{kValues[p[i]]} << 18) | (uint32_t{kValues[p[i + 1]]} << 12) |
                       (uint32_t{kValues[p[i + 2]]} << 6) | kValues[p[i + 3]];
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
  }
  out.resize(out.size() - padding);
  return out;
}

}  // namespace tavrin::base
