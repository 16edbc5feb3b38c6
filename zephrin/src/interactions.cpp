/*
 * Derives the per-term constants of UFF bonds, angles and torsions from parameter rows. The
 * name-based overloads look up each type's row and return nullopt if any is missing, then call the
 * row-based overloads, which pass the constants to the inline kernels. Inversion uses no parameter
 * rows. The Lennard-Jones term combines rows directly and builds its cutoff switch from rc2 on
 * each call.
 */
#include "zephrin/src/interactions.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zephrin::forcefield::interactions {

BondConstants bond_constants(float order, const UffParams& pi, const UffParams& pj) {
  double sum = pi.r1 + pj.r1;
  // ln of an order at or below 1 (or of a non-positive one) adds no bond-order correction.
  double ln_order = std::log(static_cast<double>(order));
  // For example, order 1.5 gives bo = ln 1.5 ≈ 0.405, so r0 shrinks by 0.1332·sum·0.405.
  double bo = ln_order > 0.0 ? ln_order : 0.0;
  double dxi = std::sqrt(pi.xi) - std::sqrt(pj.xi);
  // Rest length = sum of radii, minus the bond-order term, minus an electronegativity term; equal
  // xi make dxi zero, which drops the last term.
  double r0 = sum - 0.1332 * sum * bo - pi.r1 * pj.r1 * dxi * dxi / (pi.xi * pi.r1 + pj.xi * pj.r1);
  // The force constant falls with the cube of the rest length, so it is computed after r0.
  double k = 664.12 * pi.z1 * pj.z1 / (r0 * r0 * r0);
  return BondConstants{r0, k};
}

std::optional<PairResult> calculate_bond(float order, const UffParams& pi, const UffParams& pj, const Vec3& d) {
  return bond_kernel(d, bond_constants(order, pi, pj));
}

std::optional<PairResult> calculate_bond(float order, std::string_view type_i, std::string_view type_j,
                                         const Vec3& d) {
  // Only this overload tests the length before the lookups; the row-based overload leaves that to
  // bond_kernel.
  if (norm(d) < 1e-6) return std::nullopt;
  auto pi = params::get_uff_params(type_i);
  auto pj = params::get_uff_params(type_j);
  if (!pi || !pj) return std::nullopt;
  return calculate_bond(order, *pi, *pj, d);
}

AngleConstants angle_constants(const UffParams& pi, const UffParams& pj, const UffParams& pk) {
  // θ0 in degrees converted to radians.
  double theta0 = pj.theta0 * 0.017453292519943295;
  double c0 = std::cos(theta0);
  double r_ij = pi.r1 + pj.r1;
  double r_jk = pk.r1 + pj.r1;
  // Law of cosines for the 1–3 distance at rest, floored at 1e-6 so that r_ik5 is never zero.
  double r_ik2 = std::max(r_ij * r_ij + r_jk * r_jk - 2.0 * r_ij * r_jk * c0, 1e-6);
  double r_ik = std::sqrt(r_ik2);
  double r_ik5 = r_ik2 * r_ik2 * r_ik;
  AngleConstants c;
  c.kk = 664.12 * pi.z1 * pk.z1 / r_ik5 * (3.0 * r_ij * r_jk * (1.0 - c0 * c0) - r_ik2 * c0);
  // A centre within 1e-4 rad of 180° keeps the expansion coefficients at zero, because 1 − c0²
  // would be zero in c2's denominator.
  c.linear = std::abs(theta0 - std::numbers::pi) < 1e-4;
  if (!c.linear) {
    // For example, θ0 = 109.47° (c0 ≈ −1/3) gives c2 = 9/32 ≈ 0.281, c1 = 0.375 and cc0 = 11/32 ≈
    // 0.344.
    c.c2 = 1.0 / (4.0 * (1.0 - c0 * c0));
    c.c1 = -4.0 * c.c2 * c0;
    c.cc0 = c.c2 * (2.0 * c0 * c0 + 1.0);
  }
  return c;
}

