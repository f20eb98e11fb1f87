// atan2 as straight-line arithmetic (a polynomial after octant reduction), so
// that a loop of atan2 terms vectorises; libm's atan2 is a call per term and
// costs more than all the geometry of a winding-number term together. The
// selects below become blends only without trapping math (-fno-trapping-math,
// which changes no result): otherwise GCC keeps them as branches.
#pragma once

#include <cmath>

namespace kel::detail {

// atan(r) = r + r^3 P(r^2) on |r| <= tan(pi/8): Chebyshev fits of
// (atan(sqrt(s)) / sqrt(s) - 1) / s on [0, tan^2(pi/8)], lowest order first.
// Relative error of atan: 5e-18 (double, degree 10), 3e-9 (float, degree 4),
// below the rounding of the evaluation.
template <typename T>
struct AtanPolynomial;

template <>
struct AtanPolynomial<double> {
    static constexpr int degree = 10;
    static constexpr double c[degree + 1] = {
        -0.333333333333333301597, 0.199999999999955206778,   -0.142857142846665429225,
        0.111111110152563617275,  -0.0909090457812390189048, 0.0769218319082608656369,
        -0.066645114473819480001, 0.0585814891280220988165,  -0.0508544973794025986132,
        0.0392316582955871913028, -0.0191768871190622589893};
};

template <>
struct AtanPolynomial<float> {
    static constexpr int degree = 4;
    static constexpr float c[degree + 1] = {-0.33333331761168519851f, 0.199995404836489634448f,
                                            -0.142639555979846391989f, 0.107437314907910830434f,
                                            -0.0645192820812174875796f};
};

/// atan2(y, x) within a few units in the last place for finite arguments, in
/// (-pi, pi]; (0, 0) gives 0 and x = -0 counts as positive.
template <typename T>
inline T polynomial_atan2(T y, T x) {
    constexpr T tan_pi_8 = T(0.4142135623730950488016887);
    constexpr T pi_4 = T(0.7853981633974483096156608);
    constexpr T pi_2 = T(1.570796326794896619231322);
    constexpr T pi = T(3.141592653589793238462643);
    const T ax = std::fabs(x), ay = std::fabs(y);
    // Reduce to the first octant: lo / hi in [0, 1] ...
    const bool swap = ay > ax;
    const T hi = swap ? ay : ax;
    const T lo = swap ? ax : ay;
    // ... and around pi/4 to |r| <= tan(pi/8): atan(t) = pi/4 + atan((t - 1) / (t + 1)).
    const bool upper = lo > tan_pi_8 * hi;
    const T num = upper ? lo - hi : lo;
    const T den = upper ? lo + hi : hi;
    const T q = num / den;
    const T r = den > T(0) ? q : T(0);  // (0, 0)
    const T s = r * r;
    T poly = AtanPolynomial<T>::c[AtanPolynomial<T>::degree];
    for (int k = AtanPolynomial<T>::degree - 1; k >= 0; --k)
        poly = poly * s + AtanPolynomial<T>::c[k];
    T a = r + (r * s) * poly;
    a = upper ? a + pi_4 : a;
    a = swap ? pi_2 - a : a;
    a = x < T(0) ? pi - a : a;
    return y < T(0) ? -a : a;
}

}  // namespace kel::detail
