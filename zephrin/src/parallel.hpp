// The parallel passes of one force evaluation: every pass splits its range into tasks, each task
// adds into the private force buffer of the worker running it, and the buffers are added up
// element by element at the end, so no two tasks ever write the same memory.
#pragma once

#include "zephrin/src/forcefield.hpp"
#include "zephrin/src/sequential.hpp"

namespace zephrin::forcefield::parallel {

// The exclusion lists of every atom, computed over atoms in parallel.
void fill_exclusions_parallel(sequential::Topology& topo);

}  // namespace zephrin::forcefield::parallel
