#include "zephrin/src/verlet.hpp"

#include <algorithm>
#include <cmath>  // std::ceil, std::isfinite
#include <optional>
#include <utility>

#include "platform/clones.hpp"  // HLCY_TARGET_CLONES
#include "platform/error.hpp"
#include "platform/periodic.hpp"  // face_widths, round_half_away
#include "zephrin/src/interactions.hpp"
#include "zephrin/src/parallel.hpp"

namespace zephrin::verlet {
namespace {

using forcefield::System;
using forcefield::sequential::Topology;
using Window = hlcy::ArrayWindow<Vec3>;

// Pairs whose image is more cells away than this (atoms far outside the cell) are searched afresh.
constexpr long long kMaxShift = 20;
// A parallel pair pass cuts the grid into about this many chunks of at least kMinChunkAtoms atoms.
constexpr std::size_t kChunksPerGrid = 64;
constexpr std::size_t kMinChunkAtoms = 64;
// The well-depth factors of the exclusion levels a listed pair can have.
constexpr double kLevelScale[3] = {1.0, 0.5, 0.1};

// The smallest distance between two opposite faces of the cell.
double narrowest_width(const cell::UnitCell& c) {
  Vec3 w = hlcy::face_widths(c.inverse);
  return std::min({w[0], w[1], w[2]});
}

bool same_cell(const cell::UnitCell& a, const cell::UnitCell& b) {
  return a.is_periodic() == b.is_periodic() && (!a.is_periodic() || (a.matrix == b.matrix && a.inverse == b.inverse));
}

// The lattice translations n0·a + n1·b + n2·c for |n_k| ≤ reach[k], indexed as shift_index does.
struct ShiftTable {
  long long reach[3] = {0, 0, 0};
  std::vector<Vec3> shifts;

