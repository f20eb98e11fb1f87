// Monte-Carlo occupancy: filtered winding numbers from random samples in
// every cell, splatted into the cells whose box filter contains them.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "boundary_mask.h"
#include "box_filter.h"
#include "kel/allocator.h"
#include "kel/logger.h"
#include "kel/mc.h"
#include "kel/winding_tree.h"
#include "mc_grid.h"
#include "random.h"
#include "splat.h"
#include "winding_number.h"

namespace kel {

namespace {

template <std::size_t D>
constexpr const char* kernel_name = D == 2 ? "kel::voxelize_mc_2d()" : "kel::voxelize_mc_3d()";

// The trace line of a 2D call; 3D calls have none.
template <typename T>
void log_call(const Mesh<T>& mesh, const FrameCells<T, 2>& grid, uint32_t requested, bool stratified,
              bool adaptive) {
    log(LogLevel::Trace,
        "kel::voxelize_mc_2d(): mesh=[%d vertices, %d simplices] grid=[%d,%d] "
        "mc=[%d samples, stratified:%d, adaptive:%d]",
        static_cast<int>(mesh.num_vertices), static_cast<int>(mesh.num_simplices),
        static_cast<int>(grid.cells[0]), static_cast<int>(grid.cells[1]),
        static_cast<int>(requested), int(stratified), int(adaptive));
}

// The cells that get the full sample count: all of them, or under adaptive
// sampling those near the mesh. The mask is released on every way out,
// including a log sink that throws after it was built.
template <typename T, std::size_t D>
class SampledCells {
public:
    SampledCells(bool adaptive, const Mesh<T>& mesh, const FrameCells<T, D>& grid, const SampledBox<D>& box,
                 const Sampling<T>& sampling)
        : adaptive_(adaptive) {
        if (!adaptive_)
            return;
        mask_.init(box.size(), allocator_);
        const bool near = sampling.near_simplices != nullptr;
        mark_boundary_cells(mesh.vertices, near ? sampling.near_simplices : mesh.simplices,
                            near ? sampling.num_near : mesh.num_simplices, grid, box, sampling.filter.radius, mask_);
    }
    ~SampledCells() {
        if (adaptive_)
            mask_.release(allocator_);
    }
    SampledCells(const SampledCells&) = delete;
    SampledCells& operator=(const SampledCells&) = delete;

    /// Whether the cell with walk index v (x fastest) gets every sample.
    bool full(uint32_t v) const { return !adaptive_ || mask_.test(v); }

private:
    bool adaptive_;
    Allocator& allocator_ = default_allocator();
    BitSet mask_;
};

// Samples per cell. Stratified sampling rounds the requested count up to a
// square k * k and gives each sample of a cell its own of k by k strata.
template <typename T, std::size_t D>
struct Strata {
    uint32_t samples = 0;     ///< per fully sampled cell
    uint32_t k = 0;           ///< strata per axis; 0 without stratification
    std::array<T, D> size{};  ///< of a stratum, per component
};

template <typename T, std::size_t D>
Strata<T, D> strata_of(uint32_t requested, bool stratified, const FrameCells<T, D>& grid) {
    Strata<T, D> strata;
    strata.samples = requested;
    if (!stratified)
        return strata;
    const uint32_t k = static_cast<uint32_t>(std::ceil(std::sqrt(static_cast<double>(requested))));
    strata.k = k;
    strata.samples = k * k;
    if (strata.samples != requested)
        log(LogLevel::Trace,
            "kel::voxelize_mc_2d(): Increased sample count from %d to %d (=%d*%d) for "
            "stratified sampling.",
            static_cast<int>(requested), static_cast<int>(strata.samples), static_cast<int>(k),
            static_cast<int>(k));
    for (std::size_t a = 0; a < D; ++a)
        strata.size[a] = grid.size[a] / static_cast<T>(k);
    return strata;
}

// What every sample of a call shares.
template <typename T, std::size_t D>
struct CellSampler {
    CellSampler(const OccupancyCall<T>& call, const WindowCells<T, D>& cells, const Filter<T>& f,
                const Strata<T, D>& s, const WindingTree<T, D>* t)
        : mesh(call.mesh), tree(t), grid(cells), filter(f), strata(s), occupancy(call.occupancy) {
        for (std::size_t a = 0; a < D; ++a) {
            volume = volume * grid.size[a];
            reach[a] = filter.radius / grid.size[a];
        }
    }

