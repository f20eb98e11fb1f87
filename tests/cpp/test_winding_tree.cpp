// Winding tree: hierarchical winding numbers against long-double sums on the
// shared meshes and polygons and on inconsistent soups made from them, at
// random points and on and near the surface; the sign of the closures; the
// leaf terms against the brute-force sum; what a query costs; batches and
// threads. (Queries allocate nothing: test_mc_allocations.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "winding_number.h"
#include "kel/winding_tree.h"
#include "mc_data.h"
#include "winding_reference.h"

namespace {

// ------------------------------------------------------------------ soups

/// A soup to test: #V by D vertices and #S by D simplices.
struct Soup {
    std::string name;
    std::vector<double> vertices;
    std::vector<uint32_t> simplices;
    int random_points;  // besides the points on and near the surface
};

uint32_t simplex_count(const Soup& soup, std::size_t D) {
    return static_cast<uint32_t>(soup.simplices.size() / D);
}

// Every k-th simplex reversed: an inconsistently oriented soup.
Soup flip_every(Soup soup, std::size_t D, std::size_t k, const std::string& name) {
    for (std::size_t s = 0; s < soup.simplices.size() / D; s += k)
        std::swap(soup.simplices[D * s], soup.simplices[D * s + 1]);
    soup.name = name;
    return soup;
}

// Drops the simplices with a vertex within `radius` of vertex `centre`: an open soup.
Soup cut_hole(Soup soup, std::size_t D, uint32_t centre, double radius, const std::string& name) {
    std::vector<uint32_t> kept;
    for (std::size_t s = 0; s < soup.simplices.size(); s += D) {
        bool near = false;
        for (std::size_t j = 0; j < D; ++j) {
            double d2 = 0;
            for (std::size_t a = 0; a < D; ++a) {
                const double d =
                    soup.vertices[D * soup.simplices[s + j] + a] - soup.vertices[D * centre + a];
                d2 += d * d;
            }
            near = near || d2 < radius * radius;
        }
        if (!near)
            kept.insert(kept.end(), soup.simplices.begin() + s, soup.simplices.begin() + s + D);
    }
    soup.simplices = kept;
    soup.name = name;
    return soup;
}

// The soup and a copy moved by `shift` on the first axis: overlapping shells or loops.
Soup two_copies(Soup soup, std::size_t D, double shift, const std::string& name) {
    const auto n = static_cast<uint32_t>(soup.vertices.size() / D);
    const std::size_t count = soup.vertices.size();
    for (std::size_t i = 0; i < count; ++i)
        soup.vertices.push_back(soup.vertices[i] + (i % D == 0 ? shift : 0.0));
    const std::size_t m = soup.simplices.size();
    for (std::size_t i = 0; i < m; ++i)
        soup.simplices.push_back(soup.simplices[i] + n);
    soup.name = name;
    return soup;
}

// Every simplex with vertices of its own, as a soup read from STL would be.
Soup unshared(Soup soup, std::size_t D, const std::string& name) {
    std::vector<double> vertices;
    std::vector<uint32_t> simplices;
    for (uint32_t v : soup.simplices) {
        simplices.push_back(static_cast<uint32_t>(vertices.size() / D));
        vertices.insert(vertices.end(), soup.vertices.begin() + D * v,
                        soup.vertices.begin() + D * (v + 1));
    }
    soup.vertices = vertices;
    soup.simplices = simplices;
    soup.name = name;
    return soup;
}

// Degenerate simplices (a repeated index; collinear corners) and one simplex twice.
Soup with_degenerates(Soup soup, std::size_t D, const std::string& name) {
    const std::vector<uint32_t> first(soup.simplices.begin(), soup.simplices.begin() + D);
    soup.simplices.insert(soup.simplices.end(), first.begin(), first.end());
    std::vector<uint32_t> repeated = first;
    repeated[1] = repeated[0];
    soup.simplices.insert(soup.simplices.end(), repeated.begin(), repeated.end());
    if (D == 3) {  // a, b and their midpoint
        const auto mid = static_cast<uint32_t>(soup.vertices.size() / D);
        for (std::size_t a = 0; a < D; ++a)
            soup.vertices.push_back(
                0.5 * (soup.vertices[D * first[0] + a] + soup.vertices[D * first[1] + a]));
        soup.simplices.insert(soup.simplices.end(), {first[0], mid, first[1]});
    }
    soup.name = name;
    return soup;
}

Soup mesh(const std::string& name, int random_points) {
    kel_test::Mesh m = kel_test::load_obj(name);
    return {name, m.vertices, m.triangles, random_points};
}

Soup polygon(const std::string& name, int random_points) {
    kel_test::Polygon p = kel_test::load_polygon(name);
    return {name, p.vertices, p.segments, random_points};
}

const std::vector<Soup>& soups_3d() {
    static const std::vector<Soup> soups = [] {
        const Soup spot = mesh("spot", 30);
        const Soup cube = mesh("cube", 200);
        return std::vector<Soup>{
            cube,
            mesh("cube_no_bottom", 200),
            spot,
            mesh("boot", 30),
            mesh("mountain", 30),
            flip_every(spot, 3, 5, "spot, every 5th triangle flipped"),
            cut_hole(spot, 3, 100, 0.15, "spot with a hole"),
            two_copies(spot, 3, 0.3, "two overlapping spots"),
            unshared(mesh("cube_no_bottom", 200), 3, "cube_no_bottom, unshared vertices"),
            with_degenerates(cube, 3, "cube with degenerate and doubled triangles"),
        };
    }();
    return soups;
}

const std::vector<Soup>& soups_2d() {
    static const std::vector<Soup> soups = [] {
        const Soup zaf = polygon("zaf_10m_mainland_hole", 100);
        const Soup jpn = polygon("jpn_50m", 100);
        return std::vector<Soup>{
            polygon("che_110m", 200),
            polygon("lso_10m", 100),
            jpn,
            zaf,
            polygon("aus_10m_mainland", 100),
            flip_every(zaf, 2, 3, "zaf, every 3rd segment flipped"),
            cut_hole(zaf, 2, 500, 1.0, "zaf with a gap"),
            two_copies(jpn, 2, 0.7, "two overlapping jpn"),
            unshared(polygon("lso_10m", 100), 2, "lso, unshared vertices"),
            with_degenerates(zaf, 2, "zaf with degenerate and doubled segments"),
        };
    }();
    return soups;
}

// ------------------------------------------------------------------ points

// Points on the surface (vertices, edge midpoints, centroids) and at relative
// distances 1e-3 and 1e-6 (float: 1e-4) of the bounding box off it, along the
// normal, at `count` simplices spread over the soup.
template <typename T, std::size_t D>
std::vector<std::array<double, D>> surface_points(const Soup& soup, int count) {
    double size = 0;
    for (std::size_t a = 0; a < D; ++a) {
        double lo = soup.vertices[a], hi = lo;
        for (std::size_t i = a; i < soup.vertices.size(); i += D) {
            lo = std::min(lo, soup.vertices[i]);
            hi = std::max(hi, soup.vertices[i]);
        }
        size = std::max(size, hi - lo);
    }
    const double near = std::is_same_v<T, float> ? 1e-4 : 1e-6;
    std::vector<std::array<double, D>> points;
    const std::size_t m = soup.simplices.size() / D;
    for (int k = 0; k < count; ++k) {
        const uint32_t* s = soup.simplices.data() + D * (std::size_t(k) * 7919 % m);
        std::array<std::array<double, D>, D> c;
        for (std::size_t j = 0; j < D; ++j)
            for (std::size_t a = 0; a < D; ++a)
                c[j][a] = soup.vertices[D * s[j] + a];
        std::array<double, D> centroid{}, mid, normal;
        for (std::size_t a = 0; a < D; ++a) {
            for (std::size_t j = 0; j < D; ++j)
                centroid[a] += c[j][a] / double(D);
            mid[a] = 0.5 * (c[0][a] + c[1][a]);
        }
        if constexpr (D == 2) {
            normal = {c[1][1] - c[0][1], c[0][0] - c[1][0]};
        } else {
            const std::array<double, 3> u{c[1][0] - c[0][0], c[1][1] - c[0][1], c[1][2] - c[0][2]};
            const std::array<double, 3> v{c[2][0] - c[0][0], c[2][1] - c[0][1], c[2][2] - c[0][2]};
            normal = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                      u[0] * v[1] - u[1] * v[0]};
        }
        double length = 0;
        for (double x : normal)
            length += x * x;
        length = std::sqrt(length);
        points.push_back(c[0]);
        points.push_back(mid);
        points.push_back(centroid);
        if (!(length > 0))
            continue;
        for (const double d : {1e-3, -1e-3, near, -near}) {
            std::array<double, D> q;
            for (std::size_t a = 0; a < D; ++a)
                q[a] = centroid[a] + normal[a] / length * d * size;
            points.push_back(q);
        }
    }
    return points;
}

