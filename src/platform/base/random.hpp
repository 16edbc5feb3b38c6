// Per-thread random numbers seeded from the operating system; no seed can be set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <utility>

namespace hlcy {

std::mt19937_64& thread_rng();

// Uniform in [0, 1) from the top 53 of 64 random bits.
inline double random_unit() { return static_cast<double>(thread_rng()() >> 11) * 0x1.0p-53; }
// Uniform in [a, b).
inline double random_uniform(double a, double b) { return a + (b - a) * random_unit(); }
// Uniform integer in [lo, hi] (inclusive).
std::uint64_t random_int(std::uint64_t lo, std::uint64_t hi);
// Uniform boolean.
inline bool random_bool() { return (thread_rng()() >> 63) != 0; }

// Fisher–Yates, from the last element down.
template <class T>
void shuffle(std::span<T> items) {
  for (std::size_t i = items.size(); i > 1; --i) {
    std::size_t j = static_cast<std::size_t>(random_int(0, i - 1));
    using std::swap;
    swap(items[i - 1], items[j]);
  }
}

}  // namespace hlcy
