// kel._native: the kernels for the kel package, beyond the fixed surface of
// kel_ext. Its closed form uses kel's arithmetic (kel::CellArithmetic): exact
// integers where no boundary piece crosses, thresholds relative to the cell.
// A call may fill a window of a larger grid (its array holds cells
// origin .. origin + shape of the whole grid `shape`), runs without the
// interpreter lock, and a Monte-Carlo call takes its seed and its axis order;
// its winding numbers come from a tree of the mesh (built per call, or kept by
// the caller) unless `exact` asks for the sum over every simplex.
// Monte-Carlo windows draw their own samples: windows of a grid are estimates
// of the same values, not the same numbers.
// coverage_cells_cf lists the cells of one feature's parts (kel/cell_lists.h)
// in CellLists, taken as NumPy arrays without a copy.
// Arrays are checked here as in kel_ext; the kel package checks its own
// arguments first, so these messages are a backstop.
#include <nanobind/nanobind.h>
#include <nanobind/stl/array.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <variant>
#include <vector>

#include "arrays.h"
#include "bands.h"
#include "kel/cell_lists.h"
#include "kel/cf2d.h"
#include "kel/cf3d.h"
#include "kel/logger.h"
#include "kel/mc.h"
#include "kel/winding_query.h"
#include "kel/scheduler.h"
#include "kel/winding_tree.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kel::binding {

void def_zonal(nb::module_& m);  // zonal_binding.cpp

namespace {

using Shape = std::optional<Extents>;

/// kel's frame of a call: a window at `origin` of the grid `shape` (the
/// array's own grid when none is given).
FrameArgs kel_frame(const Shape& shape, const Shape& origin, bool natural_axes = true) {
    return FrameArgs::window(natural_axes ? AxisOrder::Natural : AxisOrder::Reversed, shape, origin);
}

/// The caller's side of a run: between tasks (and every few milliseconds
/// while the pool works) it takes the interpreter lock to see pending signals
/// and to tell `progress` how many tasks are done.
class Watch {
public:
    Watch(const nb::object& progress, size_t total) : progress_(progress), total_(total) {}