// ------------------------------------------------------------------ accuracy

template <typename T>
class WindingTree : public ::testing::Test {
protected:
    // Largest error against the long-double sum: double keeps the target
    // 1e-6 with a wide margin (largest seen: 7e-15 at random points, 2e-12
    // near the surface); float is bound by the rounding of its terms (largest
    // seen 4e-6; the brute force's float errors are of the same order).
    static constexpr double bound = std::is_same_v<T, float> ? 2e-5 : 1e-9;
    // Near the surface, by how much the tree may be further off than the
    // brute force. In float a point 1e-4 of the size off a flat cluster sees
    // the closure's fan nearly edge-on (largest seen 8.6e-5, with leaves of
    // one triangle); in double this is below the bound above.
    static constexpr double surface_bound = std::is_same_v<T, float> ? 2e-4 : 1e-9;
};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(WindingTree, Precisions);

// Every soup at random points within the grown bounding box: the tree within
// `bound` of the long-double sum. On and near the surface, where the sums of
// precision T can be far off (a sign of a rounded determinant), the tree is
// no further from the long-double sum than the brute-force sum plus
// `surface_bound`.
template <typename T, std::size_t D>
void check_soups(const std::vector<Soup>& soups, double bound, double surface_bound,
                 uint32_t leaf_size = kel::default_winding_leaf_size) {
    for (const Soup& soup : soups) {
        const std::vector<T> vertices(soup.vertices.begin(), soup.vertices.end());
        // The reference sees exactly the coordinates of precision T.
        const std::vector<long double> exact(vertices.begin(), vertices.end());
        const auto n = static_cast<uint32_t>(vertices.size() / D);
        const auto tree = kel::build_winding_tree<T, D>(vertices.data(), n, soup.simplices.data(),
                                                        simplex_count(soup, D), leaf_size);
        double worst_random = 0, worst_excess = 0;
        for (const auto& q : kel_test::probe_points<D>(soup.vertices, soup.random_points)) {
            std::array<T, D> p;
            for (std::size_t a = 0; a < D; ++a)
                p[a] = T(q[a]);
            const long double ref = kel_test::reference<T, D>(exact, soup.simplices, p);
            worst_random =
                std::max(worst_random, double(std::abs(kel::winding_number(tree, p) - ref)));
        }
        for (const auto& q : surface_points<T, D>(soup, 12)) {
            std::array<T, D> p;
            for (std::size_t a = 0; a < D; ++a)
                p[a] = T(q[a]);
            const long double ref = kel_test::reference<T, D>(exact, soup.simplices, p);
            const T w = kel::winding_number(tree, p);
            ASSERT_FALSE(std::isnan(w)) << soup.name;
            const double excess = double(std::abs(w - ref) -
                                         std::abs(kel_test::brute_force(vertices, soup.simplices, p) - ref));
            worst_excess = std::max(worst_excess, excess);
        }
        EXPECT_LE(worst_random, bound) << soup.name << ", leaf size " << leaf_size;
        EXPECT_LE(worst_excess, surface_bound) << soup.name << ", leaf size " << leaf_size;
    }
}

