// The relaxation arguments every relax method shares: (steps=None, threshold=None, verbose=True,
// num_threads=0, cutoff=6.0, history_size=10), read into one settings record.
#pragma once

#include <cstddef>
#include <optional>

#include "core/builder/relax.hpp"
#include "platform/pool.hpp"  // kMaxPoolWorkers
#include "python/binding.hpp"

namespace hlcy::py {

// Reads the six arguments starting at parameter `first`; steps and threshold default to 1000
// and 1.0 when None.
inline RelaxParams relax_params(const Call& c, std::size_t first) {
  RelaxParams p;
  p.steps = c.get<std::optional<std::size_t>>(first).value_or(1000);
  p.threshold = c.get<std::optional<double>>(first + 1).value_or(1.0);
  p.verbose = c.get<bool>(first + 2);
  p.num_threads = c.get<std::size_t>(first + 3);
  p.cutoff = c.get<double>(first + 4);
  p.history_size = c.get<std::size_t>(first + 5);
  // Refused here, before the relaxation starts, rather than when its first pool cannot be made.
  if (p.num_threads > kMaxPoolWorkers) {
    raise(ErrorKind::value, "num_threads must be at most {}, got {}", kMaxPoolWorkers, p.num_threads);
  }
  return p;
}

}  // namespace hlcy::py
