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
#include "kel/winding_tree.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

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
    const kel::Filter<double> filter{kel::FilterKind::Box, 0.3, 0.0};

    for (const kel::SamplingFlags flags : {0, 1, 2, 3}) {
        const kel::SamplingOptions options{4, flags};
        const long mask = (flags & 1) ? 1 : 0;
        allocations = 0;
        kel::voxelize_mc_2d(square.data(), 4, loop.data(), 4, grid2.data(), 8, 8, options, filter);
        EXPECT_EQ(allocations, mask) << "occupancy 2d, flags " << int(flags);
        allocations = 0;
        kel::voxelize_mc_3d(tetra.data(), 4, faces.data(), 4, grid3.data(), 8, 8, 8, options,
                            filter);
        EXPECT_EQ(allocations, mask) << "occupancy 3d, flags " << int(flags);
        allocations = 0;
        kel::voxelize_forward_mc_2d(square.data(), 4, loop.data(), 4, grid2.data(), 8, 8,
                                    dv2.data(), grid2.data(), options, filter);
        kel::voxelize_backward_mc_2d(square.data(), 4, loop.data(), 4, grid2.data(), 8, 8,
                                     dv2.data(), grid2.data(), options, filter);
        kel::voxelize_forward_mc_3d(tetra.data(), 4, faces.data(), 4, grid3.data(), 8, 8, 8,
                                    dv3.data(), grid3.data(), 4, filter);
        kel::voxelize_backward_mc_3d(tetra.data(), 4, faces.data(), 4, grid3.data(), 8, 8, 8,
                                     dv3.data(), grid3.data(), 4, filter);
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
    const auto tree2 = kel::build_winding_tree<double, 2>(square.data(), 4, loop.data(), 3, 1);
    const auto tree3 = kel::build_winding_tree<double, 3>(tetra.data(), 4, faces.data(), 3, 1);
    const std::vector<double> points{0.1, 0.2, 0.3, 2.0, -1.0, 0.5, 0.0, 0.0, 0.0};
    std::vector<double> out(4);
    allocations = 0;
    double sum = kel::winding_number(tree2, {0.1, 0.2}) + kel::winding_number(tree2, {2.0, 0.0});
    sum += kel::winding_number(tree3, {0.1, 0.2, 0.3}) + kel::winding_number(tree3, {2, 1, 0});
    kel::winding_numbers(tree2, points.data(), 4, out.data());
    kel::winding_numbers(tree3, points.data(), 3, out.data());
    EXPECT_EQ(allocations, 0);
    EXPECT_FALSE(std::isnan(sum));
}

}  // namespace