    const Mesh<T>& mesh;
    const WindingTree<T, D>* tree;  ///< the mesh's tree, or none: the sum over every simplex
    const WindowCells<T, D>& grid;
    // A copy: stores into `occupancy` cannot alias it, so its box volume
    // stays out of the inner loop.
    const Filter<T> filter;
    const Strata<T, D> strata;
    T* occupancy;
    T volume = T(1);         ///< of one cell
    std::array<T, D> reach;  ///< filter radius in cells, per component
};

template <typename T, std::size_t D>
T winding_number(const Mesh<T>& mesh, const WindingTree<T, D>* tree, const std::array<T, D>& p) {
    if (tree)
        return winding_number(*tree, p);
    if constexpr (D == 2)
        return winding_number_2d(mesh.vertices, mesh.simplices, mesh.num_simplices, p);
    else
        return winding_number_3d(mesh.vertices, mesh.simplices, mesh.num_simplices, p);
}

// Adds the sample at world position p (grid coordinates G), weighted by
// `scale`, to the cells whose box contains it.
template <typename T, std::size_t D>
void splat_sample(const CellSampler<T, D>& sampler, const std::array<T, D>& p,
                  const std::array<T, D>& G, T scale) {
    // The winding number is a pass over the whole mesh: only a sample that
    // reaches some cell pays for it.
    bool known = false;
    T omega = T(0);
    T* occupancy = sampler.occupancy;
    detail::splat<detail::Centre::Offset>(sampler.grid, sampler.filter, sampler.reach, G, p,
                                          [&](uint32_t g, T W) {
                                              if (!known) {
                                                  omega = winding_number(sampler.mesh, sampler.tree, p);
                                                  known = true;
                                              }
                                              occupancy[g] = ((W * omega) * scale) + occupancy[g];
                                          });
}

// Draws `count` samples in the cell at `index` (x first) and splats each.
template <typename T, std::size_t D>
void sample_cell(const CellSampler<T, D>& sampler, Engine& engine,
                 const std::array<uint32_t, D>& index, uint32_t count) {
    const WindowCells<T, D>& grid = sampler.grid;
    const Strata<T, D>& strata = sampler.strata;
    const T scale = sampler.volume / static_cast<T>(count);
    std::array<T, D> corner;
    for (std::size_t a = 0; a < D; ++a)
        corner[a] = static_cast<T>(index[a]) * grid.size[a] - T(1);
    for (uint32_t j = 0; j < count; ++j) {
        std::array<T, D> u, p, G;
        for (std::size_t a = 0; a < D; ++a)
            u[a] = uniform01<T>(engine);
        if (strata.k > 0 && count > 1) {
            const std::array<uint32_t, D> stratum{j % strata.k, j / strata.k};
            for (std::size_t a = 0; a < D; ++a) {
                const T s = static_cast<T>(stratum[a]) + u[a];
                p[a] = s * strata.size[a] + corner[a];
                G[a] = static_cast<T>(index[a]) + s / static_cast<T>(strata.k);
            }
        } else {
            for (std::size_t a = 0; a < D; ++a) {
                p[a] = u[a] * grid.size[a] + corner[a];
                G[a] = static_cast<T>(index[a]) + u[a];
            }
        }
        splat_sample(sampler, p, G, scale);
    }
}

// Sampling that reproduces a constant field exactly. The plain splat counts
// the samples that fall in a box; where a box edge crosses a cell (its reach is
// not a whole number of cells plus a half), that count is random and a cell
// inside the shape comes out anywhere around 1. Here every cell is cut at the
// box edges that cross it (at the same fractions in every cell, 0.5 -+ reach)
// and each piece is sampled on its own: a sample stands for its piece, which
// lies wholly inside or outside each box, so the weights of a box sum to its
// volume inside the grid and the estimate stays unbiased. A cell away from
// the mesh (adaptive) takes one sample for the whole cell, weighted by its
// overlap with each box: exact for closed shapes, whose winding number is
// constant on such a cell.
template <typename T, std::size_t D>
class CutCells {
public:
    CutCells(const CellSampler<T, D>& sampler, uint32_t requested, bool stratified)
        : sampler_(sampler) {
        const WindowCells<T, D>& grid = sampler.grid;
        // Pieces thinner than this, in cells, are not worth a sample of their own.
        const double tolerance = std::max(1e-9, 16.0 * double(std::numeric_limits<T>::epsilon()));
        T box = T(1);
        for (std::size_t a = 0; a < D; ++a) {
            reach_[a] = sampler.reach[a];
            box = box * (reach_[a] * T(2));
            std::vector<double> edges{0.0, 1.0};
            for (const double sign : {-1.0, 1.0}) {
                const double edge = 0.5 + sign * static_cast<double>(reach_[a]);
                // A box wider than any number of cells (an infinite reach) cuts nothing.
                if (!std::isfinite(edge))
                    continue;
                const double cut = edge - std::floor(edge);
                edges.push_back(cut);
                cut_ = cut_ || (cut > tolerance && cut < 1.0 - tolerance);
            }
            if (stratified)
                for (uint32_t q = 1; q < sampler.strata.k; ++q)
                    edges.push_back(double(q) / double(sampler.strata.k));
            std::sort(edges.begin(), edges.end());
            // A cut within rounding of another (or of a cell edge) is that edge.
            for (const double e : edges)
                if (edges_[a].empty() || e - static_cast<double>(edges_[a].back()) > tolerance)
                    edges_[a].push_back(static_cast<T>(e));
            edges_[a].back() = T(1);
            // Scratch: a piece's overlap with the box of each window cell it reaches.
            overlap_[a].resize(std::size_t(std::min<double>(2.0 * double(reach_[a]) + 4.0,
                                                            double(grid.hi[a] - grid.lo[a]) + 1.0)));
        }
        inverse_box_ = T(1) / box;
        if (!stratified) {
            // The requested samples shared out by the pieces' volumes, one at
            // least (at most 3 pieces per axis; stratified pieces take one each).
            const std::size_t pieces = piece_count();
            counts_.resize(pieces);
            for (std::size_t r = 0; r < pieces; ++r) {
                const double share = double(requested) * piece_volume(r);
                counts_[r] = std::max<uint32_t>(1, static_cast<uint32_t>(std::llround(share)));
            }
        }
    }