TYPED_TEST(WindingTree, MeshesAndInconsistentSoupsMatchTheLongDoubleSum) {
    check_soups<TypeParam, 3>(soups_3d(), this->bound, this->surface_bound);
}

TYPED_TEST(WindingTree, PolygonsAndInconsistentLoopsMatchTheLongDoubleSum) {
    check_soups<TypeParam, 2>(soups_2d(), this->bound, this->surface_bound);
}

// Single-simplex leaves put closures everywhere; large leaves put many
// simplices in one box (and a tree of one leaf sums like the brute force).
TYPED_TEST(WindingTree, AnyLeafSizeMatchesTheLongDoubleSum) {
    const std::vector<Soup> soups3{
        flip_every(mesh("cube_no_bottom", 200), 3, 3, "cube_no_bottom, every 3rd flipped"),
        soups_3d()[9]};
    const std::vector<Soup> soups2{soups_2d()[5], soups_2d()[9]};
    for (const uint32_t leaf_size : {1u, 3u, 16u, 1000u}) {
        check_soups<TypeParam, 3>(soups3, this->bound, this->surface_bound, leaf_size);
        check_soups<TypeParam, 2>(soups2, this->bound, this->surface_bound, leaf_size);
    }
}

// ------------------------------------------------------------------ closures

