#include "base/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>

#include "base/format.h"

namespace base {
namespace {

// OpenSSL takes int lengths: work in pieces well below that, multiples of
// 3 input bytes when encoding and of 4 characters when decoding.
constexpr size_t kEncodeChunk = 3 << 20;
constexpr size_t kDecodeChunk = 4 << 20;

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
// breaks, padding kept, so that OpenSSL (which is lax about "=" and
// whitespace) only ever sees well-formed quanta.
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
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4 + 1);  // EVP_EncodeBlock adds a NUL
  size_t written = 0;
  for (size_t pos = 0; pos < bytes.size(); pos += kEncodeChunk) {
    size_t n = std::min(kEncodeChunk, bytes.size() - pos);
    written += static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                        reinterpret_cast<const unsigned char*>(bytes.data() + pos),
                        static_cast<int>(n)));
  }
  out.resize(written);
  if (alphabet == Base64Alphabet::kURL) {
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet) {
  size_t padding = 0;
  auto clean = Normalize(text, alphabet, padding);
  if (!clean) return Unexpected(clean.error());
  std::string out;
  out.resize(clean->size() / 4 * 3);
  size_t written = 0;
  for (size_t pos = 0; pos < clean->size(); pos += kDecodeChunk) {
    size_t n = std::min(kDecodeChunk, clean->size() - pos);
    int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                              reinterpret_cast<const unsigned char*>(clean->data() + pos),
                              static_cast<int>(n));
    if (got < 0) return Unexpected(New("base64: decoding failed"));  // checked input; not expected
    written += static_cast<size_t>(got);
  }
  // EVP_DecodeBlock counts the padding as decoded zero bytes.
  out.resize(written - padding);
  return out;
}

}  // namespace base
