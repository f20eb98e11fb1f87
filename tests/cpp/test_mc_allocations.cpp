// The boundary mask of an adaptive occupancy call is the only heap block a
// Monte-Carlo kernel takes, and winding-tree queries take none: this
// executable counts every global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "kel/mc.h"
#include "kernel_calls.h"
#include "kel/winding_tree.h"

namespace {
// Atomic because any thread that calls operator new increments it. Each test resets it to 0 right
// before the calls it measures.
std::atomic<long> allocations{0};
}  // namespace

// Counts every scalar global allocation and serves it from malloc. A zero-byte request is raised
// to one byte so a non-null pointer comes back, and a failed malloc throws std::bad_alloc.
void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(Allocations, OnlyTheBoundaryMask) {
    const std::vector<double> square{-0.5, -0.5, 0.5, -0.5, 0.5, 0.5, -0.5, 0.5};
    const std::vector<uint32_t> loop{0, 1, 1, 2, 2, 3, 3, 0};
    const std::vector<double> tetra{0, 0, 0, 0.5, 0, 0, 0, 0.5, 0, 0, 0, 0.5};
    const std::vector<uint32_t> faces{0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3};
    std::vector<double> grid2(8 * 8), grid3(8 * 8 * 8), dv2(8, 1.0), dv3(12, 1.0);
    const kel::Mesh<double> m2 = kel_test::mesh(square, loop, 2), m3 = kel_test::mesh(tetra, faces, 3);
    const kel::GridFrame f2 = kel_test::mc_frame({8, 8}), f3 = kel_test::mc_frame({8, 8, 8});

    // Flag values 0 to 3 cover both low bits, and the mask expectation below depends only on bit
    // value 1.
    for (const kel::SamplingFlags flags : {0, 1, 2, 3}) {
        const kel::Sampling<double> sampling = kel_test::sampling(4, flags, 0.3);
        // Occupancy calls must take exactly one block when flags & 1 is set and none otherwise.
        const long mask = (flags & 1) ? 1 : 0;
        // Reset just before the measured call, so building the meshes, frames and sampling above
        // is not counted.
        allocations = 0;
        kel::voxelize_mc_2d(kel::OccupancyCall<double>{m2, f2, grid2.data()}, sampling);
        EXPECT_EQ(allocations, mask) << "occupancy 2d, flags " << int(flags);
        allocations = 0;
        kel::voxelize_mc_3d(kel::OccupancyCall<double>{m3, f3, grid3.data()}, sampling);
        EXPECT_EQ(allocations, mask) << "occupancy 3d, flags " << int(flags);
        // The four derivative kernels are counted together and must take no block under any flag
        // value, including those that give occupancy its block.
        allocations = 0;
        kel::voxelize_forward_mc_2d(kel::ForwardCall<double>{m2, f2, dv2.data(), grid2.data()}, sampling);
        kel::voxelize_backward_mc_2d(kel::BackwardCall<double>{m2, f2, grid2.data(), dv2.data()}, sampling);
        kel::voxelize_forward_mc_3d(kel::ForwardCall<double>{m3, f3, dv3.data(), grid3.data()}, sampling);
        kel::voxelize_backward_mc_3d(kel::BackwardCall<double>{m3, f3, grid3.data(), dv3.data()}, sampling);
        EXPECT_EQ(allocations, 0) << "derivatives, flags " << int(flags);
    }
}

// The tree is built (and allocated) once; its queries, single or batched,
// in 2D and 3D, use only the stack.
TEST(Allocations, NoneInWindingTreeQueries) {
    const std::vector<double> square{-0.5, -0.5, 0.5, -0.5, 0.5, 0.5, -0.5, 0.5};
    const std::vector<uint32_t> loop{0, 1, 1, 2, 2, 3};  // open: closures have entries
    const std::vector<double> tetra{0, 0, 0, 0.5, 0, 0, 0, 0.5, 0, 0, 0, 0.5};
    const std::vector<uint32_t> faces{0, 2, 1, 0, 1, 3, 0, 3, 2};
    // Both trees are built from 4 vertices and 3 simplices before the counter is reset, so their
    // allocations are not measured.
    const auto tree2 = kel::build_winding_tree<double, 2>(square.data(), 4, loop.data(), 3, 1);
    const auto tree3 = kel::build_winding_tree<double, 3>(tetra.data(), 4, faces.data(), 3, 1);
    // Nine coordinates, read as four 2D points (the first eight values) or as three 3D points.
    const std::vector<double> points{0.1, 0.2, 0.3, 2.0, -1.0, 0.5, 0.0, 0.0, 0.0};
    std::vector<double> out(4);
    allocations = 0;
    // The single-point results are summed and checked for NaN, so the queries must actually
    // produce numbers.
    double sum = kel::winding_number(tree2, {0.1, 0.2}) + kel::winding_number(tree2, {2.0, 0.0});
    sum += kel::winding_number(tree3, {0.1, 0.2, 0.3}) + kel::winding_number(tree3, {2, 1, 0});
    kel::winding_numbers(tree2, points.data(), 4, out.data());
    kel::winding_numbers(tree3, points.data(), 3, out.data());
    EXPECT_EQ(allocations, 0);
    EXPECT_FALSE(std::isnan(sum));
}

}  // namespace