// One simplex seen from outside its box: the value comes from the closure
// alone (star or fan from the box centre), and its sign must be the
// simplex's. Expected values are geometry: the segment spans a quarter turn
// seen from the origin, the triangle half a cube face (1/12 of the sphere)
// from the cube's centre; the rest come from the long-double sum.
template <typename T, std::size_t D>
struct ClosureCase {
    std::vector<T> vertices;
    std::array<T, D> p;
    double expected;  // NaN: the long-double sum
};

template <typename T, std::size_t D>
void check_closure_cases(const std::vector<ClosureCase<T, D>>& cases, double bound) {
    const std::vector<uint32_t> simplex =
        D == 2 ? std::vector<uint32_t>{0, 1} : std::vector<uint32_t>{0, 1, 2};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ClosureCase<T, D>& c = cases[i];
        const auto tree = kel::build_winding_tree<T, D>(c.vertices.data(), D, simplex.data(), 1);
        const kel::WindingQueryCost cost = kel::winding_query_cost(tree, c.p);
        EXPECT_EQ(cost.simplex_terms, 0u) << "case " << i;
        EXPECT_GT(cost.closure_terms, 0u) << "case " << i;
        const double expected =
            std::isnan(c.expected)
                ? double(kel_test::reference<T, D>(
                      std::vector<long double>(c.vertices.begin(), c.vertices.end()), simplex, c.p))
                : c.expected;
        EXPECT_NEAR(kel::winding_number(tree, c.p), expected, bound) << "case " << i;
    }
}

TYPED_TEST(WindingTree, ClosureOfOneSimplexHasItsSign) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const std::vector<T> segment{1, -1, 1, 1};
    check_closure_cases<T, 2>({{segment, {0, 0}, 0.25},
                               {{1, 1, 1, -1}, {0, 0}, -0.25},
                               {segment, {2, 0}, -0.25},
                               {segment, {T(1.5), 5}, nan},
                               {segment, {-3, T(-0.2)}, nan},
                               {{0, 0, 3, 1}, {1, -2}, nan}},
                              this->bound);
    const std::vector<T> triangle{1, -1, -1, 1, 1, -1, 1, 1, 1};
    const std::vector<T> reversed{1, 1, -1, 1, -1, -1, 1, 1, 1};
    check_closure_cases<T, 3>({{triangle, {0, 0, 0}, 1.0 / 12},
                               {reversed, {0, 0, 0}, -1.0 / 12},
                               {triangle, {2, 0, 0}, -1.0 / 12},
                               {triangle, {3, 5, -2}, nan},
                               {triangle, {T(0.5), T(0.3), T(0.2)}, nan},
                               {{0, 0, 0, 2, 0, 1, 0, 3, 0}, {-1, -1, 5}, nan}},
                              this->bound);
}

