// A start for the embedding that closes rings by construction: the atoms laid out by their
// distances through the bond graph (classical scaling against a set of pivot atoms), so a ring
// starts as an open loop of bond-sized steps, a cage as a cage and fused rings side by side, and no
// ring starts threaded through another. Used when a start on a line has left a molecule broken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ostrel/src/traits.hpp"
#include "ostrel/src/vsepr.hpp"

namespace ostrel {

inline constexpr std::size_t kMaxPivots = 48;  // atoms whose graph distances place the others
inline constexpr double kStartNoise = 0.15;    // Å, uniform on each coordinate, so starts differ
inline constexpr double kFragmentGap = 3.0;    // Å between the boxes of disconnected fragments

// Start positions for every atom. Hydrogens with one bond are put beside their parent, pointing
// away from its other neighbours; each connected fragment is laid out on its own, the fragments
// side by side along x. The pivots, the mirror image and the noise are drawn from the thread's
// random generator, so repeated calls give different starts of the same shape.
std::vector<Vec3> graph_distance_start(std::span<const std::uint32_t> atomic_numbers, std::span<const Bond> bonds);

}  // namespace ostrel
