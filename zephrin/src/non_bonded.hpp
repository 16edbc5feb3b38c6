// The 12-6 pairs of a force evaluation: a fresh search on the cell grid, cut into chunks of grid
// cells, and the pair list a relaxation keeps between its steps, with the kernels both run. The
// serial and the parallel evaluations call this module; it calls neither.
//
// The pair list (a Verlet list): every pair within cutoff + skin at the last build, with its
// periodic image, its parameters and its exclusion scale. An evaluation takes forces only from the listed pairs that are within the cutoff now, so
// it finds what a fresh grid search would, as long as the two largest displacements since the
// build sum to no more than the skin: no pair's separation has changed by more than its two
// atoms' displacements, so two atoms that are within the cutoff now were within cutoff + skin then.
//
// The list is rebuilt when the displacements grow beyond that and when the cell or the cutoff changes.
// A cell too narrow for a pair's image to stay the nearest one (a width below 2·(cutoff + skin))
// keeps no list: each evaluation there searches afresh. Displacements are taken by the nearest
// image, so the minimiser's wrapping of atoms into the cell is no movement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/parallel/pool.hpp"
#include "zephrin/src/cell.hpp"
#include "zephrin/src/spatial.hpp"
#include "zephrin/src/topology.hpp"

namespace zephrin::non_bonded {

using hlcy::Vec3;

// ---- the grid's chunks, shared with the fresh search ----

// The stretch of grid slots (offset, offset + 1, … modulo the slot count) that the pairs found from
// cells [c0, c1) can touch.
struct SlotWindow {
  std::size_t offset = 0;
  std::size_t length = 0;
};
SlotWindow slot_window(const spatial::CellList& grid, std::size_t c0, std::size_t c1);
// The chunks of grid cells a parallel pair pass runs over, cut where the atoms before them reach
// a multiple of a fixed share, so their boundaries depend on the grid alone.
hlcy::ChunkBounds grid_chunks(const spatial::CellList& grid);

// ---- the fresh search ----

// One chunk of a pass: its forces over the atoms (or grid slots) it touches, and its energy.
struct ChunkResult {
  hlcy::ArrayWindow<Vec3> window;
  double energy = 0.0;
};

// The 12-6 pairs from a fresh grid search, added into `forces` (one per atom); returns the energy.
// `topo` has its exclusions.
double from_search(const forcefield::System& system, const forcefield::Topology& topo, double cutoff,
                   std::span<Vec3> forces);
// The same over fixed chunks of grid cells on `pool`, summed in chunk order.
double from_search(hlcy::Pool& pool, const forcefield::System& system, const forcefield::Topology& topo,
                   double cutoff, std::span<Vec3> forces);
// The grid of a fresh search at `cutoff`, the positions copied and binned on the pool.
spatial::CellList search_grid(hlcy::Pool& pool, const forcefield::System& system, double cutoff);
// The pairs found from chunk c of `chunks` (see grid_chunks), into a window over the slots they touch.
ChunkResult search_chunk(const forcefield::Topology& topo, const spatial::CellList& grid,
                         const hlcy::ChunkBounds& chunks, double rc2, std::size_t c);

// The chunks of a pass over grid slots, in chunk order: add_to(slot_atom[k], f) for the sum f of
// their forces at slot k (summed from zero), without an array of slot sums since each atom has at
// most one slot; returns the sum of their energies.
template <class Index, class AddTo>
double add_slot_chunks(hlcy::Pool& pool, std::span<const Index> slot_atom, std::vector<ChunkResult>& parts,
                       AddTo&& add_to) {
  double energy = 0.0;
  std::vector<hlcy::ArrayWindow<Vec3>> windows;
  windows.reserve(parts.size());
  for (auto& p : parts) {
    energy += p.energy;
    windows.push_back(std::move(p.window));
  }
  hlcy::merge_windows_in_order(
      pool, slot_atom.size(), std::span<const hlcy::ArrayWindow<Vec3>>(windows), [](Vec3& a, const Vec3& b) { a += b; },
      [](std::size_t, std::span<Vec3>) {},
      [&](std::size_t lo, std::span<const Vec3> block) {
        for (std::size_t j = 0; j < block.size(); ++j) add_to(static_cast<std::size_t>(slot_atom[lo + j]), block[j]);
      });
  return energy;
}

// ---- the list ----

// The list's margin beyond the cutoff, Å: rebuilt once two atoms may have moved it between them.
inline constexpr double kDefaultSkin = 1.2;

// What a build reads of the topology's exclusions, a few bits per atom (non_bonded.cpp says how):
// for each atom the lowest atom whose exclusions reach it, and the levels of its partners near it
// in the numbering.
struct ExclusionCodes {
  std::vector<std::uint32_t> first;
  std::vector<std::uint64_t> near;
};

struct PairList {
  // A listed partner b of an owner slot a (the slot the build's scan looked from: either may hold
  // the lower atom): the pair's separation is d = u[a] − u[b] − shifts[code >> 2], where u is a
  // slot's build position moved by its atom's displacement since, and code & 3 its exclusion level
  // (scale 1, 0.5, 0.1).
  struct Partner {
    std::uint32_t b = 0;
    std::uint32_t code = 0;
  };
  // The pairs found from one fixed range of grid cells, grouped by owner (partners of owners[o]
  // are partners[start[o] .. start[o + 1]): first those with no lattice shift to apply, then from
  // shifted_from[o] on those across a periodic boundary), and the stretch of slots they touch
  // (offset, offset + 1, … modulo the slot count).
  struct Chunk {
    std::vector<std::uint32_t> owners;
    std::vector<std::uint32_t> start;
    std::vector<std::uint32_t> shifted_from;
    std::vector<Partner> partners;
    std::size_t offset = 0;
    std::size_t length = 0;
  };

