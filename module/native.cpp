// kel._native: the kernels for the kel package, beyond the fixed surface of
// kel_ext. A call may fill a window of a larger grid (its array holds cells
// origin .. origin + shape of the whole grid `shape`), runs without the
// interpreter lock, and a Monte-Carlo call takes its seed and its axis order;
// its winding numbers come from a tree of the mesh (built per call, or kept by
// the caller) unless `exact` asks for the sum over every simplex.
// Monte-Carlo windows draw their own samples: tiles of a grid are estimates
// of the same values, not the same numbers.
// coverage_cells_cf runs the closed-form 2D kernel over the parts of one
// feature and appends its touched cells to coordinate lists (CellLists).
// Arrays are checked here as in kel_ext; the kel package checks its own
// arguments first, so these messages are a backstop.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <stdexcept>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "arrays.h"
#include "kel/cf2d.h"
#include "kel/cf3d.h"
#include "kel/logger.h"
#include "kel/mc.h"
#include "kel/winding_tree.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kel::binding {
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
// A feature's cells are computed in bands of rows, each band over the windows
// of the feature's parts only (a country with islands on both sides of the
// grid covers two small windows, not the width between them), and scanned
// straight into coordinate lists: no dense array of the whole window exists.
// Every band walks the segments from its own first row, as a block of that
// band would; windows only narrow the columns, which changes no value.

/// Cells [r0, r1) x [c0, c1) of the frame.
struct Box {
    int64_t r0, r1, c0, c1;
};

bool overlap(const Box& a, const Box& b) {
    return a.r0 < b.r1 && b.r0 < a.r1 && a.c0 < b.c1 && b.c0 < a.c1;
}

/// The boxes joined until none overlap: each result is the bounding box of a
/// group of boxes, so that no cell lies in two of them.
std::vector<Box> disjoint_boxes(std::vector<Box> boxes) {
    std::sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.r0 < b.r0; });
    std::vector<Box> out;  // pairwise disjoint at every step
    for (Box m : boxes) {
        for (size_t i = 0; i < out.size();) {
            if (!overlap(out[i], m)) {
                ++i;
                continue;
            }
            m = {std::min(m.r0, out[i].r0), std::max(m.r1, out[i].r1), std::min(m.c0, out[i].c0),
                 std::max(m.c1, out[i].c1)};
            out.erase(out.begin() + std::ptrdiff_t(i));
            i = 0;  // the grown box may reach boxes already passed
        }
        out.push_back(m);
    }
    std::sort(out.begin(), out.end(), [](const Box& a, const Box& b) { return a.c0 < b.c0; });
    return out;
}

// Memory of large cell lists. Fresh pages cost the kernel's clearing of them
// on first touch, which took longer than computing the cells written into
// them (60% of a world run at 0.01 degrees). Regions of released lists are
// kept, marked lazily free (the system takes them back when it needs
// memory), and handed out again: within a run of a caller who releases each
// feature's lists before the next ones (reuse_released), up to what the
// largest features take; otherwise up to a small bound. Small lists use malloc.
namespace memory {

constexpr size_t huge_page = size_t(1) << 21;
/// Lists from this size on get regions of their own.
constexpr size_t mapped_from = size_t(1) << 20;
/// Bounds of what is kept, outside runs and in them (or a quarter of the
/// system's memory, if less).
constexpr size_t kept_outside_runs = size_t(1) << 28;
constexpr size_t kept_in_runs = size_t(1) << 32;
constexpr size_t kept_count = 64;

/// Where a list's values start: a header before them holds the size of its
/// region (0: from malloc).
constexpr size_t header = 64;

inline size_t& region_bytes(void* values) { return *reinterpret_cast<size_t*>(static_cast<char*>(values) - header); }

#ifdef __linux__
/// Kept regions by address; neighbours are joined.
struct Kept {
    std::mutex lock;
    std::map<char*, size_t> regions;
    size_t bytes = 0;
    int runs = 0;
    size_t in_runs = 0;

    Kept() {
        const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
        in_runs = pages > 0 && page > 0 ? std::min(kept_in_runs, size_t(pages) * size_t(page) / 4) : kept_outside_runs;
    }
    size_t bound() const { return runs ? in_runs : kept_outside_runs; }

