// Closed-form 3D kernels: exact voxel coverage by signed prism volumes along
// axis 2, and its exact derivatives by the boundary's normal velocity. All
// three are visitors of the triangle walk.
#include "kel/cf3d.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "kel/double_double.h"
#include "kel/line_fills.h"
#include "triangle_walk.h"

namespace kel {

namespace {

/// Row `index` of a #V by 3 array, in geometry precision G.
template <typename G, typename T>
inline Vec3<G> read_vertex(const T* vertices, uint32_t index) {
    const uint32_t o = 3u * index;
    return {G(vertices[o]), G(vertices[o + 1]), G(vertices[o + 2])};
}

template <typename T>
inline Vec3<T> difference(const Vec3<T>& a, const Vec3<T>& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

template <typename T>
inline T norm(const Vec3<T>& c) {
    return std::sqrt(dot_in_order(c, c));
}

// True area of the fan triangle (q0, q1, q2) of a piece.
template <typename T>
inline T fan_area(const Vec3<T>& q0, const Vec3<T>& q1, const Vec3<T>& q2) {
    return norm(cross_compensated(difference(q1, q0), difference(q2, q0))) * T(0.5);
}

// Unit normal of triangle A, B, C; false when the triangle is degenerate
// (twice its area below `tiny`).
template <typename T>
inline bool unit_normal(const Vec3<T>& A, const Vec3<T>& B, const Vec3<T>& C, Vec3<T>& n, T tiny) {
    const Vec3<T> c = cross_compensated(difference(B, A), difference(C, A));
    const T length = norm(c);
    if (length < tiny)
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

// Each kernel exists twice: for a whole grid, and for a window of one (the
// checks of which would cost the whole-grid walk a tenth of its time).

/// The threshold of areas: eps, or eps of a cell's smallest face in kel's
/// arithmetic.
template <typename G>
G tiny_area(const GridFrame& frame, const TriangleCells<G>& grid) {
    if (frame.arithmetic != CellArithmetic::CellExact)
        return eps<G>;
    return cell_eps<G> * std::min({grid.s[0] * grid.s[1], grid.s[1] * grid.s[2], grid.s[0] * grid.s[2]});
}

/// Whether the clamped part `image` lies in one of the border planes of the cube.
template <typename G>
bool on_border(const PointList<G>& image) {
    for (int k = 0; k < 3; ++k)
        for (const G side : {G(-1), G(1)}) {
            bool all = true;
            for (const Vec3<G>& p : image)
                all = all && p[k] == side;
            if (all)
                return true;
        }
    return false;
}

template <bool Windowed, typename T>
void occupancy_kernel(const OccupancyCall<T>& call) {
    using G = geometry_t<T>;
    const Mesh<T>& mesh = call.mesh;
    T* occupancy = call.occupancy;
    const uint32_t w = call.grid.extents[2];
    const Window window(call.grid);
    const uint32_t z0 = window.z0, z1 = window.z1;
    const TriangleCells<G> grid(call.grid);
    const G s2 = grid.s[2];
    const G area_xy = grid.s[1] * grid.s[0];
    const G volume = area_xy * s2;
    // Every prism runs from its piece to the lower face of cell `half`.
    const uint32_t half = w / 2;
    const G tiny = tiny_area(call.grid, grid);
    WalkLists<G> lists;
    RegionLists<DoubleDouble> regions;
    PointList<G> image;
    G sign = G(1);  // +1 when the current triangle's projection winds positively
    // kel's arithmetic gathers the whole-cell fills per column (line) of the
    // window, in slabs of the window's cells along axis 0, with the cells
    // that pieces touch; a part of a triangle clamped onto the grid's border
    // touches none.
    std::optional<LineFills<T, G>> fills;
    if (call.grid.arithmetic == CellArithmetic::CellExact)
        fills.emplace(occupancy, window.w, z0, z1, size_t(window.x1 - window.x0) * window.h, w, half, window.h);
    bool touches = true;
    const auto line = [&window](uint32_t X, uint32_t Y) { return size_t(X - window.x0) * window.h + (Y - window.y0); };

    auto piece = [&](uint32_t X, uint32_t Y, uint32_t Z, const CornerList<G>& q) {
        // One pass over the corners sums the projected area (edge by edge) and
        // the fan's volume above `base` (triangle by triangle); height is
        // linear on a fan triangle, so its mean there is the mean of the corners.
        const size_t n = q.size();
        const Vec3<G>& q0 = q[0].position;
        const G top = G(Z + 1) * s2 - G(1);
        const G base = Z < half ? top : top - s2;
        G shoelace = G(0), acc = G(0);
        // kel's arithmetic sums the shoelace of the corners relative to the
        // first: in frame coordinates its terms are of size 1 against an
        // area of a cell's face, and their rounding alone reached 1e-11 of a
        // cell at 512^3.
        const G x0 = fills ? q0[0] : G(0), y0 = fills ? q0[1] : G(0);
        // (Subtracting zero changes no bit: kel_ext's sum is the same.)
        const auto edge = [&shoelace, x0, y0](const Vec3<G>& qi, const Vec3<G>& qj) {
            shoelace = ((qj[1] - y0) * (qi[0] - x0) + shoelace) - (qj[0] - x0) * (qi[1] - y0);
        };
        for (size_t l = 1; l + 1 < n; ++l) {
            const Vec3<G>& q1 = q[l].position;
            const Vec3<G>& q2 = q[l + 1].position;
            edge(q[l - 1].position, q1);
            const G area = std::abs((q2[1] - q0[1]) * (q1[0] - q0[0]) - (q1[1] - q0[1]) * (q2[0] - q0[0])) *
                           G(0.5);
            const G height = ((q0[2] + q1[2]) + q2[2]) / G(3) - base;
            acc = acc + area * height;
        }
        edge(q[n - 2].position, q[n - 1].position);
        edge(q[n - 1].position, q0);
        const G a = std::abs(shoelace) * G(0.5);
        if (a < tiny) {
            // Steep: no volume, but the cell is cut.
            if (fills && touches)
                fills->touch(X - window.x0, line(X, Y), Z);
            return;
        }
        G sigma;
        uint32_t fill_begin, fill_end;
        if (Z < half) {
            sigma = -sign;
            fill_begin = Z + 1;
            fill_end = half;
        } else {
            sigma = sign;
            fill_begin = half;
            fill_end = Z;
        }
        T* column = occupancy + window.column(X, Y);  // holds cells z0 .. z1 - 1
        if (fills) {
            if (!touches) {
                // On the border it leaves its cell whole: the value counts toward its integer.
                fills->fill(X - window.x0, line(X, Y), Z, (sigma * a) / area_xy, false);
                fills->border_cell(X - window.x0, line(X, Y), Z, (acc * sign) / volume);
                return;
            }
            fills->fill(X - window.x0, line(X, Y), Z, (sigma * a) / area_xy);
        } else {
            if constexpr (Windowed) {
                fill_begin = std::max(fill_begin, z0);
                fill_end = std::min(fill_end, z1);
            }
            if (fill_begin < fill_end)
                accumulate_run(column + (fill_begin - z0), column + (fill_end - z0), (sigma * a) / area_xy);
        }
        // A piece beside the window still fills its whole cells, but no more.
        if (Windowed && (Z < z0 || Z >= z1))
            return;
        accumulate(column[Z - z0], (acc * sign) / volume);
    };

    auto prisms = [&](const Vec3<G>& A, const Vec3<G>& B, const Vec3<G>& C) {
        const Vec3<G> u = difference(B, A);
        const Vec3<G> v = difference(C, A);
        const G cz = u[0] * v[1] - u[1] * v[0];
        // Parallel to axis 2: bounds no column volume, but cuts the cells it
        // passes, where the fills of other pieces are not integers.
        if (std::abs(cz) < tiny) {
            if (fills && touches)
                walk_triangle_cells<Windowed>(A, B, C, grid, lists,
                                              [&](uint32_t X, uint32_t Y, uint32_t Z, const CornerList<G>&) {
                                                  fills->touch(X - window.x0, line(X, Y), Z);
                                              });
            return;
        }
        sign = cz > G(0) ? G(1) : G(-1);
        walk_triangle_cells<Windowed>(A, B, C, grid, lists, piece);
    };

    auto triangle = [&](uint32_t t) {
        const uint32_t* tri = mesh.simplices + 3u * t;
        const Vec3<G> A = read_vertex<G>(mesh.vertices, tri[0]);
        const Vec3<G> B = read_vertex<G>(mesh.vertices, tri[1]);
        const Vec3<G> C = read_vertex<G>(mesh.vertices, tri[2]);
        if (inside_closed_cube(A, B, C)) {
            touches = true;
            prisms(A, B, C);
            return;
        }
        // Wholly beyond one of the planes of axis 0 or 1, every clamped part
        // lies on that plane: parallel to axis 2, it bounds no column volume.
        bool beside = false;
        for (int k = 0; k < 2; ++k)
            beside = beside || (A[k] > G(1) && B[k] > G(1) && C[k] > G(1)) ||
                     (A[k] < G(-1) && B[k] < G(-1) && C[k] < G(-1));
        if (beside)
            return;
        // Clamped into the cube, the mesh bounds the same solid inside the grid;
        // the walk then never sees geometry outside [-1,1]^3. Parts are cut in
        // double-double: in T, a crossing point computed from vertices of size
        // S would be off by S times T's rounding, a whole cell for float at 1e7.
        const auto wide = [](const Vec3<G>& p) {
            return Vec3<DoubleDouble>{double(p[0]), double(p[1]), double(p[2])};
        };
        for_each_clamped_part(wide(A), wide(B), wide(C), regions, [&](const PointList<DoubleDouble>& part) {
            image.clear();
            for (const Vec3<DoubleDouble>& p : part)
                image.push_back({p[0].to<G>(), p[1].to<G>(), p[2].to<G>()});
            touches = !on_border(image);
            for (size_t l = 1; l + 1 < image.size(); ++l)
                prisms(image[0], image[l], image[l + 1]);
        });
    };

    if (!fills) {
        for (uint32_t t = 0; t < mesh.num_simplices; ++t)
            triangle(t);
        return;
    }
    // kel's arithmetic walks the triangles by the first slab they can reach
    // (a counting sort), so that every slab before it is complete: its fills
    // are swept while they and its cells are still in cache.
    const size_t slabs = window.x1 - window.x0;
    std::vector<uint32_t> first_slab(mesh.num_simplices), start(slabs + 1, 0), order(mesh.num_simplices);
    for (uint32_t t = 0; t < mesh.num_simplices; ++t) {
        const uint32_t* tri = mesh.simplices + 3u * t;
        const G lo = std::min({G(mesh.vertices[3u * tri[0]]), G(mesh.vertices[3u * tri[1]]),
                               G(mesh.vertices[3u * tri[2]])});
        const int64_t X = grid.first(0, lo) - int64_t(window.x0);
        first_slab[t] = uint32_t(std::clamp<int64_t>(X, 0, int64_t(slabs) - 1));
        ++start[first_slab[t] + 1];
    }
    for (size_t i = 0; i < slabs; ++i)
        start[i + 1] += start[i];
    for (uint32_t t = 0; t < mesh.num_simplices; ++t)
        order[start[first_slab[t]]++] = t;
    for (const uint32_t t : order) {
        fills->finish_below(first_slab[t]);
        triangle(t);
    }
    fills->finish();
}

template <bool Windowed, typename T>
void forward_kernel(const ForwardCall<T>& call) {
    using G = geometry_t<T>;
    const Mesh<T>& mesh = call.mesh;
    T* d_occupancy = call.d_occupancy;
    const Window window(call.grid);
    const TriangleCells<G> grid(call.grid);
    const G volume = (grid.s[1] * grid.s[0]) * grid.s[2];
    const G tiny = tiny_area(call.grid, grid);
    WalkLists<G> lists;
    ClipLists<G> clip;
    G nu[3] = {G(0), G(0), G(0)};  // normal speeds of A, B, C

    auto piece = [&](uint32_t X, uint32_t Y, uint32_t Z, const CornerList<G>& q) {
        if (Windowed && !window.holds_z(Z))
            return;
        const auto speed = [&](size_t i) { return dot_in_order(nu, q[i].weights); };
        // The speed is linear on a fan triangle: its integral is the area times
        // the mean of the corner speeds.
        G sum = G(0);
        const G f = speed(0) / G(3);
        for (size_t l = 1; l + 1 < q.size(); ++l)
            sum = sum + fan_area(q[0].position, q[l].position, q[l + 1].position) *
                            ((speed(l) / G(3) + f) + speed(l + 1) / G(3));
        accumulate(d_occupancy[window.column(X, Y) + (Z - window.z0)], sum / volume);
    };

    for (uint32_t t = 0; t < mesh.num_simplices; ++t) {
        const uint32_t* tri = mesh.simplices + 3u * t;
        const Vec3<G> A = read_vertex<G>(mesh.vertices, tri[0]);
        const Vec3<G> B = read_vertex<G>(mesh.vertices, tri[1]);
        const Vec3<G> C = read_vertex<G>(mesh.vertices, tri[2]);
        Vec3<G> n;
        if (!unit_normal(A, B, C, n, tiny))
            continue;
        for (int j = 0; j < 3; ++j) {
            const Vec3<G> dv = read_vertex<G>(call.d_vertices, tri[j]);
            nu[j] = dot_in_order(dv, n);
        }
        // Geometry outside the grid moves no voxel's coverage.
        walk_triangle_cells_in_cube<Windowed>(A, B, C, grid, lists, clip, piece);
    }
}

template <bool Windowed, typename T>
void backward_kernel(const BackwardCall<T>& call) {
    using G = geometry_t<T>;
    const Mesh<T>& mesh = call.mesh;
    const T* d_occupancy = call.d_occupancy;
    const Window window(call.grid);
    const TriangleCells<G> grid(call.grid);
    const G volume = (grid.s[1] * grid.s[0]) * grid.s[2];
    const G tiny = tiny_area(call.grid, grid);
    WalkLists<G> lists;
    ClipLists<G> clip;
    Vec3<G> n{};
    T* rows[3] = {nullptr, nullptr, nullptr};  // d_vertices rows of A, B, C

    auto piece = [&](uint32_t X, uint32_t Y, uint32_t Z, const CornerList<G>& q) {
        if (Windowed && !window.holds_z(Z))
            return;
        // Integral of each vertex's barycentric weight over the piece.
        const Vec3<G>& w0 = q[0].weights;
        const Vec3<G> b{w0[0] / G(3), w0[1] / G(3), w0[2] / G(3)};
        Vec3<G> acc{G(0), G(0), G(0)};
        for (size_t l = 1; l + 1 < q.size(); ++l) {
            const G alpha = fan_area(q[0].position, q[l].position, q[l + 1].position);
            const Vec3<G>& w1 = q[l].weights;
            const Vec3<G>& w2 = q[l + 1].weights;
            for (int j = 0; j < 3; ++j)
                acc[j] = acc[j] + alpha * ((w1[j] / G(3) + b[j]) + w2[j] / G(3));
        }
        const G g = G(d_occupancy[window.column(X, Y) + (Z - window.z0)]) / volume;
        for (int c = 0; c < 3; ++c)
            for (int j = 0; j < 3; ++j)
                accumulate(rows[j][c], (n[c] * acc[j]) * g);
    };

    for (uint32_t t = 0; t < mesh.num_simplices; ++t) {
        const uint32_t* tri = mesh.simplices + 3u * t;
        const Vec3<G> A = read_vertex<G>(mesh.vertices, tri[0]);
        const Vec3<G> B = read_vertex<G>(mesh.vertices, tri[1]);
        const Vec3<G> C = read_vertex<G>(mesh.vertices, tri[2]);
        if (!unit_normal(A, B, C, n, tiny))
            continue;
        for (int j = 0; j < 3; ++j)
            rows[j] = call.d_vertices + 3u * tri[j];
        walk_triangle_cells_in_cube<Windowed>(A, B, C, grid, lists, clip, piece);
    }
}

}  // namespace

template <typename T>
void voxelize_cf_3d(const OccupancyCall<T>& call) {
    call.grid.is_whole() ? occupancy_kernel<false>(call) : occupancy_kernel<true>(call);
}

template <typename T>
void voxelize_forward_cf_3d(const ForwardCall<T>& call) {
    call.grid.is_whole() ? forward_kernel<false>(call) : forward_kernel<true>(call);
}

template <typename T>
void voxelize_backward_cf_3d(const BackwardCall<T>& call) {
    call.grid.is_whole() ? backward_kernel<false>(call) : backward_kernel<true>(call);
}

template void voxelize_cf_3d<float>(const OccupancyCall<float>&);
template void voxelize_cf_3d<double>(const OccupancyCall<double>&);
template void voxelize_forward_cf_3d<float>(const ForwardCall<float>&);
template void voxelize_forward_cf_3d<double>(const ForwardCall<double>&);
template void voxelize_backward_cf_3d<float>(const BackwardCall<float>&);
template void voxelize_backward_cf_3d<double>(const BackwardCall<double>&);

}  // namespace kel
