#include "zephrin/src/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <bit>  // std::countr_zero
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <thread>  // std::this_thread::yield
#include <utility>

#include "platform/base/error.hpp"
#include "zephrin/src/interactions.hpp"
#include "zephrin/src/non_bonded.hpp"

namespace zephrin::forcefield::parallel {
namespace {

using sequential::Accumulator;
using Window = hlcy::ArrayWindow<Vec3>;

// Chunk lengths of the bonded passes: small enough that a few thousand atoms keep every worker
// busy, large enough that a chunk's windows of atoms are mostly its own.
constexpr std::size_t kBondedChunk = 256;
constexpr std::size_t kExclusionChunk = 64;

enum class Term { kBond, kAngle, kTorsion, kInversion };

// f(atom) for every atom the term at index k touches (repeats included): a bond's two atoms; the
// dihedrals about bond k: its atoms and their neighbours; an atom's angles or inversion: the atom
// and its neighbours.
template <class F>
void for_each_touched(const System& s, const Topology& t, Term term, std::size_t k, F&& f) {
  auto with_neighbours = [&](std::size_t atom) {
    f(atom);
    for (std::size_t n : t.neighbors_of(atom)) f(n);
  };
  switch (term) {
    case Term::kBond: f(s.bonds[k].i); f(s.bonds[k].j); return;
    case Term::kTorsion: with_neighbours(s.bonds[k].i); with_neighbours(s.bonds[k].j); return;
    default: with_neighbours(k);
  }
}

// A chunk whose atoms span more than this many times its count of terms marks which of them it
// touches and keeps a buffer per stretch of them; a compact chunk (the molecules of a packed
// cell) keeps one buffer over its span, without the second pass.
constexpr std::size_t kSpreadFactor = 1;
// Bridged gaps, in buckets, and the most buffers one chunk keeps (beyond it the narrowest gaps
// are bridged too).
constexpr std::size_t kBridgedBuckets = 4;
constexpr std::size_t kMaxStretches = 16;

}  // namespace

std::vector<Stretch> stretches_of(const TouchedBuckets& touched, std::size_t hi) {
  // Runs of marked buckets [b0, b1], joined across short gaps.
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t w = 0; w < touched.bits.size(); ++w)
    for (std::uint64_t word = touched.bits[w]; word != 0; word &= word - 1) {
      const std::size_t b = w * 64 + static_cast<std::size_t>(std::countr_zero(word));
      if (!runs.empty() && b - runs.back().second <= kBridgedBuckets) runs.back().second = b;
      else runs.emplace_back(b, b);
    }
  if (runs.size() > kMaxStretches) {
    // Bridge the narrowest gaps (and any as narrow as the widest of them) in one pass, so that
    // atoms scattered over many runs cost linear time.
    std::vector<std::size_t> gaps;
    gaps.reserve(runs.size() - 1);
    for (std::size_t p = 0; p + 1 < runs.size(); ++p) gaps.push_back(runs[p + 1].first - runs[p].second);
    const std::size_t bridged = runs.size() - kMaxStretches;
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(bridged - 1), gaps.end());
    const std::size_t widest = gaps[bridged - 1];
    std::size_t kept = 0;
    for (std::size_t p = 1; p < runs.size(); ++p) {
      if (runs[p].first - runs[kept].second <= widest) runs[kept].second = runs[p].second;
      else runs[++kept] = runs[p];
    }
    runs.resize(kept + 1);
  }
  std::vector<Stretch> out;
  out.reserve(runs.size());
  for (auto [b0, b1] : runs)
    out.push_back(Stretch{touched.lo + 64 * b0, std::min(hi, touched.lo + 64 * b1 + 63)});
  return out;
}

namespace {

// The bonded loops of `terms` as one parallel loop. Chunk c takes the c-th share of every term's
// range (bonds or atoms, cut in the same proportions), so one chunk holds all the terms of about
// the same atoms and one buffer covers them: a quarter of the windows to merge that one chunk
// per term and range gave, and every chunk about as heavy as the next. A chunk's windows cover
// the atoms its terms touch, one window over their whole span unless they fall into distant
// clusters (a molecule whose hydrogens come after all its heavy atoms), then one per cluster, so
// the windows of a long chain stay as short as its chunks; the windows are appended to `out` in
// chunk order (a chunk's own in ascending order, disjoint, so each atom's sum keeps its order).
// Chunks of another pass to run in the same parallel loop (so the evaluation waits for its workers
// once): `count` of them, `run(c)` giving chunk c's forces and energy.
using non_bonded::ChunkResult;
struct OtherChunks {
  std::size_t count = 0;
  std::function<ChunkResult(std::size_t)> run;
};

// How the bonded passes cut their terms: `count` chunks, chunk c taking the c-th share of every
// term's range (bonds or atoms): [n·c / count, n·(c + 1) / count).
struct BondedChunks {
  const System& s;
  std::initializer_list<Term> terms;
  std::size_t count = 0;