    /// Unmaps the largest regions until at most `most` bytes are kept (lock held).
    void shrink_to(size_t most) {
        while (bytes > most && !regions.empty()) {
            auto largest = std::max_element(regions.begin(), regions.end(),
                                            [](const auto& x, const auto& y) { return x.second < y.second; });
            munmap(largest->first, largest->second);
            bytes -= largest->second;
            regions.erase(largest);
        }
    }
};

Kept& kept() {
    static auto* k = new Kept;  // never destroyed: lists may outlive the module's statics
    return *k;
}

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

/// A new mapping of `bytes` (a multiple of huge pages) starting on a huge page.
char* map_new(size_t bytes) {
    // Unreserved: what is never touched costs nothing, so reservations may be generous.
    void* m = mmap(nullptr, bytes + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    char* raw = static_cast<char*>(m);
    char* base = reinterpret_cast<char*>(round_up(reinterpret_cast<uintptr_t>(raw), huge_page));
    if (base > raw) munmap(raw, size_t(base - raw));
    munmap(base + bytes, size_t(raw + bytes + huge_page - (base + bytes)));
    madvise(base, bytes, MADV_HUGEPAGE);
    return base;
}

/// The region at `base` (`had` bytes) moved, pages and all, to the start of
/// a new mapping of `bytes`: larger without copying.
char* extend(char* base, size_t had, size_t bytes) {
    char* to = map_new(bytes);
    if (mremap(base, had, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, to) == MAP_FAILED) {
        munmap(to, bytes);
        throw std::bad_alloc();
    }
    return to;
}

/// Gives a region back: kept if there is room, otherwise unmapped.
void give(char* base, size_t bytes) {
    Kept& k = kept();
    {
        const std::lock_guard<std::mutex> held(k.lock);
        if (k.bytes + bytes <= k.bound() && k.regions.size() < kept_count) {
            madvise(base, bytes, MADV_FREE);
            k.bytes += bytes;
            auto next = k.regions.lower_bound(base);
            if (next != k.regions.end() && next->first == base + bytes) {
                bytes += next->second;
                next = k.regions.erase(next);
            }
            if (next != k.regions.begin()) {
                auto before = std::prev(next);
                if (before->first + before->second == base) {
                    before->second += bytes;
                    return;
                }
            }
            k.regions.emplace_hint(next, base, bytes);
            return;
        }
    }
    munmap(base, bytes);
}

/// A region of at least `bytes` (rounded to huge pages): the smallest kept
/// one that fits, cut to size, or else the largest kept one extended, or a
/// new mapping. Returns its start and size.
std::pair<char*, size_t> take(size_t bytes) {
    bytes = round_up(bytes, huge_page);
    Kept& k = kept();
    std::pair<char*, size_t> largest{nullptr, 0};
    {
        const std::lock_guard<std::mutex> held(k.lock);
        auto best = k.regions.end(), most = k.regions.end();
        for (auto it = k.regions.begin(); it != k.regions.end(); ++it) {
            if (it->second >= bytes && (best == k.regions.end() || it->second < best->second)) best = it;
            if (most == k.regions.end() || it->second > most->second) most = it;
        }
        if (best != k.regions.end()) {
            char* base = best->first;
            const size_t rest = best->second - bytes;
            k.regions.erase(best);
            if (rest) k.regions.emplace(base + bytes, rest);  // stays kept
            k.bytes -= bytes;
            return {base, bytes};
        }
        if (most != k.regions.end()) {
            largest = *most;
            k.bytes -= most->second;
            k.regions.erase(most);
        }
    }
    if (largest.first) return {extend(largest.first, largest.second, bytes), bytes};
    return {map_new(bytes), bytes};
}
#endif

/// Memory for `bytes` of values (the header comes before them).
inline void* allocate(size_t bytes) {
#ifdef __linux__
    if (bytes >= mapped_from) {
        const auto [base, size] = take(header + bytes);
        *reinterpret_cast<size_t*>(base) = size;
        return base + header;
    }
#endif
    char* m = static_cast<char*>(std::malloc(header + std::max<size_t>(bytes, 1)));
    if (!m) throw std::bad_alloc();
    *reinterpret_cast<size_t*>(m) = 0;
    return m + header;
}

inline void release(void* values) noexcept {
    if (!values) return;
    char* base = static_cast<char*>(values) - header;
#ifdef __linux__
    if (const size_t bytes = region_bytes(values)) {
        give(base, bytes);
        return;
    }
#endif
    std::free(base);
}

/// `values` (`used` bytes of them) with room for `bytes`; a region grows
/// where it lies, without copying.
inline void* grow(void* values, size_t used, size_t bytes) {
#ifdef __linux__
    if (values && region_bytes(values)) {
        char* base = static_cast<char*>(values) - header;
        const size_t to = round_up(header + bytes, huge_page);
        if (to <= region_bytes(values)) return values;
        char* moved = extend(base, region_bytes(values), to);
        *reinterpret_cast<size_t*>(moved) = to;
        return moved + header;
    }
#endif
    void* grown = allocate(bytes);
    if (used) std::memcpy(grown, values, used);
    release(values);
    return grown;
}

/// Keeps the first `used` bytes of values; the region's unused end is given back.
inline void trim(void* values, size_t used) {
#ifdef __linux__
    if (const size_t bytes = region_bytes(values)) {
        const size_t keep = round_up(header + used, huge_page);
        if (keep < bytes) {
            give(static_cast<char*>(values) - header + keep, bytes - keep);
            region_bytes(values) = keep;
        }
    }
#else
    (void)values;
    (void)used;
#endif
}

/// Starts (true) or ends (false) a run in which released lists are kept up
/// to the bound of runs; when the last run ends, what is kept beyond the
/// other bound is given back to the system.
inline void reuse_released(bool start) {
#ifdef __linux__
    Kept& k = kept();
    const std::lock_guard<std::mutex> held(k.lock);
    k.runs = std::max(0, k.runs + (start ? 1 : -1));
    if (!k.runs) k.shrink_to(kept_outside_runs);
#else
    (void)start;
#endif
}

}  // namespace memory

/// A growing array that is handed to NumPy without a copy.
template <typename T>
struct Column {
    T* data = nullptr;
    size_t size = 0, capacity = 0;

