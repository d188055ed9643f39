/*
 * Turns the TAVRINDEBUG environment variable into a map of switches that the rest of the program
 * can query. Load keeps one State, built through parseCompatibility on first use, and Init, Value,
 * Enabled and compatibilityParams all read that same object. Since nothing changes it afterwards,
 * references and views into it stay good until static objects are destroyed.
 */
#include <tavrin/tavrindebug/tavrindebug.h>

#include <cstdlib>

#include <tavrin/base/format.h>
#include <tavrin/base/utf8.h>

namespace tavrin::tavrindebug {
namespace {

// Unicode White_Space, the set a reader of "a = 1" would expect trimmed.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view Trim(std::string_view s) {
  for (;;) {
    auto [r, n] = base::utf8::Decode(s);
    // Stopping at n == 0 means each round removes at least one byte, so the loop must end.
    if (n == 0 || !IsSpace(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back to the start of the last UTF-8 sequence (at most 4 bytes).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [r, n] = base::utf8::Decode(s.substr(start));
    // The decoded sequence has to reach exactly to the end of s; otherwise the tail is malformed
    // and stays. A trailing C2 A0 steps back one byte, decodes as 0xA0 with n = 2, and is removed.
    if (start + n != s.size() || !IsSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

struct State {
  Params params;
  base::Error err;
};

const State& Load() {
  // A function-local static: the first caller reads the environment, any
  // concurrent caller waits for it, and later callers only read.
  static const State state = [] {
    State s;
    const char* value = std::getenv(std::string(kEnvVar).c_str());
    auto parsed = parseCompatibility(value ? value : "");
    if (parsed) {
      s.params = std::move(*parsed);
    } else {
      // params stays empty here, so Enabled is false for every key.
      s.err = parsed.error();
    }
    return s;
  }();
  return state;
}

}  // namespace

base::Result<Params> parseCompatibility(std::string_view value) {
  Params params;
  // Without this return the loop would see one empty item and fail for its missing '='.
  if (value.empty()) return params;
  for (size_t start = 0;;) {
    size_t comma = value.find(',', start);
    std::string_view item = value.substr(start, comma == std::string_view::npos ? comma : comma - start);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      return base::Unexpected(base::Errorf("TAVRINDEBUG: invalid format: %q", item));
    }
    params.insert_or_assign(std::string(Trim(item.substr(0, eq))), std::string(Trim(item.substr(eq + 1))));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return params;
}

base::Error Init() { return Load().err; }

std::string_view Value(std::string_view key) {
  const Params& params = Load().params;
  auto it = params.find(key);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

bool Enabled(std::string_view key) { return Value(key) == "1"; }

const Params& compatibilityParams() { return Load().params; }

}  // namespace tavrin::tavrindebug
