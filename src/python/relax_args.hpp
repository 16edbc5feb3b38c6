// The relaxation arguments every relax method shares, their one signature and the reading of them
// into one settings record.
#pragma once

#include <cstddef>
#include <optional>

#include "core/builder/relax.hpp"
#include "platform/parallel/pool.hpp"  // kMaxPoolWorkers
#include "python/binding.hpp"

namespace hlcy::py {

// The signature of Builder.relax, Molecule.relax and System.relax; relax_params reads its
// parameters by position, so the two change together.
inline constexpr const char* kRelaxSignature =
    "relax($self, steps=None, threshold=None, verbose=True, num_threads=0, cutoff=6.0, history_size=10)";

// Reads the arguments of a call made with kRelaxSignature; steps and threshold default to 1000
// and 1.0 when None.
inline RelaxParams relax_params(const Call& c) {
  RelaxParams p;
  p.steps = c.get<std::optional<std::size_t>>(0).value_or(1000);
  p.threshold = c.get<std::optional<double>>(1).value_or(1.0);
  p.verbose = c.get<bool>(2);
  p.num_threads = c.get<std::size_t>(3);
  p.cutoff = c.get<double>(4);
  p.history_size = c.get<std::size_t>(5);
  // Refused here, before the relaxation starts, rather than when its first pool cannot be made.
  if (p.num_threads > kMaxPoolWorkers) {
    raise(ErrorKind::value, "num_threads must be at most {}, got {}", kMaxPoolWorkers, p.num_threads);
  }
  return p;
}

}  // namespace hlcy::py
