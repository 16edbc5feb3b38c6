/*
 * Gives each thread its own Mersenne Twister, seeded once on first use, and draws random_int
 * values from it.
 */
#include "platform/base/random.hpp"

namespace hlcy {

std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return rng;
}

std::uint64_t random_int(std::uint64_t lo, std::uint64_t hi) {
  // Inclusive at both ends, so lo must not exceed hi.
  std::uniform_int_distribution<std::uint64_t> dist(lo, hi);
  return dist(thread_rng());
}

}  // namespace hlcy
