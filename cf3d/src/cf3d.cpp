// Closed-form 3D kernels: exact voxel coverage by signed prism volumes along
// axis 2, and its exact derivatives by the boundary's normal velocity. All
// three are visitors of the triangle walk.
#include "kel/cf3d.h"

#include <algorithm>
#include <cmath>

#include "kel/double_double.h"
#include "kel/triangle_walk.h"

namespace kel {

namespace {

template <typename T>
inline Vec3<T> read_vertex(const T* vertices, uint32_t index) {
    const uint32_t o = 3u * index;
    return {vertices[o], vertices[o + 1], vertices[o + 2]};
}

template <typename T>
inline Vec3<T> difference(const Vec3<T>& a, const Vec3<T>& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

template <typename T>
inline T norm(const Vec3<T>& c) {
    return std::sqrt(((T(0) + c[0] * c[0]) + c[1] * c[1]) + c[2] * c[2]);
}

// True area of the fan triangle (q0, q1, q2) of a piece.
template <typename T>
inline T fan_area(const Vec3<T>& q0, const Vec3<T>& q1, const Vec3<T>& q2) {
    return norm(cross_compensated(difference(q1, q0), difference(q2, q0))) * T(0.5);
}

// Unit normal of triangle A, B, C; false when the triangle is degenerate.
template <typename T>
inline bool unit_normal(const Vec3<T>& A, const Vec3<T>& B, const Vec3<T>& C, Vec3<T>& n) {
    const Vec3<T> c = cross_compensated(difference(B, A), difference(C, A));
    const T length = norm(c);
    if (length < eps<T>)
        return false;
    if (std::isfinite(length)) {
        n = {c[0] / length, c[1] / length, c[2] / length};
        return true;
    }
    // Huge triangles overflow the cross product (float beyond about 1e19): the
    // direction is that of the triangle scaled down by its largest coordinate.
    T scale = T(0);
    for (int j = 0; j < 3; ++j)
        scale = std::max({scale, std::abs(A[j]), std::abs(B[j]), std::abs(C[j])});
    const Vec3<T> a = {A[0] / scale, A[1] / scale, A[2] / scale};
    const Vec3<T> b = {B[0] / scale, B[1] / scale, B[2] / scale};
    const Vec3<T> k = {C[0] / scale, C[1] / scale, C[2] / scale};
    const Vec3<T> cs = cross_compensated(difference(b, a), difference(k, a));
    const T ls = norm(cs);
    if (!(ls > T(0)) || !std::isfinite(ls))
        return false;
    n = {cs[0] / ls, cs[1] / ls, cs[2] / ls};
    return true;
}

}  // namespace

template <typename T>
void voxelize_cf_3d(const T* vertices, uint32_t /*n*/, const uint32_t* simplices, uint32_t m,
                    T* occupancy, uint32_t d, uint32_t h, uint32_t w) {
    if (m == 0)
        return;
    const CellGrid<T> grid(d, h, w);
    const T s2 = grid.s[2];
    const T area_xy = grid.s[1] * grid.s[0];
    const T volume = area_xy * s2;
    // Every prism runs from its piece to the lower face of cell `half`.
    const uint32_t half = w / 2;
    WalkLists<T> lists;
    RegionLists<DoubleDouble> regions;
    PointList<T> image;
    T sign = T(1);  // +1 when the current triangle's projection winds positively

    auto piece = [&](uint32_t X, uint32_t Y, uint32_t Z, const PointList<T>&, const PointList<T>& q) {
        const T a = projected_area(q);
        if (a < eps<T>)
            return;
        const T top = T(Z + 1) * s2 - T(1);
        T sigma, base;
        uint32_t fill_begin, fill_end;
        if (Z < half) {
            sigma = -sign;
            fill_begin = Z + 1;
            fill_end = half;
            base = top;
        } else {
            sigma = sign;
            fill_begin = half;
            fill_end = Z;
            base = top - s2;
        }
        T* column = occupancy + (X * h + Y) * w;
        const T whole = (sigma * a) / area_xy;
        for (uint32_t z = fill_begin; z < fill_end; ++z)
            column[z] = whole + column[z];
        // Height is linear on a fan triangle: its mean over the triangle is the
        // mean of the corners.
        T acc = T(0);
        for (size_t l = 1; l + 1 < q.size(); ++l) {
            const Vec3<T>& q0 = q[0];
            const Vec3<T>& q1 = q[l];
            const Vec3<T>& q2 = q[l + 1];
            const T area = std::abs((q2[1] - q0[1]) * (q1[0] - q0[0]) - (q1[1] - q0[1]) * (q2[0] - q0[0])) *
                           T(0.5);
            const T height = ((q0[2] + q1[2]) + q2[2]) / T(3) - base;
            acc = acc + area * height;
        }
        column[Z] = (acc * sign) / volume + column[Z];
    };

    auto prisms = [&](const Vec3<T>& A, const Vec3<T>& B, const Vec3<T>& C) {
        const Vec3<T> u = difference(B, A);
        const Vec3<T> v = difference(C, A);
        const T cz = u[0] * v[1] - u[1] * v[0];
        // Parallel to axis 2: bounds no column volume.
        if (std::abs(cz) < eps<T>)
            return;
        sign = cz > T(0) ? T(1) : T(-1);
        walk_triangle_cells(A, B, C, grid, lists, piece);
    };

    for (uint32_t t = 0; t < m; ++t) {
        const uint32_t* tri = simplices + 3u * t;
        const Vec3<T> A = read_vertex(vertices, tri[0]);
        const Vec3<T> B = read_vertex(vertices, tri[1]);
        const Vec3<T> C = read_vertex(vertices, tri[2]);
        if (inside_closed_cube(A, B, C)) {
            prisms(A, B, C);
            continue;
        }
        // Wholly beyond one of the planes of axis 0 or 1, every clamped part
        // lies on that plane: parallel to axis 2, it bounds no column volume.
        bool beside = false;
        for (int k = 0; k < 2; ++k)
            beside = beside || (A[k] > T(1) && B[k] > T(1) && C[k] > T(1)) ||
                     (A[k] < T(-1) && B[k] < T(-1) && C[k] < T(-1));
        if (beside)
            continue;
        // Clamped into the cube, the mesh bounds the same solid inside the grid;
        // the walk then never sees geometry outside [-1,1]^3. Parts are cut in
        // double-double: in T, a crossing point computed from vertices of size
        // S would be off by S times T's rounding, a whole cell for float at 1e7.
        const auto wide = [](const Vec3<T>& p) {
            return Vec3<DoubleDouble>{double(p[0]), double(p[1]), double(p[2])};
        };
        for_each_clamped_part(wide(A), wide(B), wide(C), regions, [&](const PointList<DoubleDouble>& part) {
            image.clear();
            for (const Vec3<DoubleDouble>& p : part)
                image.push_back({p[0].to<T>(), p[1].to<T>(), p[2].to<T>()});
            for (size_t l = 1; l + 1 < image.size(); ++l)
                prisms(image[0], image[l], image[l + 1]);
        });
    }
}

template <typename T>
void voxelize_forward_cf_3d(const T* vertices, uint32_t /*n*/, const uint32_t* simplices, uint32_t m,
                            const T* /*occupancy*/, uint32_t d, uint32_t h, uint32_t w, const T* d_vertices,
                            T* d_occupancy) {
    if (m == 0)
        return;
    const CellGrid<T> grid(d, h, w);
    const T volume = (grid.s[1] * grid.s[0]) * grid.s[2];
    WalkLists<T> lists;
    ValueList<T> speeds;
    T nu[3] = {T(0), T(0), T(0)};  // normal speeds of A, B, C

    auto piece = [&](uint32_t X, uint32_t Y, uint32_t Z, const PointList<T>& lambda, const PointList<T>& q) {
        speeds.clear();
        for (const Vec3<T>& p : lambda)
            speeds.push_back(((T(0) + nu[0] * p[0]) + nu[1] * p[1]) + nu[2] * p[2]);
        // The speed is linear on a fan triangle: its integral is the area times
        // the mean of the corner speeds.
        T sum = T(0);
        const T f = speeds[0] / T(3);
        for (size_t l = 1; l + 1 < q.size(); ++l)
            sum = sum + fan_area(q[0], q[l], q[l + 1]) * ((speeds[l] / T(3) + f) + speeds[l + 1] / T(3));
        T& out = d_occupancy[(X * h + Y) * w + Z];
        out = sum / volume + out;
    };

    for (uint32_t t = 0; t < m; ++t) {
        const uint32_t* tri = simplices + 3u * t;
        const Vec3<T> A = read_vertex(vertices, tri[0]);
        const Vec3<T> B = read_vertex(vertices, tri[1]);
        const Vec3<T> C = read_vertex(vertices, tri[2]);
        Vec3<T> n;
        if (!unit_normal(A, B, C, n))
            continue;
        for (int j = 0; j < 3; ++j) {
            const Vec3<T> dv = read_vertex(d_vertices, tri[j]);
            nu[j] = ((T(0) + dv[0] * n[0]) + dv[1] * n[1]) + dv[2] * n[2];
        }
        // Geometry outside the grid moves no voxel's coverage.
        walk_triangle_cells_in_cube(A, B, C, grid, lists, piece);
    }
}

template <typename T>
void voxelize_backward_cf_3d(const T* vertices, uint32_t /*n*/, const uint32_t* simplices, uint32_t m,
                             const T* /*occupancy*/, uint32_t d, uint32_t h, uint32_t w, T* d_vertices,
                             const T* d_occupancy) {
    if (m == 0)
        return;
    const CellGrid<T> grid(d, h, w);
    const T volume = (grid.s[1] * grid.s[0]) * grid.s[2];
    WalkLists<T> lists;
    Vec3<T> n{};
    T* rows[3] = {nullptr, nullptr, nullptr};  // d_vertices rows of A, B, C

    auto piece = [&](uint32_t X, uint32_t Y, uint32_t Z, const PointList<T>& lambda, const PointList<T>& q) {
        // Integral of each vertex's barycentric weight over the piece.
        const Vec3<T> b{lambda[0][0] / T(3), lambda[0][1] / T(3), lambda[0][2] / T(3)};
        Vec3<T> acc{T(0), T(0), T(0)};
        for (size_t l = 1; l + 1 < q.size(); ++l) {
            const T alpha = fan_area(q[0], q[l], q[l + 1]);
            for (int j = 0; j < 3; ++j)
                acc[j] = acc[j] + alpha * ((lambda[l][j] / T(3) + b[j]) + lambda[l + 1][j] / T(3));
        }
        const T g = d_occupancy[(X * h + Y) * w + Z] / volume;
        for (int c = 0; c < 3; ++c)
            for (int j = 0; j < 3; ++j)
                rows[j][c] = rows[j][c] + (n[c] * acc[j]) * g;
    };

    for (uint32_t t = 0; t < m; ++t) {
        const uint32_t* tri = simplices + 3u * t;
        const Vec3<T> A = read_vertex(vertices, tri[0]);
        const Vec3<T> B = read_vertex(vertices, tri[1]);
        const Vec3<T> C = read_vertex(vertices, tri[2]);
        if (!unit_normal(A, B, C, n))
            continue;
        for (int j = 0; j < 3; ++j)
            rows[j] = d_vertices + 3u * tri[j];
        walk_triangle_cells_in_cube(A, B, C, grid, lists, piece);
    }
}

template void voxelize_cf_3d<float>(const float*, uint32_t, const uint32_t*, uint32_t, float*, uint32_t,
                                    uint32_t, uint32_t);
template void voxelize_cf_3d<double>(const double*, uint32_t, const uint32_t*, uint32_t, double*, uint32_t,
                                     uint32_t, uint32_t);
template void voxelize_forward_cf_3d<float>(const float*, uint32_t, const uint32_t*, uint32_t, const float*,
                                            uint32_t, uint32_t, uint32_t, const float*, float*);
template void voxelize_forward_cf_3d<double>(const double*, uint32_t, const uint32_t*, uint32_t,
                                             const double*, uint32_t, uint32_t, uint32_t, const double*,
                                             double*);
template void voxelize_backward_cf_3d<float>(const float*, uint32_t, const uint32_t*, uint32_t, const float*,
                                             uint32_t, uint32_t, uint32_t, float*, const float*);
template void voxelize_backward_cf_3d<double>(const double*, uint32_t, const uint32_t*, uint32_t,
                                              const double*, uint32_t, uint32_t, uint32_t, double*,
                                              const double*);

}  // namespace kel
