// Small atom and bond records for the charge tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "quelm/src/solver.hpp"

namespace quelm::testing {

// Defaults to carbon (z 6) with zero formal charge, so a test sets only the atoms that differ.
struct TestAtom {
  std::uint32_t z = 6;
  float formal = 0.0f;
  std::uint32_t atomic_number() const { return z; }
  float get_formal_charge() const { return formal; }
};

struct TestBond {
  std::size_t a = 0;
  std::size_t b = 0;
  std::pair<std::size_t, std::size_t> atoms() const { return {a, b}; }
};

// Compilation fails here if either record stops meeting the solver's concepts, before any charge
// test runs.
static_assert(AtomLike<TestAtom>);
static_assert(BondLike<TestBond>);

struct TestMolecule {
  std::vector<TestAtom> atoms;
  std::vector<TestBond> bonds;
};

}  // namespace quelm::testing