    /// Whether the plain splat is not exact: a box edge cuts the cells (or,
    /// stratified, falls off the strata's edges; but a cell that adaptive
    /// sampling leaves with one sample has no strata).
    bool needed(bool stratified, bool adaptive) const {
        if (adaptive && cut_)
            return true;
        for (std::size_t a = 0; a < D; ++a)
            if (edges_[a].size() != (stratified ? std::size_t(sampler_.strata.k) + 1 : 2))
                return true;
        return false;
    }

    /// Samples a cell: every piece its share, or (`whole`) one sample for all of it.
    void sample_cell(Engine& engine, const std::array<uint32_t, D>& index, bool whole) {
        std::array<T, D> lo, hi;
        if (whole) {
            lo.fill(T(0));
            hi.fill(T(1));
            sample_piece(engine, index, lo, hi, 1);
            return;
        }
        const std::size_t pieces = piece_count();
        for (std::size_t r = 0; r < pieces; ++r) {
            std::size_t rest = r;
            for (std::size_t a = 0; a < D; ++a) {
                const std::size_t m = edges_[a].size() - 1, q = rest % m;
                rest /= m;
                lo[a] = edges_[a][q];
                hi[a] = edges_[a][q + 1];
            }
            sample_piece(engine, index, lo, hi, counts_.empty() ? 1 : counts_[r]);
        }
    }

private:
    std::size_t piece_count() const {
        std::size_t n = 1;
        for (std::size_t a = 0; a < D; ++a)
            n *= edges_[a].size() - 1;
        return n;
    }

    double piece_volume(std::size_t r) const {
        double volume = 1.0;
        for (std::size_t a = 0; a < D; ++a) {
            const std::size_t m = edges_[a].size() - 1, q = r % m;
            r /= m;
            volume *= static_cast<double>(edges_[a][q + 1] - edges_[a][q]);
        }
        return volume;
    }

    // `count` uniform samples in the piece [lo, hi) (fractions of the cell at `index`).
    void sample_piece(Engine& engine, const std::array<uint32_t, D>& index, const std::array<T, D>& lo,
                      const std::array<T, D>& hi, uint32_t count) {
        const WindowCells<T, D>& grid = sampler_.grid;
        const T scale = inverse_box_ / static_cast<T>(count);
        for (uint32_t j = 0; j < count; ++j) {
            std::array<T, D> p;
            for (std::size_t a = 0; a < D; ++a) {
                const T u = uniform01<T>(engine);
                p[a] = (lo[a] + u * (hi[a] - lo[a])) * grid.size[a] +
                       (static_cast<T>(index[a]) * grid.size[a] - T(1));
            }
            splat_piece(index, lo, hi, p, scale);
        }
    }

