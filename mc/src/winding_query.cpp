// Winding numbers of many points: ranges of points as tasks of the pool, the tree
// query and the direct sum per point, and gradients from the mesh's boundary.
#include "kel/winding_query.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "winding_number.h"

namespace kel {

namespace {

using Poll = std::function<bool(size_t)>;

// Points per task: costs differ by orders of magnitude between a point far
// from the mesh and one beside it, so the pool's threads take small ranges in
// order as they come free rather than one fixed share each.
constexpr uint64_t range_points = 512;

/// Runs query(i) for every point i in [0, count), a range of points per task
/// of the scheduler; `poll` may stop it between ranges.
template <typename Query>
RunEnd over_points(uint64_t count, unsigned workers, const Poll& poll, const Query& query) {
    const auto ranges = static_cast<size_t>((count + range_points - 1) / range_points);
    return run_tasks(ranges, workers, [&](size_t r) {
        const uint64_t begin = uint64_t(r) * range_points;
        const uint64_t end = std::min(count, begin + range_points);
        for (uint64_t i = begin; i < end; ++i)
            query(i);
    }, poll);
}

template <typename T, std::size_t D>
std::array<T, D> point_at(const T* points, uint64_t i) {
    std::array<T, D> p;
    for (std::size_t a = 0; a < D; ++a)
        p[a] = points[D * i + a];
    return p;
}

template <typename T>
constexpr T inverse_two_pi = T(0.15915494309189533577);
template <typename T>
constexpr T inverse_four_pi = T(0.079577471545947667884);

// d/dp of the winding number of the closure over the root's boundary.
// 2D: the star's terms over boundary vertices v of weight c_v (net ends), each
// the angle of a segment o -> v, whose derivative at p is that of v's
// direction only (o's terms cancel over a chain without boundary):
// -c_v perp(v - p) / |v - p|^2 / (2 pi), perp(x, y) = (-y, x).
template <typename T>
std::array<T, 2> gradient_2d(const WindingBoundary<T, 2>& b, uint32_t first, uint32_t count,
                             const std::array<T, 2>& p) {
    T gx = T(0), gy = T(0);
    for (uint32_t i = first; i < first + count; ++i) {
        const T ax = b.position[0][i] - p[0], ay = b.position[1][i] - p[1];
        const T l2 = ax * ax + ay * ay;
        if (!(l2 > T(0)))
            continue;  // p on a boundary vertex: not smooth there
        const T c = b.weight[i] / l2;
        gx += c * ay;
        gy -= c * ax;
    }
    return {gx * inverse_two_pi<T>, gy * inverse_two_pi<T>};
}

// 3D: the solid angle of a surface changes with p only through its boundary
// curve (Biot-Savart): each boundary edge a -> b (relative to p) adds
// (a x b) (|a| + |b|) / (|a| |b| (|a| |b| + a.b)), the closed form of the
// line integral along the edge, in a form without cancellation.
template <typename T>
std::array<T, 3> gradient_3d(const WindingBoundary<T, 3>& b, uint32_t first, uint32_t count,
                             const std::array<T, 3>& p) {
    std::array<T, 3> g = {T(0), T(0), T(0)};
    for (uint32_t i = first; i + 1 < first + count; ++i) {
        const T w = b.weight[i];
        if (w == T(0))
            continue;  // the step from one walk to the next
        const T a[3] = {b.position[0][i] - p[0], b.position[1][i] - p[1], b.position[2][i] - p[2]};
        const T c[3] = {b.position[0][i + 1] - p[0], b.position[1][i + 1] - p[1],
                        b.position[2][i + 1] - p[2]};
        const T la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        const T lc = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
        const T den = la * lc * (la * lc + (a[0] * c[0] + a[1] * c[1] + a[2] * c[2]));
        if (!(den > T(0)))
            continue;  // p on the edge's line outside it, or on it: not smooth on it
        const T s = w * (la + lc) / den;
        g[0] += s * (a[1] * c[2] - a[2] * c[1]);
        g[1] += s * (a[2] * c[0] - a[0] * c[2]);
        g[2] += s * (a[0] * c[1] - a[1] * c[0]);
    }
    for (T& x : g)
        x *= inverse_four_pi<T>;
    return g;
}

}  // namespace

template <typename T, std::size_t D>
RunEnd winding_numbers(const WindingTree<T, D>& tree, const T* points, uint64_t count, T* out,
                       unsigned workers, const Poll& poll) {
    return over_points(count, workers, poll, [&](uint64_t i) {
        out[i] = winding_number(tree, point_at<T, D>(points, i));
    });
}

template <typename T, std::size_t D>
RunEnd winding_numbers_direct(const T* vertices, const uint32_t* simplices, uint32_t m,
                              const T* points, uint64_t count, T* out, unsigned workers,
                              const Poll& poll) {
    return over_points(count, workers, poll, [&](uint64_t i) {
        if constexpr (D == 2)
            out[i] = winding_number_2d(vertices, simplices, m, point_at<T, 2>(points, i));
        else
            out[i] = winding_number_3d(vertices, simplices, m, point_at<T, 3>(points, i));
    });
}

template <typename T, std::size_t D>
RunEnd winding_gradients(const WindingTree<T, D>& tree, const T* points, uint64_t count, T* out,
                         unsigned workers, const Poll& poll) {
    const uint32_t first = tree.nodes.empty() ? 0 : tree.nodes[0].boundary_first;
    const uint32_t n = tree.nodes.empty() ? 0 : tree.nodes[0].boundary_count;
    return over_points(count, workers, poll, [&](uint64_t i) {
        std::array<T, D> g;
        if constexpr (D == 2)
            g = gradient_2d(tree.boundary, first, n, point_at<T, 2>(points, i));
        else
            g = gradient_3d(tree.boundary, first, n, point_at<T, 3>(points, i));
        for (std::size_t a = 0; a < D; ++a)
            out[D * i + a] = g[a];
    });
}

template <typename T, std::size_t D>
RunEnd winding_query_costs(const WindingTree<T, D>& tree, const T* points, uint64_t count,
                           uint32_t* out, unsigned workers, const Poll& poll) {
    return over_points(count, workers, poll, [&](uint64_t i) {
        const WindingQueryCost c = winding_query_cost(tree, point_at<T, D>(points, i));
        out[3 * i] = c.nodes;
        out[3 * i + 1] = c.simplex_terms;
        out[3 * i + 2] = c.closure_terms;
    });
}

#define KEL_INSTANTIATE(T, D)                                                                     \
    template RunEnd winding_numbers<T, D>(const WindingTree<T, D>&, const T*, uint64_t, T*,       \
                                          unsigned, const Poll&);                                 \
    template RunEnd winding_numbers_direct<T, D>(const T*, const uint32_t*, uint32_t, const T*,   \
                                                 uint64_t, T*, unsigned, const Poll&);            \
    template RunEnd winding_gradients<T, D>(const WindingTree<T, D>&, const T*, uint64_t, T*,     \
                                            unsigned, const Poll&);                               \
    template RunEnd winding_query_costs<T, D>(const WindingTree<T, D>&, const T*, uint64_t,       \
                                              uint32_t*, unsigned, const Poll&);
KEL_INSTANTIATE(float, 2)
KEL_INSTANTIATE(double, 2)
KEL_INSTANTIATE(float, 3)
KEL_INSTANTIATE(double, 3)
#undef KEL_INSTANTIATE

}  // namespace kel
