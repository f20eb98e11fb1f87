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
#include <type_traits>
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
/// take the next band instead of waiting. A band costs only its border
/// triangles walked twice: four per worker were faster than two in 10 of 12
/// cases (boot and spot at 64^3-256^3, two threads, two runs).
constexpr uint32_t kBandsPerWorker = 4;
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

/// Each row's band, for bands that cover rows [0, rows) in order.
inline std::vector<uint32_t> band_of_rows(const std::vector<Band>& bands, uint32_t rows) {
    std::vector<uint32_t> band(rows);
    for (uint32_t b = 0; b < bands.size(); ++b)
        std::fill(band.begin() + bands[b].begin, band.begin() + bands[b].end, b);
    return band;
}

/// Simplices [begin, end) of a mesh sorted by the bands they reach, a
/// counting sort (the mesh's order within each band; a simplex reaching
/// several bands goes to each): `bands_of(s)` gives simplex s's first and
/// last band (first > last: none), `reach` keeps them (two per simplex of
/// the mesh), `offsets` (bands + 1) receives where each band's part begins
/// in `list`, in simplices.
template <typename BandsOf>
void sort_by_band(const uint32_t* simplices, uint32_t dim, uint32_t begin, uint32_t end, size_t bands,
                  BandsOf&& bands_of, uint32_t* reach, uint32_t* offsets, std::vector<uint32_t>& list) {
    // Counted in a list of the sort's own: a shared array would have the
    // compiler reload through it.
    std::vector<uint32_t> next(bands + 1, 0);
    for (uint32_t s = begin; s < end; ++s) {
        const auto [b0, b1] = bands_of(s);
        reach[2 * size_t(s)] = b0;
        reach[2 * size_t(s) + 1] = b1;
        for (uint32_t b = b0; b <= b1; ++b)
            ++next[b + 1];
    }
    for (size_t b = 0; b < bands; ++b)
        next[b + 1] += next[b];
    std::copy(next.begin(), next.end(), offsets);
    list.resize(size_t(next[bands]) * dim);
    const auto place = [&](auto width) {
        uint32_t* out = list.data();
        for (uint32_t s = begin; s < end; ++s) {
            const uint32_t* simplex = simplices + size_t(s) * width;
            for (uint32_t b = reach[2 * size_t(s)]; b <= reach[2 * size_t(s) + 1]; ++b)
                std::copy(simplex, simplex + width, out + size_t(next[b]++) * width);
        }
    };
    if (dim == 3)
        place(std::integral_constant<uint32_t, 3>());
    else
        place(std::integral_constant<uint32_t, 2>());
}

/// The split of a closed-form call into bands of rows. The bands are cut
/// before any task, where the rows' cost adds up evenly, from a sample of the
/// simplices (every simplex of a small mesh): the pieces each is cut into
/// (its area and edges in cells), spread over the rows it reaches, and the
/// rows' cells. Then the call's own tasks: the first `chunks` each sort a
/// share of the simplices by the bands they reach (a simplex reaching two
/// bands goes to both), and the remaining ones, one per band, join their
/// band's parts of the chunks (vertex indices, in the mesh's order) and walk
/// them. One band, and no lists, when one worker or too little work. The cut
/// depends on the mesh and the grid alone.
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
        if (workers <= 1 || wanted <= 1 || mesh.num_simplices == 0 || !cut(wanted) || bands_.size() < 2) {
            bands_.assign(1, {0, rows_});
            return;
        }
        // A chunk per worker, of 4096 simplices at least (some 10 ns each):
        // a chunk's reach should outlast the wake of the thread taking it.
        chunks_ = std::min<uint32_t>({workers, 1024u, std::max<uint32_t>(mesh.num_simplices / 4096, 1)});
        pending_ = chunks_;
        band_of_row_ = band_of_rows(bands_, rows_);
        reach_ = borrow();
        reach_.resize(2 * size_t(mesh.num_simplices));
        offsets_.assign(size_t(chunks_) * (bands_.size() + 1), 0);
        lists_.resize(chunks_ + bands_.size());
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

    /// Tasks of the call: the sorting chunks, then the bands.
    size_t tasks() const { return split() ? chunks_ + bands_.size() : 1; }
    bool split() const { return chunks_ > 0; }
    /// Bands of the call.
    size_t band_count() const { return bands_.size(); }

    /// Runs task i: a chunk's sort, or band b's joining and `walk(b, band,
    /// simplices, count)`.
    template <typename Walk>
    void run(size_t i, Walk&& walk) {
        if (!split()) {
            walk(size_t(0), bands_[0], mesh_.simplices, mesh_.num_simplices);
            return;
        }
        if (i < chunks_) {
            try {
                sort(uint32_t(i));
            } catch (...) {
                end_sort(true);
                throw;
            }
            end_sort(false);
            return;
        }
        {
            std::unique_lock<std::mutex> held(mutex_);
            sorted_.wait(held, [this] { return pending_ == 0; });
            if (failed_)
                return;
        }
        const size_t b = i - chunks_, stride = bands_.size() + 1;
        const uint32_t dim = frame_.dim;
        if (chunks_ == 1) {
            const uint32_t* part = lists_[0].data() + size_t(offsets_[b]) * dim;
            walk(b, bands_[b], part, offsets_[b + 1] - offsets_[b]);
            return;
        }
        size_t count = 0;
        for (uint32_t c = 0; c < chunks_; ++c)
            count += offsets_[c * stride + b + 1] - offsets_[c * stride + b];
        std::vector<uint32_t>& list = lists_[chunks_ + b];
        list.resize(count * dim);
        uint32_t* out = list.data();
        for (uint32_t c = 0; c < chunks_; ++c) {
            const size_t begin = offsets_[c * stride + b], end = offsets_[c * stride + b + 1];
            std::copy(lists_[c].data() + begin * dim, lists_[c].data() + end * dim, out);
            out += (end - begin) * dim;
        }
        walk(b, bands_[b], list.data(), uint32_t(count));
    }