    Column() = default;
    Column(const Column&) = delete;
    Column& operator=(const Column&) = delete;
    ~Column() { memory::release(data); }

    /// Room for `n` values. Room that is never written costs no memory.
    void reserve(size_t n) {
        if (n <= capacity) return;
        n = std::max(n, capacity * 2);
        data = static_cast<T*>(memory::grow(data, size * sizeof(T), n * sizeof(T)));
        capacity = n;
    }

    /// The values as a NumPy array that owns them; the column is empty again.
    nb::ndarray<nb::numpy, T, nb::ndim<1>> take() {
        if (!data) reserve(1);
        memory::trim(data, size * sizeof(T));
        T* owned = std::exchange(data, nullptr);
        const size_t n = std::exchange(size, 0);
        capacity = 0;
        nb::capsule owner(owned, [](void* p) noexcept { memory::release(p); });
        return nb::ndarray<nb::numpy, T, nb::ndim<1>>(owned, {n}, owner);
    }
};

/// Touched cells: feature, grid row and column, fraction.
struct Cells {
    Column<int32_t> feature, row, col;
    Column<double> fraction;

    size_t size() const { return row.size; }
    void resize(size_t n) { feature.size = row.size = col.size = fraction.size = n; }
    void reserve(size_t n) {
        feature.reserve(n);
        row.reserve(n);
        col.reserve(n);
        fraction.reserve(n);
    }
};

/// Cell lists that calls append to, taken as NumPy arrays when complete.
struct CellLists {
    Cells cells;
    std::mutex busy;  // one call at a time

    nb::tuple take() {
        const std::lock_guard<std::mutex> held(busy);
        return nb::make_tuple(cells.feature.take(), cells.row.take(), cells.col.take(), cells.fraction.take());
    }
    size_t size() {
        const std::lock_guard<std::mutex> held(busy);
        return cells.size();
    }
};

/// One thread's memory for bands: the dense band (all zeros between bands)
/// and the band's segments.
struct Scratch {
    std::vector<double> dense;
    std::vector<uint32_t> pairs;
};

/// Scratch kept from call to call: fresh memory for every band would cost
/// more in page faults than the kernel takes to fill it.
class ScratchPool {
public:
    static std::unique_ptr<Scratch> take() {
        {
            const std::lock_guard<std::mutex> held(mutex());
            if (!kept().empty()) {
                std::unique_ptr<Scratch> s = std::move(kept().back());
                kept().pop_back();
                return s;
            }
        }
        return std::make_unique<Scratch>();
    }

