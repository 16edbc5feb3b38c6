#include "core/traj.hpp"

namespace hlcy {

Result<void> check_indices(std::span<const std::size_t> indices, std::size_t n_atoms) {
  for (std::size_t i : indices) {
    if (i >= n_atoms) return fail("Index {} is out of bounds for system with {} atoms", i, n_atoms);
  }
  return {};
}

}  // namespace hlcy
