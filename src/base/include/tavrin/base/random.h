// The system's cryptographic random source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <tavrin/base/error.h>

namespace tavrin::base {

// RandomBytes returns n bytes from the kernel's cryptographic generator.
Result<std::string> RandomBytes(size_t n);

// RandomText returns n characters drawn uniformly and independently from
// alphabet (1 to 256 distinct bytes; anything else aborts), e.g. a session
// identifier of 26 characters of "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567".
Result<std::string> RandomText(size_t n, std::string_view alphabet);

}  // namespace tavrin::base
