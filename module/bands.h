// Cutting a call of kel._native into bands of rows (array axis 0) for the
// scheduler, by cost. Closed form: every simplex goes to the bands its cells
// can reach, so a band walks only its own simplices. Along axis 0 a simplex
// reaches only the rows it spans: the kernels fill whole cells along the last
// axis (toward the frame's middle column in 2D, the middle slab in 3D), never
// along axis 0. Monte Carlo: bands of about kMcBandSamples samples, from the
// grid and the samples alone, each drawing its own rows' samples.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "kel/call.h"

namespace kel::binding {

/// Rows [begin, end) of a window, counted from its first row.
struct Band {
    uint32_t begin, end;
};

/// Cells of work below which a closed-form call is not split: a task costs
/// more to hand out than it saves (tests lower it to split small grids).
inline std::atomic<double> min_split_cost{double(3 << 18)};
/// Bands per worker of a split closed-form call: threads that finish early
/// take the next band instead of waiting.
constexpr uint32_t kBandsPerWorker = 2;
/// The cost of walking one simplex through one row, in cells filled.
constexpr double kSimplexRowCost = 24.0;
/// Samples per band of a Monte-Carlo grid: short enough that an interrupt is
/// seen within a fraction of a second, enough that threads share a small grid.
constexpr double kMcBandSamples = double(1 << 15);
/// Grids of more cells keep Monte-Carlo bands at least as wide as twice their
/// halo, so that their windows hold at most twice the grid.
constexpr uint64_t kMcWideBandCells = uint64_t(1) << 21;

/// The cell along an axis of n cells (size 2/n) that frame coordinate v lies
/// in, moved `nudge` cells first, held to [0, n - 1] (the kernels clamp
/// geometry outside the frame onto its faces).
inline int64_t cell_of(double v, uint32_t n, double nudge) {
    const double q = std::floor((std::clamp(v, -1.0, 1.0) + 1.0) * (double(n) * 0.5) + nudge);
    return std::clamp<int64_t>(int64_t(q), 0, int64_t(n) - 1);
}

/// Lists of vertex indices kept from call to call: fresh pages for each
/// call's lists would cost a mid-sized call more than the binning itself.
inline std::vector<std::vector<uint32_t>>& kept_lists(std::unique_lock<std::mutex>& held) {
    static std::mutex mutex;
    static auto* kept = new std::vector<std::vector<uint32_t>>;  // never destroyed: threads outlive exit
    held = std::unique_lock<std::mutex>(mutex);
    return *kept;
}

/// The simplices of each band (their vertex indices, `dim` per simplex, in
/// the mesh's order); none when the call is one band.
struct BandSimplices {
    std::vector<std::vector<uint32_t>> lists;

    BandSimplices() = default;
    BandSimplices(const BandSimplices&) = delete;
    BandSimplices& operator=(const BandSimplices&) = delete;
    ~BandSimplices() {
        std::unique_lock<std::mutex> held;
        std::vector<std::vector<uint32_t>>& kept = kept_lists(held);
        // Small lists only: a huge mesh's would hold its memory for good.
        for (std::vector<uint32_t>& list : lists)
            if (kept.size() < 64 && list.capacity() <= (size_t(1) << 22)) {
                list.clear();
                kept.push_back(std::move(list));
            }
    }

