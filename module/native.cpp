// kel._native: the kernels for the kel package, beyond the fixed surface of
// kel_ext. Its closed form uses kel's arithmetic (kel::CellArithmetic): exact
// integers where no boundary piece crosses, thresholds relative to the cell.
// A call may fill a window of a larger grid (its array holds cells
// origin .. origin + shape of the whole grid `shape`), runs without the
// interpreter lock, and a Monte-Carlo call takes its seed and its axis order;
// its winding numbers come from a tree of the mesh (built per call, or kept by
// the caller) unless `exact` asks for the sum over every simplex.
// Monte-Carlo windows draw their own samples: tiles of a grid are estimates
// of the same values, not the same numbers.
// coverage_cells_cf lists the cells of one feature's parts (kel/cell_lists.h)
// in CellLists, taken as NumPy arrays without a copy.
// Arrays are checked here as in kel_ext; the kel package checks its own
// arguments first, so these messages are a backstop.
#include <nanobind/nanobind.h>
#include <nanobind/stl/array.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

#include "arrays.h"
#include "kel/cell_lists.h"
#include "kel/cf2d.h"
#include "kel/cf3d.h"
#include "kel/logger.h"
#include "kel/mc.h"
#include "kel/winding_tree.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kel::binding {

void def_zonal(nb::module_& m);  // zonal_binding.cpp

namespace {

using Extents = std::vector<int64_t>;

/// The frame of a window `array` of the grid `shape` starting at `origin`.
template <typename GA>
GridFrame window_frame(const GA& array, const Extents& shape, const Extents& origin, AxisOrder order) {
    const size_t dim = array.ndim();
    if (shape.size() != dim || origin.size() != dim)
        throw std::invalid_argument(format_message(
            "shape and origin need %zu entries, one per axis of the array (got %zu and %zu)", dim,
            shape.size(), origin.size()));
    GridFrame frame;
    frame.dim = uint32_t(dim);
    frame.order = order;
    frame.arithmetic = CellArithmetic::CellExact;
    for (size_t i = 0; i < dim; ++i) {
        const int64_t n = shape[i], o = origin[i], w = int64_t(array.shape(i));
        if (n < 1 || n > int64_t(UINT32_MAX) || o < 0 || w < 1 || o + w > n)
            throw std::invalid_argument(format_message(
                "window of %lld cells at %lld does not fit in %lld cells along axis %zu", (long long)w,
                (long long)o, (long long)n, i));
        frame.extents[i] = uint32_t(n);
        frame.origin[i] = uint32_t(o);
        frame.window[i] = uint32_t(w);
    }
    uint64_t cells = 1;
    for (size_t i = 0; i < dim; ++i)
        cells *= frame.extents[i];
    if (cells >= (uint64_t(1) << 32))
        throw std::invalid_argument("the whole grid must have fewer than 2^32 cells");
    return frame;
}

template <typename T>
void check_window_call(const In<T>& vertices, const In<uint32_t>& simplices, const ArrayView& G,
                       const ArrayView* dG, const ArrayView* dV) {
    const ArrayView V = view(vertices), S = view(simplices);
    check_mesh_and_grid(V, S, G);
    const ArrayView* grids[] = {&G, dG};
    check_kernel_inputs<T>(V, S, grids, dG ? 2 : 1, dV);
}

template <typename T>
void cf_occupancy(In<T> vertices, In<uint32_t> simplices, Out<T> out, const Extents& shape,
                  const Extents& origin) {
    check_window_call<T>(vertices, simplices, view(out), nullptr, nullptr);
    const OccupancyCall<T> call{mesh_of<T>(vertices, simplices),
                                window_frame(out, shape, origin, AxisOrder::Natural), out.data()};
    nb::gil_scoped_release unlocked;
    run_kernel(&voxelize_cf_2d<T>, &voxelize_cf_3d<T>, call);
}

template <typename T>
void cf_forward(In<T> vertices, In<uint32_t> simplices, In<T> d_vertices, Out<T> d_out, const Extents& shape,
                const Extents& origin) {
    const ArrayView dV = view(d_vertices);
    check_window_call<T>(vertices, simplices, view(d_out), nullptr, &dV);
    const ForwardCall<T> call{mesh_of<T>(vertices, simplices),
                              window_frame(d_out, shape, origin, AxisOrder::Natural), d_vertices.data(),
                              d_out.data()};
    nb::gil_scoped_release unlocked;
    run_kernel(&voxelize_forward_cf_2d<T>, &voxelize_forward_cf_3d<T>, call);
}

template <typename T>
void cf_backward(In<T> vertices, In<uint32_t> simplices, In<T> d_out, Out<T> d_vertices, const Extents& shape,
                 const Extents& origin) {
    const ArrayView dV = view(d_vertices);
    check_window_call<T>(vertices, simplices, view(d_out), nullptr, &dV);
    const BackwardCall<T> call{mesh_of<T>(vertices, simplices),
                               window_frame(d_out, shape, origin, AxisOrder::Natural), d_out.data(),
                               d_vertices.data()};
    nb::gil_scoped_release unlocked;
    run_kernel(&voxelize_backward_cf_2d<T>, &voxelize_backward_cf_3d<T>, call);
}

// Monte Carlo in either axis order; a window samples its cells and, around
// them, the filter's reach.
template <typename GA>
GridFrame mc_frame(const GA& array, const Extents& shape, const Extents& origin, bool natural_axes) {
    return window_frame(array, shape, origin, natural_axes ? AxisOrder::Natural : AxisOrder::Reversed);
}

/// A mesh's winding-number tree, built once and kept by the caller (kel.prepare)
/// for calls whose vertices have not changed.
struct Tree {
    std::variant<WindingTree<float, 2>, WindingTree<double, 2>, WindingTree<float, 3>, WindingTree<double, 3>>
        tree;
    uint32_t num_vertices = 0, num_simplices = 0;

