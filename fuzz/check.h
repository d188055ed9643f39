// Shared helpers of the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <tavrin/base/error.h>

// FUZZ_CHECK stops the run (a crash to the fuzzer) when a property the code
// promises does not hold, printing what was being checked.
#define FUZZ_CHECK(cond, ...)                                                     \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      fuzz::Detail(__VA_ARGS__);                                                  \
      std::abort();                                                               \
    }                                                                             \
  } while (0)

namespace fuzz {

// Detail prints each part of a failed check on a line of its own: texts,
// and errors by their text.
inline void DetailPart(std::string_view what) {
  std::fprintf(stderr, "  %.*s\n", static_cast<int>(what.size()), what.data());
}
inline void DetailPart(const tavrin::base::Error& err) { DetailPart(err.Text()); }
template <class... Parts>
void Detail(const Parts&... parts) {
  (DetailPart(parts), ...);
}

}  // namespace fuzz
