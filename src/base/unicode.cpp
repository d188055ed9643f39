#include <tavrin/base/format.h>

#include <algorithm>
#include <iterator>

namespace tavrin::base {
namespace {

struct PrintRange {
  char32_t lo;
  char32_t hi;
};

#include "unicode_table.inc"

}  // namespace

bool IsPrint(char32_t r) {
  // ASCII is by far the most common case; keep it off the search.
  if (r < 0x7F) return r >= 0x20;
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                             [](char32_t v, const PrintRange& range) { return v < range.lo; });
  if (it == std::begin(kPrintRanges)) return false;
  return r <= std::prev(it)->hi;
}

}  // namespace tavrin::base
