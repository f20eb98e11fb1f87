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
#include <condition_variable>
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

/// Work below which a closed-form call is not split (in pieces, a simplex's
/// part in one cell, the unit of the walk's cost: about 90 ns): handing out
/// tasks would cost more than they save (tests lower it to split small grids).
inline std::atomic<double> min_split_cost{6.0e4};
/// Bands per worker of a split closed-form call: threads that finish early
/// take the next band instead of waiting.
constexpr uint32_t kBandsPerWorker = 2;
/// The cost of a simplex beyond the pieces it is cut into (its setup and
/// clipping), in each row it reaches.
constexpr double kSimplexRowCost = 1.0;
/// The cost of a cell (its share of the lines' sweeps and of the output's
/// first touch): cells outside the shape cost almost nothing.
constexpr double kCellCost = 1.0 / 1024;
/// Samples per band of a Monte-Carlo grid: short enough that an interrupt is
/// seen within a fraction of a second, enough that threads share a small grid.
constexpr double kMcBandSamples = double(1 << 15);
/// Grids of more cells keep Monte-Carlo bands at least as wide as twice their
/// halo, so that their windows hold at most twice the grid.
constexpr uint64_t kMcWideBandCells = uint64_t(1) << 21;
/// Monte-Carlo derivative bands: at least this many rows wide (a simplex near
/// a band's edge is sampled by both bands beside it, so narrow bands repeat
/// much of the work) and at most this many.
constexpr uint32_t kMcDerivativeBandRows = 32;
constexpr uint32_t kMcDerivativeBands = 8;