    template <typename T, std::size_t D>
    const WindingTree<T, D>* get() const {
        return std::get_if<WindingTree<T, D>>(&tree);
    }
};

template <typename T>
Tree build_tree(In<T> vertices, In<uint32_t> simplices) {
    const ArrayView V = view(vertices), S = view(simplices);
    if (V.ndim != 2 || S.ndim != 2 || (V.extent(1) != 2 && V.extent(1) != 3) || S.extent(1) != V.extent(1))
        throw std::invalid_argument("build_tree needs #V by 2 or 3 vertices and simplices of as many indices");
    check_kernel_inputs<T>(V, S, nullptr, 0, nullptr);
    const Mesh<T> mesh = mesh_of<T>(vertices, simplices);
    Tree t;
    t.num_vertices = mesh.num_vertices;
    t.num_simplices = mesh.num_simplices;
    nb::gil_scoped_release unlocked;
    if (V.extent(1) == 2)
        t.tree = build_winding_tree<T, 2>(mesh.vertices, mesh.num_vertices, mesh.simplices, mesh.num_simplices);
    else
        t.tree = build_winding_tree<T, 3>(mesh.vertices, mesh.num_vertices, mesh.simplices, mesh.num_simplices);
    return t;
}

/// The tree of a call: the caller's (checked against the mesh's dimension,
/// precision and sizes), one built now, or none for the exact sum.
template <typename T, std::size_t D>
const WindingTree<T, D>* tree_of(const Mesh<T>& mesh, const Tree* given, bool exact,
                                 std::optional<WindingTree<T, D>>& built) {
    if (exact)
        return nullptr;
    if (given) {
        const WindingTree<T, D>* t = given->get<T, D>();
        if (!t || given->num_vertices != mesh.num_vertices || given->num_simplices != mesh.num_simplices)
            throw std::invalid_argument("tree was built for another mesh, dimension or precision");
        return t;
    }
    built.emplace(build_winding_tree<T, D>(mesh.vertices, mesh.num_vertices, mesh.simplices, mesh.num_simplices));
    return &*built;
}

template <typename T>
void mc_occupancy(In<T> vertices, In<uint32_t> simplices, Out<T> out, const Extents& shape, const Extents& origin,
                  uint32_t num_samples, SamplingFlags flags, T filter_radius, std::optional<uint32_t> seed,
                  bool natural_axes, const Tree* tree, bool exact) {
    check_window_call<T>(vertices, simplices, view(out), nullptr, nullptr);
    const OccupancyCall<T> call{mesh_of<T>(vertices, simplices), mc_frame(out, shape, origin, natural_axes),
                                out.data()};
    const Sampling<T> sampling = sampling_of(num_samples, flags, filter_radius, seed);
    nb::gil_scoped_release unlocked;
    if (call.grid.dim == 2) {
        std::optional<WindingTree<T, 2>> built;
        voxelize_mc_2d<T>(call, sampling, tree_of<T, 2>(call.mesh, tree, exact, built));
    } else {
        std::optional<WindingTree<T, 3>> built;
        voxelize_mc_3d<T>(call, sampling, tree_of<T, 3>(call.mesh, tree, exact, built));
    }
}

template <typename T>
void mc_forward(In<T> vertices, In<uint32_t> simplices, In<T> d_vertices, Out<T> d_out, const Extents& shape,
                const Extents& origin, uint32_t num_samples, SamplingFlags flags, T filter_radius,
                std::optional<uint32_t> seed, bool natural_axes) {
    const ArrayView dV = view(d_vertices);
    check_window_call<T>(vertices, simplices, view(d_out), nullptr, &dV);
    const ForwardCall<T> call{mesh_of<T>(vertices, simplices), mc_frame(d_out, shape, origin, natural_axes),
                              d_vertices.data(), d_out.data()};
    const Sampling<T> sampling = sampling_of(num_samples, flags, filter_radius, seed);
    nb::gil_scoped_release unlocked;
    run_kernel(&voxelize_forward_mc_2d<T>, &voxelize_forward_mc_3d<T>, call, sampling);
}

template <typename T>
void mc_backward(In<T> vertices, In<uint32_t> simplices, In<T> d_out, Out<T> d_vertices, const Extents& shape,
                 const Extents& origin, uint32_t num_samples, SamplingFlags flags, T filter_radius,
                 std::optional<uint32_t> seed, bool natural_axes) {
    const ArrayView dV = view(d_vertices);
    check_window_call<T>(vertices, simplices, view(d_out), nullptr, &dV);
    const BackwardCall<T> call{mesh_of<T>(vertices, simplices), mc_frame(d_out, shape, origin, natural_axes),
                               d_out.data(), d_vertices.data()};
    const Sampling<T> sampling = sampling_of(num_samples, flags, filter_radius, seed);
    nb::gil_scoped_release unlocked;
    run_kernel(&voxelize_backward_mc_2d<T>, &voxelize_backward_mc_3d<T>, call, sampling);
}

// ---- Sparse coverage of one feature ---------------------------------------
// The computation is kel/cell_lists.h's; here the arrays are checked and the
// lists handed to NumPy.

/// A feature's call, checked (with the interpreter lock: it reads arrays'
/// shapes); it borrows the arrays, which the caller keeps.
CellListsCall feature_call(const In<double>& vertices, const In<uint32_t>& segments, const Extents& shape,
                           const Extents& origin, const In<int64_t>& windows, const Extents& bands,
                           double threshold, int32_t feature) {
    if (shape.size() != 2 || origin.size() != 2 || bands.size() != 3)
        throw std::invalid_argument("shape and origin need 2 entries, bands 3 (first row, end, rows per band)");
    const ArrayView V = view(vertices), S = view(segments), W = view(windows);
    const ArrayView G{nullptr, 2, shape.data(), V.device_type, V.device_id};
    check_mesh_and_grid(V, S, G);
    const ArrayView* grids[] = {&G};
    check_kernel_inputs<double>(V, S, grids, 1, nullptr);
    if (W.ndim != 2 || W.extent(1) != 4)
        throw std::invalid_argument("windows must be #K by 4 (r0, r1, c0, c1)");
    const int64_t rows = shape[0], cols = shape[1];
    if (origin[0] < 0 || origin[1] < 0 || origin[0] + rows > INT32_MAX || origin[1] + cols > INT32_MAX)
        throw std::invalid_argument("cells of the frame must have 32-bit row and column indices");
    const int64_t first = bands[0], end = bands[1], step = bands[2];
    if (first < 0 || end > rows || step < 1)
        throw std::invalid_argument(format_message(
            "bands from row %lld to %lld by %lld do not fit in %lld rows", (long long)first,
            (long long)end, (long long)step, (long long)rows));

    CellListsCall call;
    call.mesh = mesh_of<double>(vertices, segments);
    call.grid.dim = 2;
    call.grid.arithmetic = CellArithmetic::CellExact;
    call.grid.extents[0] = uint32_t(rows);
    call.grid.extents[1] = uint32_t(cols);
    call.out_row = origin[0];
    call.out_col = origin[1];
    call.windows = windows.data();
    call.num_windows = W.extent(0);
    call.first_row = first;
    call.end_row = end;
    call.band_rows = step;
    call.threshold = threshold;
    call.feature = feature;
    return call;
}

void coverage_cells_cf(In<double> vertices, In<uint32_t> segments, const Extents& shape, const Extents& origin,
                       In<int64_t> windows, const Extents& bands, double threshold, int32_t feature, CellLists& into,
                       int threads) {
    const CellListsCall call = feature_call(vertices, segments, shape, origin, windows, bands, threshold, feature);
    nb::gil_scoped_release unlocked;
    kel::coverage_cells_cf(call, into, threads);
}

/// Features of few bands, each into its own lists, spread over threads: one
/// feature per thread at a time.
void coverage_cells_cf_many(const nb::list& features, int threads) {
    // The arrays, kept alive (and converted ones kept) while the calls borrow them.
    struct Arrays {
        In<double> vertices;
        In<uint32_t> segments;
        In<int64_t> windows;
    };
    std::vector<Arrays> arrays;
    std::vector<CellListsCall> calls;
    std::vector<CellLists*> into;
    arrays.reserve(features.size());
    calls.reserve(features.size());
    into.reserve(features.size());
    for (nb::handle f : features) {
        const nb::tuple t = nb::cast<nb::tuple>(f);
        if (t.size() != 9)
            throw std::invalid_argument("each feature is (vertices, segments, shape, origin, windows, bands, "
                                        "threshold, feature, into)");
        arrays.push_back({nb::cast<In<double>>(t[0]), nb::cast<In<uint32_t>>(t[1]), nb::cast<In<int64_t>>(t[4])});
        into.push_back(&nb::cast<CellLists&>(t[8]));
        const Arrays& a = arrays.back();
        calls.push_back(feature_call(a.vertices, a.segments, nb::cast<Extents>(t[2]), nb::cast<Extents>(t[3]),
                                     a.windows, nb::cast<Extents>(t[5]), nb::cast<double>(t[6]),
                                     nb::cast<int32_t>(t[7])));
    }
    nb::gil_scoped_release unlocked;
    kel::coverage_cells_cf_many(calls, into, threads);
}

/// A column's values as a NumPy array that owns them; the column is empty again.
template <typename T>
nb::ndarray<nb::numpy, T, nb::ndim<1>> take_column(CellColumn<T>& column) {
    const auto [owned, n] = column.hand_over();
    nb::capsule owner(owned, [](void* p) noexcept { cell_memory::release(p); });
    return nb::ndarray<nb::numpy, T, nb::ndim<1>>(owned, {n}, owner);
}

/// The lists as (feature, row, col, fraction) NumPy arrays; they are empty again.
nb::tuple take_cells(CellLists& lists) {
    const std::lock_guard<std::mutex> held(lists.busy);
    Cells& c = lists.cells;
    return nb::make_tuple(take_column(c.feature), take_column(c.row), take_column(c.col), take_column(c.fraction));
}

template <typename T>
void def_precision(nb::module_& m) {
    // Outputs are the caller's own memory: results are added in place.
    m.def("voxelize_cf", &cf_occupancy<T>, "vertices"_a, "simplices"_a, "out"_a.noconvert(), "shape"_a, "origin"_a);
    m.def("voxelize_forward_cf", &cf_forward<T>, "vertices"_a, "simplices"_a, "d_vertices"_a,
          "d_out"_a.noconvert(), "shape"_a, "origin"_a);
    m.def("voxelize_backward_cf", &cf_backward<T>, "vertices"_a, "simplices"_a, "d_out"_a,
          "d_vertices"_a.noconvert(), "shape"_a, "origin"_a);
    m.def("voxelize_mc", &mc_occupancy<T>, "vertices"_a, "simplices"_a, "out"_a.noconvert(), "shape"_a,
          "origin"_a, "num_samples"_a, "flags"_a, "filter_radius"_a, "seed"_a.none(), "natural_axes"_a,
          "tree"_a.none() = nb::none(), "exact"_a = false);
    m.def("build_tree", &build_tree<T>, "vertices"_a, "simplices"_a);
    m.def("voxelize_forward_mc", &mc_forward<T>, "vertices"_a, "simplices"_a, "d_vertices"_a,
          "d_out"_a.noconvert(), "shape"_a, "origin"_a, "num_samples"_a, "flags"_a, "filter_radius"_a,
          "seed"_a.none(), "natural_axes"_a);
    m.def("voxelize_backward_mc", &mc_backward<T>, "vertices"_a, "simplices"_a, "d_out"_a,
          "d_vertices"_a.noconvert(), "shape"_a, "origin"_a, "num_samples"_a, "flags"_a, "filter_radius"_a,
          "seed"_a.none(), "natural_axes"_a);
}

}  // namespace
/// The non-empty windows (#K by 4: r0, r1, c0, c1) joined until none overlap.
std::vector<std::array<int64_t, 4>> joined_windows(const In<int64_t>& windows) {
    if (windows.ndim() != 2 || windows.shape(1) != 4)
        throw std::invalid_argument("windows must be #K by 4 (r0, r1, c0, c1)");
    std::vector<CellBox> boxes;
    const int64_t* w = windows.data();
    for (size_t k = 0; k < windows.shape(0); ++k, w += 4)
        if (w[1] > w[0] && w[3] > w[2])
            boxes.push_back({w[0], w[1], w[2], w[3]});
    std::vector<std::array<int64_t, 4>> out;
    for (const CellBox& b : disjoint_boxes(std::move(boxes)))
        out.push_back({b.r0, b.r1, b.c0, b.c1});
    return out;
}

}  // namespace kel::binding