    bool operator()(size_t done) {
        nb::gil_scoped_acquire held;
        if (PyErr_CheckSignals() != 0)
            return false;  // KeyboardInterrupt (or the handler's own error) is set
        if (!progress_.is_none() && done != told_) {
            told_ = done;
            progress_(done, total_);
        }
        return true;
    }

private:
    const nb::object& progress_;
    size_t total_, told_ = 0;
};

/// Runs task(i) for the `count` tasks of a call on the pool without the
/// interpreter lock (held on entry). An interrupt ends the call with
/// KeyboardInterrupt once the started tasks have ended, a progress callback
/// that raises with its exception, a failed task with its own.
void run_call(size_t count, unsigned workers, const std::function<void(size_t)>& task, const nb::object& progress) {
    if (!progress.is_none())
        progress(size_t(0), count);
    Watch watch(progress, count);
    RunEnd end;
    {
        nb::gil_scoped_release unlocked;
        end = run_tasks(count, workers, task, std::ref(watch));
    }
    if (end == RunEnd::Stopped)
        throw nb::python_error();
}

unsigned checked_workers(int64_t workers) {
    if (workers < 1)
        throw std::invalid_argument(format_message("workers must be at least 1 (got %lld)", (long long)workers));
    return unsigned(std::min<int64_t>(workers, 1 << 16));
}

/// A call restricted to a band's rows of its window.
template <typename Call>
Call rows_of(Call call, const Band& band) {
    for (uint32_t i = 0; i < call.grid.dim; ++i)
        call.grid.window[i] = call.grid.window_extent(i);
    call.grid.origin[0] += band.begin;
    call.grid.window[0] = band.end - band.begin;
    return call;
}

/// A closed-form call restricted to a band: its rows of the window, its simplices.
template <typename Call>
Call band_call(Call call, const Band& band, const uint32_t* simplices, uint32_t count) {
    call = rows_of(call, band);
    call.mesh.simplices = simplices;
    call.mesh.num_simplices = count;
    return call;
}

/// Runs a closed-form call on the pool in bands of rows (kel/bands.h's
/// CfSplit: the binning is done by the call's own tasks): walk(in_band, b,
/// band) with each band's call, after before(most bands) when given.
template <typename T, template <typename> class Call, typename Walk>
void run_bands(const Call<T>& call, unsigned workers, const nb::object& progress, Walk&& walk,
                 const std::function<void(size_t)>& before = {}) {
    CfSplit<T> split(call.mesh, call.grid, workers);
    if (before)
        before(split.band_count());
    run_call(split.tasks(), workers, [&](size_t i) {
        split.run(i, [&](size_t b, const Band& band, const uint32_t* simplices, uint32_t count) {
            walk(band_call(call, band, simplices, count), b, band);
        });
    }, progress);
}

/// Cells of one row of a window.
size_t row_cells(const GridFrame& frame) {
    size_t n = 1;
    for (uint32_t i = 1; i < frame.dim; ++i)
        n *= frame.window_extent(i);
    return n;
}

template <typename T>
void cf_occupancy(In<T> vertices, In<uint32_t> simplices, Out<T> out, const Shape& shape, const Shape& origin,
                  int64_t workers, const nb::object& progress) {
    const OccupancyCall<T> call = occupancy_call<T>(vertices, simplices, out, kel_frame(shape, origin));
    const size_t row = row_cells(call.grid);
    run_bands(call, checked_workers(workers), progress, [&](OccupancyCall<T> in_band, size_t, const Band& band) {
        in_band.occupancy += band.begin * row;
        run_kernel(&voxelize_cf_2d<T>, &voxelize_cf_3d<T>, in_band);
    });
}

template <typename T>
void cf_forward(In<T> vertices, In<uint32_t> simplices, In<T> d_vertices, Out<T> d_out, const Shape& shape,
                const Shape& origin, int64_t workers, const nb::object& progress) {
    const ForwardCall<T> call = forward_call<T>(vertices, simplices, d_vertices, d_out, kel_frame(shape, origin));
    const size_t row = row_cells(call.grid);
    run_bands(call, checked_workers(workers), progress, [&](ForwardCall<T> in_band, size_t, const Band& band) {
        in_band.d_occupancy += band.begin * row;
        run_kernel(&voxelize_forward_cf_2d<T>, &voxelize_forward_cf_3d<T>, in_band);
    });
}

/// Each band's vertex adjoint in an array of its own, added into the caller's
/// in band order once every band is done (nothing is added if one fails).
template <typename T>
void cf_backward(In<T> vertices, In<uint32_t> simplices, In<T> d_out, Out<T> d_vertices, const Shape& shape,
                 const Shape& origin, int64_t workers, const nb::object& progress) {
    const BackwardCall<T> call = backward_call<T>(vertices, simplices, d_out, d_vertices, kel_frame(shape, origin));
    const size_t row = row_cells(call.grid);
    const size_t values = size_t(call.mesh.num_vertices) * call.grid.dim;
    std::vector<std::vector<T>> adjoints;
    const auto make_adjoints = [&](size_t bands) { adjoints.resize(bands > 1 ? bands : 0); };
    run_bands(call, checked_workers(workers), progress, [&](BackwardCall<T> in_band, size_t b, const Band& band) {
        in_band.d_occupancy += band.begin * row;
        if (!adjoints.empty()) {
            adjoints[b].assign(values, T(0));
            in_band.d_vertices = adjoints[b].data();
        }
        run_kernel(&voxelize_backward_cf_2d<T>, &voxelize_backward_cf_3d<T>, in_band);
    }, make_adjoints);
    T* total = d_vertices.data();
    for (const std::vector<T>& adjoint : adjoints)
        if (!adjoint.empty())
            for (size_t k = 0; k < values; ++k)
                total[k] += adjoint[k];
}

// ---- Batches of shapes ------------------------------------------------------
// One call for many meshes on the same grid: each shape is a task of the
// pool, computed as one band, into its own output.

/// The arrays of one shape of a batch, kept alive (and converted ones kept)
/// while the calls borrow them.
template <typename T>
struct BatchShape {
    In<T> vertices;
    In<uint32_t> simplices;
    std::optional<In<T>> input;  ///< d_vertices (forward) or d_out (backward)
    Out<T> output;               ///< out, d_out (forward) or d_vertices (backward)
};

enum class Mode { Occupancy, Forward, Backward };

/// Runs the shapes of `batch` (a list of tuples: (vertices, simplices, out),
/// (vertices, simplices, d_vertices, d_out) or (vertices, simplices, d_out,
/// d_vertices)), each checked as a single call is, one task per shape.
template <typename T>
void cf_batch_of(const nb::list& batch, const FrameArgs& frame, int64_t workers, const nb::object& progress,
                 Mode mode) {
    const size_t arity = mode == Mode::Occupancy ? 3 : 4;
    std::vector<BatchShape<T>> shapes;
    std::vector<OccupancyCall<T>> occupancy;
    std::vector<ForwardCall<T>> forward;
    std::vector<BackwardCall<T>> backward;
    shapes.reserve(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        const nb::tuple t = nb::cast<nb::tuple>(batch[i]);
        if (t.size() != arity)
            throw std::invalid_argument(format_message("batch entry %zu needs %zu arrays", i, arity));
        shapes.push_back({nb::cast<In<T>>(t[0]), nb::cast<In<uint32_t>>(t[1]), std::nullopt,
                          nb::cast<Out<T>>(t[arity - 1], false)});
        BatchShape<T>& s = shapes.back();
        if (mode == Mode::Occupancy) {
            occupancy.push_back(occupancy_call<T>(s.vertices, s.simplices, s.output, frame));
            continue;
        }
        s.input = nb::cast<In<T>>(t[2]);
        if (mode == Mode::Forward)
            forward.push_back(forward_call<T>(s.vertices, s.simplices, *s.input, s.output, frame));
        else
            backward.push_back(backward_call<T>(s.vertices, s.simplices, *s.input, s.output, frame));
    }
    run_call(shapes.size(), checked_workers(workers), [&](size_t i) {
        if (mode == Mode::Occupancy)
            run_kernel(&voxelize_cf_2d<T>, &voxelize_cf_3d<T>, occupancy[i]);
        else if (mode == Mode::Forward)
            run_kernel(&voxelize_forward_cf_2d<T>, &voxelize_forward_cf_3d<T>, forward[i]);
        else
            run_kernel(&voxelize_backward_cf_2d<T>, &voxelize_backward_cf_3d<T>, backward[i]);
    }, progress);
}

/// A batch in the precision of its first shape's vertices.
template <Mode mode>
void cf_batch(const nb::list& batch, const Shape& shape, const Shape& origin, int64_t workers,
              const nb::object& progress) {
    if (batch.size() == 0)
        throw std::invalid_argument("batch: no shapes");
    const nb::object first = nb::cast<nb::tuple>(batch[0])[0];
    if (nb::cast<std::string>(first.attr("dtype").attr("name")) == "float32")
        cf_batch_of<float>(batch, kel_frame(shape, origin), workers, progress, mode);
    else
        cf_batch_of<double>(batch, kel_frame(shape, origin), workers, progress, mode);
}

// Monte Carlo in either axis order; a window samples its cells and, around
// them, the filter's reach.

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
const WindingTree<T, D>* tree_of(const Mesh<T>& mesh, const Tree* given, bool exact, unsigned workers,
                                 std::optional<WindingTree<T, D>>& built) {
    if (exact)
        return nullptr;
    if (given) {
        const WindingTree<T, D>* t = given->get<T, D>();
        if (!t || given->num_vertices != mesh.num_vertices || given->num_simplices != mesh.num_simplices)
            throw std::invalid_argument("tree was built for another mesh, dimension or precision");
        return t;
    }
    if (workers <= 1) {
        built.emplace(build_winding_tree<T, D>(mesh.vertices, mesh.num_vertices, mesh.simplices, mesh.num_simplices));
        return &*built;
    }
    // Subtrees two levels down as tasks of the pool: the same tree, built by
    // several threads (its vertices are merged first, by one).
    const WindingTaskRunner run = [workers](size_t count, const std::function<void(size_t)>& task) {
        run_tasks(count, workers, task);
    };
    built.emplace(build_winding_tree<T, D>(mesh.vertices, mesh.num_vertices, mesh.simplices, mesh.num_simplices,
                                           default_winding_leaf_size, 2, run));
    return &*built;
}

/// The call's 64-bit seed: the caller's, or one from the platform's random source.
uint64_t call_seed(std::optional<uint64_t> seed) {
    if (seed)
        return *seed;
    std::random_device source;
    return (uint64_t(source()) << 32) ^ source();
}

/// Monte-Carlo occupancy in bands of rows (kel/bands.h's mc_bands: from the
/// window and the samples alone), band b drawing its rows' samples from its
/// own stream (band_seed(seed, b)) into a window of them and their halo; the
/// windows are added into `out` in band order once every band is done, so
/// the result is the same for every worker count and `out` is untouched when
/// the call fails or is interrupted. One band draws straight into `out`.
template <typename T>
void mc_occupancy(In<T> vertices, In<uint32_t> simplices, Out<T> out, const Shape& shape, const Shape& origin,
                  uint32_t num_samples, SamplingFlags flags, T filter_radius, std::optional<uint64_t> seed,
                  bool natural_axes, const Tree* tree, bool exact, int64_t workers, const nb::object& progress) {
    const OccupancyCall<T> call =
        occupancy_call<T>(vertices, simplices, out, kel_frame(shape, origin, natural_axes));
    Sampling<T> sampling = sampling_of(num_samples, flags, filter_radius, std::nullopt);
    // Pieces cut at the box edges: a constant field exact on any grid.
    sampling.cut_at_box_edges = true;
    const unsigned n = checked_workers(workers);
    const uint64_t base = call_seed(seed);
    const GridFrame& frame = call.grid;
    const uint32_t halo = mc_halo(frame, double(filter_radius));
    const std::vector<Band> bands = mc_bands(frame, num_samples, halo);
    const uint32_t rows = frame.window_extent(0);
    const size_t row = row_cells(frame);
    std::optional<WindingTree<T, 2>> built2;
    std::optional<WindingTree<T, 3>> built3;
    const WindingTree<T, 2>* tree2 = nullptr;
    const WindingTree<T, 3>* tree3 = nullptr;
    {
        nb::gil_scoped_release unlocked;
        if (frame.dim == 2)
            tree2 = tree_of<T, 2>(call.mesh, tree, exact, n, built2);
        else
            tree3 = tree_of<T, 3>(call.mesh, tree, exact, n, built3);
    }
    // Rows [lo, hi) of the window that band b's samples can reach.
    const auto reach = [&](size_t b) {
        return std::pair<uint32_t, uint32_t>{bands[b].begin > halo ? bands[b].begin - halo : 0,
                                             std::min(bands[b].end + halo, rows)};
    };
    std::optional<NearSimplices<T>> near;
    if (bands.size() > 1 && has_flag(sampling.options.flags, SamplingFlagBits::Adaptive) && narrow_mc_marks.load()) {
        nb::gil_scoped_release unlocked;
        near.emplace(call.mesh, frame, bands, double(filter_radius));
    }
    std::vector<std::vector<T>> windows(bands.size() > 1 ? bands.size() : 0);
    const std::vector<uint32_t> order =
        n > 1 ? mc_band_order(call.mesh, frame, bands, halo, num_samples) : std::vector<uint32_t>{};
    run_call(bands.size(), n, [&](size_t i) {
        const size_t b = order.empty() ? i : order[i];
        OccupancyCall<T> in_band = call;
        Sampling<T> own = sampling;
        own.seed = band_seed(base, b);
        if (near) {
            own.near_simplices = near->of(b);
            own.num_near = near->count(b);
        }
        if (!windows.empty()) {
            const auto [lo, hi] = reach(b);
            for (uint32_t i = 0; i < frame.dim; ++i)
                in_band.grid.window[i] = frame.window_extent(i);
            in_band.grid.origin[0] = frame.origin[0] + lo;
            in_band.grid.window[0] = hi - lo;
            own.sampled_rows = {frame.origin[0] + bands[b].begin, frame.origin[0] + bands[b].end};
            windows[b].assign(size_t(hi - lo) * row, T(0));
            in_band.occupancy = windows[b].data();
        }
        if (frame.dim == 2)
            voxelize_mc_2d<T>(in_band, own, tree2);
        else
            voxelize_mc_3d<T>(in_band, own, tree3);
    }, progress);
    nb::gil_scoped_release unlocked;
    for (size_t b = 0; b < windows.size(); ++b) {
        const auto [lo, hi] = reach(b);
        T* into = out.data() + size_t(lo) * row;
        const T* from = windows[b].data();
        for (size_t k = 0, end = size_t(hi - lo) * row; k < end; ++k)
            into[k] += from[k];
    }
}

/// Monte-Carlo forward mode in bands of rows (mc_derivative_bands): every band
/// draws the call's samples from the one stream and adds into its own rows of
/// `d_out` only, so each cell's terms come in the order one task adds them:
/// the same bits for any bands and workers. One worker therefore takes the
/// window as one band and draws the samples once.
template <typename T>
void mc_forward(In<T> vertices, In<uint32_t> simplices, In<T> d_vertices, Out<T> d_out, const Shape& shape,
                const Shape& origin, uint32_t num_samples, SamplingFlags flags, T filter_radius,
                std::optional<uint32_t> seed, bool natural_axes, int64_t workers, const nb::object& progress) {
    const ForwardCall<T> call =
        forward_call<T>(vertices, simplices, d_vertices, d_out, kel_frame(shape, origin, natural_axes));
    const Sampling<T> sampling = sampling_of(num_samples, flags, filter_radius, seed);
    const unsigned n = checked_workers(workers);
    const std::vector<Band> bands = n > 1 ? mc_derivative_bands(call.mesh, call.grid, num_samples)
                                          : std::vector<Band>{Band{0, call.grid.window_extent(0)}};
    const size_t row = row_cells(call.grid);
    run_call(bands.size(), n, [&](size_t b) {
        ForwardCall<T> in_band = rows_of(call, bands[b]);
        in_band.d_occupancy += bands[b].begin * row;
        run_kernel(&voxelize_forward_mc_2d<T>, &voxelize_forward_mc_3d<T>, in_band, sampling);
    }, progress);
}

/// Monte-Carlo backward mode in the same bands, each band's vertex adjoint in
/// an array of its own, added into the caller's in band order once every band
/// is done (nothing is added if one fails). One worker takes every band in
/// one pass over the samples, each cell's terms into its band's adjoint: the
/// same bits, the samples drawn once.
template <typename T>
void mc_backward(In<T> vertices, In<uint32_t> simplices, In<T> d_out, Out<T> d_vertices, const Shape& shape,
                 const Shape& origin, uint32_t num_samples, SamplingFlags flags, T filter_radius,
                 std::optional<uint32_t> seed, bool natural_axes, int64_t workers, const nb::object& progress) {
    const BackwardCall<T> call =
        backward_call<T>(vertices, simplices, d_out, d_vertices, kel_frame(shape, origin, natural_axes));
    const Sampling<T> sampling = sampling_of(num_samples, flags, filter_radius, seed);
    const std::vector<Band> bands = mc_derivative_bands(call.mesh, call.grid, num_samples);
    const size_t row = row_cells(call.grid);
    const size_t values = size_t(call.mesh.num_vertices) * call.grid.dim;
    std::vector<std::vector<T>> adjoints(bands.size() > 1 ? bands.size() : 0);
    const unsigned n = checked_workers(workers);
    if (n == 1 && bands.size() > 1) {
        std::vector<T*> into(bands.size());
        std::vector<size_t> ends(bands.size());
        for (size_t b = 0; b < bands.size(); ++b) {
            adjoints[b].assign(values, T(0));
            into[b] = adjoints[b].data();
            ends[b] = bands[b].end * row;
        }
        Sampling<T> banded = sampling;
        banded.band_adjoints = into.data();
        banded.band_ends = ends.data();
        banded.num_bands = uint32_t(bands.size());
        run_call(1, n, [&](size_t) {
            run_kernel(&voxelize_backward_mc_2d<T>, &voxelize_backward_mc_3d<T>, call, banded);
        }, progress);
    } else {
        run_call(bands.size(), n, [&](size_t b) {
            BackwardCall<T> in_band = rows_of(call, bands[b]);
            in_band.d_occupancy += bands[b].begin * row;
            if (!adjoints.empty()) {
                adjoints[b].assign(values, T(0));
                in_band.d_vertices = adjoints[b].data();
            }
            run_kernel(&voxelize_backward_mc_2d<T>, &voxelize_backward_mc_3d<T>, in_band, sampling);
        }, progress);
    }
    T* total = d_vertices.data();
    for (const std::vector<T>& adjoint : adjoints)
        for (size_t k = 0; k < values; ++k)
            total[k] += adjoint[k];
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
    const nb::object no_progress = nb::none();
    Watch watch(no_progress, 0);
    RunEnd end;
    {
        nb::gil_scoped_release unlocked;
        end = kel::coverage_cells_cf(call, into, threads, std::ref(watch));
    }
    if (end == RunEnd::Stopped)
        throw nb::python_error();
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
    const nb::object no_progress = nb::none();
    Watch watch(no_progress, calls.size());
    RunEnd end;
    {
        nb::gil_scoped_release unlocked;
        end = kel::coverage_cells_cf_many(calls, into, threads, std::ref(watch));
    }
    if (end == RunEnd::Stopped)
        throw nb::python_error();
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

// ---- Winding numbers at points ----------------------------------------------
// The points (#P by dim, the tree's precision) go to the pool in ranges
// (kel/winding_query.h) without the interpreter lock, as run_call's tasks do:
// an interrupt stops the call between ranges with KeyboardInterrupt (`out` is
// the caller's own array, never returned half-written).

/// Runs query(poll) of a kernel that splits its own work on the pool, without
/// the interpreter lock (held on entry), polled as run_call polls.
template <typename Query>
void run_polled(size_t total, Query&& query) {
    const nb::object no_progress = nb::none();
    Watch watch(no_progress, total);
    RunEnd end;
    {
        nb::gil_scoped_release unlocked;
        end = query(std::function<bool(size_t)>(std::ref(watch)));
    }
    if (end == RunEnd::Stopped)
        throw nb::python_error();
}

/// The tree of a query at `points`, checked against their width and precision.
template <typename T, std::size_t D>
const WindingTree<T, D>& query_tree(const Tree& tree, const ArrayView& P) {
    const WindingTree<T, D>* t = tree.get<T, D>();
    if (!t)
        throw std::invalid_argument("tree was built for another dimension or precision than the points");
    if (P.device_type != nb::device::cpu::value)
        throw std::invalid_argument("points must be in CPU memory");
    return *t;
}

/// The shape checks of a query: points #P by 2 or 3, out #P (by `out_width` when given).
inline void check_points(const ArrayView& P, const ArrayView& O, size_t out_width) {
    if (P.ndim != 2 || (P.extent(1) != 2 && P.extent(1) != 3))
        throw std::invalid_argument("points must be #P by 2 or 3");
    const bool fits = out_width == 0 ? (O.ndim == 1 && O.extent(0) == P.extent(0))
                                     : (O.ndim == 2 && O.extent(0) == P.extent(0) && O.extent(1) == out_width);
    if (!fits)
        throw std::invalid_argument("out must hold one entry (or gradient) per point");
}

/// Runs `query(tree, points, count, out, workers, poll)` on the tree of the
/// points' dimension (run_polled); `out_width` as `check_points` takes it
/// (0: one entry per point; -1: one per coordinate).
template <typename T, typename U, typename Query>
void on_tree(const Tree& tree, In<T> points, Out<U> out, int out_width, int64_t workers, Query query) {
    const ArrayView P = view(points);
    check_points(P, view(out), out_width >= 0 ? size_t(out_width) : (P.ndim == 2 ? P.extent(1) : 1));
    const unsigned threads = checked_workers(workers);
    const uint64_t count = P.extent(0);
    if (P.extent(1) == 2) {
        const WindingTree<T, 2>& t = query_tree<T, 2>(tree, P);
        run_polled(count, [&](const auto& poll) { return query(t, points.data(), count, out.data(), threads, poll); });
    } else {
        const WindingTree<T, 3>& t = query_tree<T, 3>(tree, P);
        run_polled(count, [&](const auto& poll) { return query(t, points.data(), count, out.data(), threads, poll); });
    }
}

template <typename T>
void tree_winding_numbers(const Tree& tree, In<T> points, Out<T> out, int64_t workers) {
    on_tree(tree, points, out, 0, workers, [](const auto& t, auto... rest) { return winding_numbers(t, rest...); });
}

template <typename T>
void tree_winding_gradients(const Tree& tree, In<T> points, Out<T> out, int64_t workers) {
    on_tree(tree, points, out, -1, workers, [](const auto& t, auto... rest) { return winding_gradients(t, rest...); });
}

template <typename T>
void tree_query_costs(const Tree& tree, In<T> points, Out<uint32_t> out, int64_t workers) {
    on_tree(tree, points, out, 3, workers, [](const auto& t, auto... rest) { return winding_query_costs(t, rest...); });
}

template <typename T>
void direct_winding_numbers(In<T> vertices, In<uint32_t> simplices, In<T> points, Out<T> out, int64_t workers) {
    const ArrayView V = view(vertices), S = view(simplices), P = view(points);
    if (V.ndim != 2 || S.ndim != 2 || (V.extent(1) != 2 && V.extent(1) != 3) || S.extent(1) != V.extent(1))
        throw std::invalid_argument("needs #V by 2 or 3 vertices and simplices of as many indices");
    check_kernel_inputs<T>(V, S, nullptr, 0, nullptr);
    check_points(P, view(out), 0);
    if (P.extent(1) != V.extent(1))
        throw std::invalid_argument("points and vertices must have the same width");
    const unsigned threads = checked_workers(workers);
    const Mesh<T> mesh = mesh_of<T>(vertices, simplices);
    const uint64_t count = P.extent(0);
    const auto direct = V.extent(1) == 2 ? &winding_numbers_direct<T, 2> : &winding_numbers_direct<T, 3>;
    run_polled(count, [&](const auto& poll) {
        return direct(mesh.vertices, mesh.simplices, mesh.num_simplices, points.data(), count, out.data(), threads,
                      poll);
    });
}

template <typename T>
void def_precision(nb::module_& m) {
    // Outputs are the caller's own memory: results are added in place.
    // `workers` threads of the pool share a call, in bands of rows; an
    // interrupt or a raising `progress(done, total)` stops it between bands
    // (a closed-form output then holds the bands done so far).
    const nb::object none = nb::none();
    // Without `shape` and `origin` an array is the whole grid.
    m.def("voxelize_cf", &cf_occupancy<T>, "vertices"_a, "simplices"_a, "out"_a.noconvert(),
          "shape"_a.none() = none, "origin"_a.none() = none, "workers"_a = 1, "progress"_a.none() = none);
    m.def("voxelize_forward_cf", &cf_forward<T>, "vertices"_a, "simplices"_a, "d_vertices"_a,
          "d_out"_a.noconvert(), "shape"_a.none() = none, "origin"_a.none() = none, "workers"_a = 1,
          "progress"_a.none() = none);
    m.def("voxelize_backward_cf", &cf_backward<T>, "vertices"_a, "simplices"_a, "d_out"_a,
          "d_vertices"_a.noconvert(), "shape"_a.none() = none, "origin"_a.none() = none, "workers"_a = 1,
          "progress"_a.none() = none);
    // The sampling arguments follow the window, so shape and origin are
    // given (None: the whole grid); without a seed the platform's source gives one.
    m.def("voxelize_mc", &mc_occupancy<T>, "vertices"_a, "simplices"_a, "out"_a.noconvert(), "shape"_a.none(),
          "origin"_a.none(), "num_samples"_a, "flags"_a, "filter_radius"_a, "seed"_a.none() = none,
          "natural_axes"_a = true, "tree"_a.none() = none, "exact"_a = false, "workers"_a = 1,
          "progress"_a.none() = none);
    m.def("build_tree", &build_tree<T>, "vertices"_a, "simplices"_a);
    m.def("winding_numbers", &tree_winding_numbers<T>, "tree"_a, "points"_a, "out"_a.noconvert(), "workers"_a);
    m.def("winding_gradients", &tree_winding_gradients<T>, "tree"_a, "points"_a, "out"_a.noconvert(),
          "workers"_a);
    m.def("winding_query_costs", &tree_query_costs<T>, "tree"_a, "points"_a, "out"_a.noconvert(), "workers"_a);
    m.def("winding_numbers_direct", &direct_winding_numbers<T>, "vertices"_a, "simplices"_a, "points"_a,
          "out"_a.noconvert(), "workers"_a);
    m.def("voxelize_forward_mc", &mc_forward<T>, "vertices"_a, "simplices"_a, "d_vertices"_a,
          "d_out"_a.noconvert(), "shape"_a.none(), "origin"_a.none(), "num_samples"_a, "flags"_a,
          "filter_radius"_a, "seed"_a.none() = none, "natural_axes"_a = true, "workers"_a = 1, "progress"_a.none() = none);
    m.def("voxelize_backward_mc", &mc_backward<T>, "vertices"_a, "simplices"_a, "d_out"_a,
          "d_vertices"_a.noconvert(), "shape"_a.none(), "origin"_a.none(), "num_samples"_a, "flags"_a,
          "filter_radius"_a, "seed"_a.none() = none, "natural_axes"_a = true, "workers"_a = 1, "progress"_a.none() = none);
}

/// Bands of a Monte-Carlo occupancy grid of `shape` (as voxelize_mc cuts it).
size_t mc_band_count(const Extents& shape, uint32_t num_samples, double filter_radius) {
    GridFrame frame;
    frame.dim = uint32_t(shape.size());
    if (frame.dim < 2 || frame.dim > 3)
        throw std::invalid_argument("shape needs 2 or 3 entries");
    for (uint32_t i = 0; i < frame.dim; ++i) {
        if (shape[i] < 1 || shape[i] > int64_t(UINT32_MAX))
            throw std::invalid_argument("shape entries must be between 1 and 2^32 - 1");
        frame.extents[i] = uint32_t(shape[i]);
    }
    return mc_bands(frame, num_samples, mc_halo(frame, filter_radius)).size();
}

}  // namespace
/// The non-empty windows (#K by 4: r0, r1, c0, c1) joined until none overlap.
std::vector<std::array<int64_t, 4>> joined_windows(const In<int64_t>& windows) {
    if (windows.ndim() != 2 || windows.shape(1) != 4)
        throw std::invalid_argument("windows must be #K by 4 (r0, r1, c0, c1)");
    std::vector<CellWindow> boxes;
    const int64_t* w = windows.data();
    for (size_t k = 0; k < windows.shape(0); ++k, w += 4)
        if (w[1] > w[0] && w[3] > w[2])
            boxes.push_back({w[0], w[1], w[2], w[3]});
    std::vector<std::array<int64_t, 4>> out;
    for (const CellWindow& b : disjoint_windows(std::move(boxes)))
        out.push_back({b.r0, b.r1, b.c0, b.c1});
    return out;
}

/// A feature's checked call, for the zonal scan (zonal_binding.cpp).
CellListsCall checked_feature_call(const In<double>& vertices, const In<uint32_t>& segments, const Extents& shape,
                                   const Extents& origin, const In<int64_t>& windows, const Extents& bands,
                                   double threshold, int32_t feature) {
    return feature_call(vertices, segments, shape, origin, windows, bands, threshold, feature);
}

}  // namespace kel::binding