    void take(size_t count) {
        std::unique_lock<std::mutex> held;
        std::vector<std::vector<uint32_t>>& kept = kept_lists(held);
        lists.resize(count);
        for (std::vector<uint32_t>& list : lists)
            if (!kept.empty()) {
                list = std::move(kept.back());
                kept.pop_back();
            }
    }
    bool empty() const { return lists.empty(); }
    uint32_t count(size_t b, uint32_t dim) const { return uint32_t(lists[b].size() / dim); }
    const uint32_t* of(size_t b) const { return lists[b].data(); }
};

/// The closed-form bands of a window for `workers` threads, cut where the
/// rows' cost (their cells, and the simplices about their vertices) adds up
/// evenly, with each band's simplices. One band (and no lists) when one
/// worker or too little work.
template <typename T>
std::vector<Band> cf_bands(const Mesh<T>& mesh, const GridFrame& frame, unsigned workers, BandSimplices& binned) {
    const uint32_t rows = frame.window_extent(0), dim = frame.dim;
    double row_cells = 1;
    for (uint32_t i = 1; i < dim; ++i)
        row_cells *= frame.window_extent(i);
    const uint32_t wanted = std::min<uint32_t>(rows, uint32_t(std::min<uint64_t>(workers, 1024)) * kBandsPerWorker);
    if (workers <= 1 || wanted <= 1)
        return {{0, rows}};
    // Rows [lo, hi] of the window that each vertex lies in: within a
    // millionth of a cell of a row's face it counts as reaching the row beyond
    // too (the kernels' own rounding of that face may place a piece there).
    // Geometry outside the frame is clamped onto its faces by the kernels.
    // The scratch stays with the thread: fresh pages for it would cost a
    // mid-sized call more than the binning itself.
    thread_local std::vector<int32_t> vertex_rows;
    thread_local std::vector<double> cost;
    const int64_t first = frame.origin[0], last = int64_t(rows) - 1;
    vertex_rows.resize(2 * size_t(mesh.num_vertices));
    cost.assign(rows, row_cells);
    // The walk's cost, spread over the rows by where the vertices lie.
    const double per_vertex = kSimplexRowCost * double(mesh.num_simplices) / double(std::max(mesh.num_vertices, 1u));
    for (uint32_t v = 0; v < mesh.num_vertices; ++v) {
        const double x = double(mesh.vertices[size_t(v) * dim]);
        const int64_t lo = cell_of(x, frame.extents[0], -1e-6) - first, hi = cell_of(x, frame.extents[0], 1e-6) - first;
        vertex_rows[2 * size_t(v)] = int32_t(std::clamp<int64_t>(lo, -1, last + 1));
        vertex_rows[2 * size_t(v) + 1] = int32_t(std::clamp<int64_t>(hi, -1, last + 1));
        if (lo >= 0 && lo <= last) cost[size_t(lo)] += per_vertex;
    }
    double total = 0;
    for (uint32_t r = 0; r < rows; ++r)
        total += cost[r];
    if (total < min_split_cost.load(std::memory_order_relaxed))
        return {{0, rows}};
    std::vector<Band> bands;
    thread_local std::vector<uint32_t> band_of_row;
    band_of_row.resize(rows);
    double sum = 0;
    uint32_t begin = 0;
    for (uint32_t r = 0; r < rows; ++r) {
        sum += cost[r];
        band_of_row[r] = uint32_t(bands.size());
        if (sum >= total * double(bands.size() + 1) / double(wanted) && r + 1 < rows) {
            bands.push_back({begin, r + 1});
            begin = r + 1;
        }
    }
    bands.push_back({begin, rows});
    // Each simplex into the bands its rows reach, in the mesh's order.
    binned.take(bands.size());
    for (std::vector<uint32_t>& list : binned.lists)
        list.reserve(size_t(mesh.num_simplices) * dim / bands.size() * 5 / 4);
    for (uint32_t s = 0; s < mesh.num_simplices; ++s) {
        const uint32_t* simplex = mesh.simplices + size_t(s) * dim;
        int32_t r0 = vertex_rows[2 * size_t(simplex[0])], r1 = vertex_rows[2 * size_t(simplex[0]) + 1];
        for (uint32_t j = 1; j < dim; ++j) {
            r0 = std::min(r0, vertex_rows[2 * size_t(simplex[j])]);
            r1 = std::max(r1, vertex_rows[2 * size_t(simplex[j]) + 1]);
        }
        r0 = std::max(r0, 0);
        r1 = std::min<int32_t>(r1, int32_t(last));
        if (r0 > r1) continue;
        for (uint32_t b = band_of_row[size_t(r0)], e = band_of_row[size_t(r1)]; b <= e; ++b)
            binned.lists[b].insert(binned.lists[b].end(), simplex, simplex + dim);
    }
    return bands;
}

/// Rows a Monte-Carlo sample can splat beyond its own cell along axis 0: the
/// filter's reach, and a row for rounding.
inline uint32_t mc_halo(const GridFrame& frame, double radius) {
    const double reach = std::ceil(radius * double(frame.extents[0]) * 0.5);
    return uint32_t(std::min(reach, double(frame.extents[0]))) + 2;
}

/// The Monte-Carlo bands of a window: from its cells, the samples per cell and
/// the filter's halo alone, never the workers.
inline std::vector<Band> mc_bands(const GridFrame& frame, uint32_t samples, uint32_t halo) {
    const uint32_t rows = frame.window_extent(0);
    double row_cells = 1;
    for (uint32_t i = 1; i < frame.dim; ++i)
        row_cells *= frame.window_extent(i);
    const double per_row = row_cells * std::max<uint32_t>(samples, 1);
    double width = std::ceil(kMcBandSamples / per_row);
    if (uint64_t(row_cells) * rows > kMcWideBandCells)
        width = std::max(width, 2.0 * halo);
    const uint32_t step = uint32_t(std::clamp(width, 1.0, double(rows)));
    std::vector<Band> bands;
    for (uint32_t r = 0; r < rows; r += step)
        bands.push_back({r, std::min(r + step, rows)});
    // A thin last band joins the one before it.
    if (bands.size() > 1 && bands.back().end - bands.back().begin < step / 2) {
        bands[bands.size() - 2].end = rows;
        bands.pop_back();
    }
    return bands;
}

/// A 64-bit mix (splitmix64's finaliser): the seed of band b of a call.
inline uint32_t band_seed(uint64_t seed, uint64_t band) {
    uint64_t z = seed + 0x9E3779B97F4A7C15ull * (band + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return uint32_t((z ^ (z >> 31)) >> 32);
}

}  // namespace kel::binding
