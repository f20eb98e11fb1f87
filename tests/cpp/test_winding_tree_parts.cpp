// The winding tree built with its subtrees as tasks on threads (the native
// module's Monte-Carlo calls) equals the serial build bit for bit: nodes,
// closures and the simplices' order, at every depth of the split, for
// meshes, polygons, a soup with repeated and degenerate simplices, and
// meshes smaller than the split.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kel/winding_tree.h"
#include "mc_data.h"

namespace {

/// The same bytes in two arrays of equal length (an empty one may have no storage at all).
template <typename T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

template <typename T, std::size_t D>
void expect_same_bits(const kel::WindingTree<T, D>& a, const kel::WindingTree<T, D>& b) {
    ASSERT_EQ(a.nodes.size(), b.nodes.size());
    ASSERT_EQ(a.depth, b.depth);
    ASSERT_EQ(a.cone_axis, b.cone_axis);  // an open mesh's rays follow it
    EXPECT_TRUE(same_bytes(a.vertices, b.vertices));
    EXPECT_EQ(a.simplices, b.simplices);
    // Field by field: the nodes' padding is no part of the tree.
    for (std::size_t i = 0; i < a.nodes.size(); ++i) {
        const kel::WindingNode<T, D>&x = a.nodes[i], &y = b.nodes[i];
        ASSERT_EQ(0, std::memcmp(x.lo.data(), y.lo.data(), sizeof(x.lo))) << "node " << i;
        ASSERT_EQ(0, std::memcmp(x.hi.data(), y.hi.data(), sizeof(x.hi))) << "node " << i;
        ASSERT_EQ(0, std::memcmp(x.apex.data(), y.apex.data(), sizeof(x.apex))) << "node " << i;
        ASSERT_EQ(x.boundary_first, y.boundary_first) << "node " << i;
        ASSERT_EQ(x.boundary_count, y.boundary_count) << "node " << i;
        ASSERT_EQ(x.first, y.first) << "node " << i;
        ASSERT_EQ(x.count, y.count) << "node " << i;
        ASSERT_EQ(x.shared_apex, y.shared_apex) << "node " << i;
    }
    EXPECT_TRUE(same_bytes(a.boundary.weight, b.boundary.weight));
    for (std::size_t k = 0; k < D; ++k)
        EXPECT_TRUE(same_bytes(a.boundary.position[k], b.boundary.position[k])) << "axis " << k;
}

/// Runs the tasks on threads of their own, all at once, in reverse order of
/// start: no task may depend on another's having run.
void on_threads(size_t count, const std::function<void(size_t)>& task) {
    std::vector<std::thread> threads;
    for (size_t i = count; i-- > 0;)
        threads.emplace_back(task, i);
    for (std::thread& t : threads)
        t.join();
}

template <typename T, std::size_t D>
void check(const std::vector<double>& coordinates, const std::vector<uint32_t>& simplices) {
    const std::vector<T> vertices(coordinates.begin(), coordinates.end());
    const auto n = uint32_t(vertices.size() / D), m = uint32_t(simplices.size() / D);
    const kel::WindingTree<T, D> serial = kel::build_winding_tree<T, D>(vertices.data(), n, simplices.data(), m);
    for (const uint32_t levels : {0u, 1u, 2u, 5u, 40u}) {
        SCOPED_TRACE("levels " + std::to_string(levels));
        expect_same_bits(serial, kel::build_winding_tree<T, D>(vertices.data(), n, simplices.data(), m,
                                                               kel::default_winding_leaf_size, levels, on_threads));
    }
}

TEST(WindingTreeParts, MeshesEqualTheSerialBuild) {
    for (const char* name : {"spot", "boot"}) {
        SCOPED_TRACE(name);
        const kel_test::Mesh mesh = kel_test::load_obj(name);
        check<float, 3>(mesh.vertices, mesh.triangles);
        check<double, 3>(mesh.vertices, mesh.triangles);
    }
}

TEST(WindingTreeParts, PolygonsEqualTheSerialBuild) {
    const kel_test::Polygon polygon = kel_test::load_polygon("aus_10m_mainland");
    check<float, 2>(polygon.vertices, polygon.segments);
    check<double, 2>(polygon.vertices, polygon.segments);
}

TEST(WindingTreeParts, SoupsAndTinyMeshesEqualTheSerialBuild) {
    // A tetrahedron with a repeated face, a degenerate one, and signed zeros
    // where the boxes' bounds depend on the order of their minimum.
    const std::vector<double> v{0.0, -0.0, 0.0, 1, 0, 0, 0, 1, 0, -0.0, 0.0, 1, 0.5, 0.5, 0.5};
    const std::vector<uint32_t> s{0, 2, 1, 0, 1, 3, 1, 2, 3, 0, 3, 2, 1, 2, 3, 4, 4, 4, 0, 1, 3};
    check<float, 3>(v, s);
    check<double, 3>(v, s);
    check<double, 3>(v, {0, 2, 1});
    check<double, 3>(v, {});
}

}  // namespace
