// The two neighbour searches behind System::get_neighbor_list: the all-pairs test that defines
// the result, and a cell list that finds exactly the same pairs in linear time where its grid
// can guarantee that (it falls back to all pairs elsewhere).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "core/model/system.hpp"

namespace hlcy {

// Every i < j with |nearest-image difference|² < cutoff², sorted by i then j.
std::vector<NeighborPair> neighbor_list_all_pairs(const System& system, double cutoff);

// The same list through a grid of bins in fractional coordinates.
std::vector<NeighborPair> neighbor_list_cells(const System& system, double cutoff);

// Bins per cell axis the cell list would use, or nullopt when it falls back to all pairs (a
// singular or non-finite cell, non-finite positions, coordinates so large that rounding could
// move an atom across a bin, or a cutoff that leaves fewer than three bins on every axis).
std::optional<std::array<std::size_t, 3>> neighbor_grid_shape(const System& system, double cutoff);

}  // namespace hlcy