    /// Scratch comes back only with its dense band all zeros.
    static void give(std::unique_ptr<Scratch> s) {
        const std::lock_guard<std::mutex> held(mutex());
        kept().push_back(std::move(s));
    }

private:
    // Never destroyed: threads may still hold scratch while the process exits.
    static std::mutex& mutex() {
        static auto* m = new std::mutex;
        return *m;
    }
    static std::vector<std::unique_ptr<Scratch>>& kept() {
        static auto* k = new std::vector<std::unique_ptr<Scratch>>;
        return *k;
    }
};

/// What one call computes: the feature's mesh in the frame, its disjoint part
/// windows and its bands of rows, with each band's segments.
struct FeatureCells {
    const double* vertices;
    uint32_t num_vertices;
    const uint32_t* segments;
    uint32_t num_segments;
    GridFrame frame;            // whole frame; origin and window set per call of the kernel
    int64_t out_row, out_col;   // the frame's first cell in the caller's grid
    int32_t feature;
    std::vector<Box> boxes;     // disjoint, by first column
    int64_t first_row, end_row, band_rows, num_bands;
    std::vector<uint32_t> band_start, band_segments;  // the segments of band b, in order: CSR
    std::vector<int64_t> col_lo, col_hi;              // columns a segment can add to, per segment
    double threshold;

    /// Joins the part windows and lists each band's segments.
    void prepare();

    /// Segments whose cells (and the runs of whole cells the kernel fills
    /// from them toward the frame's middle column) can reach the band's rows
    /// and the box's columns. Leaving out the others changes no value: they
    /// add nothing there.
    void segments_of(int64_t band, const Box& box, std::vector<uint32_t>& out) const {
        out.clear();
        for (uint32_t k = band_start[size_t(band)]; k < band_start[size_t(band) + 1]; ++k) {
            const uint32_t s = band_segments[k];
            if (col_lo[s] < box.c1 && col_hi[s] >= box.c0) {
                out.push_back(segments[2 * size_t(s)]);
                out.push_back(segments[2 * size_t(s) + 1]);
            }
        }
    }

    /// Rows [b0, b1) of band `band`.
    std::pair<int64_t, int64_t> rows_of(int64_t band) const {
        const int64_t b0 = first_row + band * band_rows;
        return {b0, std::min(b0 + band_rows, end_row)};
    }

    /// Calls visit(box, h, at) for each box in the band (by first column):
    /// its rows in the dense band (from the band's first row) and where they start.
    template <typename Visit>
    void for_each_box(int64_t b0, int64_t b1, Visit&& visit) const {
        size_t at = 0;
        for (const Box& box : boxes) {
            if (!(box.r0 < b1 && box.r1 > b0)) continue;
            const int64_t h = std::min(b1, box.r1) - b0;
            visit(box, h, at);
            at += size_t(h) * size_t(box.c1 - box.c0);
        }
    }

    /// The kernel over band `band` into `dense` (all zeros before); returns
    /// false for a band without boxes.
    bool compute_band(int64_t band, std::vector<double>& dense, std::vector<uint32_t>& pairs) const {
        const auto [b0, b1] = rows_of(band);
        size_t need = 0;
        for_each_box(b0, b1, [&](const Box& box, int64_t h, size_t) { need += size_t(h) * size_t(box.c1 - box.c0); });
        if (!need) return false;
        if (dense.size() < need) dense.resize(need, 0.0);
        // Each box's rows from the band's first row, as one block of the band would be computed.
        for_each_box(b0, b1, [&](const Box& box, int64_t h, size_t at) {
            segments_of(band, box, pairs);
            GridFrame f = frame;
            f.origin[0] = uint32_t(b0);
            f.origin[1] = uint32_t(box.c0);
            f.window[0] = uint32_t(h);
            f.window[1] = uint32_t(box.c1 - box.c0);
            const OccupancyCall<double> call{Mesh<double>{vertices, num_vertices, pairs.data(),
                                                          uint32_t(pairs.size() / 2)},
                                             f, dense.data() + at};
            voxelize_cf_2d<double>(call);
        });
        return true;
    }

