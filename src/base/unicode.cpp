#include "base/format.h"

namespace base {

// Placeholder until the full Unicode table lands: ASCII printable and
// everything above U+00A0 except the obvious format and separator ranges.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1) return false;
  if (r == 0xAD || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0xD800 && r <= 0xDFFF) || r == 0xFEFF || r > 0x10FFFF)
    return false;
  return true;
}

}  // namespace base