// A closed cluster has no closure: outside the box of a closed mesh a query
// costs nothing and gives exactly 0; an open one pays its boundary.
TYPED_TEST(WindingTree, ClosedMeshCostsNothingOutsideItsBox) {
    using T = TypeParam;
    for (const char* name : {"cube", "cube_no_bottom"}) {
        const kel_test::Mesh mesh = kel_test::load_obj(name);
        const std::vector<T> vertices(mesh.vertices.begin(), mesh.vertices.end());
        const auto tree = kel::build_winding_tree<T, 3>(
            vertices.data(), uint32_t(vertices.size() / 3), mesh.triangles.data(),
            uint32_t(mesh.triangles.size() / 3));
        const bool closed = std::string(name) == "cube";
        for (const std::array<T, 3>& p : {std::array<T, 3>{3, 0, 0}, {T(0.5), T(-1.5), T(0.2)}}) {
            const kel::WindingQueryCost cost = kel::winding_query_cost(tree, p);
            EXPECT_EQ(cost.simplex_terms, 0u) << name;
            if (closed) {
                EXPECT_EQ(cost.closure_terms, 0u) << name;
                EXPECT_EQ(kel::winding_number(tree, p), T(0)) << name;
            } else {
                EXPECT_GE(cost.closure_terms, 8u) << name;  // the 8 edges of the open bottom
            }
        }
    }
}

// Far from most of the surface the tree does a small part of the brute
// force's work, and merging the vertices of an unshared soup gives it the
// same closures as the indexed mesh.
TYPED_TEST(WindingTree, QueriesSkipMostOfTheSoupAlsoWithoutSharedVertices) {
    using T = TypeParam;
    const Soup spot = mesh("spot", 0);
    const Soup soup = unshared(spot, 3, "spot, unshared");
    auto build = [](const Soup& s, std::vector<T>& vertices) {
        vertices.assign(s.vertices.begin(), s.vertices.end());
        return kel::build_winding_tree<T, 3>(vertices.data(), uint32_t(vertices.size() / 3),
                                             s.simplices.data(), simplex_count(s, 3));
    };
    std::vector<T> v1, v2;
    const auto indexed = build(spot, v1), unindexed = build(soup, v2);
    const uint32_t m = simplex_count(spot, 3);
    double work = 0;
    const auto points = kel_test::probe_points<3>(spot.vertices, 200);
    for (const auto& q : points) {
        const std::array<T, 3> p{T(q[0]), T(q[1]), T(q[2])};
        const kel::WindingQueryCost a = kel::winding_query_cost(indexed, p);
        const kel::WindingQueryCost b = kel::winding_query_cost(unindexed, p);
        EXPECT_EQ(a.closure_terms, b.closure_terms);
        EXPECT_EQ(a.simplex_terms, b.simplex_terms);
        work += a.closure_terms + a.simplex_terms;
    }
    EXPECT_LT(work / double(points.size()), m / 20.0);
}

// ------------------------------------------------------------------ leaves

// A tree of a single leaf adds the brute force's terms in its order: the
// same bits, also on a vertex (term 0) and at the cube's corner and edge.
TYPED_TEST(WindingTree, SingleLeafGivesTheBruteForceBits) {
    using T = TypeParam;
    const kel_test::Polygon che = kel_test::load_polygon("che_110m");
    const std::vector<T> v2(che.vertices.begin(), che.vertices.end());
    const auto m2 = uint32_t(che.segments.size() / 2);
    const auto tree2 = kel::build_winding_tree<T, 2>(v2.data(), uint32_t(v2.size() / 2),
                                                     che.segments.data(), m2, m2);
    auto points2 = kel_test::probe_points<2>(che.vertices, 50);
    points2.push_back({che.vertices[6], che.vertices[7]});
    for (const auto& q : points2) {
        const std::array<T, 2> p{T(q[0]), T(q[1])};
        if (kel::winding_query_cost(tree2, p).simplex_terms == m2) {  // inside the box
            EXPECT_EQ(kel::winding_number(tree2, p),
                      kel::winding_number_2d(v2.data(), che.segments.data(), m2, p));
        }
    }

    const kel_test::Mesh cube = kel_test::load_obj("cube");
    const std::vector<T> v3(cube.vertices.begin(), cube.vertices.end());
    const auto m3 = uint32_t(cube.triangles.size() / 3);
    const auto tree3 = kel::build_winding_tree<T, 3>(v3.data(), uint32_t(v3.size() / 3),
                                                     cube.triangles.data(), m3, m3);
    auto points3 = kel_test::probe_points<3>(cube.vertices, 50);
    points3.push_back({-1, -1, -1});
    points3.push_back({1, 0, 1});
    for (const auto& q : points3) {
        const std::array<T, 3> p{T(q[0]), T(q[1]), T(q[2])};
        if (kel::winding_query_cost(tree3, p).simplex_terms == m3) {
            EXPECT_EQ(kel::winding_number(tree3, p),
                      kel::winding_number_3d(v3.data(), cube.triangles.data(), m3, p));
        }
    }
    // The same corner and edge through a deep tree: near-field leaves plus closures.
    const auto deep = kel::build_winding_tree<T, 3>(v3.data(), uint32_t(v3.size() / 3),
                                                    cube.triangles.data(), m3, 1);
    EXPECT_NEAR(kel::winding_number(deep, {-1, -1, -1}), 0.125, this->bound);
    EXPECT_NEAR(kel::winding_number(deep, {1, 0, 1}), 0.25, this->bound);
}