    /// Cells of the computed band above the threshold; the box's rows above
    /// its first (other boxes' cells) do not count.
    size_t count_band(int64_t band, const std::vector<double>& dense) const {
        const auto [b0, b1] = rows_of(band);
        size_t n = 0;
        const double limit = threshold;
        for_each_box(b0, b1, [&](const Box& box, int64_t h, size_t at) {
            const int64_t skip = std::max<int64_t>(box.r0 - b0, 0), w = box.c1 - box.c0;
            const double* v = dense.data() + at + size_t(skip) * size_t(w);
            const size_t cells = size_t(h - skip) * size_t(w);
            for (size_t j = 0; j < cells; ++j)
                n += v[j] > limit;
        });
        return n;
    }

    /// The computed band's cells written to `cells` from `at` on (room
    /// reserved), row by row across the boxes so that they come sorted;
    /// `dense` is all zeros again after. Returns the end.
    size_t scan_band(int64_t band, std::vector<double>& dense, Cells& cells, size_t at) const {
        const auto [b0, b1] = rows_of(band);
        int32_t* __restrict features = cells.feature.data;
        int32_t* __restrict rows = cells.row.data;
        int32_t* __restrict cols = cells.col.data;
        double* __restrict fractions = cells.fraction.data;
        const double limit = threshold;
        const int32_t index = feature;
        size_t n = at;
        for (int64_t r = b0; r < b1; ++r) {
            for_each_box(b0, b1, [&](const Box& box, int64_t h, size_t start) {
                if (r >= b0 + h) return;
                const int64_t w = box.c1 - box.c0;
                double* line = dense.data() + start + size_t(r - b0) * size_t(w);
                if (r >= box.r0) {  // rows above the box are other boxes' cells
                    const int32_t row = int32_t(r + out_row), col0 = int32_t(box.c0 + out_col);
                    for (int64_t j = 0; j < w; ++j) {
                        const double v = line[j];
                        if (v > limit) {
                            features[n] = index;
                            rows[n] = row;
                            cols[n] = col0 + int32_t(j);
                            fractions[n] = v;
                            ++n;
                        }
                    }
                }
                std::memset(line, 0, size_t(w) * sizeof(double));
            });
        }
        return n;
    }

