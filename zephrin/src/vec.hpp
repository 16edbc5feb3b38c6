// The platform's vector arithmetic, visible inside the engine's namespaces: Vec3 is a std::array,
// so its operators are not found by argument-dependent lookup.
#pragma once

#include "platform/geometry/vec3.hpp"

namespace zephrin {

using hlcy::Mat3;
using hlcy::Vec3;
using hlcy::operator+;
using hlcy::operator-;
using hlcy::operator*;
using hlcy::operator/;
using hlcy::operator+=;
using hlcy::operator-=;
using hlcy::operator*=;

}  // namespace zephrin