TYPED_TEST(WindingTree, EmptySoupIsZeroEverywhere) {
    using T = TypeParam;
    const auto tree = kel::build_winding_tree<T, 3>(nullptr, 0, nullptr, 0);
    EXPECT_TRUE(tree.nodes.empty());
    EXPECT_EQ(kel::winding_number(tree, {0, 0, 0}), T(0));
}

// ------------------------------------------------------------------ cone terms

// Turns the fused multiply-adds of the cone terms on or off for one scope.
class FusedArithmetic {
public:
    explicit FusedArithmetic(bool allowed) : before_(kel::allow_fused_winding_arithmetic(allowed)) {}
    ~FusedArithmetic() { kel::allow_fused_winding_arithmetic(before_); }
    FusedArithmetic(const FusedArithmetic&) = delete;
    FusedArithmetic& operator=(const FusedArithmetic&) = delete;

private:
    bool before_;
};

// Open meshes queried through the cone over their rim, with fused
// multiply-adds (where the CPU has them) and without: both within the bound
// of the long-double sum, in double also with mesh and points scaled by
// 2^-70 and 2^70 (the cone scales its coordinates back near 1). Rims of one walk over
// several chunks of terms (mountain), of several walks, whose ends fall
// inside chunks (mountain with two holes), and of fewer edges than a chunk.
TYPED_TEST(WindingTree, ConeTermsInBothArithmeticsMatchTheLongDoubleSum) {
    using T = TypeParam;
    struct Case {
        Soup soup;
        std::size_t walks;
    };
    const Soup mountain = mesh("mountain", 0);
    const std::vector<Case> cases{
        {mountain, 1},
        {cut_hole(cut_hole(mountain, 3, 16165, 2.0, "mountain"), 3, 7068, 2.0, "mountain with two holes"), 3},
        {mesh("cube_no_bottom", 0), 1},
        {cut_hole(mesh("spot", 0), 3, 100, 0.15, "spot with a hole"), 1},
    };
    for (const Case& c : cases) {
        const std::vector<T> vertices(c.soup.vertices.begin(), c.soup.vertices.end());
        const std::vector<long double> exact(vertices.begin(), vertices.end());
        std::array<double, 3> lo, hi;
        for (std::size_t a = 0; a < 3; ++a) {
            lo[a] = hi[a] = double(vertices[a]);
            for (std::size_t i = a; i < vertices.size(); i += 3) {
                lo[a] = std::min(lo[a], double(vertices[i]));
                hi[a] = std::max(hi[a], double(vertices[i]));
            }
        }
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<double> uniform(0.02, 0.98);
        // Random points in the box, and points near the rim, moved from a
        // rim vertex towards the box's centre, where a few terms near p
        // together make up a large angle.
        std::vector<std::array<T, 3>> points(24);
        for (auto& p : points)
            for (std::size_t a = 0; a < 3; ++a)
                p[a] = T(lo[a] + (hi[a] - lo[a]) * uniform(rng));
        const auto unscaled = kel::build_winding_tree<T, 3>(vertices.data(), uint32_t(vertices.size() / 3),
                                                            c.soup.simplices.data(), simplex_count(c.soup, 3));
        const kel::WindingNode<T, 3>& root = unscaled.nodes[0];
        for (uint32_t k = 0; k < 8; ++k)
            for (const double f : {0.003, 0.03}) {
                const uint32_t entry = root.boundary_first + k * (root.boundary_count - 1) / 8;
                std::array<T, 3> p;
                for (std::size_t a = 0; a < 3; ++a) {
                    const double b = double(unscaled.boundary.position[a][entry]);
                    p[a] = T(b + f * (0.5 * (lo[a] + hi[a]) - b));
                }
                points.push_back(p);
            }
        std::vector<long double> want;
        for (const auto& p : points)
            want.push_back(kel_test::reference<T, 3>(exact, c.soup.simplices, p));
        // Float only at scale 1: the points near the rim that fall back to
        // the closures and leaves would square float coordinates of 2^+-70.
        const std::vector<double> scales =
            std::is_same_v<T, float> ? std::vector<double>{1.0} : std::vector<double>{0x1p-70, 1.0, 0x1p70};
        for (const double scale : scales) {
            std::vector<T> scaled(vertices);
            for (T& x : scaled)
                x = T(double(x) * scale);  // a power of two: exact
            const auto tree = kel::build_winding_tree<T, 3>(scaled.data(), uint32_t(scaled.size() / 3),
                                                            c.soup.simplices.data(), simplex_count(c.soup, 3));
            ASSERT_EQ(tree.cone_walk_ends.size() + 1, c.walks) << c.soup.name;
            int through_cone = 0;
            for (std::size_t i = 0; i < points.size(); ++i) {
                std::array<T, 3> p;
                for (std::size_t a = 0; a < 3; ++a)
                    p[a] = T(double(points[i][a]) * scale);
                const bool cone = kel::winding_query_cost(tree, p).closure_terms == tree.nodes[0].boundary_count - 1;
                through_cone += cone;
                for (const bool fused : {true, false}) {
                    const FusedArithmetic arithmetic(fused);
                    EXPECT_LE(std::abs(double(kel::winding_number(tree, p) - want[i])), this->bound)
                        << c.soup.name << ", scale " << scale << ", fused " << fused << ", point " << i
                        << (cone ? ", cone" : ", closures");
                }
            }
            // The points took the cone, not the closures after a doubt.
            EXPECT_GE(through_cone, 20) << c.soup.name << ", scale " << scale;
        }
    }
}