    /// Every band, in order, on `threads` threads (this one among them).
    void run(Cells& out, int threads) const {
        size_t most = 0;  // every cell of every window: room reserved, not memory used
        for (const Box& b : boxes)
            most += size_t(b.r1 - b.r0) * size_t(b.c1 - b.c0);
        out.reserve(out.size() + most);
        const int64_t workers = std::min<int64_t>(std::max(threads, 1), num_bands);
        if (workers <= 1) {
            std::unique_ptr<Scratch> scratch = ScratchPool::take();
            for (int64_t b = 0; b < num_bands; ++b)
                if (compute_band(b, scratch->dense, scratch->pairs))
                    out.resize(scan_band(b, scratch->dense, out, out.size()));
            ScratchPool::give(std::move(scratch));
            return;
        }
        // Threads compute bands in order and count their cells; a band's
        // place in the lists is known once the bands before it are counted,
        // and then any thread writes its cells there (the room was reserved
        // above). Threads wait only when every dense band in use is waiting
        // for its place.
        struct Done {
            std::unique_ptr<Scratch> scratch;
            size_t count;
        };
        struct Ready {
            int64_t band;
            std::unique_ptr<Scratch> scratch;
            size_t at;
        };
        const size_t most_dense = size_t(workers) * 2;
        int64_t next = 0, placed = 0;
        size_t in_use = 0, filled = out.size();
        std::map<int64_t, Done> counted;
        std::vector<Ready> ready;
        bool failed = false;
        std::exception_ptr error;
        std::mutex lock;
        std::condition_variable wake;
        const auto work = [&]() {
            std::unique_lock<std::mutex> held(lock);
            while (!failed) {
                if (!ready.empty()) {  // writing frees dense bands: first
                    Ready job = std::move(ready.back());
                    ready.pop_back();
                    held.unlock();
                    try {
                        scan_band(job.band, job.scratch->dense, out, job.at);
                        ScratchPool::give(std::move(job.scratch));
                    } catch (...) {
                        held.lock();
                        error = std::current_exception();
                        failed = true;
                        break;
                    }
                    held.lock();
                    --in_use;
                    wake.notify_all();
                    continue;
                }
                if (next < num_bands && in_use < most_dense) {
                    const int64_t b = next++;
                    ++in_use;
                    held.unlock();
                    Done done{nullptr, 0};
                    try {
                        done.scratch = ScratchPool::take();
                        if (compute_band(b, done.scratch->dense, done.scratch->pairs))
                            done.count = count_band(b, done.scratch->dense);
                    } catch (...) {
                        held.lock();
                        error = std::current_exception();
                        failed = true;
                        break;
                    }
                    held.lock();
                    counted.emplace(b, std::move(done));
                    for (auto it = counted.find(placed); it != counted.end(); it = counted.find(placed)) {
                        ready.push_back({placed, std::move(it->second.scratch), filled});
                        filled += it->second.count;
                        counted.erase(it);
                        ++placed;
                    }
                    wake.notify_all();
                    continue;
                }
                if (placed == num_bands && in_use == 0) break;
                wake.wait(held);
            }
            wake.notify_all();
        };
        std::vector<std::thread> pool;
        for (int64_t i = 1; i < workers; ++i)
            pool.emplace_back(work);
        work();
        for (std::thread& t : pool)
            t.join();
        if (error) std::rethrow_exception(error);
        out.resize(filled);
    }
};

/// The first cell index at or below frame coordinate v (cells of size 2/n),
/// held to [-1, n]: a bound for the kernel's own index, which rounds.
int64_t cell_floor(double v, uint32_t n) {
    const double q = std::floor((std::clamp(v, -1.0, 1.0) + 1.0) * (double(n) * 0.5));
    return std::clamp<int64_t>(int64_t(q), -1, int64_t(n));
}

/// A feature's job, checked (with the interpreter lock: it reads arrays'
/// shapes); `prepare` does the rest without it.
FeatureCells feature_job(const In<double>& vertices, const In<uint32_t>& segments, const Extents& shape,
                         const Extents& origin, const In<int64_t>& windows, const Extents& bands, double threshold,
                         int32_t feature) {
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

    FeatureCells job{vertices.data(), uint32_t(vertices.shape(0)), segments.data(), uint32_t(segments.shape(0)),
                     GridFrame{}, origin[0], origin[1], feature, {}, first, end, step,
                     end > first ? (end - first + step - 1) / step : 0, {}, {}, {}, {}, threshold};
    job.frame.dim = 2;
    job.frame.extents[0] = uint32_t(rows);
    job.frame.extents[1] = uint32_t(cols);
    const int64_t* w = windows.data();
    for (size_t k = 0; k < W.extent(0); ++k) {
        // Parts' windows held to the bands' rows and the frame's columns.
        const Box b{std::max(w[4 * k], first), std::min(w[4 * k + 1], end), std::max<int64_t>(w[4 * k + 2], 0),
                    std::min(w[4 * k + 3], cols)};
        if (b.r0 < b.r1 && b.c0 < b.c1) job.boxes.push_back(b);
    }
    return job;
}

void FeatureCells::prepare() {
    boxes = disjoint_boxes(std::move(boxes));
    const uint32_t rows = frame.extents[0], cols = frame.extents[1];
    const int64_t middle = cols / 2;  // the kernel's reference column
    std::vector<int64_t> band_lo(num_segments), band_hi(num_segments);
    col_lo.resize(num_segments);
    col_hi.resize(num_segments);
    band_start.assign(size_t(num_bands) + 1, 0);
    for (uint32_t i = 0; i < num_segments; ++i) {
        const double* p = vertices + 2 * size_t(segments[2 * size_t(i)]);
        const double* q = vertices + 2 * size_t(segments[2 * size_t(i) + 1]);
        // Two cells of margin on either side cover the kernel's rounding.
        const int64_t r_lo = cell_floor(std::min(p[0], q[0]), rows) - 2;
        const int64_t r_hi = cell_floor(std::max(p[0], q[0]), rows) + 2;
        col_lo[i] = std::min(cell_floor(std::min(p[1], q[1]), cols) - 2, middle);
        col_hi[i] = std::max(cell_floor(std::max(p[1], q[1]), cols) + 2, middle);
        band_lo[i] = std::max<int64_t>(0, (std::max(r_lo, first_row) - first_row) / band_rows);
        band_hi[i] = r_hi < first_row ? -1 : std::min(num_bands - 1, (r_hi - first_row) / band_rows);
        for (int64_t b = band_lo[i]; b <= band_hi[i]; ++b)
            ++band_start[size_t(b) + 1];
    }
    for (size_t b = 0; b < size_t(num_bands); ++b)
        band_start[b + 1] += band_start[b];
    band_segments.resize(band_start.back());
    std::vector<uint32_t> fill(band_start.begin(), band_start.end() - 1);
    for (uint32_t i = 0; i < num_segments; ++i)
        for (int64_t b = band_lo[i]; b <= band_hi[i]; ++b)
            band_segments[fill[size_t(b)]++] = i;
}

void coverage_cells_cf(In<double> vertices, In<uint32_t> segments, const Extents& shape, const Extents& origin,
                       In<int64_t> windows, const Extents& bands, double threshold, int32_t feature, CellLists& into,
                       int threads) {
    FeatureCells job = feature_job(vertices, segments, shape, origin, windows, bands, threshold, feature);
    nb::gil_scoped_release unlocked;
    const std::lock_guard<std::mutex> held(into.busy);
    job.prepare();
    job.run(into.cells, threads);
}

/// Features of few bands, each into its own lists, spread over threads: one
/// feature per thread at a time.
void coverage_cells_cf_many(const nb::list& features, int threads) {
    struct Item {
        In<double> vertices;
        In<uint32_t> segments;
        In<int64_t> windows;
        CellLists* into;
    };
    std::vector<Item> items;
    std::vector<FeatureCells> jobs;
    items.reserve(features.size());
    jobs.reserve(features.size());
    for (nb::handle f : features) {
        const nb::tuple t = nb::cast<nb::tuple>(f);
        if (t.size() != 9)
            throw std::invalid_argument("each feature is (vertices, segments, shape, origin, windows, bands, "
                                        "threshold, feature, into)");
        items.push_back({nb::cast<In<double>>(t[0]), nb::cast<In<uint32_t>>(t[1]), nb::cast<In<int64_t>>(t[4]),
                         &nb::cast<CellLists&>(t[8])});
        const Item& it = items.back();
        jobs.push_back(feature_job(it.vertices, it.segments, nb::cast<Extents>(t[2]), nb::cast<Extents>(t[3]),
                                   it.windows, nb::cast<Extents>(t[5]), nb::cast<double>(t[6]),
                                   nb::cast<int32_t>(t[7])));
    }
    nb::gil_scoped_release unlocked;
    std::atomic<size_t> next{0};
    std::exception_ptr error;
    std::mutex lock;
    const auto work = [&]() {
        for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
            try {
                const std::lock_guard<std::mutex> held(items[i].into->busy);
                jobs[i].prepare();
                jobs[i].run(items[i].into->cells, 1);
            } catch (...) {
                const std::lock_guard<std::mutex> held(lock);
                if (!error) error = std::current_exception();
                next = jobs.size();
            }
        }
    };
    std::vector<std::thread> pool;
    for (size_t i = 1; i < std::min<size_t>(size_t(std::max(threads, 1)), jobs.size()); ++i)
        pool.emplace_back(work);
    work();
    for (std::thread& t : pool)
        t.join();
    if (error) std::rethrow_exception(error);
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
    nb::class_<kel::binding::CellLists>(m, "CellLists", "Cells appended by coverage_cells_cf")
        .def(nb::init<>())
        .def("__len__", &kel::binding::CellLists::size)
        .def("take", &kel::binding::CellLists::take,
             "(feature, row, col, fraction) as NumPy arrays; the lists are empty again");
    m.def("reuse_released", &kel::binding::memory::reuse_released, "start"_a,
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
}