std::optional<AngleResult> calculate_angle(const UffParams& pi, const UffParams& pj, const UffParams& pk,
                                           const Vec3& u, const Vec3& w) {
  return angle_kernel(u, w, angle_constants(pi, pj, pk));
}

std::optional<AngleResult> calculate_angle(std::string_view type_i, std::string_view type_j,
                                           std::string_view type_k, const Vec3& u, const Vec3& w) {
  auto pi = params::get_uff_params(type_i);
  auto pj = params::get_uff_params(type_j);
  auto pk = params::get_uff_params(type_k);
  if (!pi || !pj || !pk) return std::nullopt;
  return calculate_angle(*pi, *pj, *pk, u, w);
}

TorsionBarrier torsion_barrier(const UffParams& pj, const UffParams& pk, float order) {
  TorsionBarrier b;
  b.v = 5.0 * std::sqrt(pj.v_sp3 * pk.v_sp3);
  // For example, order 1.5 multiplies v by 1 + 4.18·0.5 = 3.09; a single bond keeps v and
  // threefold periodicity.
  if (order > 1.2f) {
    b.twofold = true;
    b.v *= 1.0 + 4.18 * (static_cast<double>(order) - 1.0);
  }
  return b;
}

std::optional<TorsionResult> calculate_torsion(const Vec3& b1, const Vec3& b2, const Vec3& b3,
                                               const UffParams& pj, const UffParams& pk, float order) {
  return torsion_kernel(b1, b2, b3, torsion_barrier(pj, pk, order));
}

std::optional<TorsionResult> calculate_torsion(const Vec3& b1, const Vec3& b2, const Vec3& b3,
                                               std::string_view type_j, std::string_view type_k, float order) {
  auto pj = params::get_uff_params(type_j);
  auto pk = params::get_uff_params(type_k);
  if (!pj || !pk) return std::nullopt;
  return calculate_torsion(b1, b2, b3, *pj, *pk, order);
}

std::optional<InversionResult> calculate_inversion(const Vec3& e1, const Vec3& e2, const Vec3& e3) {
  // The normal to the plane spanned by e2 and e3; collinear neighbours give a near-zero normal,
  // and then no term.
  Vec3 nrm = cross(e2, e3);
  double n2 = norm2(nrm);
  if (n2 < 1e-9) return std::nullopt;
  Vec3 nhat = nrm / std::sqrt(n2);
  double h = dot(e1, nhat);
  // 40·h is the derivative of 20·h²; each neighbour gets −1/3 of this same vector.
  Vec3 fc = nhat * (40.0 * h);
  return InversionResult{20.0 * h * h, fc, nhat * (-0.333333 * 40.0 * h)};
}

std::optional<PairResult> calculate_lj(const Vec3& d, const UffParams& pi, const UffParams& pj, double rc2,
                                       double scale) {
  double r2 = norm2(d);
  // The negated form also rejects a NaN distance. It drops pairs at or beyond the cutoff and
  // coincident points.
  if (!(rc2 > r2 && r2 > 1e-12)) return std::nullopt;
  double xij = std::sqrt(pi.x1 * pj.x1);
  // Geometric means of the two rows; scale 0.5 for a 1-4 pair halves the well depth.
  double dij = std::sqrt(pi.d1 * pj.d1) * scale;
  return lj_kernel(d, r2, xij, dij, LjCutoff::from_squared(rc2));
}

std::optional<PairResult> calculate_lj(const Vec3& d, std::string_view type_i, std::string_view type_j,
                                       double rc2, double scale) {
  double r2 = norm2(d);
  // The range check comes before the lookups, so out-of-range pairs never look up parameters; the
  // row-based overload repeats it.
  if (!(rc2 > r2 && r2 > 1e-12)) return std::nullopt;
  auto pi = params::get_uff_params(type_i);
  auto pj = params::get_uff_params(type_j);
  if (!pi || !pj) return std::nullopt;
  return calculate_lj(d, *pi, *pj, rc2, scale);
}

}  // namespace zephrin::forcefield::interactions