NB_MODULE(_native, m) {
    nb::class_<kel::binding::Tree>(m, "Tree",
                                   "A mesh's winding-number tree (from build_tree), for Monte-Carlo occupancy")
        .def_ro("num_vertices", &kel::binding::Tree::num_vertices)
        .def_ro("num_simplices", &kel::binding::Tree::num_simplices);
    // This module's logger is its own (the kernel library is linked into each
    // module separately) and has no Python sink: lines could not be written
    // without the interpreter lock. The kel package warns in Python instead.
    kel::set_log_level(kel::LogLevel::Error);
    kel::binding::def_precision<float>(m);
    kel::binding::def_precision<double>(m);
    nb::class_<kel::CellLists>(m, "CellLists", "Cells appended by coverage_cells_cf")
        .def(nb::init<>())
        .def("__len__", &kel::CellLists::size)
        .def("take", &kel::binding::take_cells,
             "(feature, row, col, fraction) as NumPy arrays; the lists are empty again");
    m.def("reuse_released", &kel::cell_memory::reuse_released, "start"_a,
          "Starts (True) or ends (False) a run whose released cell lists are kept for the next ones");
    // Appends to `into` the cells above `threshold` of a feature's part
    // windows (#K by 4: r0, r1, c0, c1, joined where they overlap) in bands of
    // rows (first row, end, rows per band) of the frame `shape`, by row then
    // column; rows and columns are offset by `origin`.
    m.def("coverage_cells_cf", &kel::binding::coverage_cells_cf, "vertices"_a, "segments"_a, "shape"_a,
          "origin"_a, "windows"_a, "bands"_a, "threshold"_a, "feature"_a, "into"_a, "threads"_a = 1);
    // The same for a list of features, each a tuple of those arguments from
    // `vertices` to `into`, computed one per thread.
    m.def("coverage_cells_cf_many", &kel::binding::coverage_cells_cf_many, "features"_a, "threads"_a = 1);
    m.def("joined_windows", &kel::binding::joined_windows, "windows"_a,
          "The non-empty windows (#K by 4: r0, r1, c0, c1) joined until none overlap, as coverage_cells_cf joins them");
    kel::binding::def_zonal(m);
}