  BondedChunks(const System& system, std::initializer_list<Term> t) : s(system), terms(t) {
    std::size_t longest = 0;
    for (Term term : terms) longest = std::max(longest, range_size(term));
    count = hlcy::FixedChunks{longest, kBondedChunk}.count();
  }
  std::size_t range_size(Term term) const {
    return term == Term::kBond || term == Term::kTorsion ? s.bonds.size() : s.atoms.size();
  }
  std::pair<std::size_t, std::size_t> share(Term term, std::size_t c) const {
    const std::size_t n = range_size(term);
    return {n * c / count, n * (c + 1) / count};
  }
};

constexpr std::initializer_list<Term> kAllTerms = {Term::kBond, Term::kAngle, Term::kTorsion, Term::kInversion};

// The stretches of atoms chunk c's terms touch, one over their whole span unless they fall into
// distant clusters; none when they touch no atom.
void chunk_stretches(const Topology& t, const BondedChunks& chunks, std::size_t c, std::vector<Stretch>& out) {
  const System& s = chunks.s;
  std::size_t lo = SIZE_MAX, hi = 0, size = 0;
  for (Term term : chunks.terms) {
    auto [begin, end] = chunks.share(term, c);
    size += end - begin;
    for (std::size_t k = begin; k < end; ++k)
      for_each_touched(s, t, term, k, [&](std::size_t a) {
        lo = std::min(lo, a);
        hi = std::max(hi, a);
      });
  }
  if (lo > hi) return;
  if (hi - lo + 1 <= kSpreadFactor * size) {
    out.push_back(Stretch{lo, hi});
    return;
  }
  TouchedBuckets touched = TouchedBuckets::over(lo, hi);
  for (Term term : chunks.terms) {
    auto [begin, end] = chunks.share(term, c);
    for (std::size_t k = begin; k < end; ++k) for_each_touched(s, t, term, k, [&](std::size_t a) { touched.add(a); });
  }
  for (const Stretch& st : stretches_of(touched, hi)) out.push_back(st);
}

// Each neighbour entry's separation, written by the leading units of run_terms' loop and read by
// its bonded units (every entry, so the table starts uninitialised).
struct SeparationTable {
  std::unique_ptr<Vec3[]> values;
  std::size_t size = 0;
  std::span<const Vec3> view() const { return {values.get(), size}; }
};

// Bonds per unit of the separation table.
constexpr std::size_t kSeparationChunk = 2048;

// `other`'s chunks come back in `other_out`, in their order; they are run first, being the
// heavier ones. `layout`, when given, holds the chunks' stretches (made for these terms).
//
// The loop's units are, in order: the separation table's, `other`'s chunks, the bonded chunks.
// The units start in index order, so by the time a bonded unit starts every table unit has
// started, and it waits only for those still running (in practice none: the pair chunks run in
// between). One loop instead of a loop for the table and one for the terms.
void run_terms(hlcy::Pool& pool, const System& s, const Topology& t, std::initializer_list<Term> terms,
               PassResults& out, const OtherChunks* other = nullptr, std::vector<ChunkResult>* other_out = nullptr,
               const BondedLayout* layout = nullptr) {
  const BondedChunks chunks(s, terms);
  const std::size_t count = chunks.count;
  if (layout != nullptr && layout->start.size() != count + 1)
    hlcy::internal_failure("bonded passes: a layout of {} chunks for {}", layout->start.size() - 1, count);
  struct Part {
    std::vector<Window> windows;
    double energy[4] = {0.0, 0.0, 0.0, 0.0};
  };
  SeparationTable table{std::unique_ptr<Vec3[]>(new Vec3[t.neighbors.size()]), t.neighbors.size()};
  const std::span<const Vec3> separations = table.view();
  const hlcy::FixedChunks table_units{s.bonds.size(), kSeparationChunk};
  const std::size_t leading = table_units.count();
  std::atomic<std::size_t> table_done{0};
  const std::size_t first = other ? other->count : 0;
  auto parts = hlcy::parallel_map_tasks(pool, leading + first + count, [&](std::size_t unit) {
    Part r;
    if (unit < leading) {
      // Counted even when it throws, so that no bonded unit waits for it: the loop rethrows.
      struct Count {
        std::atomic<std::size_t>& done;
        ~Count() { done.fetch_add(1, std::memory_order_release); }
      } counted{table_done};
      sequential::entry_separations(s, t, table_units.begin(unit), table_units.end(unit),
                                    std::span<Vec3>(table.values.get(), table.size));
      return r;
    }
    const std::size_t task = unit - leading;
    if (task < first) {
      ChunkResult o = other->run(task);
      r.windows.push_back(std::move(o.window));
      r.energy[0] = o.energy;
      return r;
    }
    const std::size_t c = task - first;
    while (table_done.load(std::memory_order_acquire) < leading) std::this_thread::yield();
    std::vector<Stretch> own;
    std::span<const Stretch> stretches;
    if (layout != nullptr) {
      stretches = std::span<const Stretch>(layout->stretches).subspan(layout->start[c], layout->start[c + 1] - layout->start[c]);
    } else {
      chunk_stretches(t, chunks, c, own);
      stretches = own;
    }
    if (stretches.empty()) return r;
    for (const Stretch& st : stretches)
      r.windows.push_back(Window{st.first, std::vector<Vec3>(st.last - st.first + 1, Vec3{0.0, 0.0, 0.0})});
    Window& near = r.windows.front();
    const std::span<Window> far = std::span<Window>(r.windows).subspan(1);
    for (Term term : terms) {
      auto [begin, end] = chunks.share(term, c);
      Accumulator acc{near.values, 0.0, near.offset, far.empty() ? SIZE_MAX : far.front().offset, far};
      switch (term) {
        case Term::kBond: sequential::bond_forces(s, t, separations, begin, end, acc); break;
        case Term::kAngle: sequential::angle_forces(s, t, separations, begin, end, acc); break;
        case Term::kTorsion: sequential::torsion_forces(s, t, separations, begin, end, acc); break;
        case Term::kInversion: sequential::inversion_forces(s, t, separations, begin, end, acc); break;
      }
      r.energy[static_cast<int>(term)] = acc.energy;
    }
    return r;
  });
  for (std::size_t i = leading; i < leading + first; ++i)
    other_out->push_back(ChunkResult{std::move(parts[i].windows.front()), parts[i].energy[0]});
  double energy[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t i = leading + first; i < parts.size(); ++i) {
    auto& p = parts[i];
    for (int k = 0; k < 4; ++k) energy[k] += p.energy[k];
    for (auto& w : p.windows) out.windows.push_back(std::move(w));
  }
  out.energy.bond += energy[0];
  out.energy.angle += energy[1];
  out.energy.torsion += energy[2];
  out.energy.torsion += energy[3];
}

}  // namespace