    // Adds the sample at p, standing for the piece [lo, hi) of the cell at
    // `index`, to every window cell whose box meets the piece, weighted by
    // the part of the piece inside the box (all of it, or none, except for
    // whole cells). Offsets are taken from the sample's cell, so the
    // overlaps are small numbers that keep their precision on large grids.
    void splat_piece(const std::array<uint32_t, D>& index, const std::array<T, D>& lo, const std::array<T, D>& hi,
                     const std::array<T, D>& p, T scale) {
        const WindowCells<T, D>& grid = sampler_.grid;
        std::array<int64_t, D> begin, end;
        for (std::size_t a = 0; a < D; ++a) {
            // Boxes [d + 0.5 - reach, d + 0.5 + reach] of the cells at offset d.
            const T r = reach_[a];
            const int64_t first = saturate_i32(std::floor(lo[a] - T(0.5) - r));
            const int64_t last = saturate_i32(std::ceil(hi[a] - T(0.5) + r));
            begin[a] = std::max<int64_t>(int64_t(index[a]) + first, grid.lo[a]);
            end[a] = std::min<int64_t>(int64_t(index[a]) + last + 1, grid.hi[a]);
            if (begin[a] >= end[a])
                return;
            for (int64_t i = begin[a]; i < end[a]; ++i) {
                const T centre = static_cast<T>(i - int64_t(index[a])) + T(0.5);
                const T part = std::min(hi[a], centre + r) - std::max(lo[a], centre - r);
                overlap_[a][std::size_t(i - begin[a])] = part > T(0) ? part : T(0);
            }
        }
        const T omega = winding_number(sampler_.mesh, sampler_.tree, p);
        T* occupancy = sampler_.occupancy;
        const int64_t z_begin = D == 3 ? begin[D - 1] : 0, z_end = D == 3 ? end[D - 1] : 1;
        for (int64_t z = z_begin; z < z_end; ++z) {
            T slice_weight = scale;
            uint32_t slice = 0;
            if constexpr (D == 3) {
                slice_weight = overlap_[2][std::size_t(z - begin[2])] * scale;
                slice = static_cast<uint32_t>(z - grid.lo[2]) * grid.stride[2];
            }
            for (int64_t y = begin[1]; y < end[1]; ++y) {
                const T row_weight = overlap_[1][std::size_t(y - begin[1])] * slice_weight;
                const uint32_t row = slice + static_cast<uint32_t>(y - grid.lo[1]) * grid.stride[1];
                for (int64_t x = begin[0]; x < end[0]; ++x) {
                    const T W = overlap_[0][std::size_t(x - begin[0])] * row_weight;
                    if (W > T(0)) {
                        const uint32_t g = row + static_cast<uint32_t>(x - grid.lo[0]) * grid.stride[0];
                        occupancy[g] = W * omega + occupancy[g];
                    }
                }
            }
        }
    }

