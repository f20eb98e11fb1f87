// Independent long-double winding numbers and probe points, shared by the
// tests of the brute-force sums and of the winding tree.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "winding_number.h"

namespace kel_test {

constexpr long double pi_l = 3.141592653589793238462643383279502884L;

// Sum of the signed angles subtended by the segments, each wrapped into (-pi, pi].
// A segment with an end point at p contributes 0, as in the kernels.
inline long double angle_sum_2d(const std::vector<long double>& v, const std::vector<uint32_t>& s,
                                long double px, long double py) {
    long double sum = 0;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const long double* A = &v[2 * s[i]];
        const long double* B = &v[2 * s[i + 1]];
        if ((A[0] == px && A[1] == py) || (B[0] == px && B[1] == py))
            continue;
        long double angle = std::atan2(B[1] - py, B[0] - px) - std::atan2(A[1] - py, A[0] - px);
        if (angle > pi_l)
            angle -= 2 * pi_l;
        if (angle <= -pi_l)
            angle += 2 * pi_l;
        sum += angle;
    }
    return sum / (2 * pi_l);
}

// Van Oosterom and Strackee: tan(omega / 2) = a.(b x c) /
// (|a||b||c| + (a.b)|c| + (b.c)|a| + (c.a)|b|), with unnormalised vectors.
// A corner at p makes both 0: the triangle contributes 0, as in the kernels.
inline long double solid_angle_sum_3d(const std::vector<long double>& v,
                                      const std::vector<uint32_t>& f,
                                      const std::array<long double, 3>& p) {
    long double sum = 0;
    for (std::size_t i = 0; i < f.size(); i += 3) {
        std::array<long double, 3> a, b, c;
        for (int k = 0; k < 3; ++k) {
            a[k] = v[3 * f[i] + k] - p[k];
            b[k] = v[3 * f[i + 1] + k] - p[k];
            c[k] = v[3 * f[i + 2] + k] - p[k];
        }
        auto dot = [](const auto& x, const auto& y) {
            return x[0] * y[0] + x[1] * y[1] + x[2] * y[2];
        };
        const long double la = std::sqrt(dot(a, a)), lb = std::sqrt(dot(b, b)),
                          lc = std::sqrt(dot(c, c));
        const long double det = a[0] * (b[1] * c[2] - b[2] * c[1]) -
                                a[1] * (b[0] * c[2] - b[2] * c[0]) +
                                a[2] * (b[0] * c[1] - b[1] * c[0]);
        const long double den = la * lb * lc + dot(a, b) * lc + dot(b, c) * la + dot(c, a) * lb;
        sum += 2 * std::atan2(det, den);
    }
    return sum / (4 * pi_l);
}

// Points spread uniformly over the bounding box grown by 10% on each side.
template <std::size_t D>
std::vector<std::array<double, D>> probe_points(const std::vector<double>& vertices, int count) {
    std::array<double, D> lo, hi;
    lo.fill(std::numeric_limits<double>::infinity());
    hi.fill(-std::numeric_limits<double>::infinity());
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        lo[i % D] = std::min(lo[i % D], vertices[i]);
        hi[i % D] = std::max(hi[i % D], vertices[i]);
    }
    std::mt19937 engine(12345);
    std::vector<std::array<double, D>> points(count);
    for (auto& p : points)
        for (std::size_t a = 0; a < D; ++a) {
            const double margin = 0.1 * (hi[a] - lo[a]);
            p[a] = std::uniform_real_distribution<double>(lo[a] - margin, hi[a] + margin)(engine);
        }
    return points;
}

/// The kernels' brute-force winding number of p: every simplex summed.
template <typename T, std::size_t D>
T brute_force(const std::vector<T>& v, const std::vector<uint32_t>& s, const std::array<T, D>& p) {
    const auto m = static_cast<uint32_t>(s.size() / D);
    if constexpr (D == 2)
        return kel::winding_number_2d(v.data(), s.data(), m, p);
    else
        return kel::winding_number_3d(v.data(), s.data(), m, p);
}

/// The long-double reference winding number of p.
template <typename T, std::size_t D>
long double reference(const std::vector<long double>& v, const std::vector<uint32_t>& s,
                      const std::array<T, D>& p) {
    if constexpr (D == 2)
        return angle_sum_2d(v, s, p[0], p[1]);
    else
        return solid_angle_sum_3d(v, s, {p[0], p[1], p[2]});
}

}  // namespace kel_test
