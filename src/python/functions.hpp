// The module functions: analyses of Python trajectories, the ways to make a System, and the two
// commands run from an argument vector.
#pragma once

#include "python/binding.hpp"

namespace hlcy::py {

// Registers the functions in the module, in their fixed order.
void add_functions(PyObject* module);

}  // namespace hlcy::py
