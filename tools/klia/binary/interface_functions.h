// The interface library's functions by ordinal: 1-26 the board library's interface, which a
// library must export to stand in for it (under these plain names, at these ordinals), and 27
// this project's extension KLIAGetErrorState. Natively a shared object has no ordinals: the
// names alone are its interface. The names and ordinals come from the library's module
// definition (interface_exports.h, generated from src/exports/mviahlp.def).
#pragma once

#include <array>
#include <string_view>

#include "interface_exports.h"

namespace klia {

inline constexpr int kInterfaceFunctionCount = 26;
inline constexpr int kErrorStateOrdinal = 27;

static_assert(mviahlp::exports::kExports.size() == kErrorStateOrdinal &&
                  mviahlp::exports::kExports[kErrorStateOrdinal - 1].name == "KLIAGetErrorState",
              "the interface's 26 functions and the extension KLIAGetErrorState are ordinals 1-27");

// kInterfaceFunctionNames[ordinal - 1] is the name of the function of that ordinal.
inline constexpr std::array<std::string_view, kErrorStateOrdinal> kInterfaceFunctionNames = [] {
  std::array<std::string_view, kErrorStateOrdinal> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = mviahlp::exports::kExports[i].name;
  return names;
}();

}  // namespace klia