    const CellSampler<T, D>& sampler_;
    std::array<T, D> reach_{};
    std::array<std::vector<T>, D> edges_;    ///< per axis: 0 = e_0 < ... < e_m = 1, in cells
    std::array<std::vector<T>, D> overlap_;  ///< per axis: the piece's overlap with each candidate's box
    std::vector<uint32_t> counts_;           ///< samples per piece (axis 0 fastest); none: one each
    bool cut_ = false;                       ///< whether a box edge cuts the cells along some axis
    T inverse_box_ = T(1);                   ///< 1 / the box's volume, in cells
};

// Samples the cells in walk order (x fastest), all samples of a cell
// together; a cell away from the mesh gets one sample, and the skipped ones
// draw nothing.
template <typename T, std::size_t D>
void sample_cells(const CellSampler<T, D>& sampler, const SampledBox<D>& box, const SampledCells<T, D>& sampled,
                  Engine& engine, CutCells<T, D>* cut) {
    const uint32_t z_begin = D == 3 ? box.begin[D - 1] : 0, z_end = D == 3 ? box.end[D - 1] : 1;
    std::array<uint32_t, D> index;
    uint32_t v = 0;
    for (uint32_t z = z_begin; z < z_end; ++z) {
        if constexpr (D == 3)
            index[2] = z;
        for (uint32_t y = box.begin[1]; y < box.end[1]; ++y) {
            index[1] = y;
            for (uint32_t x = box.begin[0]; x < box.end[0]; ++x, ++v) {
                index[0] = x;
                if (cut)
                    cut->sample_cell(engine, index, !sampled.full(v));
                else
                    sample_cell(sampler, engine, index, sampled.full(v) ? sampler.strata.samples : 1);
            }
        }
    }
}

// The cells whose samples reach the window: the window and, around it, the
// filter's reach (the whole grid for a whole-grid window).
template <typename T, std::size_t D>
SampledBox<D> sampled_box(const WindowCells<T, D>& grid, T radius) {
    SampledBox<D> box;
    for (std::size_t a = 0; a < D; ++a) {
        const int64_t halo = int64_t(saturate_i32(std::ceil(radius / grid.size[a]))) + 1;
        box.begin[a] = uint32_t(std::max<int64_t>(0, int64_t(grid.lo[a]) - halo));
        box.end[a] = uint32_t(std::min<int64_t>(grid.cells[a], int64_t(grid.hi[a]) + halo));
    }
    return box;
}

// The occupancy kernel of both dimensions. Stratification and the trace
// lines exist in 2D only.
template <typename T, std::size_t D>
void occupancy_kernel(const OccupancyCall<T>& call, const Sampling<T>& sampling,
                      const WindingTree<T, D>* tree) {
    const WindowCells<T, D> grid(call.grid);
    const uint32_t requested = sampling.options.num_samples;
    const bool adaptive = has_flag(sampling.options.flags, SamplingFlagBits::Adaptive);
    const bool stratified =
        D == 2 && has_flag(sampling.options.flags, SamplingFlagBits::Stratified);
    if constexpr (D == 2)
        log_call(call.mesh, grid, requested, stratified, adaptive);
    warn_small_filter_radius(kernel_name<D>, requested, grid.half, sampling.filter);
    SampledBox<D> box = sampled_box(grid, sampling.filter.radius);
    const size_t rows = call.grid.order == AxisOrder::Natural ? 0 : D - 1;  // the component along array axis 0
    box.begin[rows] = std::max(box.begin[rows], sampling.sampled_rows[0]);
    box.end[rows] = std::min(box.end[rows], sampling.sampled_rows[1]);
    if (box.begin[rows] >= box.end[rows])
        return;
    const SampledCells<T, D> sampled(adaptive, call.mesh, grid, box, sampling);
    Engine engine = make_engine(sampling.seed);
    const Strata<T, D> strata = strata_of(requested, stratified, grid);
    if (strata.samples == 0)
        return;
    const CellSampler<T, D> sampler(call, grid, sampling.filter, strata, tree);
    if (sampling.cut_at_box_edges) {
        CutCells<T, D> cut(sampler, requested, stratified);
        if (cut.needed(stratified, adaptive)) {
            sample_cells(sampler, box, sampled, engine, &cut);
            return;
        }
    }
    sample_cells(sampler, box, sampled, engine, static_cast<CutCells<T, D>*>(nullptr));
}

}  // namespace

template <typename T>
void voxelize_mc_2d(const OccupancyCall<T>& call, const Sampling<T>& sampling, const WindingTree<T, 2>* tree) {
    occupancy_kernel<T, 2>(call, sampling, tree);
}

template <typename T>
void voxelize_mc_3d(const OccupancyCall<T>& call, const Sampling<T>& sampling, const WindingTree<T, 3>* tree) {
    occupancy_kernel<T, 3>(call, sampling, tree);
}

template void voxelize_mc_2d<float>(const OccupancyCall<float>&, const Sampling<float>&, const WindingTree<float, 2>*);
template void voxelize_mc_2d<double>(const OccupancyCall<double>&, const Sampling<double>&,
                                     const WindingTree<double, 2>*);
template void voxelize_mc_3d<float>(const OccupancyCall<float>&, const Sampling<float>&, const WindingTree<float, 3>*);
template void voxelize_mc_3d<double>(const OccupancyCall<double>&, const Sampling<double>&,
                                     const WindingTree<double, 3>*);

}  // namespace kel
