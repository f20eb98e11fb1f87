// Monte-Carlo occupancy: filtered winding numbers from random samples in
// every cell, splatted into the cells whose box filter contains them.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "kel/allocator.h"
#include "kel/logger.h"
#include "kel/mc.h"

#include "boundary_mask.h"
#include "box_filter.h"
#include "mc_grid.h"
#include "random.h"
#include "splat.h"
#include "winding_number.h"

namespace kel {

namespace {

// Releases the boundary mask on every way out, including a log sink that
// throws after the mask was built.
struct MaskGuard {
    BitSet& mask;
    Allocator& allocator;
    bool active = false;
    ~MaskGuard() {
        if (active)
            mask.release(allocator);
    }
};

template <typename T, std::size_t D>
T winding_number(const T* vertices, const uint32_t* simplices, uint32_t m,
                 const std::array<T, D>& p) {
    if constexpr (D == 2)
        return winding_number_2d(vertices, simplices, m, p);
    else
        return winding_number_3d(vertices, simplices, m, p);
}

// The occupancy kernel of both dimensions. Stratification and the trace
// lines exist in 2D only.
template <typename T, std::size_t D>
void occupancy_kernel(const OccupancyCall<T>& call, const Sampling<T>& sampling) {
    const T* vertices = call.mesh.vertices;
    const uint32_t n = call.mesh.num_vertices, m = call.mesh.num_simplices;
    const uint32_t* simplices = call.mesh.simplices;
    T* occupancy = call.occupancy;
    const SamplingOptions& options = sampling.options;
    const McCells<T, D> grid(call.grid);
    const std::array<uint32_t, D>& cells = grid.cells;
    constexpr const char* name = D == 2 ? "kel::voxelize_mc_2d()" : "kel::voxelize_mc_3d()";
    const uint32_t requested = options.num_samples;
    const bool adaptive = has_flag(options.flags, SamplingFlagBits::Adaptive);
    const bool stratified = D == 2 && has_flag(options.flags, SamplingFlagBits::Stratified);
    if constexpr (D == 2) {
        log(LogLevel::Trace,
            "kel::voxelize_mc_2d(): mesh=[%d vertices, %d simplices] grid=[%d,%d] "
            "mc=[%d samples, stratified:%d, adaptive:%d]",
            static_cast<int>(n), static_cast<int>(m), static_cast<int>(cells[0]),
            static_cast<int>(cells[1]), static_cast<int>(requested), int(stratified),
            int(adaptive));
    } else {
        (void)n;
    }

    Allocator& allocator = default_allocator();
    // A local copy: stores into `occupancy` cannot alias it, so its box
    // volume stays out of the inner loop.
    const Filter<T> filter = sampling.filter;
    warn_small_filter_radius(name, requested, grid.half, filter);

    BitSet mask;
    MaskGuard guard{mask, allocator};
    if (adaptive) {
        uint64_t bits = 1;
        for (std::size_t a = 0; a < D; ++a)
            bits *= cells[a];
        mask.init(bits, allocator);
        guard.active = true;
        mark_boundary_cells(vertices, simplices, m, grid, filter.radius, mask);
    }

    Engine engine = make_engine(sampling.seed);

    uint32_t samples = requested;
    uint32_t k = 0;
    std::array<T, D> stratum{};
    if (stratified) {
        k = static_cast<uint32_t>(std::ceil(std::sqrt(static_cast<double>(samples))));
        samples = k * k;
        if (samples != requested)
            log(LogLevel::Trace,
                "kel::voxelize_mc_2d(): Increased sample count from %d to %d (=%d*%d) for "
                "stratified sampling.",
                static_cast<int>(requested), static_cast<int>(samples), static_cast<int>(k),
                static_cast<int>(k));
        for (std::size_t a = 0; a < D; ++a)
            stratum[a] = grid.size[a] / static_cast<T>(k);
    }
    if (samples == 0)
        return;

    T volume = T(1);
    std::array<T, D> reach;
    for (std::size_t a = 0; a < D; ++a) {
        volume = volume * grid.size[a];
        reach[a] = filter.radius / grid.size[a];
    }

    // Cells in flat-index order, all samples of a cell together.
    const uint32_t nz = D == 3 ? cells[D - 1] : 1;
    uint32_t v = 0;
    for (uint32_t z = 0; z < nz; ++z) {
        for (uint32_t y = 0; y < cells[1]; ++y) {
            for (uint32_t x = 0; x < cells[0]; ++x, ++v) {
                // Away from the mesh one sample per cell; the skipped sample
                // numbers draw nothing.
                const uint32_t nv = (!adaptive || mask.test(v)) ? samples : 1;
                const T scale = volume / static_cast<T>(nv);
                std::array<uint32_t, D> index;
                std::array<T, D> corner;
                index[0] = x;
                index[1] = y;
                if constexpr (D == 3)
                    index[2] = z;
                for (std::size_t a = 0; a < D; ++a)
                    corner[a] = static_cast<T>(index[a]) * grid.size[a] - T(1);

                for (uint32_t j = 0; j < nv; ++j) {
                    std::array<T, D> u, p, G;
                    for (std::size_t a = 0; a < D; ++a)
                        u[a] = uniform01<T>(engine);
                    if (stratified && nv > 1) {
                        const std::array<uint32_t, D> stratum_index{j % k, j / k};
                        for (std::size_t a = 0; a < D; ++a) {
                            const T s = static_cast<T>(stratum_index[a]) + u[a];
                            p[a] = s * stratum[a] + corner[a];
                            G[a] = static_cast<T>(index[a]) + s / static_cast<T>(k);
                        }
                    } else {
                        for (std::size_t a = 0; a < D; ++a) {
                            p[a] = u[a] * grid.size[a] + corner[a];
                            G[a] = static_cast<T>(index[a]) + u[a];
                        }
                    }
                    // The winding number is a pass over the whole mesh: only
                    // a sample that reaches some cell pays for it.
                    bool known = false;
                    T omega = T(0);
                    detail::splat<detail::Centre::Offset>(
                        grid, filter, reach, G, p, [&](uint32_t g, T W) {
                            if (!known) {
                                omega = winding_number(vertices, simplices, m, p);
                                known = true;
                            }
                            occupancy[g] = ((W * omega) * scale) + occupancy[g];
                        });
                }
            }
        }
    }
}

}  // namespace

template <typename T>
void voxelize_mc_2d(const OccupancyCall<T>& call, const Sampling<T>& sampling) {
    occupancy_kernel<T, 2>(call, sampling);
}

template <typename T>
void voxelize_mc_3d(const OccupancyCall<T>& call, const Sampling<T>& sampling) {
    occupancy_kernel<T, 3>(call, sampling);
}

template void voxelize_mc_2d<float>(const OccupancyCall<float>&, const Sampling<float>&);
template void voxelize_mc_2d<double>(const OccupancyCall<double>&, const Sampling<double>&);
template void voxelize_mc_3d<float>(const OccupancyCall<float>&, const Sampling<float>&);
template void voxelize_mc_3d<double>(const OccupancyCall<double>&, const Sampling<double>&);

}  // namespace kel
