// The toolkit's version, written once in CMakeLists.txt's project() and passed in by the build as
// the string literal HLCY_VERSION (a literal, so banners can be joined to it at compile time).
#pragma once

#ifndef HLCY_VERSION
#error "HLCY_VERSION comes from CMakeLists.txt; build through CMake"
#endif

namespace hlcy {

inline constexpr const char* kVersion = HLCY_VERSION;

}  // namespace hlcy
