#include "feature_set.h"

#include <tavrin/base/base64.h>

namespace tavrin {
namespace {

// The page token's binary form: a format byte, the key's length as an
// unsigned LEB128 varint, then the key's bytes. Nothing may follow.
constexpr unsigned char kTokenFormat = 1;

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

}  // namespace

base::Result<std::string> encodeCursor(std::string_view key) {
  // The binary form cannot fail; the error path stays for a form that can.
  std::string token = marshalToken(pageToken{std::string(key)});
  return base::Base64URLEncode(token);
}

base::Result<pageToken> decodeCursor(std::string_view cursor) {
  auto bytes = base::Base64URLDecode(cursor);
  if (!bytes) return base::Unexpected(base::Errorf("failed to decode cursor: %w", bytes.error()));
  auto token = unmarshalToken(*bytes);
  if (!token) {
    return base::Unexpected(base::Errorf("failed to decode page token: %w, cursor: %v", token.error(), cursor));
  }
  return token;
}

}  // namespace tavrin
