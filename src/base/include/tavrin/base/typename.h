// Readable names of C++ types, for messages.
#pragma once

#include <string>
#include <typeinfo>

namespace tavrin::base {

// DemangledName renders a type the way messages name it: demangled, with
// the engine's lower layers under their own names (tavrin::jsonrpc2::ID
// reads jsonrpc2::ID) while the protocol engine's records keep theirs
// (tavrin::CallToolResult).
std::string DemangledName(const std::type_info& type);

}  // namespace tavrin::base
