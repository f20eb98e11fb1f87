// The triangle voxel walk: what the kernels' Python tests cannot see directly,
// namely the pieces themselves and where the walk attributes them.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "triangle_walk.h"
#include "kernel_calls.h"

namespace {

using kel::TriangleCells;
using kel::PointList;
using kel::Vec3;
using kel::WalkLists;

struct Piece {
    uint32_t x, y, z;
    PointList<double> lambda, positions;
};

std::vector<Piece> pieces_of(const Vec3<double>& A, const Vec3<double>& B, const Vec3<double>& C,
                             uint32_t d, uint32_t h, uint32_t w, bool in_cube = false) {
    const TriangleCells<double> grid(kel_test::cf_frame({d, h, w}));
    WalkLists<double> lists;
    kel::ClipLists<double> clip;
    std::vector<Piece> out;
    auto keep = [&](uint32_t X, uint32_t Y, uint32_t Z, const kel::CornerList<double>& piece) {
        Piece p{X, Y, Z, {}, {}};
        for (const auto& c : piece) {
            p.lambda.push_back(c.weights);
            p.positions.push_back(c.position);
        }
        out.push_back(p);
    };
    if (in_cube)
        kel::walk_triangle_cells_in_cube(A, B, C, grid, lists, clip, keep);
    else
        kel::walk_triangle_cells(A, B, C, grid, lists, keep);
    return out;
}

double area(const PointList<double>& q) {
    double total = 0;
    for (size_t l = 1; l + 1 < q.size(); ++l) {
        const Vec3<double> u{q[l][0] - q[0][0], q[l][1] - q[0][1], q[l][2] - q[0][2]};
        const Vec3<double> v{q[l + 1][0] - q[0][0], q[l + 1][1] - q[0][1], q[l + 1][2] - q[0][2]};
        const Vec3<double> c = kel::cross_compensated(u, v);
        total += 0.5 * std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    }
    return total;
}

double triangle_area(const Vec3<double>& A, const Vec3<double>& B, const Vec3<double>& C) {
    return area(PointList<double>{A, B, C});
}

TEST(TriangleWalk, TriangleInsideOneVoxelIsOnePiece) {
    const Vec3<double> A{0.05, 0.1, 0.2}, B{0.4, 0.15, 0.3}, C{0.2, 0.45, 0.05};
    const auto pieces = pieces_of(A, B, C, 4, 4, 4);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].x, 2u);
    EXPECT_EQ(pieces[0].y, 2u);
    EXPECT_EQ(pieces[0].z, 2u);
    EXPECT_EQ(pieces[0].lambda, (PointList<double>{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
    EXPECT_EQ(pieces[0].positions, (PointList<double>{A, B, C}));
}

// Random triangles inside the domain on grids with odd, even and unit extents:
// the pieces tile the triangle, lie in their voxels, and come in sweep order.
TEST(TriangleWalk, PiecesTileTheTriangle) {
    const uint32_t grids[][3] = {{1, 1, 1}, {4, 4, 4}, {3, 5, 7}, {8, 1, 6}, {16, 16, 16}};
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> coord(-1.0, 1.0);
    for (const auto& g : grids) {
        for (int trial = 0; trial < 200; ++trial) {
            Vec3<double> V[3];
            for (auto& p : V)
                for (double& c : p)
                    c = coord(rng);
            const auto pieces = pieces_of(V[0], V[1], V[2], g[0], g[1], g[2]);
            double total = 0;
            for (size_t i = 0; i < pieces.size(); ++i) {
                const Piece& p = pieces[i];
                ASSERT_LT(p.x, g[0]);
                ASSERT_LT(p.y, g[1]);
                ASSERT_LT(p.z, g[2]);
                if (i > 0) {
                    const Piece& prev = pieces[i - 1];
                    EXPECT_LT(std::tie(prev.x, prev.y, prev.z), std::tie(p.x, p.y, p.z));
                }
                const uint32_t cell[3] = {p.x, p.y, p.z};
                for (const auto& q : p.positions)
                    for (int k = 0; k < 3; ++k) {
                        const double s = 2.0 / g[k];
                        EXPECT_GE(q[k], cell[k] * s - 1 - 1e-12);
                        EXPECT_LE(q[k], (cell[k] + 1) * s - 1 + 1e-12);
                    }
                total += area(p.positions);
            }
            const double expected = triangle_area(V[0], V[1], V[2]);
            EXPECT_NEAR(total, expected, 1e-12 * (1 + expected));
        }
    }
}

TEST(TriangleWalk, PointOnPlaneGoesBelow) {
    // The plane x = 0.5 on the row of the triangle's x coordinates.
    const Vec3<double> row{0.5, 0.0, 1.0};
    const PointList<double> triangle{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    PointList<double> below, above;
    kel::split_polygon(triangle, row, 0.5, below, above);
    ASSERT_EQ(below.size(), 4u);  // A, the crossing B->C, A again (crossing C->A at A)
    EXPECT_EQ(below[0], (Vec3<double>{1, 0, 0}));
    EXPECT_EQ(above, (PointList<double>{{0, 0.5, 0.5}, {0, 0, 1}, {1, 0, 0}}));

    // On a 4-cell axis the plane x = 0 lies between slabs 1 and 2. A triangle
    // touching it from below stays in slab 1, one touching it from above in slab 2.
    for (double side : {-1.0, 1.0}) {
        const Vec3<double> A{0, 0.2, 0.1}, B{0.2 * side, -0.7, 0.4}, C{0.45 * side, 0.6, -0.5};
        const auto pieces = pieces_of(A, B, C, 4, 4, 4);
        double total = 0;
        for (const Piece& p : pieces) {
            EXPECT_EQ(p.x, side < 0 ? 1u : 2u);
            total += area(p.positions);
        }
        EXPECT_NEAR(total, triangle_area(A, B, C), 1e-14);
    }
    // A triangle lying in that plane starts its range, trunc((x + 1) / s), at the
    // slab above the plane and stays whole in it.
    const Vec3<double> A{0, -0.9, -0.8}, B{0, 0.7, -0.3}, C{0, 0.1, 0.9};
    const auto pieces = pieces_of(A, B, C, 4, 4, 4);
    double total = 0;
    for (const Piece& p : pieces) {
        EXPECT_EQ(p.x, 2u);
        total += area(p.positions);
    }
    EXPECT_NEAR(total, triangle_area(A, B, C), 1e-14);
}

// Faces on the upper border plane +1 belong to the last cell of that axis; faces
// on the lower border plane to cell 0. For n = 49, n * (2 / n) - 1 rounds below +1.
TEST(TriangleWalk, BorderFacesLandInBorderCells) {
    for (uint32_t n : {1u, 3u, 4u, 7u, 49u}) {
        for (int k = 0; k < 3; ++k) {
            for (double side : {-1.0, 1.0}) {
                Vec3<double> V[3] = {{-1, -1, -1}, {1, -1, 1}, {-1, 1, 1}};
                for (auto& p : V)
                    p[k] = side;
                const auto pieces = pieces_of(V[0], V[1], V[2], n, n, n);
                double total = 0;
                for (const Piece& p : pieces) {
                    const uint32_t cell[3] = {p.x, p.y, p.z};
                    EXPECT_EQ(cell[k], side < 0 ? 0u : n - 1);
                    total += area(p.positions);
                }
                EXPECT_NEAR(total, 2.0, 1e-12) << "n=" << n << " axis " << k << " side " << side;
            }
        }
    }
}

// Clipped to the closed cube, a triangle's pieces carry barycentric points of
// the triangle itself: the pieces of a triangle sticking out on every side
// cover exactly its part inside, and each point's barycentric weights give back
// its position, also for a huge triangle (clipped in double-double).
TEST(TriangleWalk, ClipToCubeKeepsInsidePart) {
    // In the plane z = 0.25, the triangle covers the square [-1,1]^2 and more.
    for (const double scale : {1.0, 1e6, 1e12}) {
        const Vec3<double> A{-3 * scale, -3 * scale, 0.25}, B{5 * scale, -3 * scale, 0.25},
            C{-3 * scale, 5 * scale, 0.25};
        const auto pieces = pieces_of(A, B, C, 3, 4, 5, /*in_cube=*/true);
        double total = 0;
        bool covered[3][4] = {};
        for (const Piece& p : pieces) {
            for (size_t i = 0; i < p.lambda.size(); ++i) {
                const Vec3<double>& q = p.positions[i];
                // Weights of a huge triangle reproduce a point up to scale times
                // their rounding; the positions themselves are exact to rounding.
                const Vec3<double> back = kel::position(p.lambda[i], A, B, C);
                for (int k = 0; k < 3; ++k) {
                    EXPECT_NEAR(back[k], q[k], 8 * scale * 1e-16);
                    EXPECT_LE(std::abs(q[k]), 1.0);
                }
            }
            EXPECT_EQ(p.z, 3u);
            covered[p.x][p.y] = true;
            total += area(p.positions);
        }
        for (const auto& row : covered)
            for (const bool c : row)
                EXPECT_TRUE(c) << "scale " << scale;
        EXPECT_NEAR(total, 4.0, 1e-12) << "scale " << scale;
    }
}

// Far geometry and huge coordinates still give indices inside the grid.
TEST(TriangleWalk, FarGeometryStaysInGrid) {
    const Vec3<double> far[][3] = {
        {{-1e300, 0, 0}, {1e300, 0.5, 0}, {0, 1e300, 0.5}},
        {{5, 5, 5}, {6, 5, 5}, {5, 6, 5}},
        {{-5, -5, -5}, {-6, -5, -5}, {-5, -6, -5}},
        {{-1.2, -0.3, 0.1}, {-1.1, 0.4, -0.2}, {-1.3, 0.2, 0.5}},
    };
    for (const auto& t : far)
        for (const Piece& p : pieces_of(t[0], t[1], t[2], 4, 5, 6)) {
            EXPECT_LT(p.x, 4u);
            EXPECT_LT(p.y, 5u);
            EXPECT_LT(p.z, 6u);
        }
}

}  // namespace