void compute_bonded_forces_parallel(hlcy::Pool& pool, const System& s, const Topology& t, PassResults& out) {
  run_terms(pool, s, t, kAllTerms, out);
}

BondedLayout bonded_layout(hlcy::Pool& pool, const System& s, const Topology& t) {
  const BondedChunks chunks(s, kAllTerms);
  auto per_chunk = hlcy::parallel_map_tasks(pool, chunks.count, [&](std::size_t c) {
    std::vector<Stretch> out;
    chunk_stretches(t, chunks, c, out);
    return out;
  });
  BondedLayout layout;
  layout.start.reserve(chunks.count + 1);
  layout.start.push_back(0);
  for (const auto& c : per_chunk) {
    layout.stretches.insert(layout.stretches.end(), c.begin(), c.end());
    layout.start.push_back(layout.stretches.size());
  }
  return layout;
}

EnergyTerms evaluate_parallel(hlcy::Pool& pool, System& system, const Topology& topo, double cutoff,
                              non_bonded::PairList* list, const BondedLayout* layout) {
  auto& atoms = system.atoms;
  if (topo.params.size() != atoms.size())
    hlcy::internal_failure("force evaluation: a topology of {} atoms for {}", topo.params.size(), atoms.size());
  const std::size_t n = atoms.size();
  PassResults passes;
  // The pair chunks run in the bonded terms' parallel loop, so the evaluation waits for its
  // workers once: those of a kept list that serves this evaluation, else those of a fresh search
  // (a list cannot serve in a cell too narrow to keep one, or where it cannot index the images).
  const double rc2 = cutoff * cutoff;
  const bool listed = list != nullptr && non_bonded::ready(*list, system, topo, cutoff, &pool);
  const bool search = !listed && !no_pairs_possible(rc2);
  std::optional<spatial::CellList> grid;
  hlcy::ChunkBounds grid_chunks;
  OtherChunks pairs;
  std::vector<ChunkResult> pair_parts;
  if (listed) {
    pairs = OtherChunks{list->chunks.size(),
                        [&](std::size_t c) { return non_bonded::list_chunk_forces(*list, topo, cutoff, c); }};
  }
  if (search) {
    grid.emplace(non_bonded::search_grid(pool, system, cutoff));
    grid_chunks = non_bonded::grid_chunks(*grid);
    pairs = OtherChunks{grid_chunks.count(), [&](std::size_t c) {
                          return non_bonded::search_chunk(topo, *grid, grid_chunks, rc2, c);
                        }};
  }
  run_terms(pool, system, topo, kAllTerms, passes, search || listed ? &pairs : nullptr, &pair_parts, layout);
  // The bonded sums set the atoms' forces block by block on the workers, each block starting from
  // zero, and the pair sums are added to them there: no force array of the evaluation's own.
  hlcy::merge_windows_in_order(
      pool, n, std::span<const Window>(passes.windows), [](Vec3& a, const Vec3& b) { a += b; },
      [](std::size_t, std::span<Vec3>) {},
      [&](std::size_t lo, std::span<const Vec3> block) {
        for (std::size_t j = 0; j < block.size(); ++j) atoms[lo + j].force = block[j];
      });
  EnergyTerms e = passes.energy;
  auto add_to = [&](std::size_t a, const Vec3& f) { atoms[a].force += f; };
  if (listed) e.vdw = non_bonded::add_slot_chunks(pool, std::span<const std::uint32_t>(list->slot_atom), pair_parts, add_to);
  else if (search) e.vdw = non_bonded::add_slot_chunks(pool, std::span<const std::size_t>(grid->atoms), pair_parts, add_to);
  e.total = e.bond + e.angle + e.torsion + e.vdw;
  return e;
}

