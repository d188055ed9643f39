#include "tavrin/features.h"

#include <array>

namespace tavrin {
namespace {

// The page token's binary form: a format byte, the key's length as an
// unsigned LEB128 varint, then the key's bytes. Nothing may follow.
constexpr unsigned char kTokenFormat = 1;

constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string marshalToken(const pageToken& t) {
  std::string out;
  out.reserve(t.LastUID.size() + 6);
  out.push_back(static_cast<char>(kTokenFormat));
  uint64_t n = t.LastUID.size();
  do {
    unsigned char b = n & 0x7f;
    n >>= 7;
    if (n != 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n != 0);
  out.append(t.LastUID);
  return out;
}

base::Result<pageToken> unmarshalToken(std::string_view data) {
  if (data.empty()) return base::Unexpected(base::New("empty page token"));
  if (static_cast<unsigned char>(data[0]) != kTokenFormat) {
    return base::Unexpected(base::Errorf("unknown page token format %d", static_cast<unsigned char>(data[0])));
  }
  size_t pos = 1;
  uint64_t n = 0;
  for (int shift = 0;; shift += 7) {
    if (pos >= data.size()) return base::Unexpected(base::New("page token cut short"));
    if (shift > 56) return base::Unexpected(base::New("page token length overflows"));
    auto b = static_cast<unsigned char>(data[pos++]);
    n |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
  }
  if (n != data.size() - pos) {
    return base::Unexpected(base::Errorf("page token holds %d key bytes, not %d", data.size() - pos, n));
  }
  return pageToken{std::string(data.substr(pos))};
}

std::string base64URLEncode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out.push_back(kURLAlphabet[(v >> 18) & 63]);
    out.push_back(kURLAlphabet[(v >> 12) & 63]);
    out.push_back(kURLAlphabet[(v >> 6) & 63]);
    out.push_back(kURLAlphabet[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kURLAlphabet[(v >> 18) & 63]);
    out.push_back(kURLAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kURLAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// base64URLDecode accepts only canonical padded text: whole groups of four,
// "=" only at the end, and no stray bits in the last group.
base::Result<std::string> base64URLDecode(std::string_view in) {
  static const std::array<int8_t, 256> kValue = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (size_t i = 0; i < kURLAlphabet.size(); ++i) t[static_cast<unsigned char>(kURLAlphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  if (in.size() % 4 != 0) return base::Unexpected(base::Errorf("illegal base64 data at input byte %d", in.size()));
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int pad = 0;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = in[i + j];
      if (c == '=' && last && j >= 2) {
        if (j == 2 && in[i + 3] != '=') return base::Unexpected(base::Errorf("illegal base64 data at input byte %d", i + 3));
        pad = static_cast<int>(4 - j);
        break;
      }
      int8_t d = kValue[static_cast<unsigned char>(c)];
      if (d < 0) return base::Unexpected(base::Errorf("illegal base64 data at input byte %d", i + j));
      v |= static_cast<uint32_t>(d) << (18 - 6 * j);
    }
    out.push_back(static_cast<char>((v >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
    uint32_t stray = pad == 2 ? (v & 0xffff) : pad == 1 ? (v & 0xff) : 0;
    if (stray != 0) return base::Unexpected(base::Errorf("illegal base64 data at input byte %d", i + 3 - pad));
  }
  return out;
}

}  // namespace

base::Result<std::string> encodeCursor(std::string_view key) {
  // The binary form cannot fail; the error path stays for a form that can.
  std::string token = marshalToken(pageToken{std::string(key)});
  return base64URLEncode(token);
}

base::Result<pageToken> decodeCursor(std::string_view cursor) {
  auto bytes = base64URLDecode(cursor);
  if (!bytes) return base::Unexpected(base::Errorf("failed to decode cursor: %w", bytes.error()));
  auto token = unmarshalToken(*bytes);
  if (!token) {
    return base::Unexpected(base::Errorf("failed to decode page token: %w, cursor: %v", token.error(), cursor));
  }
  return token;
}

}  // namespace tavrin
