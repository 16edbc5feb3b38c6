// Giving a molecule template its 3-D shape and making sure the shape holds together: the
// VSEPR-style embedding and the UFF pre-relaxation, then a check for stretched bonds and atoms
// pressed into each other. A template that fails the check starts again from a layout by graph
// distances, which closes every ring by construction; one that never passes is an error, never a
// result.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/types.hpp"
#include "ostrel/src/check.hpp"
#include "ostrel/src/optimizer.hpp"
#include "platform/base/error.hpp"

namespace hlcy::embed {

// The embedding every template gets.
inline constexpr ostrel::VseprOptimizer kEmbedding{.step = 0.15, .max_iterations = 1500};
// Starts tried in all: the template's own positions, then layouts by graph distance. A SMILES
// template's start on a line leaves about 1 build in 20 of drug-like molecules broken, most builds
// of cages and steroids and every build of a ring of 50 atoms or more; a graph-distance start
// about 1 in 200, most of them placeholders ("R") the relaxation left behind before it moved them
// as hydrogens.
inline constexpr std::size_t kMaxStarts = 6;

struct Options {
  std::size_t max_starts = kMaxStarts;
  // Begin from the template's own positions (the usual road); false goes straight to the other
  // starts.
  bool own_start_first = true;
  // Embed each start before the pre-relaxation. A polymer chain is laid out from relaxed monomers
  // and only relaxed: embedding it from scratch would lose the handedness its layout gives it.
  bool embed = true;
  // The positions of the next start after a failed one; empty means a layout by graph distances
  // (ostrel::graph_distance_start).
  std::function<std::vector<Vec3>()> next_start = {};
  // The relaxation of each start; empty means the fixed pre-relaxation (relax::pre_relax).
  std::function<void(MoleculeTemplate&)> relax = {};
};

// The check of a finished template (ostrel::check_embedding on its atoms and bonds).
ostrel::EmbeddingFaults check_template(const MoleculeTemplate& t);

// What the check found, for a message: "2 bonds stretched, the worst 3-7 (C-C) 2.41 Å long
// (at most 1.90 Å); 1 pair of atoms too close, the closest 4 and 12 (C, H) 0.52 Å apart (at least
// 0.90 Å)". Empty when the template passed.
std::string describe_faults(const MoleculeTemplate& t, const ostrel::EmbeddingFaults& faults);

// Embeds and pre-relaxes `t` until it passes the check. On failure `t` is left as it was and the
// error reads "Could not embed {what}: after {n} starts it still has {faults}" (the faults of the
// last start).
// Bonds must name atoms of `t` (a broken invariant otherwise).
Result<void> embed_template(MoleculeTemplate& t, std::string_view what, const Options& options = {});

}  // namespace hlcy::embed