  // settings
  double skin = kDefaultSkin;
  bool per_pair = false;  // every found pair takes the build's per-pair step (the tests compare the roads)
  // The caller keeps one topology, exclusions and all, for the list's whole life (a relaxation
  // does): the builds then derive its exclusion codes once, not each time.
  bool one_topology = false;

  // the state of the last build
  bool built = false;
  double cutoff = 0.0;
  bool keep = false;    // the cell is wide enough to keep the list between evaluations
  bool usable = false;  // the images fit the shift table; otherwise each evaluation searches afresh
  cell::UnitCell cell;
  std::vector<Vec3> reference;            // each atom's position at the build
  std::vector<std::uint32_t> slot_atom;   // atoms in grid order (finite positions only)
  std::vector<std::uint32_t> atom_slot;   // each atom's slot (UINT32_MAX: none)
  std::vector<std::uint32_t> slot_kind;   // their parameter kinds
  std::vector<Vec3> shifts;               // the lattice translations the pairs use
  std::vector<Chunk> chunks;
  std::size_t builds = 0;                 // how often it was built: the tests read it
  std::optional<ExclusionCodes> codes;    // kept between builds when one_topology is set

  // scratch of an evaluation, kept so that each step reuses the pages of the last: the slots'
  // positions (see Partner) and, serially, their forces
  std::vector<Vec3> positions;
  std::vector<Vec3> slot_forces;

  std::size_t pair_count() const;
};

// True when the list cannot serve an evaluation of `system` at this cutoff as it stands.
bool needs_rebuild(const PairList& list, const forcefield::System& system, double cutoff);

// Builds the list from a fresh grid search at cutoff + skin (on `pool` when given).
void build(PairList& list, const forcefield::System& system, const forcefield::Topology& topo,
           double cutoff, hlcy::Pool* pool);

// The 12-6 energy of the listed pairs within the cutoff; their forces are added into `forces`
// (one per atom). Rebuilds the list first when needs_rebuild says so; in a cell too narrow to
// keep one, it searches afresh (from_search). With a pool the pairs are
// summed chunk by chunk and the chunks in order, so the result does not depend on the pool's size.
double from_list(PairList& list, const forcefield::System& system, const forcefield::Topology& topo,
                  double cutoff, hlcy::Pool* pool, std::span<Vec3> forces);

// The pieces of from_list for a caller that runs the pair chunks among tasks of its own: ready()
// rebuilds the list when needed and readies its positions, false when this evaluation must search
// afresh instead (then from_list does); list_chunk_forces gives chunk c of list.chunks (any
// thread), whose results add_slot_chunks adds over list.slot_atom in chunk order, as from_list does.
bool ready(PairList& list, const forcefield::System& system, const forcefield::Topology& topo, double cutoff,
           hlcy::Pool* pool);
ChunkResult list_chunk_forces(const PairList& list, const forcefield::Topology& topo, double cutoff, std::size_t c);

}  // namespace zephrin::non_bonded
