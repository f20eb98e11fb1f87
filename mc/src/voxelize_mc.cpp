// Monte-Carlo occupancy: filtered winding numbers from random samples in
// every cell, splatted into the cells whose box filter contains them.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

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
void log_call(const Mesh<T>& mesh, const GridCells<T, 2>& grid, uint32_t requested, bool stratified,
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
    SampledCells(bool adaptive, const Mesh<T>& mesh, const GridCells<T, D>& grid, const CellBox<D>& box,
                 T radius)
        : adaptive_(adaptive) {
        if (!adaptive_)
            return;
        mask_.init(box.size(), allocator_);
        mark_boundary_cells(mesh.vertices, mesh.simplices, mesh.num_simplices, grid, box, radius, mask_);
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
Strata<T, D> strata_of(uint32_t requested, bool stratified, const GridCells<T, D>& grid) {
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
    CellSampler(const OccupancyCall<T>& call, const McCells<T, D>& cells, const Filter<T>& f,
                const Strata<T, D>& s, const WindingTree<T, D>* t)
        : mesh(call.mesh), tree(t), grid(cells), filter(f), strata(s), occupancy(call.occupancy) {
        for (std::size_t a = 0; a < D; ++a) {
            volume = volume * grid.size[a];
            reach[a] = filter.radius / grid.size[a];
        }
    }

    const Mesh<T>& mesh;
    const WindingTree<T, D>* tree;  ///< the mesh's tree, or none: the sum over every simplex
    const McCells<T, D>& grid;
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
    const McCells<T, D>& grid = sampler.grid;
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

// Samples the cells in walk order (x fastest), all samples of a cell
// together; a cell away from the mesh gets one sample, and the skipped ones
// draw nothing.
template <typename T, std::size_t D>
void sample_cells(const CellSampler<T, D>& sampler, const CellBox<D>& box, const SampledCells<T, D>& sampled,
                  Engine& engine) {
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
                sample_cell(sampler, engine, index, sampled.full(v) ? sampler.strata.samples : 1);
            }
        }
    }
}

// The cells whose samples reach the window: the window and, around it, the
// filter's reach (the whole grid for a whole-grid window).
template <typename T, std::size_t D>
CellBox<D> sampled_box(const McCells<T, D>& grid, T radius) {
    CellBox<D> box;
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
    const McCells<T, D> grid(call.grid);
    const uint32_t requested = sampling.options.num_samples;
    const bool adaptive = has_flag(sampling.options.flags, SamplingFlagBits::Adaptive);
    const bool stratified =
        D == 2 && has_flag(sampling.options.flags, SamplingFlagBits::Stratified);
    if constexpr (D == 2)
        log_call(call.mesh, grid, requested, stratified, adaptive);
    warn_small_filter_radius(kernel_name<D>, requested, grid.half, sampling.filter);
    CellBox<D> box = sampled_box(grid, sampling.filter.radius);
    const size_t rows = call.grid.order == AxisOrder::Natural ? 0 : D - 1;  // the component along array axis 0
    box.begin[rows] = std::max(box.begin[rows], sampling.sampled_rows[0]);
    box.end[rows] = std::min(box.end[rows], sampling.sampled_rows[1]);
    if (box.begin[rows] >= box.end[rows])
        return;
    const SampledCells<T, D> sampled(adaptive, call.mesh, grid, box, sampling.filter.radius);
    Engine engine = make_engine(sampling.seed);
    const Strata<T, D> strata = strata_of(requested, stratified, grid);
    if (strata.samples == 0)
        return;
    sample_cells(CellSampler<T, D>(call, grid, sampling.filter, strata, tree), box, sampled, engine);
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
