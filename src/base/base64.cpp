/*
 * Converts between raw bytes and padded base64 text in a standard or a URL alphabet. The reverse
 * lookup tables are built at compile time from the same character strings the encoder uses, so
 * both directions agree. Decoding gathers six-bit values into an accumulator and emits three bytes
 * per four characters, skipping line breaks. It requires padding, and the first character that
 * breaks the rules ends it with an error carrying an input offset.
 */
#include <tavrin/base/base64.h>

#include <array>
#include <cstdint>

#include <tavrin/base/format.h>

namespace tavrin::base {
namespace {

constexpr char kStandardChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// kNotInAlphabet marks every byte that is not a character of the alphabet.
constexpr uint8_t kNotInAlphabet = 0xFF;

// The six-bit value of each character of an alphabet.
constexpr std::array<uint8_t, 256> Values(const char (&chars)[65]) {
  std::array<uint8_t, 256> v{};
  // Filling comes first because 0 is a real value, that of 'A', and cannot mean "absent".
  v.fill(kNotInAlphabet);
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(chars[i])] = static_cast<uint8_t>(i);
  return v;
}
constexpr std::array<uint8_t, 256> kStandardValues = Values(kStandardChars);
constexpr std::array<uint8_t, 256> kURLValues = Values(kURLChars);

Error Corrupt(size_t offset) { return Errorf("illegal base64 data at input byte %d", offset); }

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

size_t SkipLineBreaks(std::string_view s, size_t i) {
  while (i < s.size() && IsLineBreak(s[i])) ++i;
  return i;
}

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet) {
  const char* chars = alphabet == Base64Alphabet::kURL ? kURLChars : kStandardChars;
  std::string out;
  // Exact output size, since a partial group still takes four characters: 4 bytes give (4 + 2) / 3
  // * 4 = 8.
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
  // Missing bytes count as zero bits: the single byte "M" (0x4D) gives the values 19 and 16, so
  // "TQ==".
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

Result<std::string> Base64Decode(std::string_view in, Base64Alphabet alphabet) {
  const std::array<uint8_t, 256>& values = alphabet == Base64Alphabet::kURL ? kURLValues : kStandardValues;
  // Room for every full group plus the at most two bytes of a padded one; trimmed to o on success.
  std::string out(in.size() / 4 * 3 + 2, '\0');
  size_t o = 0;
  uint32_t acc = 0;  // the sextets read of the current quantum
  size_t j = 0;      // how many
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (const uint8_t v = values[static_cast<unsigned char>(c)]; v != kNotInAlphabet) {
      acc = (acc << 6) | v;
      if (++j == 4) {
        out[o++] = static_cast<char>(acc >> 16);
        out[o++] = static_cast<char>(acc >> 8);
        out[o++] = static_cast<char>(acc);
        acc = 0;
        j = 0;
      }
      continue;
    }
    if (IsLineBreak(c)) continue;
    // Padding needs at least two sextets before it, as one holds only six bits, less than a byte.
    if (c != '=' || j < 2) return Unexpected(Corrupt(i));
    if (j == 2) {
      // "==" is needed; the second may come after line breaks.
      const size_t k = SkipLineBreaks(in, i + 1);
      if (k == in.size()) return Unexpected(Corrupt(in.size()));
      if (in[k] != '=') return Unexpected(Corrupt(k - 1));
      i = k;
    }
    // Padding ends the data: only line breaks may follow, so joined padded texts are rejected.
    if (const size_t rest = SkipLineBreaks(in, i + 1); rest < in.size()) return Unexpected(Corrupt(rest));
    // Two sextets carry one byte and three carry two; the low bits left
    // over are not looked at.
    if (j == 2) {
      out[o++] = static_cast<char>(acc >> 4);
    } else {
      // Three sextets make 18 bits: "TWE=" gives 79236, whose shifts by 10 and 2 leave 77 and 97,
      // "Ma".
      out[o++] = static_cast<char>(acc >> 10);
      out[o++] = static_cast<char>(acc >> 2);
    }
    out.resize(o);
    return out;
  }
  // Input that stops inside a group without padding is an error; empty input passes and gives an
  // empty string.
  if (j != 0) return Unexpected(Corrupt(in.size() - j));
  out.resize(o);
  return out;
}

}  // namespace tavrin::base