/// The cell along an axis of n cells (size 2/n) that frame coordinate v lies
/// in, moved `nudge` cells first, held to [0, n - 1] (the kernels clamp
/// geometry outside the frame onto its faces).
inline int64_t cell_of(double v, uint32_t n, double nudge) {
    // Truncation is the floor here: below 0 only by the nudge, which the
    // clamp undoes (and std::floor may be a call into the math library).
    const double q = (std::clamp(v, -1.0, 1.0) + 1.0) * (double(n) * 0.5) + nudge;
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

/// The split of a closed-form call into bands of rows, made by the call's
/// own tasks: the first `chunks` each measure a share of the simplices (the
/// rows each reaches, and its cost spread over them), the last of them to
/// end cuts the bands where the rows' cost adds up evenly, and the remaining
/// tasks, one per band, gather their band's simplices (their vertex indices,
/// in the mesh's order) and walk them. The rows' cost is the pieces each
/// simplex is cut into (its area and edges in cells) and the rows' cells.
/// One band, and no lists, when one worker or too little work (estimated
/// before any task from a sample of the simplices).
template <typename T>
class CfSplit {
public:
    CfSplit(const Mesh<T>& mesh, const GridFrame& frame, unsigned workers) : mesh_(mesh), frame_(frame) {
        rows_ = frame.window_extent(0);
        for (uint32_t i = 1; i < frame.dim; ++i)
            row_cells_ *= frame.window_extent(i);
        const uint32_t wanted =
            std::min<uint32_t>(rows_, uint32_t(std::min<uint64_t>(workers, 1024)) * kBandsPerWorker);
        for (uint32_t k = 0; k < frame.dim; ++k)
            scale_[k] = 0.5 * double(frame.extents[k]);
        if (workers <= 1 || wanted <= 1 || mesh.num_simplices == 0 || estimate() < min_split_cost.load()) {
            bands_.push_back({0, rows_});
            return;
        }
        wanted_ = wanted;
        // A chunk per worker, of 4096 simplices at least (some 20 ns each):
        // a chunk's measure should outlast the wake of the thread taking it.
        chunks_ = std::min<uint32_t>({workers, 1024u, std::max<uint32_t>(mesh.num_simplices / 4096, 1)});
        pending_ = chunks_;
        cost_.resize(chunks_);
        reach_ = borrow();
        reach_.resize(2 * size_t(mesh.num_simplices));
        lists_.resize(wanted_);
        for (std::vector<uint32_t>& list : lists_)
            list = borrow();
    }
    CfSplit(const CfSplit&) = delete;
    CfSplit& operator=(const CfSplit&) = delete;
    ~CfSplit() {
        give_back(reach_);
        for (std::vector<uint32_t>& list : lists_)
            give_back(list);
    }

    /// Tasks of the call: the measuring chunks, then the bands.
    size_t tasks() const { return split() ? chunks_ + wanted_ : 1; }
    bool split() const { return wanted_ > 0; }
    /// Bands the call may have (the cut may make fewer).
    size_t most_bands() const { return split() ? wanted_ : 1; }

    /// Runs task i: a chunk's measure, or band b's gathering and `walk(b,
    /// band, simplices, count)` (none for a band the cut did not make).
    template <typename Walk>
    void run(size_t i, Walk&& walk) {
        if (!split()) {
            walk(size_t(0), bands_[0], mesh_.simplices, mesh_.num_simplices);
            return;
        }
        if (i < chunks_) {
            try {
                measure(uint32_t(i));
            } catch (...) {
                end_measure(true);
                throw;
            }
            end_measure(false);
            return;
        }
        {
            std::unique_lock<std::mutex> held(mutex_);
            measured_.wait(held, [this] { return pending_ == 0; });
            if (failed_)
                return;
        }
        const size_t b = i - chunks_;
        if (b >= bands_.size())
            return;
        const uint32_t dim = frame_.dim, first = bands_[b].begin, last = bands_[b].end - 1;
        std::vector<uint32_t>& list = lists_[b];
        for (size_t s = 0; s < mesh_.num_simplices; ++s)
            if (reach_[2 * s] <= last && reach_[2 * s + 1] >= first)
                list.insert(list.end(), mesh_.simplices + s * dim, mesh_.simplices + (s + 1) * dim);
        walk(b, bands_[b], list.data(), uint32_t(list.size() / dim));
    }

private:
    /// Chunk c's simplices: the rows each reaches (rows [lo, hi] of the
    /// window that a vertex lies in: within a millionth of a cell of a row's
    /// face it reaches the row beyond too, as the kernels' own rounding of
    /// that face may place a piece there; geometry outside the frame is
    /// clamped onto its faces by the kernels), and its cost spread evenly
    /// over them, as differences from row to row. Cell units along each axis:
    /// a triangle is cut into about its area in cells (each axis's
    /// projection) and its edges' crossings.
    void measure(uint32_t c) {
        std::vector<double>& cost = cost_[c];
        cost.assign(size_t(rows_) + 1, 0.0);
        const uint32_t begin = uint32_t(uint64_t(mesh_.num_simplices) * c / chunks_);
        const uint32_t end = uint32_t(uint64_t(mesh_.num_simplices) * (c + 1) / chunks_);
        for (uint32_t s = begin; s < end; ++s) {
            uint32_t r0, r1;
            const double each = row_cost(s, r0, r1);
            reach_[2 * size_t(s)] = r0;
            reach_[2 * size_t(s) + 1] = r1;
            if (r0 > r1)
                continue;
            cost[r0] += each;
            cost[size_t(r1) + 1] -= each;
        }
    }

    /// Simplex s's rows [r0, r1] (r0 > r1: none) and its cost in each of them.
    double row_cost(uint32_t s, uint32_t& r0, uint32_t& r1) const {
        const uint32_t dim = frame_.dim, n0 = frame_.extents[0];
        const int64_t first = frame_.origin[0], last = int64_t(rows_) - 1;
        const uint32_t* simplex = mesh_.simplices + size_t(s) * dim;
        const T* p[3];
        double lo = INFINITY, hi = -INFINITY;
        for (uint32_t j = 0; j < dim; ++j) {
            p[j] = mesh_.vertices + size_t(simplex[j]) * dim;
            lo = std::min(lo, double(p[j][0]));
            hi = std::max(hi, double(p[j][0]));
        }
        const int64_t a = std::max<int64_t>(cell_of(lo, n0, -1e-6) - first, 0);
        const int64_t b = std::min<int64_t>(cell_of(hi, n0, 1e-6) - first, last);
        r0 = a > b ? UINT32_MAX : uint32_t(a);
        r1 = a > b ? 0 : uint32_t(b);
        if (a > b)
            return 0;
        double pieces;
        if (dim == 2) {
            pieces = std::abs(double(p[1][0]) - double(p[0][0])) * scale_[0] +
                     std::abs(double(p[1][1]) - double(p[0][1])) * scale_[1];
        } else {
            double u[3], w[3], edges = 0;
            for (uint32_t k = 0; k < 3; ++k) {
                u[k] = (double(p[1][k]) - double(p[0][k])) * scale_[k];
                w[k] = (double(p[2][k]) - double(p[0][k])) * scale_[k];
                edges += std::abs(u[k]) + std::abs(w[k]) + std::abs(w[k] - u[k]);
            }
            const double area = std::abs(u[1] * w[2] - u[2] * w[1]) + std::abs(u[2] * w[0] - u[0] * w[2]) +
                                std::abs(u[0] * w[1] - u[1] * w[0]);
            pieces = 0.5 * area + 0.5 * edges;
        }
        const double span = double(b - a + 1);
        // The kernels clamp geometry beyond the frame onto its faces: so is this estimate.
        return std::min(pieces / span, 4.0 * row_cells_) + kSimplexRowCost;
    }

    /// The call's cost from a sample of its simplices (every simplex of a
    /// small mesh), before any task: whether to split at all.
    double estimate() const {
        const uint32_t m = mesh_.num_simplices, step = std::max<uint32_t>(m / 512, 1);
        double sampled = 0;
        uint32_t count = 0;
        for (uint32_t s = 0; s < m; s += step, ++count) {
            uint32_t r0, r1;
            const double each = row_cost(s, r0, r1);
            if (r0 <= r1)
                sampled += each * double(r1 - r0 + 1);
        }
        // A cell inside a 2D shape costs about a tenth of a piece (a whole-cell
        // fill of its row's sweep), in 3D next to nothing: the total needs it,
        // the cut (which spreads the cells evenly, inside or not) does not.
        return sampled * double(m) / double(count) + row_cells_ * rows_ * (frame_.dim == 2 ? 1.0 / 96 : kCellCost);
    }

    /// Ends a chunk's measure (`failed`: by an exception); the last to end
    /// cuts the bands, unless one failed.
    void end_measure(bool failed) {
        std::unique_lock<std::mutex> held(mutex_);
        failed_ = failed_ || failed;
        if (--pending_ > 0)
            return;
        if (!failed_)
            cut();
        held.unlock();
        measured_.notify_all();
    }

    /// The bands, from the chunks' costs added in chunk order.
    void cut() {
        std::vector<double>& cost = cost_[0];
        for (uint32_t c = 1; c < chunks_; ++c)
            for (size_t r = 0; r <= rows_; ++r)
                cost[r] += cost_[c][r];
        double total = 0, running = 0;
        for (uint32_t r = 0; r < rows_; ++r) {
            running += cost[r];
            cost[r] = std::max(running, 0.0) + row_cells_ * kCellCost;
            total += cost[r];
        }
        double sum = 0;
        uint32_t begin = 0;
        for (uint32_t r = 0; r < rows_; ++r) {
            sum += cost[r];
            if (sum >= total * double(bands_.size() + 1) / double(wanted_) && r + 1 < rows_) {
                bands_.push_back({begin, r + 1});
                begin = r + 1;
            }
        }
        bands_.push_back({begin, rows_});
    }

    static std::vector<uint32_t> borrow() {
        std::unique_lock<std::mutex> held;
        std::vector<std::vector<uint32_t>>& kept = kept_lists(held);
        if (kept.empty()) return {};
        std::vector<uint32_t> list = std::move(kept.back());
        kept.pop_back();
        return list;
    }
    static void give_back(std::vector<uint32_t>& list) {
        std::unique_lock<std::mutex> held;
        std::vector<std::vector<uint32_t>>& kept = kept_lists(held);
        // Small lists only: a huge mesh's would hold its memory for good.
        if (kept.size() < 64 && list.capacity() > 0 && list.capacity() <= (size_t(1) << 22)) {
            list.clear();
            kept.push_back(std::move(list));
        }
    }

    const Mesh<T>& mesh_;
    const GridFrame& frame_;
    uint32_t rows_ = 0, wanted_ = 0, chunks_ = 0;
    double row_cells_ = 1;
    double scale_[3] = {1, 1, 1};  ///< cells per unit length of the frame, per axis
    std::vector<Band> bands_;
    std::vector<uint32_t> reach_;               ///< first and last row of each simplex
    std::vector<std::vector<uint32_t>> lists_;  ///< each band's simplices
    std::vector<std::vector<double>> cost_;     ///< each chunk's, row to row
    std::mutex mutex_;
    std::condition_variable measured_;
    uint32_t pending_ = 0;  ///< chunks still measuring
    bool failed_ = false;   ///< a chunk failed: no bands
};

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

/// Bands of a Monte-Carlo derivative call. Its samples lie on the simplices,
/// drawn one simplex after another from one stream, so every band draws them
/// all (skipping unused the numbers of simplices out of its reach) and splats
/// only into its own rows: few wide bands, cut where the simplices (counted
/// at their first corner's row) split the window evenly. One band below
/// kMcBandSamples samples. From the mesh, the window and the samples alone,
/// never the workers.
template <typename T>
std::vector<Band> mc_derivative_bands(const Mesh<T>& mesh, const GridFrame& frame, uint32_t samples) {
    const uint32_t rows = frame.window_extent(0), dim = frame.dim;
    const double drawn = double(mesh.num_simplices) * samples;
    if (rows < 2 || drawn < kMcBandSamples)
        return {Band{0, rows}};
    const uint32_t component = frame.order == AxisOrder::Natural ? 0 : dim - 1;
    std::vector<uint64_t> count(rows, 0);
    for (uint32_t s = 0; s < mesh.num_simplices; ++s) {
        const uint32_t v = mesh.simplices[size_t(s) * dim];
        const int64_t r = cell_of(double(mesh.vertices[size_t(v) * dim + component]), frame.extents[0], 0.0) -
                          int64_t(frame.origin[0]);
        ++count[size_t(std::clamp<int64_t>(r, 0, rows - 1))];
    }
    const uint32_t wanted = std::clamp(rows / kMcDerivativeBandRows, 1u, kMcDerivativeBands);
    if (wanted == 1)
        return {Band{0, rows}};
    std::vector<Band> bands;
    uint64_t seen = 0;
    uint32_t begin = 0;
    for (uint32_t r = 0; r < rows && bands.size() + 1 < wanted; ++r) {
        seen += count[r];
        // Cut after row r once this band holds its share of the simplices.
        if (seen * wanted >= uint64_t(mesh.num_simplices) * (bands.size() + 1)) {
            bands.push_back({begin, r + 1});
            begin = r + 1;
        }
    }
    if (begin < rows)
        bands.push_back({begin, rows});
    return bands;
}

/// The order in which threads take Monte-Carlo bands: the costliest first,
/// so that the last to end are short. A band's cost grows with the mesh near
/// its rows (the cells there take every sample, and their samples' winding
/// numbers open more of the tree): the vertices within its halo tell it.
/// Only the order changes; each band's samples and stream stay its own.
/// Bands of a row of more than kMcBandSamples samples keep their order (none
/// returned): they are long, and the costliest first would be the ones an
/// interrupt waits for.
template <typename T>
std::vector<uint32_t> mc_band_order(const Mesh<T>& mesh, const GridFrame& frame, const std::vector<Band>& bands,
                                    uint32_t halo, uint32_t samples) {
    const uint32_t rows = frame.window_extent(0), dim = frame.dim;
    double row_cells = 1;
    for (uint32_t i = 1; i < dim; ++i)
        row_cells *= frame.window_extent(i);
    if (row_cells * std::max<uint32_t>(samples, 1) > kMcBandSamples)
        return {};
    const uint32_t component = frame.order == AxisOrder::Natural ? 0 : dim - 1;
    std::vector<uint32_t> count(size_t(rows) + 1, 0);
    for (uint32_t v = 0; v < mesh.num_vertices; ++v) {
        const int64_t r = cell_of(double(mesh.vertices[size_t(v) * dim + component]), frame.extents[0], 0.0) -
                          int64_t(frame.origin[0]);
        if (r >= 0 && r < int64_t(rows)) ++count[size_t(r) + 1];
    }
    for (uint32_t r = 0; r < rows; ++r)
        count[r + 1] += count[r];  // vertices in rows [0, r + 1)
    std::vector<uint64_t> near(bands.size());
    for (size_t b = 0; b < bands.size(); ++b) {
        const uint32_t lo = bands[b].begin > halo ? bands[b].begin - halo : 0;
        const uint32_t hi = std::min(bands[b].end + halo, rows);
        near[b] = count[hi] - count[lo];
    }
    std::vector<uint32_t> order(bands.size());
    for (uint32_t b = 0; b < order.size(); ++b)
        order[b] = b;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return near[a] > near[b]; });
    return order;
}

/// A 64-bit mix (splitmix64's finaliser): the seed of band b of a call.
inline uint32_t band_seed(uint64_t seed, uint64_t band) {
    uint64_t z = seed + 0x9E3779B97F4A7C15ull * (band + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return uint32_t((z ^ (z >> 31)) >> 32);
}

}  // namespace kel::binding