private:
    /// Simplex s's rows [r0, r1] of the window (r0 > r1: none): the rows its
    /// vertices lie in; within a millionth of a cell of a row's face it
    /// reaches the row beyond too, as the kernels' own rounding of that face
    /// may place a piece there; geometry outside the frame is clamped onto its
    /// faces by the kernels. Returns the simplex's first corner.
    const T* rows_of(uint32_t s, uint32_t& r0, uint32_t& r1, const T* (&p)[3]) const {
        const uint32_t dim = frame_.dim, n0 = frame_.extents[0];
        const int64_t first = frame_.origin[0], last = int64_t(rows_) - 1;
        const uint32_t* simplex = mesh_.simplices + size_t(s) * dim;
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
        return p[0];
    }

    /// Chunk c's simplices, sorted by the bands they reach (a counting sort:
    /// in the mesh's order within each band) into the chunk's list, with
    /// each band's part's beginning in `offsets_`.
    void sort(uint32_t c) {
        const uint32_t begin = uint32_t(uint64_t(mesh_.num_simplices) * c / chunks_);
        const uint32_t end = uint32_t(uint64_t(mesh_.num_simplices) * (c + 1) / chunks_);
        const size_t bands = bands_.size();
        const uint32_t* band_of_row = band_of_row_.data();
        const auto bands_of = [&](uint32_t s) {
            uint32_t r0, r1;
            const T* p[3];
            rows_of(s, r0, r1, p);
            return r0 > r1 ? std::pair<uint32_t, uint32_t>{1, 0}
                           : std::pair<uint32_t, uint32_t>{band_of_row[r0], band_of_row[r1]};
        };
        sort_by_band(mesh_.simplices, frame_.dim, begin, end, bands, bands_of, reach_.data(),
                     offsets_.data() + c * (bands + 1), lists_[c]);
    }

    /// Simplex s's rows [r0, r1] and its cost in each of them. Cell units
    /// along each axis: a triangle is cut into about its area in cells (each
    /// axis's projection) and its edges' crossings.
    double row_cost(uint32_t s, uint32_t& r0, uint32_t& r1) const {
        const T* p[3];
        rows_of(s, r0, r1, p);
        if (r0 > r1)
            return 0;
        double pieces;
        if (frame_.dim == 2) {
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
        const double span = double(r1 - r0 + 1);
        // The kernels clamp geometry beyond the frame onto its faces: so is this estimate.
        return std::min(pieces / span, 4.0 * row_cells_) + kSimplexRowCost;
    }

    /// The rows' cost from a sample of the simplices (every simplex of a
    /// small mesh, else an even stride of 1024 or more): whether to split
    /// at all, and if so the bands, `wanted` of them where the cost adds up
    /// evenly (fewer if rows cost nothing). A sample of this size places a
    /// cut within a few hundredths of the total, which the threads' taking of
    /// the next band absorbs.
    bool cut(uint32_t wanted) {
        const uint32_t m = mesh_.num_simplices, step = std::max<uint32_t>(m / 1024, 1);
        std::vector<double> cost(size_t(rows_) + 1, 0.0);
        uint32_t count = 0;
        for (uint32_t s = 0; s < m; s += step, ++count) {
            uint32_t r0, r1;
            const double each = row_cost(s, r0, r1);
            if (r0 > r1)
                continue;
            cost[r0] += each;
            cost[size_t(r1) + 1] -= each;
        }
        const double scale = double(m) / double(count);
        double running = 0, pieces = 0;
        for (uint32_t r = 0; r < rows_; ++r) {
            running += cost[r];
            cost[r] = std::max(running, 0.0) * scale;
            pieces += cost[r];
        }
        // A cell inside a 2D shape costs about a tenth of a piece (a whole-cell
        // fill of its row's sweep), in 3D next to nothing: the total needs it,
        // the cut (which spreads the cells evenly, inside or not) does not.
        if (pieces + row_cells_ * rows_ * (frame_.dim == 2 ? 1.0 / 96 : kCellCost) < min_split_cost.load())
            return false;
        double total = 0;
        for (uint32_t r = 0; r < rows_; ++r) {
            cost[r] += row_cells_ * kCellCost;
            total += cost[r];
        }
        double sum = 0;
        uint32_t begin = 0;
        for (uint32_t r = 0; r < rows_; ++r) {
            sum += cost[r];
            if (sum >= total * double(bands_.size() + 1) / double(wanted) && r + 1 < rows_) {
                bands_.push_back({begin, r + 1});
                begin = r + 1;
            }
        }
        bands_.push_back({begin, rows_});
        return true;
    }

    /// Ends a chunk's sort (`failed`: by an exception): the bands start once
    /// every chunk has ended, and none does if one failed.
    void end_sort(bool failed) {
        std::unique_lock<std::mutex> held(mutex_);
        failed_ = failed_ || failed;
        if (--pending_ > 0)
            return;
        held.unlock();
        sorted_.notify_all();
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
    uint32_t rows_ = 0, chunks_ = 0;
    double row_cells_ = 1;
    double scale_[3] = {1, 1, 1};  ///< cells per unit length of the frame, per axis
    std::vector<Band> bands_;
    std::vector<uint32_t> band_of_row_;
    std::vector<uint32_t> reach_;               ///< first and last band of each simplex
    std::vector<uint32_t> offsets_;             ///< per chunk, where each band's part begins in its list
    std::vector<std::vector<uint32_t>> lists_;  ///< each chunk's sorted simplices, then each band's joined
    std::mutex mutex_;
    std::condition_variable sorted_;
    uint32_t pending_ = 0;  ///< chunks still sorting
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

/// Whether Monte-Carlo bands mark from their near simplices (tests turn it
/// off to compare with marks from every simplex).
inline std::atomic<bool> narrow_mc_marks{true};

/// The simplices near each band of a Monte-Carlo occupancy call, grouped by
/// band (a simplex near several bands is in each): those whose box, widened
/// by the filter's radius and a cell for rounding, meets the band's rows.
/// An adaptive band marks the cells near the mesh from these alone (a scan
/// of every simplex per band cost more than the marking at 32^3 and up);
/// the winding numbers still see the whole mesh.
template <typename T>
class NearSimplices {
public:
    NearSimplices(const Mesh<T>& mesh, const GridFrame& frame, const std::vector<Band>& bands, double radius)
        : dim_(frame.dim) {
        const uint32_t rows = frame.window_extent(0), n0 = frame.extents[0];
        const uint32_t component = frame.order == AxisOrder::Natural ? 0 : dim_ - 1;
        const std::vector<uint32_t> band_of_row = band_of_rows(bands, rows);
        const int64_t last = int64_t(rows) - 1;
        const auto bands_of = [&](uint32_t s) {
            double lo = INFINITY, hi = -INFINITY;
            for (uint32_t j = 0; j < dim_; ++j) {
                const double v = double(mesh.vertices[size_t(mesh.simplices[size_t(s) * dim_ + j]) * dim_ + component]);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            // NaN-free by the call's checks; cell_of clamps what lies beyond the frame.
            const int64_t a = std::max<int64_t>(cell_of(lo - radius, n0, -1.0) - frame.origin[0], 0);
            const int64_t b = std::min<int64_t>(cell_of(hi + radius, n0, 1.0) - frame.origin[0], last);
            return a > b ? std::pair<uint32_t, uint32_t>{1, 0}
                         : std::pair<uint32_t, uint32_t>{band_of_row[size_t(a)], band_of_row[size_t(b)]};
        };
        std::vector<uint32_t> reach(2 * size_t(mesh.num_simplices));
        offsets_.resize(bands.size() + 1);
        sort_by_band(mesh.simplices, dim_, 0, mesh.num_simplices, bands.size(), bands_of, reach.data(),
                     offsets_.data(), simplices_);
    }

    /// Band b's simplices (vertex indices) and their count.
    const uint32_t* of(size_t b) const { return simplices_.data() + size_t(offsets_[b]) * dim_; }
    uint32_t count(size_t b) const { return offsets_[b + 1] - offsets_[b]; }

private:
    uint32_t dim_;
    std::vector<uint32_t> offsets_;    ///< where each band's simplices begin, in simplices
    std::vector<uint32_t> simplices_;  ///< each band's, one after another
};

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
