// Double-double numbers (an unevaluated sum hi + lo of two doubles, about 106
// bits) for clipping geometry with huge coordinates: a crossing point near
// the grid, computed from end points of size S, keeps an absolute error of
// about S * 1e-32 instead of S * eps of the working precision. Needs exact
// IEEE arithmetic without contraction (the kernels build with
// -ffp-contract=off). Non-finite intermediate values (overflow of coordinates
// near the top of the double range) drop the low part, so results degrade to
// plain double arithmetic instead of turning into NaN.
#pragma once

#include <cmath>

#include "kel/types.h"

namespace kel {

struct DoubleDouble {
    double hi = 0.0;
    double lo = 0.0;

    constexpr DoubleDouble() = default;
    constexpr DoubleDouble(double h) : hi(h) {}  // NOLINT: implicit, like a literal
    constexpr DoubleDouble(double h, double l) : hi(h), lo(l) {}

    /// Nearest value of precision T.
    template <typename T>
    T to() const {
        return T(hi + lo);
    }
};

namespace dd_detail {

/// a + b = s + e exactly (any order of magnitudes).
inline DoubleDouble two_sum(double a, double b) {
    const double s = a + b;
    if (!std::isfinite(s))
        return {s, 0.0};
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

/// a + b = s + e exactly when |a| >= |b|.
inline DoubleDouble quick_two_sum(double a, double b) {
    const double s = a + b;
    if (!std::isfinite(s))
        return {s, 0.0};
    return {s, b - (s - a)};
}

/// a * b = p + e exactly (barring underflow).
inline DoubleDouble two_prod(double a, double b) {
    const double p = a * b;
    if (!std::isfinite(p))
        return {p, 0.0};
    return {p, std::fma(a, b, -p)};
}

}  // namespace dd_detail

inline DoubleDouble operator-(const DoubleDouble& a) { return {-a.hi, -a.lo}; }

inline DoubleDouble operator+(const DoubleDouble& a, const DoubleDouble& b) {
    DoubleDouble s = dd_detail::two_sum(a.hi, b.hi);
    const DoubleDouble t = dd_detail::two_sum(a.lo, b.lo);
    s = dd_detail::quick_two_sum(s.hi, s.lo + t.hi);
    return dd_detail::quick_two_sum(s.hi, s.lo + t.lo);
}

inline DoubleDouble operator-(const DoubleDouble& a, const DoubleDouble& b) { return a + (-b); }

inline DoubleDouble operator*(const DoubleDouble& a, const DoubleDouble& b) {
    const DoubleDouble p = dd_detail::two_prod(a.hi, b.hi);
    return dd_detail::quick_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

inline DoubleDouble operator/(const DoubleDouble& a, const DoubleDouble& b) {
    const double q1 = a.hi / b.hi;
    if (!std::isfinite(q1) || !std::isfinite(b.hi))
        return {q1, 0.0};
    DoubleDouble r = a - b * DoubleDouble(q1);
    const double q2 = r.hi / b.hi;
    r = r - b * DoubleDouble(q2);
    const double q3 = r.hi / b.hi;
    return dd_detail::quick_two_sum(q1, q2) + DoubleDouble(q3);
}

// Comparisons order by the exact sum; any NaN part makes them false.
inline bool operator<(const DoubleDouble& a, const DoubleDouble& b) {
    return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo);
}
inline bool operator>(const DoubleDouble& a, const DoubleDouble& b) { return b < a; }
inline bool operator<=(const DoubleDouble& a, const DoubleDouble& b) {
    return a.hi < b.hi || (a.hi == b.hi && a.lo <= b.lo);
}
inline bool operator>=(const DoubleDouble& a, const DoubleDouble& b) { return b <= a; }

inline DoubleDouble abs(const DoubleDouble& a) { return a.hi < 0.0 || (a.hi == 0.0 && a.lo < 0.0) ? -a : a; }

template <>
inline constexpr DoubleDouble eps<DoubleDouble> = DoubleDouble(1e-12);

}  // namespace kel