namespace kel::binding {

/// A process-wide setting the tests change: `name(value=None)` returns the
/// setting as it was and sets it when given a value (`doc` says so).
template <typename V>
void def_setting(nb::module_& m, const char* name, std::atomic<V>& setting, const char* doc) {
    m.def(name, [&setting](std::optional<V> value) {
        const V was = setting.load();
        if (value) setting.store(*value);
        return was;
    }, "value"_a = nb::none(), doc);
}

}  // namespace kel::binding

NB_MODULE(_native, m) {
    nb::class_<kel::binding::Tree>(m, "Tree",
                                   "A mesh's winding-number tree (from build_tree), for Monte-Carlo occupancy")
        .def_ro("num_vertices", &kel::binding::Tree::num_vertices)
        .def_ro("num_simplices", &kel::binding::Tree::num_simplices);
    // This module's logger is its own (the kernel library is linked into each
    // module separately) and stays silent: its kernels run on pool threads
    // without the interpreter lock, once per band, so a line could neither
    // reach sys.stdout nor come once per call. kel checks what they would warn
    // about (kel/_log.py, _core.warn_small_radius) and logs it through
    // kel_ext's sink under kel.set_log_level's threshold.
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
    // Batches of shapes on one grid: a list of tuples of a single call's
    // arrays (as voxelize_cf, voxelize_forward_cf, voxelize_backward_cf take
    // them, outputs last), one task per shape.
    m.def("voxelize_cf_batch", &kel::binding::cf_batch<kel::binding::Mode::Occupancy>, "batch"_a,
          "shape"_a.none() = nb::none(), "origin"_a.none() = nb::none(), "workers"_a = 1, "progress"_a.none() = nb::none());
    m.def("voxelize_forward_cf_batch", &kel::binding::cf_batch<kel::binding::Mode::Forward>, "batch"_a,
          "shape"_a.none() = nb::none(), "origin"_a.none() = nb::none(), "workers"_a = 1, "progress"_a.none() = nb::none());
    m.def("voxelize_backward_cf_batch", &kel::binding::cf_batch<kel::binding::Mode::Backward>, "batch"_a,
          "shape"_a.none() = nb::none(), "origin"_a.none() = nb::none(), "workers"_a = 1, "progress"_a.none() = nb::none());
    m.def("mc_band_count", &kel::binding::mc_band_count, "shape"_a, "num_samples"_a, "filter_radius"_a,
          "Bands of a Monte-Carlo occupancy grid of `shape`, as voxelize_mc cuts it");
    kel::binding::def_setting(m, "min_split_cost", kel::binding::min_split_cost,
                              "The cells of work below which a closed-form call stays one band (and sets it, given a value)");
    kel::binding::def_setting(m, "narrow_mc_marks", kel::binding::narrow_mc_marks,
                              "Whether Monte-Carlo bands mark the cells near the mesh from the simplices near their rows "
                              "only (and sets it, given a value)");
    m.def("available_threads", &kel::available_threads, "Threads this process may run on");
    m.def("joined_windows", &kel::binding::joined_windows, "windows"_a,
          "The non-empty windows (#K by 4: r0, r1, c0, c1) joined until none overlap, as coverage_cells_cf joins them");
    kel::binding::def_zonal(m);
}
