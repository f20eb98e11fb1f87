// Scratch memory of the closed-form 3D kernels: the walk's polygons live in
// inline storage, so the kernels allocate nothing; a list grown past it by
// rounding moves to the heap, and a failing allocation there leaves as
// std::bad_alloc. Counts allocations by replacing operator new in this
// executable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "kel/cf3d.h"
#include "kernel_calls.h"
#include "point_list.h"

namespace {
long allocations = 0;
long fail_at = -1;  // index of the allocation that throws; -1: none
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
    if (allocations++ == fail_at)
        throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// Arrays too: under AddressSanitizer new[] does not pass through operator new.
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct Soup {
    std::vector<double> vertices;
    std::vector<uint32_t> triangles;
    uint32_t n() const { return uint32_t(vertices.size() / 3); }
    uint32_t m() const { return uint32_t(triangles.size() / 3); }
};

// Random triangles, some reaching outside the grid so that every path runs.
Soup random_soup(uint32_t m, unsigned seed) {
    Soup s;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> coord(-1.3, 1.3);
    for (uint32_t i = 0; i < 3 * m; ++i) {
        for (int k = 0; k < 3; ++k)
            s.vertices.push_back(coord(rng));
        s.triangles.push_back(i);
    }
    return s;
}

enum class Kernel { Occupancy, Forward, Backward };

// Runs one kernel on a fresh zero output; returns the allocations it made. With
// fail >= 0, the kernel's allocation number `fail` throws.
long run(Kernel kernel, const Soup& s, std::vector<double>& grid, std::vector<double>& d_vertices,
         long fail = -1) {
    const uint32_t D = 5, H = 6, W = 7;
    grid.assign(D * H * W, 0.0);
    d_vertices.assign(s.vertices.size(), 0.0);
    std::vector<double> ones(D * H * W, 1.0), tangent(s.vertices.size(), 0.5);
    const long before = allocations;
    struct Reset {
        ~Reset() { fail_at = -1; }
    } reset;
    fail_at = fail < 0 ? -1 : before + fail;
    const kel::Mesh<double> m = kel_test::mesh(s.vertices, s.triangles, 3);
    const kel::GridFrame f = kel_test::cf_frame({D, H, W});
    switch (kernel) {
        case Kernel::Occupancy:
            kel::voxelize_cf_3d(kel::OccupancyCall<double>{m, f, grid.data()});
            break;
        case Kernel::Forward:
            kel::voxelize_forward_cf_3d(kel::ForwardCall<double>{m, f, tangent.data(), grid.data()});
            break;
        case Kernel::Backward:
            kel::voxelize_backward_cf_3d(kel::BackwardCall<double>{m, f, ones.data(), d_vertices.data()});
            break;
    }
    return allocations - before;
}

class Scratch : public ::testing::TestWithParam<Kernel> {};

// The walk keeps its polygons in inline storage: no kernel allocates, however
// many triangles, inside the grid or reaching out of it.
TEST_P(Scratch, KernelsDoNotAllocate) {
    std::vector<double> grid, dv;
    EXPECT_EQ(run(GetParam(), random_soup(400, 1), grid, dv), 0);
    EXPECT_EQ(run(GetParam(), random_soup(4000, 2), grid, dv), 0);
}

// A polygon grown past the inline room (only rounding could do that) moves to
// the heap; a failing allocation there leaves as std::bad_alloc with the list
// intact.
TEST(PointList, GrowsPastInlineRoomAndSurvivesFailedAllocation) {
    using List = kel::PointList<double>;
    const uint32_t room = List::inline_capacity;
    List list;
    for (uint32_t i = 0; i < room; ++i)
        list.push_back({double(i), 0, 0});
    const long before = allocations;
    fail_at = before;
    EXPECT_THROW(list.push_back({-1, 0, 0}), std::bad_alloc);
    fail_at = -1;
    ASSERT_EQ(list.size(), room);
    for (uint32_t i = 0; i < 3 * room; ++i)
        list.push_back({double(room + i), 1, 2});
    EXPECT_EQ(allocations - before, 3);  // the failed one and two doublings
    ASSERT_EQ(list.size(), 4 * room);
    for (uint32_t i = 0; i < 4 * room; ++i)
        EXPECT_EQ(list[i][0], double(i));
    const List copy = list;
    EXPECT_EQ(copy, list);
}

std::string kernel_name(const ::testing::TestParamInfo<Kernel>& param) {
    static const char* const names[] = {"Occupancy", "Forward", "Backward"};
    return names[int(param.param)];
}

INSTANTIATE_TEST_SUITE_P(Kernels, Scratch,
                         ::testing::Values(Kernel::Occupancy, Kernel::Forward, Kernel::Backward),
                         kernel_name);

}  // namespace
