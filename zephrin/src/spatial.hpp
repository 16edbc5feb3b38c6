// The engine's cell grid for the non-bonded search is the platform's
// (platform/geometry/cell_grid.hpp), built from the engine's optional cell.
#pragma once

#include "platform/geometry/cell_grid.hpp"
#include "zephrin/src/cell.hpp"

namespace zephrin::spatial {

using CellList = hlcy::CellGrid;

}  // namespace zephrin::spatial
