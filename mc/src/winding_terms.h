// Terms of the winding numbers, one simplex at a time: the signed angle of a
// segment (2D) and half the signed solid angle of a triangle (3D) as atan2
// arguments, computed for a batch of simplices in straight-line loops that
// vectorise. Shared by the brute-force sum and the leaves of the winding
// tree, so that both give every simplex the same term.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "kel/types.h"
#include "target_clones.h"

namespace kel {

namespace {

template <typename T>
constexpr T two_pi = T(6.283185307179586);

constexpr uint32_t batch = 64;

// Terms of one batch: atan2 arguments, and whether the term exists (no end
// point or corner at the query point, whose direction would be 0/0).
template <typename T>
struct Terms {
    T y[batch];
    T x[batch];
    T exists[batch];
};

// Coordinates of one batch's vertices relative to p, one array per corner and axis.
template <typename T, int corners, int dim>
struct Corners {
    T v[corners][dim][batch];
};

template <typename T, int corners, int dim>
inline void gather(const T* vertices, const uint32_t* simplices, uint32_t first, uint32_t count,
                   const std::array<T, std::size_t(dim)>& p, Corners<T, corners, dim>& out) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t* s = simplices + uint32_t(corners) * (first + i);
        for (int k = 0; k < corners; ++k) {
            const T* v = vertices + uint32_t(dim) * s[k];
            for (int a = 0; a < dim; ++a)
                out.v[k][a][i] = v[a] - p[a];
        }
    }
}

// 2D: the signed angle from a to b, from their directions.
template <typename T>
KEL_TARGET_CLONES void angle_terms(const Corners<T, 2, 2>& c, uint32_t count, Terms<T>& out) {
    for (uint32_t i = 0; i < count; ++i) {
        T ax = c.v[0][0][i], ay = c.v[0][1][i], bx = c.v[1][0][i], by = c.v[1][1][i];
        const T la2 = ax * ax + ay * ay;
        const T lb2 = bx * bx + by * by;
        out.exists[i] = (la2 > T(0)) & (lb2 > T(0)) ? T(1) : T(0);
        const T la = std::sqrt(la2), lb = std::sqrt(lb2);
        ax = ax / la;
        ay = ay / la;
        bx = bx / lb;
        by = by / lb;
        out.y[i] = by * ax - bx * ay;
        out.x[i] = bx * ax + by * ay;
    }
}

// 3D: half the signed solid angle, tan = c.(a x b) / (1 + a.b + b.c + c.a)
// with unit a, b, c (Van Oosterom and Strackee).
template <typename T>
KEL_TARGET_CLONES void solid_angle_terms(const Corners<T, 3, 3>& c, uint32_t count,
                                         Terms<T>& out) {
    for (uint32_t i = 0; i < count; ++i) {
        T a[3], b[3], d[3];
        for (int k = 0; k < 3; ++k) {
            a[k] = c.v[0][k][i];
            b[k] = c.v[1][k][i];
            d[k] = c.v[2][k][i];
        }
        const T la2 = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
        const T lb2 = b[0] * b[0] + b[1] * b[1] + b[2] * b[2];
        const T ld2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        out.exists[i] = (la2 > T(0)) & (lb2 > T(0)) & (ld2 > T(0)) ? T(1) : T(0);
        const T la = std::sqrt(la2), lb = std::sqrt(lb2), ld = std::sqrt(ld2);
        for (int k = 0; k < 3; ++k) {
            a[k] = a[k] / la;
            b[k] = b[k] / lb;
            d[k] = d[k] / ld;
        }
        // cross_compensated(a, b), spelled out so that it vectorises.
        const T k0 = diff_of_products(a[1], b[2], a[2], b[1]);
        const T k1 = diff_of_products(b[0], a[2], a[0], b[2]);
        const T k2 = diff_of_products(a[0], b[1], a[1], b[0]);
        out.y[i] = d[0] * k0 + d[1] * k1 + d[2] * k2;
        const T ab = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
        const T bd = b[0] * d[0] + b[1] * d[1] + b[2] * d[2];
        const T da = d[0] * a[0] + d[1] * a[1] + d[2] * a[2];
        out.x[i] = ((ab + T(1)) + bd) + da;
    }
}

template <typename T>
inline T add_terms(T sum, const Terms<T>& terms, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        // A sample on an end point or corner has no angle there: its term is 0
        // rather than NaN (test_mc_primitives.cpp, PointOnAVertexGetsTheInteriorAngle).
        if (terms.exists[i] != T(0))
            sum += std::atan2(terms.y[i], terms.x[i]);
    return sum;
}

}  // namespace

}  // namespace kel
