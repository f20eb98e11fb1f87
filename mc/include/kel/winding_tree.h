// Hierarchical winding numbers of a segment soup (2D) or triangle soup (3D).
//
// A bounding-volume hierarchy over the simplices. A cluster whose box does
// not contain the query point p is replaced by the closure of its boundary:
// in 2D the star of segments o -> v over the cluster's boundary vertices, in
// 3D the fan of triangles (o, a, b) over its boundary edges, o a point of the
// box. Cluster minus closure has no boundary and lies in the box, so its
// winding number is 0 outside the box: the closure's winding number is the
// cluster's, exactly, and a closed cluster costs nothing. The closure also
// holds at p inside the box if descendants that together hold the cluster
// have boxes, each grown to take in o, that all miss p (each descendant minus
// its part of the closure has no boundary and lies in its grown box); o is
// put where the children's boxes overlap, so that growing them costs
// nothing. Clusters whose closure does not hold at p are opened; leaves are
// summed term by term with the terms of winding_number_2d and winding_number_3d.
//
// In 3D a point in the root's box first tries a ray: the mesh minus the cone
// from its boundary to infinity along an axis has no boundary, so its
// winding number is the signed count of triangles an axis-parallel ray from
// p meets, and the cone's closed-form terms add the rest. The count uses
// only signs that are certain against their rounding; where one is not (p
// near the surface, the ray grazing an edge, p near the cone) the query
// takes the closures above.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kel {

/// One cluster of simplices of a WindingTree.
template <typename T, std::size_t Dim>
struct WindingNode {
    std::array<T, Dim> lo;    ///< smallest vertex coordinates of the cluster
    std::array<T, Dim> hi;    ///< largest vertex coordinates of the cluster
    std::array<T, Dim> apex;  ///< o, the point of the box the closure starts from
    uint32_t boundary_first;  ///< first entry of the closure in WindingTree::boundary
    uint32_t boundary_count;  ///< closure entries; 0 for a closed cluster
    uint32_t first;           ///< leaf: first simplex; inner node: index of the second child
    uint32_t count;           ///< leaf: number of simplices; inner node: 0 (first child is next)
    uint32_t shared_apex;     ///< inner node: 1 if apex lies in both children's boxes
};

/// Closure entries of all clusters, one array per coordinate (structure of arrays).
/// 2D: boundary vertex v with weight c_v, the net count of segments ending
/// minus segments starting there. 3D: closed walks along the boundary edges,
/// each walk ending with its first vertex again; weight[i] is the multiplicity
/// of the edge from entry i to entry i + 1 (0 from the end of a walk to the next).
template <typename T, std::size_t Dim>
struct WindingBoundary {
    std::array<std::vector<T>, Dim> position;  ///< #B positions, one vector per axis
    std::vector<T> weight;                     ///< #B weights
};

/// Bounding-volume hierarchy for winding numbers; a value the caller owns.
/// Queries only read it, so one tree serves any number of threads at once.
template <typename T, std::size_t Dim>
struct WindingTree {
    std::vector<T> vertices;                 ///< #U by Dim distinct vertex positions (copies)
    std::vector<uint32_t> simplices;         ///< #S by Dim indices into vertices, leaf by leaf
    std::vector<WindingNode<T, Dim>> nodes;  ///< depth first, root at 0; empty for no simplices
    WindingBoundary<T, Dim> boundary;        ///< closures of all clusters
    uint32_t depth = 0;                      ///< levels below the root
    uint32_t cone_axis = 3;                  ///< 3D: axis of the query rays of an open mesh; 3 for any
    std::vector<uint32_t> cone_walk_ends;    ///< 3D: the root's closure entries that end a walk but the last
};

/// Leaf size of build_winding_tree unless given.
inline constexpr uint32_t default_winding_leaf_size = 4;

/// Builds the tree of `m` simplices (#S by Dim indices into #V by Dim finite
/// `vertices`, n = #V) with at most `leaf_size` simplices per leaf. Vertices
/// with bitwise identical coordinates are merged, so soups without shared
/// indices get the same closures as indexed meshes.
template <typename T, std::size_t Dim>
WindingTree<T, Dim> build_winding_tree(const T* vertices, uint32_t n, const uint32_t* simplices,
                                       uint32_t m, uint32_t leaf_size = default_winding_leaf_size);

/// Runs task(i) for i in [0, count), perhaps at once on several threads.
using WindingTaskRunner = std::function<void(size_t count, const std::function<void(size_t)>& task)>;

/// The same tree, bit for bit, with its subtrees `levels` below the root
/// built as tasks of `run`.
template <typename T, std::size_t Dim>
WindingTree<T, Dim> build_winding_tree(const T* vertices, uint32_t n, const uint32_t* simplices, uint32_t m,
                                       uint32_t leaf_size, uint32_t levels, const WindingTaskRunner& run);

/// Winding number of p (as winding_number_2d / winding_number_3d, up to rounding).
template <typename T, std::size_t Dim>
T winding_number(const WindingTree<T, Dim>& tree, const std::array<T, Dim>& p);

/// Winding numbers of `count` points (#P by Dim `points`) into `out` (#P, overwritten).
template <typename T, std::size_t Dim>
void winding_numbers(const WindingTree<T, Dim>& tree, const T* points, uint32_t count, T* out);

/// Whether the 3D queries may take fused multiply-adds where the CPU has them
/// (on by default); their results then differ from the plain arithmetic's by
/// rounding only. Returns the previous setting. For tests and tuning.
bool allow_fused_winding_arithmetic(bool allowed);

/// Work of one query, for tests and tuning.
struct WindingQueryCost {
    uint32_t nodes = 0;          ///< clusters visited
    uint32_t simplex_terms = 0;  ///< terms summed in leaves
    uint32_t closure_terms = 0;  ///< star segments or fan triangles of closed-off clusters
};

/// What winding_number(tree, p) does at p, counted.
template <typename T, std::size_t Dim>
WindingQueryCost winding_query_cost(const WindingTree<T, Dim>& tree, const std::array<T, Dim>& p);

}  // namespace kel