// ------------------------------------------------------------------ batches, threads

// Batch queries and queries from several threads at once on one tree give
// the bits of single queries.
TYPED_TEST(WindingTree, BatchesAndThreadsGiveTheSingleQueryBits) {
    using T = TypeParam;
    const Soup& soup = soups_3d()[7];  // two overlapping spots
    const std::vector<T> vertices(soup.vertices.begin(), soup.vertices.end());
    const auto tree = kel::build_winding_tree<T, 3>(vertices.data(), uint32_t(vertices.size() / 3),
                                                    soup.simplices.data(), simplex_count(soup, 3));
    std::vector<T> points;
    for (const auto& q : kel_test::probe_points<3>(soup.vertices, 2000))
        points.insert(points.end(), {T(q[0]), T(q[1]), T(q[2])});
    const auto count = uint32_t(points.size() / 3);
    std::vector<T> single(count);
    for (uint32_t i = 0; i < count; ++i)
        single[i] =
            kel::winding_number(tree, {points[3 * i], points[3 * i + 1], points[3 * i + 2]});

    std::vector<std::vector<T>> out(4, std::vector<T>(count));
    std::vector<std::thread> threads;
    for (auto& o : out)
        threads.emplace_back([&] { kel::winding_numbers(tree, points.data(), count, o.data()); });
    for (auto& t : threads)
        t.join();
    for (const auto& o : out)
        for (uint32_t i = 0; i < count; ++i)
            ASSERT_EQ(o[i], single[i]) << "point " << i;
}

}  // namespace
