/*
 * Draws bytes from the kernel's random source and maps them onto a caller's alphabet; text is
 * built from batches of those bytes, and a failed read ends it with the same error.
 */
#include <tavrin/base/random.h>

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <tavrin/base/format.h>
#include <tavrin/base/log.h>

namespace tavrin::base {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Errorf("reading random bytes: %s", std::strerror(errno)));
    }
    // A read may return fewer bytes than asked for, so the loop goes on from where it stopped.
    got += static_cast<size_t>(r);
  }
  return out;
}

Result<std::string> RandomText(size_t n, std::string_view alphabet) {
  if (alphabet.empty() || alphabet.size() > 256) {
    Abort(Sprintf("base::RandomText: alphabet of %d characters", alphabet.size()));
  }
  // Bytes at or above the largest multiple of the alphabet's size are
  // dropped, so that every character is equally likely.
  const unsigned size = static_cast<unsigned>(alphabet.size());
  // With 62 characters limit is 248, as bytes 248 to 255 would favour the first eight.
  const unsigned limit = 256 - 256 % size;
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    // Up to 8 bytes can be dropped before another round is needed.
    auto bytes = RandomBytes(n - out.size() + 8);
    if (!bytes) return Unexpected(bytes.error());
    for (unsigned char b : *bytes) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % size]);
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace tavrin::base
