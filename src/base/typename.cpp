/*
 * Turns a type's mangled name into a readable one, without the leading "tavrin::" on names from
 * the listed inner namespaces, and falls back to the mangled name when demangling fails.
 */
#include <tavrin/base/typename.h>

#include <cxxabi.h>

#include <cstdlib>
#include <string_view>

#include <tavrin/base/ascii.h>

namespace tavrin::base {

std::string DemangledName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return type.name();
  std::string full(name);
  std::free(name);  // NOLINT: allocated by the demangler

  static constexpr std::string_view kPrefix = "tavrin::";
  static constexpr std::string_view kLayers[] = {"base::",        "json::",        "jsonschema::",
                                                 "uritemplate::", "tavrindebug::", "jsonrpc2::"};
  std::string out;
  out.reserve(full.size());
  for (size_t i = 0; i < full.size();) {
    std::string_view rest = std::string_view(full).substr(i);
    // A name starts where the character before it cannot belong to one: the prefix counts after
    // "<" or a space, but not inside "x::tavrin::json::".
    bool starts_name = i == 0 || !(ascii::IsAlnum(full[i - 1]) ||
                                   full[i - 1] == '_' || full[i - 1] == ':');
    if (starts_name && rest.starts_with(kPrefix)) {
      std::string_view after = rest.substr(kPrefix.size());
      bool layer = false;
      for (std::string_view l : kLayers) layer = layer || after.starts_with(l);
      // Only the prefix is skipped: "tavrin::json::X" becomes "json::X", while "tavrin::X" stays
      // whole.
      if (layer) {
        i += kPrefix.size();
        continue;
      }
    }
    out.push_back(full[i++]);
  }
  return out;
}

}  // namespace tavrin::base