  std::size_t index(const long long n[3]) const {
    return static_cast<std::size_t>(((n[0] + reach[0]) * (2 * reach[1] + 1) + (n[1] + reach[1])) * (2 * reach[2] + 1) +
                                    (n[2] + reach[2]));
  }
};

// The table for these positions, or nothing when some image lies too many cells away.
std::optional<ShiftTable> make_shift_table(const System& s) {
  ShiftTable t;
  if (s.cell.is_periodic()) {
    double lo[3] = {0.0, 0.0, 0.0}, hi[3] = {0.0, 0.0, 0.0};
    bool any = false;
    for (const auto& a : s.atoms) {
      Vec3 f = hlcy::mul(a.position, s.cell.inverse);
      if (!std::isfinite(f[0]) || !std::isfinite(f[1]) || !std::isfinite(f[2])) continue;
      for (int k = 0; k < 3; ++k) {
        lo[k] = any ? std::min(lo[k], f[k]) : f[k];
        hi[k] = any ? std::max(hi[k], f[k]) : f[k];
      }
      any = true;
    }
    for (int k = 0; k < 3; ++k) {
      double r = std::ceil(hi[k] - lo[k]) + 1.0;
      if (!(r <= static_cast<double>(kMaxShift))) return std::nullopt;
      t.reach[k] = static_cast<long long>(r);
    }
  }
  for (long long x = -t.reach[0]; x <= t.reach[0]; ++x)
    for (long long y = -t.reach[1]; y <= t.reach[1]; ++y)
      for (long long z = -t.reach[2]; z <= t.reach[2]; ++z) {
        Vec3 v = s.cell.matrix[0] * static_cast<double>(x) + s.cell.matrix[1] * static_cast<double>(y) +
                 s.cell.matrix[2] * static_cast<double>(z);
        t.shifts.push_back(s.cell.is_periodic() ? v : Vec3{0.0, 0.0, 0.0});
      }
  return t;
}

// The pairs of one chunk of grid cells, grouped by owner; each owner's partners in the grid's order.
PairList::Chunk list_chunk(const spatial::CellList& grid, const Topology& t, const ShiftTable& table,
                           const cell::UnitCell& cell, double search2, std::size_t c0, std::size_t c1, bool& fits) {
  PairList::Chunk chunk;
  SlotWindow w = slot_window(grid, c0, c1);
  chunk.offset = w.offset;
  chunk.length = w.length;
  const std::size_t slots = grid.atoms.size();
  const bool periodic = cell.is_periodic();
  auto local = [&](std::size_t k) {
    std::size_t l = k >= w.offset ? k - w.offset : k + slots - w.offset;
    if (l >= w.length) hlcy::internal_failure("grid slot {} outside its chunk's window {}+{}", k, w.offset, w.length);
    return l;
  };
  struct Found {
    std::uint32_t a, b, code;
  };
  std::vector<Found> found;
  grid.for_each_slot_pair(c0, c1, search2, [&](std::size_t ka, std::size_t kb, const Vec3& d, double) {
    std::size_t a = grid.atoms[ka], b = grid.atoms[kb];
    if (t.kind[a] == forcefield::sequential::kNoKind || t.kind[b] == forcefield::sequential::kNoKind) return;
    double scale = b > t.exclusion_last[a] ? 1.0 : t.scale_of(a, b);
    if (scale == 0.0) return;
    std::uint32_t level = scale == 1.0 ? 0 : scale == 0.5 ? 1 : scale == 0.1 ? 2 : 3;
    if (level == 3) hlcy::internal_failure("pair list: exclusion scale {} of atoms {} and {}", scale, a, b);
    local(kb);
    long long n[3] = {0, 0, 0};
    if (periodic) {
      // The grid's image of the pair, as whole lattice vectors between the two positions.
      Vec3 f = hlcy::mul(grid.positions[ka] - grid.positions[kb] - d, cell.inverse);
      for (int k = 0; k < 3; ++k) {
        double r = hlcy::round_half_away(f[k]);  // without a branch; a non-finite f fails below
        if (!(std::abs(r) <= static_cast<double>(table.reach[k]))) {
          fits = false;
          return;
        }
        n[k] = static_cast<long long>(r);
      }
    }
    found.push_back(Found{static_cast<std::uint32_t>(ka), static_cast<std::uint32_t>(kb),
                          static_cast<std::uint32_t>(table.index(n) << 2 | level)});
  });
  // Grouped by owner with a counting sort over the window, which keeps the grid's order within
  // each owner.
  std::vector<std::uint32_t> count(w.length + 1, 0);
  for (const auto& f : found) ++count[local(f.a) + 1];
  for (std::size_t l = 0; l < w.length; ++l) {
    if (count[l + 1] == 0) continue;
    chunk.owners.push_back(static_cast<std::uint32_t>((w.offset + l) % slots));
    chunk.start.push_back(count[l + 1]);  // the owner's size, for now
  }
  for (std::size_t l = 0; l < w.length; ++l) count[l + 1] += count[l];
  chunk.partners.resize(found.size());
  for (const auto& f : found) chunk.partners[count[local(f.a)]++] = PairList::Partner{f.b, f.code};
  std::uint32_t at = 0;
  for (auto& st : chunk.start) at = std::exchange(st, at) + at;
  chunk.start.push_back(at);
  return chunk;
}

// Runs body(begin, end) over [0, n), on the pool when there is one.
template <class Body>
void over_ranges(hlcy::Pool* pool, std::size_t n, Body&& body) {
  if (pool) hlcy::parallel_for_ranges(*pool, n, 4096, body);
  else body(std::size_t{0}, n);
}

constexpr std::uint32_t kNoSlot = UINT32_MAX;

// One pass over the atoms: whether some atom has moved more than half the skin since the build (a
// non-finite displacement counts as too far, so such a list never serves twice), and the slot
// positions for this evaluation: where each slot's atom was at the build, moved by the nearest
// image of its displacement since (without a cell, simply where the atom is). `u` is complete
// only when nothing moved too far.
bool track(const PairList& list, const System& s, hlcy::Pool* pool, std::vector<Vec3>& u) {
  const double limit2 = 0.25 * list.skin * list.skin;
  const bool periodic = s.cell.is_periodic();
  u.resize(list.slot_atom.size());
  auto range = [&](std::size_t begin, std::size_t end) {
    bool moved = false;
    for (std::size_t i = begin; i < end; ++i) {
      const Vec3& p = s.atoms[i].position;
      Vec3 d = s.cell.distance_vector(p, list.reference[i]);
      moved = moved || !(hlcy::norm2(d) <= limit2);
      std::uint32_t k = list.atom_slot[i];
      if (k != kNoSlot) u[k] = periodic ? list.reference[i] + d : p;
    }
    return moved;
  };
  if (!pool) return range(0, s.atoms.size());
  auto parts = hlcy::accumulate_chunks(
      *pool, hlcy::FixedChunks{s.atoms.size(), 4096}, [](std::size_t, std::size_t, std::size_t) { return false; },
      [&](bool& moved, std::size_t begin, std::size_t end) { moved = range(begin, end); });
  return std::any_of(parts.begin(), parts.end(), [](bool m) { return m; });
}

bool stale(const PairList& list, const System& s, double cutoff) {
  return !list.built || !list.keep || !list.usable || cutoff != list.cutoff || s.atoms.size() != list.reference.size() ||
         !same_cell(s.cell, list.cell);
}

// The 12-6 term of n pairs within the cutoff, the formulas of interactions::lj_kernel written
// without branches so that they vectorise: the clamp at 0.1·x_ij and the switch become selects,
// and where the switch is off (t = 0) it gives s = 1 and ds = 0 exactly, so every pair gets the
// bits lj_kernel gives it. Multiply-adds are never fused, so every clone rounds alike.
[[HLCY_TARGET_CLONES gnu::optimize("no-trapping-math", "fp-contract=off")]]
void lj_block(const double* __restrict r2, const double* __restrict xij, const double* __restrict dij, std::size_t n,
              double r_on, double inv_span, double* __restrict energy, double* __restrict fscale) {
  for (std::size_t m = 0; m < n; ++m) {
    double r = std::sqrt(r2[m]);
    double inv_r = 1.0 / r;
    double lo = 0.1 * xij[m];
    double r_eff = r < lo ? lo : r;
    double inv_eff = 1.0 / r_eff;
    double q = xij[m] * inv_eff;
    double q2 = q * q;
    double rho = q2 * q2 * q2;
    double e0 = dij[m] * (rho * rho - 2.0 * rho);
    double f0 = 12.0 * dij[m] * (rho * rho - rho) * inv_eff;
    double t = r_eff > r_on ? (r_eff - r_on) * inv_span : 0.0;
    double t2 = t * t, t3 = t2 * t;
    double s = 1.0 - 10.0 * t3 + 15.0 * t3 * t - 6.0 * t3 * t2;
    double ds = (-30.0 * t2 + 60.0 * t3 - 30.0 * t3 * t) * inv_span;
    double f = f0 * s - e0 * ds;
    f = f > 0.0 ? (f < 10000.0 ? f : 10000.0) : (f > -500.0 ? f : -500.0);
    energy[m] = e0 * s;
    fscale[m] = f * inv_r;
  }
}

// The listed pairs of one chunk within the cutoff, owner by owner: the separations to its
// partners first (the cutoff test only counts), then the term for the pairs inside, then the
// forces, the owner's own summed on the way; local(k) maps a slot to its place in `out`.
template <class Local>
double chunk_pairs(const PairList& list, const PairList::Chunk& chunk, const Topology& t, const std::vector<Vec3>& u,
                   double rc2, std::span<Vec3> out, Local&& local) {
  const forcefield::interactions::LjCutoff cut = forcefield::interactions::LjCutoff::from_squared(rc2);
  const std::size_t kinds = t.num_kinds;
  const Vec3* shifts = list.shifts.data();
  const std::uint32_t* kind = list.slot_kind.data();
  const double* xij_table = t.xij.data();
  const double* dij_table = t.dij.data();
  constexpr std::size_t kBlock = 128;
  double dx[kBlock], dy[kBlock], dz[kBlock], r2[kBlock], xij[kBlock], dij[kBlock], e[kBlock], fs[kBlock];
  std::uint32_t hit[kBlock];
  double energy = 0.0;
  const PairList::Partner* partners = chunk.partners.data();
  for (std::size_t o = 0; o < chunk.owners.size(); ++o) {
    const std::uint32_t a = chunk.owners[o];
    const Vec3 ua = u[a];
    const std::size_t row = kind[a] * kinds;
    Vec3 fa{0.0, 0.0, 0.0};
    for (std::size_t begin = chunk.start[o], stop = chunk.start[o + 1]; begin < stop; begin += kBlock) {
      const std::size_t end = std::min<std::size_t>(stop, begin + kBlock);
      std::size_t count = 0;
      for (std::size_t k = begin; k < end; ++k) {
        const PairList::Partner& p = partners[k];
        const Vec3& ub = u[p.b];
        const Vec3& sh = shifts[p.code >> 2];
        double x = ua[0] - ub[0] - sh[0], y = ua[1] - ub[1] - sh[1], z = ua[2] - ub[2] - sh[2];
        double d2 = x * x + y * y + z * z;
        dx[count] = x;
        dy[count] = y;
        dz[count] = z;
        r2[count] = d2;
        hit[count] = static_cast<std::uint32_t>(k);
        // Bitwise, not &&: a branch on this test would be mispredicted for a third of the pairs.
        count += static_cast<std::size_t>((d2 < rc2) & (d2 > 1e-12));
      }
      for (std::size_t h = 0; h < count; ++h) {
        const PairList::Partner& p = partners[hit[h]];
        std::size_t slot = row + kind[p.b];
        xij[h] = xij_table[slot];
        dij[h] = dij_table[slot] * kLevelScale[p.code & 3];
      }
      lj_block(r2, xij, dij, count, cut.r_on, cut.inv_span, e, fs);
      for (std::size_t h = 0; h < count; ++h) {
        energy += e[h];
        Vec3 f{dx[h] * fs[h], dy[h] * fs[h], dz[h] * fs[h]};
        fa += f;
        out[local(partners[hit[h]].b)] -= f;
      }
    }
    out[local(a)] += fa;
  }
  return energy;
}

}  // namespace

SlotWindow slot_window(const spatial::CellList& g, std::size_t c0, std::size_t c1) {
  const std::size_t slots = g.atoms.size();
  const std::size_t layer = g.ny * g.nz;
  if (slots == 0 || c0 >= c1) return {};
  // A half-shell scan looks from a cell only `reach` layers of cells ahead along x (round the
  // boundary with a cell or a folded axis); the full scan of narrow cells looks every way.
  if (!g.half_shell) return {0, slots};
  const std::size_t first = c0 / layer;
  std::size_t last = (c1 - 1) / layer + g.reach;
  // A folded x axis (a long molecule without a cell) wraps round like a periodic one.
  const bool wraps = g.periodic || g.folded[0];
  if (!wraps) last = std::min(last, g.nx - 1);
  else if (last - first + 1 >= g.nx) return {0, slots};
  const std::size_t begin = g.cell_start[first * layer];
  const std::size_t end =
      last < g.nx ? g.cell_start[(last + 1) * layer] : slots + g.cell_start[(last + 1 - g.nx) * layer];
  return {begin % slots, end - begin};
}

hlcy::ChunkBounds grid_chunks(const spatial::CellList& grid) {
  // Runs of consecutive cells holding about the same number of atoms: the pair work follows the
  // atoms, and a grid over a layered system (molecules on a lattice) holds up to three times as
  // many in some layers as in others, so equal runs of cells kept most workers waiting for the
  // slowest. About 64 chunks once there are atoms enough, so that the last round of a pool of up
  // to 8 workers is short; each window adds only its `reach` layers beyond the chunk.
  const std::size_t atoms = grid.atoms.size();
  const std::size_t cells = grid.num_cells();
  const std::size_t target = std::max<std::size_t>(kMinChunkAtoms, (atoms + kChunksPerGrid - 1) / kChunksPerGrid);
  hlcy::ChunkBounds chunks;
  std::size_t next = target;
  for (std::size_t c = 1; c < cells; ++c) {
    if (grid.cell_start[c] < next) continue;
    chunks.bounds.push_back(c);
    next = grid.cell_start[c] + target;
  }
  chunks.bounds.push_back(cells);
  return chunks;
}

std::size_t PairList::pair_count() const {
  std::size_t n = 0;
  for (const auto& c : chunks) n += c.partners.size();
  return n;
}

bool needs_rebuild(const PairList& list, const System& s, double cutoff) {
  std::vector<Vec3> u;
  return stale(list, s, cutoff) || track(list, s, nullptr, u);
}

void build(PairList& list, const System& s, const Topology& t, double cutoff, hlcy::Pool* pool) {
  const std::size_t n = s.atoms.size();
  if (n > UINT32_MAX / 4) hlcy::internal_failure("pair list: {} atoms is more than it can index", n);
  ++list.builds;
  list.built = true;
  list.cutoff = cutoff;
  list.cell = s.cell;
  list.chunks.clear();
  list.slot_atom.clear();
  list.atom_slot.clear();
  list.slot_kind.clear();
  const double reach = cutoff + list.skin;
  list.keep = list.skin >= 0.0 && (!s.cell.is_periodic() || narrowest_width(s.cell) >= 2.0 * reach);
  const double search = list.keep ? reach : cutoff;
  list.reference.resize(n);
  for (std::size_t i = 0; i < n; ++i) list.reference[i] = s.atoms[i].position;
  auto table = make_shift_table(s);
  list.usable = table.has_value();
  if (!table) return;
  list.shifts = std::move(table->shifts);
  table->shifts.clear();
  spatial::CellList grid = pool ? pool->run([&] { return spatial::CellList::build_parallel(list.reference, s.cell, search); })
                                : spatial::CellList::build(list.reference, s.cell, search);
  list.slot_atom.assign(grid.atoms.begin(), grid.atoms.end());
  list.atom_slot.assign(n, kNoSlot);
  for (std::size_t k = 0; k < grid.atoms.size(); ++k) list.atom_slot[grid.atoms[k]] = static_cast<std::uint32_t>(k);
  list.slot_kind.resize(grid.atoms.size());
  for (std::size_t k = 0; k < grid.atoms.size(); ++k) list.slot_kind[k] = t.kind[grid.atoms[k]];
  const hlcy::ChunkBounds chunks = grid_chunks(grid);
  const double search2 = search * search;
  std::vector<char> fits(chunks.count(), 1);
  auto one = [&](std::size_t c) {
    bool ok = true;
    auto chunk = list_chunk(grid, t, *table, s.cell, search2, chunks.begin(c), chunks.end(c), ok);
    fits[c] = ok;
    return chunk;
  };
  if (pool) {
    list.chunks = hlcy::parallel_map_tasks(*pool, chunks.count(), one);
  } else {
    for (std::size_t c = 0; c < chunks.count(); ++c) list.chunks.push_back(one(c));
  }
  list.usable = std::all_of(fits.begin(), fits.end(), [](char f) { return f != 0; });
  if (!list.usable) list.chunks.clear();
}

double non_bonded(PairList& list, const System& s, const Topology& t, double cutoff, hlcy::Pool* pool,
                  std::span<Vec3> forces) {
  const double rc2 = cutoff * cutoff;
  if (forcefield::sequential::no_pairs_possible(rc2)) return 0.0;
  // In a cell too narrow to keep a list, every evaluation would build one: search afresh instead.
  if (s.cell.is_periodic() && !(narrowest_width(s.cell) >= 2.0 * (cutoff + list.skin))) {
    return pool ? forcefield::parallel::non_bonded_grid(*pool, s, t, cutoff, forces)
                : forcefield::sequential::non_bonded_grid(s, t, cutoff, forces);
  }
  std::vector<Vec3> u;
  if (stale(list, s, cutoff) || track(list, s, pool, u)) {
    build(list, s, t, cutoff, pool);
    if (!list.usable) {
      return pool ? forcefield::parallel::non_bonded_grid(*pool, s, t, cutoff, forces)
                  : forcefield::sequential::non_bonded_grid(s, t, cutoff, forces);
    }
    // Just built: every slot sits where its atom is.
    u.resize(list.slot_atom.size());
    over_ranges(pool, u.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) u[k] = list.reference[list.slot_atom[k]];
    });
  }
  const std::size_t slots = u.size();
  if (pool == nullptr) {
    std::vector<Vec3> by_slot(slots, Vec3{0.0, 0.0, 0.0});
    double energy = 0.0;
    for (const auto& chunk : list.chunks)
      energy += chunk_pairs(list, chunk, t, u, rc2, by_slot, [](std::size_t k) { return k; });
    for (std::size_t k = 0; k < slots; ++k) forces[list.slot_atom[k]] += by_slot[k];
    return energy;
  }
  auto parts = hlcy::parallel_map_tasks(*pool, list.chunks.size(), [&](std::size_t c) {
    const auto& chunk = list.chunks[c];
    forcefield::parallel::ChunkResult part;
    part.window.offset = chunk.offset;
    part.window.values.assign(chunk.length, Vec3{0.0, 0.0, 0.0});
    const std::size_t off = chunk.offset;
    part.energy = chunk_pairs(list, chunk, t, u, rc2, part.window.values,
                              [&](std::size_t k) { return k >= off ? k - off : k + slots - off; });
    return part;
  });
  return forcefield::parallel::add_slot_chunks(*pool, forces, std::span<const std::uint32_t>(list.slot_atom), parts);
}

}  // namespace zephrin::verlet
