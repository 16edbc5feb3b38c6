// The UFF interaction terms, one pure function each: energy (kcal/mol) and forces (kcal/mol/Å)
// of one bond, angle, torsion, inversion centre or non-bonded pair from its geometry (Å).
// Separations are nearest images taken by the caller. A term returns nothing when a needed atom
// has no parameter row or the geometry is degenerate; the caller then adds nothing.
#pragma once

#include <algorithm>  // std::min, std::max
#include <cmath>
#include <cstddef>
#include <optional>
#include <string_view>

#include "zephrin/src/vec.hpp"
#include "zephrin/src/params.hpp"

namespace zephrin::forcefield::interactions {

using hlcy::cross;
using hlcy::dot;
using hlcy::norm;
using hlcy::norm2;
using hlcy::Vec3;
using params::UffParams;

struct PairResult {
  double energy = 0.0;
  Vec3 force_i{0.0, 0.0, 0.0};  // the force on j is its negative
};

struct AngleResult {
  double energy = 0.0;
  Vec3 force_i{0.0, 0.0, 0.0};
  Vec3 force_j{0.0, 0.0, 0.0};
  Vec3 force_k{0.0, 0.0, 0.0};
};

struct TorsionResult {
  double energy = 0.0;
  Vec3 force_i{0.0, 0.0, 0.0};
  Vec3 force_j{0.0, 0.0, 0.0};
  Vec3 force_k{0.0, 0.0, 0.0};
  Vec3 force_l{0.0, 0.0, 0.0};
};

struct InversionResult {
  double energy = 0.0;
  Vec3 force_centre{0.0, 0.0, 0.0};
  Vec3 force_neighbour{0.0, 0.0, 0.0};  // added to each of the three neighbours
};

// Bond stretch, d = pos_i − pos_j. Harmonic about the UFF rest length with bond-order and
// electronegativity corrections; the radial force is clamped to ±1000 so a wildly stretched start
// geometry cannot throw atoms across the box.
std::optional<PairResult> calculate_bond(float order, const UffParams& pi, const UffParams& pj, const Vec3& d);
std::optional<PairResult> calculate_bond(float order, std::string_view type_i, std::string_view type_j,
                                         const Vec3& d);

// What a bond's term depends on besides its geometry: the rest length r0 (Å) and the force
// constant k (kcal/mol/Å²). A relaxation computes them once per bond, not once per step.
struct BondConstants {
  double r0 = 0.0;
  double k = 0.0;
};
BondConstants bond_constants(float order, const UffParams& pi, const UffParams& pj);
// One bond with its constants (calculate_bond without the per-step constants). The three kernels
// are inline: the evaluation calls them once per term, and inlined the result needs no memory.
inline std::optional<PairResult> bond_kernel(const Vec3& d, const BondConstants& c) {
  double r = norm(d);
  if (r < 1e-6) return std::nullopt;
  double dr = r - c.r0;
  double f = std::clamp(-c.k * dr, -1000.0, 1000.0);
  return PairResult{0.5 * c.k * dr * dr, d * (f / r)};
}

// Angle bend at centre j, u = pos_i − pos_j, w = pos_k − pos_j: the UFF cosine expansion, or
// K·(1 + cos θ) for a linear centre. Forces on i and k are clamped per component to ±2000.
std::optional<AngleResult> calculate_angle(const UffParams& pi, const UffParams& pj, const UffParams& pk,
                                           const Vec3& u, const Vec3& w);
std::optional<AngleResult> calculate_angle(std::string_view type_i, std::string_view type_j,
                                           std::string_view type_k, const Vec3& u, const Vec3& w);

// The constants of one angle i–j–k: the force constant kk (kcal/mol) and the cosine expansion's
// coefficients E = kk·(cc0 + c1·cos θ + c2·cos 2θ) about θ0 (c0 = cos θ0), or E = kk·(1 + cos θ)
// when the centre is linear.
struct AngleConstants {
  double kk = 0.0;
  double c1 = 0.0;
  double c2 = 0.0;
  double cc0 = 0.0;
  bool linear = false;
};
AngleConstants angle_constants(const UffParams& pi, const UffParams& pj, const UffParams& pk);
// N angles side by side, a structure of arrays: the separations u, w by component, each one's
// constants (`linear` 1 or 0), and what angle_lanes leaves: energy, the three forces, and whether
// the geometry is degenerate (then the term adds nothing). The flags are doubles, as wide as the
// numbers they choose between, so that the lanes vectorise.
template <std::size_t N>
struct AngleLanes {
  double u[3][N], w[3][N];
  double kk[N], c1[N], c2[N], cc0[N], linear[N];
  double energy[N];
  double fi[3][N], fj[3][N], fk[3][N];
  double degenerate[N];
};

// The angle term on every lane of x: the one body of angle_kernel and of the evaluation's blocks
// of angles, each lane's operations in the same order whatever N (the clamps as selects).
template <std::size_t N>
[[gnu::always_inline, gnu::optimize("no-trapping-math", "fp-contract=off")]] inline void angle_lanes(AngleLanes<N>& x) {
  auto clamp = [](double v, double lo, double hi) { return v < lo ? lo : (hi < v ? hi : v); };
  for (std::size_t l = 0; l < N; ++l) {
    const double ux = x.u[0][l], uy = x.u[1][l], uz = x.u[2][l];
    const double wx = x.w[0][l], wy = x.w[1][l], wz = x.w[2][l];
    const double lu = std::sqrt(ux * ux + uy * uy + uz * uz), lw = std::sqrt(wx * wx + wy * wy + wz * wz);
    x.degenerate[l] = (lu < 1e-6 ? 1.0 : 0.0) + (lw < 1e-6 ? 1.0 : 0.0);
    const double inv_uw = 1.0 / (lu * lw);
    const double cos_t = clamp((ux * wx + uy * wy + uz * wz) * inv_uw, -1.0, 1.0);
    const bool linear = x.linear[l] != 0.0;
    const double kk = x.kk[l], c1 = x.c1[l], c2 = x.c2[l];
    x.energy[l] = linear ? kk * (1.0 + cos_t) : kk * (x.cc0[l] + c1 * cos_t + c2 * (2.0 * cos_t * cos_t - 1.0));
    const double g = linear ? kk : kk * (c1 + 4.0 * c2 * cos_t);
    const double ng = -g, qu = cos_t / (lu * lu), qw = cos_t / (lw * lw);
    // A near-linear start geometry makes the gradient steep; the clamp keeps one step sane.
    const double fix = clamp((wx * inv_uw - ux * qu) * ng, -2000.0, 2000.0);
    const double fiy = clamp((wy * inv_uw - uy * qu) * ng, -2000.0, 2000.0);
    const double fiz = clamp((wz * inv_uw - uz * qu) * ng, -2000.0, 2000.0);
    const double fkx = clamp((ux * inv_uw - wx * qw) * ng, -2000.0, 2000.0);
    const double fky = clamp((uy * inv_uw - wy * qw) * ng, -2000.0, 2000.0);
    const double fkz = clamp((uz * inv_uw - wz * qw) * ng, -2000.0, 2000.0);
    x.fi[0][l] = fix, x.fi[1][l] = fiy, x.fi[2][l] = fiz;
    x.fk[0][l] = fkx, x.fk[1][l] = fky, x.fk[2][l] = fkz;
    x.fj[0][l] = -(fix + fkx), x.fj[1][l] = -(fiy + fky), x.fj[2][l] = -(fiz + fkz);
  }
}

// One angle with its constants (calculate_angle without the per-step constants).
inline std::optional<AngleResult> angle_kernel(const Vec3& u, const Vec3& w, const AngleConstants& c) {
  AngleLanes<1> x;
  for (int k = 0; k < 3; ++k) x.u[k][0] = u[k], x.w[k][0] = w[k];
  x.kk[0] = c.kk, x.c1[0] = c.c1, x.c2[0] = c.c2, x.cc0[0] = c.cc0, x.linear[0] = c.linear ? 1.0 : 0.0;
  angle_lanes(x);
  if (x.degenerate[0] != 0.0) return std::nullopt;
  auto lane = [](const double (&f)[3][1]) { return Vec3{f[0][0], f[1][0], f[2][0]}; };
  return AngleResult{x.energy[0], lane(x.fi), lane(x.fj), lane(x.fk)};
}

// Torsion i–j–k–l with b1 = pos_j − pos_i, b2 = pos_k − pos_j, b3 = pos_l − pos_k; the barrier
// comes from the central atoms and the central bond order (n = 2 above order 1.2, else n = 3).
std::optional<TorsionResult> calculate_torsion(const Vec3& b1, const Vec3& b2, const Vec3& b3,
                                               const UffParams& pj, const UffParams& pk, float order);
std::optional<TorsionResult> calculate_torsion(const Vec3& b1, const Vec3& b2, const Vec3& b3,
                                               std::string_view type_j, std::string_view type_k, float order);

// The barrier of every dihedral about one central bond: V = 5·√(v_sp3_j·v_sp3_k), and above
// order 1.2 multiplicity 2 with V·(1 + 4.18·(order − 1)); else multiplicity 3.
struct TorsionBarrier {
  double v = 0.0;
  bool twofold = false;
};
TorsionBarrier torsion_barrier(const UffParams& pj, const UffParams& pk, float order);
// N dihedrals side by side, a structure of arrays: the separations b1, b2, b3 by component, each
// one's barrier, and what torsion_lanes leaves: energy, the four forces, and whether the geometry
// is degenerate (then the term adds nothing). The flags are doubles, 1 or 0, as wide as the
// numbers they choose between, so that the lanes vectorise.
template <std::size_t N>
struct TorsionLanes {
  double b1[3][N], b2[3][N], b3[3][N];
  double v[N];
  double twofold[N];
  double energy[N];
  double fi[3][N], fj[3][N], fk[3][N], fl[3][N];
  double degenerate[N];
};

// The dihedral term on every lane of x: the one body of torsion_kernel and of the evaluation's
// blocks of dihedrals. Each lane takes the same operations in the same order whatever N, and no
// lane depends on another, so a block vectorises and its numbers equal one lane's at a time.
template <std::size_t N>
[[gnu::always_inline, gnu::optimize("no-trapping-math", "fp-contract=off")]] inline void torsion_lanes(TorsionLanes<N>& x) {
  for (std::size_t l = 0; l < N; ++l) {
    const double b1x = x.b1[0][l], b1y = x.b1[1][l], b1z = x.b1[2][l];
    const double b2x = x.b2[0][l], b2y = x.b2[1][l], b2z = x.b2[2][l];
    const double b3x = x.b3[0][l], b3y = x.b3[1][l], b3z = x.b3[2][l];
    // m1 = b1 × b2, m2 = b2 × b3
    const double m1x = b1y * b2z - b1z * b2y, m1y = b1z * b2x - b1x * b2z, m1z = b1x * b2y - b1y * b2x;
    const double m2x = b2y * b3z - b2z * b3y, m2y = b2z * b3x - b2x * b3z, m2z = b2x * b3y - b2y * b3x;
    const double m1sq = m1x * m1x + m1y * m1y + m1z * m1z;
    const double m2sq = m2x * m2x + m2y * m2y + m2z * m2z;
    x.degenerate[l] = (m1sq < 1e-9 ? 1.0 : 0.0) + (m2sq < 1e-9 ? 1.0 : 0.0);
    const double b2sq = b2x * b2x + b2y * b2y + b2z * b2z;
    const double lb2 = std::sqrt(b2sq);
    // φ = atan2(y, x) with x = m̂1·m̂2 and y = ŝ·m̂2, s = m1 × b2 / |b2| (|s| = |m1|, as m1 ⊥ b2);
    // the common factor 1/(|m1|·|m2|) cancels in cos φ and sin φ, so only one root is needed.
    const double sx = m1y * b2z - m1z * b2y, sy = m1z * b2x - m1x * b2z, sz = m1x * b2y - m1y * b2x;
    const double px = m1x * m2x + m1y * m2y + m1z * m2z;
    const double py = (sx * m2x + sy * m2y + sz * m2z) / lb2;
    const double inv_len = 1.0 / std::sqrt(px * px + py * py);
    const double c = px * inv_len, sn = py * inv_len;
    // cos nφ and sin nφ by the multiple-angle formulas, saving three transcendental calls per
    // dihedral; cos(nπ) of the reference angle π is −1 for n = 3 and +1 for n = 2.
    const bool two = x.twofold[l] != 0.0;
    const double n = two ? 2.0 : 3.0;
    const double cos_n0 = two ? 1.0 : -1.0;
    const double cos_nphi = two ? c * c - sn * sn : c * (4.0 * c * c - 3.0);
    const double sin_nphi = two ? 2.0 * sn * c : sn * (3.0 - 4.0 * sn * sn);
    const double v = x.v[l];
    x.energy[l] = 0.5 * v * (1.0 - cos_n0 * cos_nphi);
    const double dphi = 0.5 * v * n * cos_n0 * sin_nphi;
    const double gi = -dphi * lb2 / m1sq, gl = dphi * lb2 / m2sq;
    const double fix = m1x * gi, fiy = m1y * gi, fiz = m1z * gi;
    const double flx = m2x * gl, fly = m2y * gl, flz = m2z * gl;
    const double inv_b2sq = 1.0 / b2sq;
    const double ci = -(1.0 + (b1x * b2x + b1y * b2y + b1z * b2z) * inv_b2sq);
    const double cl = (b3x * b2x + b3y * b2y + b3z * b2z) * inv_b2sq;
    const double fjx = fix * ci + flx * cl, fjy = fiy * ci + fly * cl, fjz = fiz * ci + flz * cl;
    x.fi[0][l] = fix, x.fi[1][l] = fiy, x.fi[2][l] = fiz;
    x.fj[0][l] = fjx, x.fj[1][l] = fjy, x.fj[2][l] = fjz;
    x.fl[0][l] = flx, x.fl[1][l] = fly, x.fl[2][l] = flz;
    x.fk[0][l] = -(fix + fjx + flx), x.fk[1][l] = -(fiy + fjy + fly), x.fk[2][l] = -(fiz + fjz + flz);
  }
}

// One dihedral with its bond's barrier (calculate_torsion without the per-dihedral lookups).
inline std::optional<TorsionResult> torsion_kernel(const Vec3& b1, const Vec3& b2, const Vec3& b3,
                                                   const TorsionBarrier& bar) {
  TorsionLanes<1> x;
  for (int k = 0; k < 3; ++k) x.b1[k][0] = b1[k], x.b2[k][0] = b2[k], x.b3[k][0] = b3[k];
  x.v[0] = bar.v;
  x.twofold[0] = bar.twofold ? 1.0 : 0.0;
  torsion_lanes(x);
  if (x.degenerate[0] != 0.0) return std::nullopt;
  auto lane = [](const double (&f)[3][1]) { return Vec3{f[0][0], f[1][0], f[2][0]}; };
  return TorsionResult{x.energy[0], lane(x.fi), lane(x.fj), lane(x.fk), lane(x.fl)};
}

// Inversion at a trigonal centre c with neighbours p1, p2, p3: e1 = p1 − c, e2 = p2 − p1,
// e3 = p3 − p1. E = 20·h², h the centre's signed distance from the neighbours' plane. The centre
// takes the exact force; the neighbours share its reaction evenly (−0.333333 each).
std::optional<InversionResult> calculate_inversion(const Vec3& e1, const Vec3& e2, const Vec3& e3);

// The cutoff quantities of the 12-6 term: r_c = √rc2 and the switch from 0.9·r_c to r_c.
struct LjCutoff {
  double rc2 = 0.0;
  double rc = 0.0;
  double r_on = 0.0;
  double inv_span = 0.0;  // 1 / (r_c − r_on)