void fill_exclusions_parallel(hlcy::Pool& pool, Topology& t) {
  const std::size_t n = t.params.size();
  struct Part {
    std::vector<Exclusion> list;
    std::vector<std::size_t> counts;  // entries per atom of the chunk
  };
  const hlcy::FixedChunks chunks{n, kExclusionChunk};
  auto parts = hlcy::accumulate_chunks(
      pool, chunks, [](std::size_t, std::size_t, std::size_t) { return Part{}; },
      [&](Part& p, std::size_t begin, std::size_t end) {
        std::vector<std::uint64_t> scratch;
        p.counts.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
          std::size_t before = p.list.size();
          exclusions_of(t, i, p.list, scratch);
          p.counts.push_back(p.list.size() - before);
        }
      });
  // Only the per-chunk totals are summed in series; each chunk then writes its own stretch of
  // the starts, the flat list and the last partners.
  std::vector<std::size_t> part_start(parts.size() + 1, 0);
  for (std::size_t c = 0; c < parts.size(); ++c) part_start[c + 1] = part_start[c] + parts[c].list.size();
  std::vector<std::size_t> start(n + 1);
  start[0] = 0;
  t.exclusions.resize(part_start.back());
  t.exclusion_last.resize(n);
  hlcy::parallel_for(pool, parts.size(), [&](std::size_t c) {
    const Part& p = parts[c];
    std::copy(p.list.begin(), p.list.end(), t.exclusions.begin() + static_cast<std::ptrdiff_t>(part_start[c]));
    std::size_t at = part_start[c];
    for (std::size_t k = 0; k < p.counts.size(); ++k) {
      const std::size_t i = chunks.begin(c) + k;
      at += p.counts[k];
      start[i + 1] = at;
      t.exclusion_last[i] = p.counts[k] == 0 ? i : t.exclusions[at - 1].partner;
    }
  });
  t.exclusion_start = std::move(start);
}

}  // namespace zephrin::forcefield::parallel

namespace zephrin::forcefield {

EnergyTerms System::compute_forces_parallel(hlcy::Pool& pool, double cutoff) {
  Topology topo = prepare_topology(*this);
  if (!no_pairs_possible(cutoff * cutoff)) parallel::fill_exclusions_parallel(pool, topo);
  return parallel::evaluate_parallel(pool, *this, topo, cutoff, nullptr);
}

}  // namespace zephrin::forcefield