  static LjCutoff from_squared(double rc2) {
    double rc = std::sqrt(rc2);
    double r_on = 0.9 * rc;
    return LjCutoff{rc2, rc, r_on, 1.0 / (rc - r_on)};
  }
};

// The 12-6 term of a pair already known to be within range: r2 = |d|², xij = √(x1_i·x1_j),
// dij = √(d1_i·d1_j)·scale. Shared by calculate_lj and the evaluation's pair loop; inline because
// it runs once per pair within the cutoff, the evaluation's hottest call (hence reciprocals
// instead of repeated divisions).
inline PairResult lj_kernel(const Vec3& d, double r2, double xij, double dij, const LjCutoff& c) {
  double r = std::sqrt(r2);
  double inv_r = 1.0 / r;
  double r_eff = r, inv_eff = inv_r;
  if (r < 0.1 * xij) {
    r_eff = 0.1 * xij;
    inv_eff = 1.0 / r_eff;
  }
  double q = xij * inv_eff;
  double q2 = q * q;
  double rho = q2 * q2 * q2;
  double e0 = dij * (rho * rho - 2.0 * rho);
  double f0 = 12.0 * dij * (rho * rho - rho) * inv_eff;
  double s = 1.0, ds = 0.0;
  if (r_eff > c.r_on) {
    double t = (r_eff - c.r_on) * c.inv_span;
    double t2 = t * t, t3 = t2 * t;
    s = 1.0 - 10.0 * t3 + 15.0 * t3 * t - 6.0 * t3 * t2;
    ds = (-30.0 * t2 + 60.0 * t3 - 30.0 * t3 * t) * c.inv_span;
  }
  double f = f0 * s - e0 * ds;
  f = f > 0.0 ? std::min(f, 10000.0) : std::max(f, -500.0);
  return PairResult{e0 * s, d * (f * inv_r)};
}

// Non-bonded 12-6 term, d = pos_i − pos_j, rc2 the squared cutoff and `scale` the well-depth
// factor of the pair's exclusion level. Pairs closer than 0.1·x_ij count as if at 0.1·x_ij, a
// quintic switch takes the energy smoothly to zero over the last tenth of the cutoff, and the
// force is clamped to [−500, 10000] so overlapping atoms from a packed start cannot explode.
std::optional<PairResult> calculate_lj(const Vec3& d, const UffParams& pi, const UffParams& pj, double rc2,
                                       double scale);
std::optional<PairResult> calculate_lj(const Vec3& d, std::string_view type_i, std::string_view type_j,
                                       double rc2, double scale);

}  // namespace zephrin::forcefield::interactions
