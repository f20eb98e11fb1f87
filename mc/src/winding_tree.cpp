// Winding tree: build (clusters, their boxes and boundary closures) and
// queries (open the clusters whose box holds the point, close off the rest).
#include "kel/winding_tree.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <numeric>
#include <type_traits>
#include <vector>

#include "polynomial_atan2.h"
#include "winding_terms.h"

// A copy of the cone terms for x86-64 with AVX2 and FMA, chosen at run time.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(KEL_NO_TARGET_CLONES)
#define KEL_FUSED_CLONE 1
#endif

namespace kel {

namespace {

// Bound of the query stack: a depth-first walk holds at most depth + 1 nodes.
constexpr uint32_t max_depth = 64;

// Levels below an opened node that closure_holds looks at: 3 saves a fifth of
// the closure terms at random points of boot, spot and mountain; 6 saves a
// third, but its box tests cost more than the terms saved.
constexpr uint32_t lookahead = 3;

// ------------------------------------------------------------------ build

// A vertex's coordinates as bits: exact equality and a total order, also for
// NaN and signed zeros, which the merged vertices must keep.
template <typename T, std::size_t D>
using VertexBits = std::array<std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>, D>;

// Distinct vertices of `vertices` into `unique`; returns each vertex's index there.
template <typename T, std::size_t D>
std::vector<uint32_t> merge_vertices(const T* vertices, uint32_t n, std::vector<T>& unique) {
    std::vector<VertexBits<T, D>> bits(n);
    for (uint32_t i = 0; i < n; ++i)
        std::memcpy(bits[i].data(), vertices + D * i, sizeof(bits[i]));
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return bits[a] < bits[b] || (bits[a] == bits[b] && a < b);
    });
    std::vector<uint32_t> index(n);
    unique.clear();
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t i = order[k];
        if (k == 0 || bits[i] != bits[order[k - 1]])
            unique.insert(unique.end(), vertices + D * i, vertices + D * (i + 1));
        index[i] = static_cast<uint32_t>(unique.size() / D) - 1;
    }
    return index;
}

// One term of a boundary chain; chains are sorted by key. 2D: vertex `key`,
// count = segments ending there minus segments starting there. 3D: the edge
// between vertices low < high, key = high * 2^32 + low, count = uses from low
// to high minus uses from high to low.
struct Link {
    uint64_t key;
    int32_t count;
};

// Sorts the links and adds up those of one key; zero sums drop out.
void normalise_chain(std::vector<Link>& chain) {
    std::sort(chain.begin(), chain.end(),
              [](const Link& a, const Link& b) { return a.key < b.key; });
    std::size_t out = 0;
    for (std::size_t i = 0; i < chain.size();) {
        Link sum = chain[i];
        for (++i; i < chain.size() && chain[i].key == sum.key; ++i)
            sum.count += chain[i].count;
        if (sum.count != 0)
            chain[out++] = sum;
    }
    chain.resize(out);
}

// The boundary of the union of two clusters: the sum of their chains.
std::vector<Link> add_chains(const std::vector<Link>& a, const std::vector<Link>& b) {
    std::vector<Link> sum;
    sum.reserve(a.size() + b.size());
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (j == b.size() || (i < a.size() && a[i].key < b[j].key)) {
            sum.push_back(a[i++]);
        } else if (i == a.size() || b[j].key < a[i].key) {
            sum.push_back(b[j++]);
        } else {
            const int32_t count = a[i++].count + b[j++].count;
            if (count != 0)
                sum.push_back({a[i - 1].key, count});
        }
    }
    return sum;
}

template <typename T, std::size_t D>
class Builder {
public:
    /// Where a build puts its nodes and closures: the tree, or a part of it
    /// built on a thread of its own.
    struct Part {
        std::vector<WindingNode<T, D>> nodes;
        WindingBoundary<T, D> boundary;
        uint32_t depth = 0;
        std::vector<Link> chain;  ///< the part's boundary chain
    };
    struct Out {
        std::vector<WindingNode<T, D>>& nodes;
        WindingBoundary<T, D>& boundary;
        uint32_t& depth;
    };

    Builder(WindingTree<T, D>& tree, std::vector<uint32_t> simplices, uint32_t leaf_size)
        : tree_(tree), simplices_(std::move(simplices)), leaf_size_(std::max(leaf_size, 1u)) {
        const auto m = static_cast<uint32_t>(simplices_.size() / D);
        centroid_.resize(m);
        order_.resize(m);
        std::iota(order_.begin(), order_.end(), 0u);
        for (uint32_t s = 0; s < m; ++s)
            for (std::size_t a = 0; a < D; ++a) {
                T sum = T(0);
                for (std::size_t k = 0; k < D; ++k)
                    sum += vertex(simplices_[D * s + k])[a];
                centroid_[s][a] = sum / T(D);
            }
    }

    void run() {
        const auto m = static_cast<uint32_t>(order_.size());
        if (m == 0)
            return;
        Out out{tree_.nodes, tree_.boundary, tree_.depth};
        build(0, m, 0, out);
        order_simplices();
    }

    /// The same tree, its subtrees `levels` below the root built by
    /// run(count, task) as tasks that may run at once: the nodes above them
    /// are split first, in the order of the serial build, and the parts are
    /// joined in its order after, so the tree is the same bit for bit.
    void run(uint32_t levels, const WindingTaskRunner& run_tasks) {
        const auto m = static_cast<uint32_t>(order_.size());
        if (m == 0)
            return;
        std::vector<Top> tops;
        std::vector<std::array<uint32_t, 3>> tasks;  // begin, end, depth
        plan(0, m, 0, levels, tops, tasks);
        std::vector<Part> parts(tasks.size());
        run_tasks(tasks.size(), [&](size_t i) {
            Part& part = parts[i];
            Out out{part.nodes, part.boundary, part.depth};
            part.chain = build(tasks[i][0], tasks[i][1], tasks[i][2], out);
        });
        // Room for every part at once: growing the tree part by part would
        // copy it again and again.
        size_t nodes = tops.size(), entries = 0;
        for (const Part& part : parts) {
            nodes += part.nodes.size();
            entries += part.boundary.weight.size();
        }
        tree_.nodes.reserve(nodes);
        for (std::size_t a = 0; a < D; ++a)
            tree_.boundary.position[a].reserve(entries);
        tree_.boundary.weight.reserve(entries);
        Out out{tree_.nodes, tree_.boundary, tree_.depth};
        size_t top = 0, next = 0;
        join(0, m, levels, tops, top, parts, next, out);
        order_simplices();
    }

private:
    /// A node above the parallel parts and its split; the node gets its box
    /// from its children's when the parts are joined, as in the serial build.
    struct Top {
        WindingNode<T, D> node;
        uint32_t mid;
    };

    const T* vertex(uint32_t i) const { return tree_.vertices.data() + D * i; }

    void order_simplices() {
        const auto m = static_cast<uint32_t>(order_.size());
        tree_.simplices.resize(simplices_.size());
        for (uint32_t k = 0; k < m; ++k)
            for (std::size_t j = 0; j < D; ++j)
                tree_.simplices[D * k + j] = simplices_[D * order_[k] + j];
    }

    // Builds the node of order_[begin, end) and its subtree into `out`;
    // returns the cluster's boundary chain.
    std::vector<Link> build(uint32_t begin, uint32_t end, uint32_t depth, Out& out) {
        const auto index = static_cast<uint32_t>(out.nodes.size());
        out.nodes.emplace_back();
        out.depth = std::max(out.depth, depth);
        std::vector<Link> chain;
        if (end - begin <= leaf_size_) {
            set_box(out.nodes[index], begin, end);
            out.nodes[index].first = begin;
            out.nodes[index].count = end - begin;
            chain = leaf_chain(begin, end);
        } else {
            const uint32_t mid = split(begin, end);
            const std::vector<Link> left = build(begin, mid, depth + 1, out);
            const auto second = static_cast<uint32_t>(out.nodes.size());
            chain = add_chains(left, build(mid, end, depth + 1, out));
            WindingNode<T, D>& node = out.nodes[index];
            node.first = second;
            node.count = 0;
            join_boxes(node, out.nodes[index + 1], out.nodes[second]);
        }
        emit_closure(out.nodes[index], chain, out);
        return chain;
    }

    // The nodes `levels` deep and above, split in the serial build's order
    // (pre-order); below them, the ranges the parts build.
    void plan(uint32_t begin, uint32_t end, uint32_t depth, uint32_t levels, std::vector<Top>& tops,
              std::vector<std::array<uint32_t, 3>>& tasks) {
        if (levels == 0 || end - begin <= leaf_size_) {
            tasks.push_back({begin, end, depth});
            return;
        }
        Top top{};
        top.mid = split(begin, end);
        tops.push_back(top);
        plan(begin, top.mid, depth + 1, levels - 1, tops, tasks);
        plan(top.mid, end, depth + 1, levels - 1, tops, tasks);
    }

    // The tree from the planned nodes and the parts, in the serial build's
    // order: nodes in pre-order, closures in post-order.
    std::vector<Link> join(uint32_t begin, uint32_t end, uint32_t levels, const std::vector<Top>& tops, size_t& top,
                           std::vector<Part>& parts, size_t& next, Out& out) {
        if (levels == 0 || end - begin <= leaf_size_) {
            Part& part = parts[next++];
            const auto node_offset = static_cast<uint32_t>(out.nodes.size());
            const auto entry_offset = static_cast<uint32_t>(out.boundary.weight.size());
            for (WindingNode<T, D> node : part.nodes) {
                if (node.count == 0)
                    node.first += node_offset;
                node.boundary_first += entry_offset;
                out.nodes.push_back(node);
            }
            for (std::size_t a = 0; a < D; ++a)
                out.boundary.position[a].insert(out.boundary.position[a].end(), part.boundary.position[a].begin(),
                                                part.boundary.position[a].end());
            out.boundary.weight.insert(out.boundary.weight.end(), part.boundary.weight.begin(),
                                       part.boundary.weight.end());
            out.depth = std::max(out.depth, part.depth);
            return std::move(part.chain);
        }
        const Top& planned = tops[top++];
        const auto index = static_cast<uint32_t>(out.nodes.size());
        out.nodes.push_back(planned.node);
        const std::vector<Link> left = join(begin, planned.mid, levels - 1, tops, top, parts, next, out);
        const auto second = static_cast<uint32_t>(out.nodes.size());
        std::vector<Link> chain =
            add_chains(left, join(planned.mid, end, levels - 1, tops, top, parts, next, out));
        WindingNode<T, D>& node = out.nodes[index];
        node.first = second;
        node.count = 0;
        join_boxes(node, out.nodes[index + 1], out.nodes[second]);
        emit_closure(out.nodes[index], chain, out);
        return chain;
    }

    void set_box(WindingNode<T, D>& node, uint32_t begin, uint32_t end) const {
        for (std::size_t a = 0; a < D; ++a) {
            node.lo[a] = vertex(simplices_[D * order_[begin]])[a];
            node.hi[a] = node.lo[a];
        }
        for (uint32_t k = begin; k < end; ++k)
            for (std::size_t j = 0; j < D; ++j) {
                const T* v = vertex(simplices_[D * order_[k] + j]);
                for (std::size_t a = 0; a < D; ++a) {
                    node.lo[a] = std::min(node.lo[a], v[a]);
                    node.hi[a] = std::max(node.hi[a], v[a]);
                }
            }
        node.apex = centre(node.lo, node.hi);
    }

    // An inner node's box and apex from its children's: they hold the same
    // vertices, so their union is the box a scan would give, at the cost of two.
    static void join_boxes(WindingNode<T, D>& node, const WindingNode<T, D>& a, const WindingNode<T, D>& b) {
        for (std::size_t k = 0; k < D; ++k) {
            node.lo[k] = std::min(a.lo[k], b.lo[k]);
            node.hi[k] = std::max(a.hi[k], b.hi[k]);
        }
        node.apex = centre(node.lo, node.hi);
        share_apex(node, a, b);
    }

    // Moves the apex into the overlap of the children's boxes, if they overlap.
    static void share_apex(WindingNode<T, D>& node, const WindingNode<T, D>& a,
                           const WindingNode<T, D>& b) {
        std::array<T, D> lo, hi;
        for (std::size_t k = 0; k < D; ++k) {
            lo[k] = std::max(a.lo[k], b.lo[k]);
            hi[k] = std::min(a.hi[k], b.hi[k]);
            if (!(lo[k] <= hi[k]))
                return;
        }
        node.apex = centre(lo, hi);
    }

    // Halves first: no overflow for huge boxes; the clamp keeps the point in the box.
    static std::array<T, D> centre(const std::array<T, D>& lo, const std::array<T, D>& hi) {
        std::array<T, D> c;
        for (std::size_t k = 0; k < D; ++k)
            c[k] = std::clamp(lo[k] * T(0.5) + hi[k] * T(0.5), lo[k], hi[k]);
        return c;
    }

    // Median split of the centroids along their widest axis.
    uint32_t split(uint32_t begin, uint32_t end) {
        std::array<T, D> lo = centroid_[order_[begin]], hi = lo;
        for (uint32_t k = begin; k < end; ++k)
            for (std::size_t a = 0; a < D; ++a) {
                lo[a] = std::min(lo[a], centroid_[order_[k]][a]);
                hi[a] = std::max(hi[a], centroid_[order_[k]][a]);
            }
        std::size_t axis = 0;
        for (std::size_t a = 1; a < D; ++a)
            if (hi[a] - lo[a] > hi[axis] - lo[axis])
                axis = a;
        const uint32_t mid = begin + (end - begin) / 2;
        std::nth_element(
            order_.begin() + begin, order_.begin() + mid, order_.begin() + end,
            [&](uint32_t a, uint32_t b) { return centroid_[a][axis] < centroid_[b][axis]; });
        return mid;
    }

    std::vector<Link> leaf_chain(uint32_t begin, uint32_t end) const {
        std::vector<Link> chain;
        for (uint32_t k = begin; k < end; ++k) {
            const uint32_t* s = simplices_.data() + D * order_[k];
            if constexpr (D == 2) {
                if (s[0] == s[1])
                    continue;
                chain.push_back({s[1], 1});
                chain.push_back({s[0], -1});
            } else {
                for (std::size_t j = 0; j < 3; ++j) {
                    const uint32_t u = s[j], v = s[(j + 1) % 3];
                    if (u == v)
                        continue;
                    const uint32_t low = std::min(u, v), high = std::max(u, v);
                    chain.push_back({(uint64_t(high) << 32) | low, u < v ? 1 : -1});
                }
            }
        }
        normalise_chain(chain);
        return chain;
    }

    void push_entry(uint32_t v, T weight, Out& out) {
        for (std::size_t a = 0; a < D; ++a)
            out.boundary.position[a].push_back(vertex(v)[a]);
        out.boundary.weight.push_back(weight);
    }

    // Appends the node's closure entries (see WindingBoundary).
    void emit_closure(WindingNode<T, D>& node, const std::vector<Link>& chain, Out& out) {
        node.boundary_first = static_cast<uint32_t>(out.boundary.weight.size());
        if constexpr (D == 2) {
            for (const Link& link : chain)
                push_entry(static_cast<uint32_t>(link.key), T(link.count), out);
        } else {
            emit_walks(chain, out);
        }
        node.boundary_count =
            static_cast<uint32_t>(out.boundary.weight.size()) - node.boundary_first;
    }

    // Splits the boundary edges into closed walks (every vertex of a boundary
    // has as many edges in as out) and appends them, each closed by its first
    // vertex again. An edge of multiplicity k is walked k times.
    void emit_walks(const std::vector<Link>& chain, Out& out) {
        struct Edge {
            uint32_t from, to;
        };
        std::vector<Edge> edges;
        for (const Link& link : chain) {
            const auto low = static_cast<uint32_t>(link.key),
                       high = static_cast<uint32_t>(link.key >> 32);
            const Edge e = link.count > 0 ? Edge{low, high} : Edge{high, low};
            for (int32_t c = 0; c < std::abs(link.count); ++c)
                edges.push_back(e);
        }
        std::sort(edges.begin(), edges.end(),
                  [](const Edge& a, const Edge& b) { return a.from < b.from; });
        // next[k]: the first unused edge out of edges[k].from.
        std::vector<uint32_t> next(edges.size());
        for (std::size_t k = 0; k < edges.size(); ++k)
            next[k] = (k > 0 && edges[k - 1].from == edges[k].from) ? next[k - 1] : uint32_t(k);
        auto first_out = [&](uint32_t v) {
            const auto it = std::lower_bound(edges.begin(), edges.end(), v,
                                             [](const Edge& e, uint32_t x) { return e.from < x; });
            return static_cast<std::size_t>(it - edges.begin());
        };
        auto take = [&](uint32_t v) {
            const std::size_t head = first_out(v);
            return edges[next[head]++].to;
        };
        for (std::size_t k = 0; k < edges.size(); ++k) {
            const uint32_t start = edges[k].from;
            const std::size_t head = first_out(start);
            // Each walk starts at a vertex with an unused edge out; it can
            // only stop where it started.
            while (next[head] < edges.size() && edges[next[head]].from == start) {
                uint32_t v = start;
                do {
                    push_entry(v, T(1), out);
                    v = take(v);
                } while (v != start);
                push_entry(start, T(0), out);
            }
        }
    }

    WindingTree<T, D>& tree_;
    std::vector<uint32_t> simplices_;
    uint32_t leaf_size_;
    std::vector<std::array<T, D>> centroid_;
    std::vector<uint32_t> order_;
};

// ------------------------------------------------------------------ query

template <typename T, std::size_t D>
inline bool contains(const WindingNode<T, D>& node, const std::array<T, D>& p) {
    bool inside = true;
    for (std::size_t a = 0; a < D; ++a)
        inside = inside && p[a] >= node.lo[a] && p[a] <= node.hi[a];
    return inside;
}

// Closure terms are summed in this many interleaved partial sums, so that the
// loop vectorises without reassociating a single sum.
constexpr uint32_t lanes = 8;
constexpr uint32_t chunk = 64;

template <typename T>
inline T add_lanes(const T (&sums)[lanes]) {
    T total = T(0);
    for (uint32_t j = 0; j < lanes; ++j)
        total += sums[j];
    return total;
}

// Closure terms take atan2 of unnormalised vectors (the angle does not change
// with positive scale), which saves the divisions of normalising; o arrives
// as a unit vector so that the products stay of the order of |v - p|^2. A
// vertex at p gives atan2(0, 0) = 0, the brute-force sum's term there.

// Adds the first n of a chunk's terms to the lane sums; the rest of the chunk
// counts as zeros, so every chunk is summed by the same vector loop.
template <typename T>
inline void add_chunk(T (&term)[chunk], uint32_t n, T (&sums)[lanes]) {
    for (uint32_t i = n; i < chunk; ++i)
        term[i] = T(0);
    for (uint32_t i = 0; i < chunk; i += lanes)
        for (uint32_t j = 0; j < lanes; ++j)
            sums[j] += term[i + j];
}

// 2D closure: sum over the entries of c_v times the signed angle of the
// segment o -> v seen from p (the star from o, sign as in angle_terms).
template <typename T>
KEL_TARGET_CLONES T star_sum(const T* vx, const T* vy, const T* weight, uint32_t count, T px, T py,
                             T ox, T oy) {
    T sums[lanes] = {};
    for (uint32_t first = 0; first < count; first += chunk) {
        const uint32_t n = std::min(chunk, count - first);
        // Offset pointers: with 32-bit indices first + i the loop would not vectorise.
        const T *x = vx + first, *y = vy + first, *w = weight + first;
        T term[chunk];
        for (uint32_t i = 0; i < n; ++i) {
            const T ax = x[i] - px, ay = y[i] - py;
            term[i] = w[i] * detail::polynomial_atan2(ay * ox - ax * oy, ax * ox + ay * oy);
        }
        add_chunk(term, n, sums);
    }
    return add_lanes(sums);
}

// 3D closure: sum over consecutive entries (a, b) of the weight times half the
// signed solid angle of the fan triangle (o, a, b) (as solid_angle_terms, with
// the Van Oosterom-Strackee denominator for unnormalised a and b). Every
// entry's length and products with o serve the edges on both sides of it.
template <typename T>
KEL_TARGET_CLONES T fan_sum(const T* vx, const T* vy, const T* vz, const T* weight, uint32_t count,
                            T px, T py, T pz, T ox, T oy, T oz) {
    T sums[lanes] = {};
    for (uint32_t first = 0; first + 1 < count; first += chunk) {
        const uint32_t n = std::min(chunk, count - 1 - first);  // edges; n + 1 entries
        const T *x = vx + first, *y = vy + first, *z = vz + first, *w = weight + first;
        T ax[chunk + 1], ay[chunk + 1], az[chunk + 1], length[chunk + 1], od[chunk + 1];
        T kx[chunk + 1], ky[chunk + 1], kz[chunk + 1];
        for (uint32_t i = 0; i <= n; ++i) {
            ax[i] = x[i] - px;
            ay[i] = y[i] - py;
            az[i] = z[i] - pz;
            length[i] = std::sqrt(ax[i] * ax[i] + ay[i] * ay[i] + az[i] * az[i]);
            od[i] = ox * ax[i] + oy * ay[i] + oz * az[i];
            kx[i] = oy * az[i] - oz * ay[i];
            ky[i] = oz * ax[i] - ox * az[i];
            kz[i] = ox * ay[i] - oy * ax[i];
        }
        T term[chunk];
        for (uint32_t i = 0; i < n; ++i) {
            // det(o, a, b) and |a||b| + (o.a)|b| + a.b + (b.o)|a| with |o| = 1.
            const T det = ax[i + 1] * kx[i] + ay[i + 1] * ky[i] + az[i + 1] * kz[i];
            const T ab = ax[i] * ax[i + 1] + ay[i] * ay[i + 1] + az[i] * az[i + 1];
            const T den =
                ((length[i] * length[i + 1] + od[i] * length[i + 1]) + ab) + od[i + 1] * length[i];
            term[i] = w[i] * detail::polynomial_atan2(det, den);
        }
        add_chunk(term, n, sums);
    }
    return add_lanes(sums);
}

// The closure of a cluster at p, in radians (2 pi per turn), where it holds.
template <typename T, std::size_t D>
inline T closure_sum(const WindingTree<T, D>& tree, const WindingNode<T, D>& node,
                     const std::array<T, D>& p) {
    std::array<T, D> o;
    T l2 = T(0);
    for (std::size_t a = 0; a < D; ++a) {
        o[a] = node.apex[a] - p[a];
        l2 += o[a] * o[a];
    }
    // The closure holds only at p outside a box that holds o: o - p vanishes
    // only by underflow.
    if (!(l2 > T(0)))
        return T(0);
    const T l = std::sqrt(l2);
    for (std::size_t a = 0; a < D; ++a)
        o[a] = o[a] / l;
    const WindingBoundary<T, D>& b = tree.boundary;
    const uint32_t f = node.boundary_first;
    if constexpr (D == 2)
        return star_sum(b.position[0].data() + f, b.position[1].data() + f, b.weight.data() + f,
                        node.boundary_count, p[0], p[1], o[0], o[1]);
    else
        return fan_sum(b.position[0].data() + f, b.position[1].data() + f, b.position[2].data() + f,
                       b.weight.data() + f, node.boundary_count, p[0], p[1], p[2], o[0], o[1],
                       o[2]);
}

// The leaf's simplices term by term, with the terms of the brute-force sum.
template <typename T, std::size_t D>
inline T leaf_sum(T sum, const WindingTree<T, D>& tree, const WindingNode<T, D>& node,
                  const std::array<T, D>& p) {
    constexpr int dim = int(D);
    Corners<T, dim, dim> corners;
    Terms<T> terms;
    const uint32_t end = node.first + node.count;
    for (uint32_t first = node.first; first < end; first += batch) {
        const uint32_t n = std::min(batch, end - first);
        gather(tree.vertices.data(), tree.simplices.data(), first, n, p, corners);
        if constexpr (D == 2)
            angle_terms(corners, n, terms);
        else
            solid_angle_terms(corners, n, terms);
        sum = add_terms(sum, terms, n);
    }
    return sum;
}

// Whether the closure of inner node `index` (apex o) holds at p although p is
// in its box: node minus closure is the sum of D(G) = G - (fan or star from o
// over the boundary of G) over any set of descendants G that together hold
// all its simplices, and D(G) has no boundary and lies in the box of G and o.
// So it holds if descendants down to `lookahead` levels cover the node with
// such boxes that all miss p.
template <typename T, std::size_t D>
inline bool closure_holds(const WindingTree<T, D>& tree, uint32_t index,
                          const std::array<T, D>& p) {
    const std::array<T, D>& o = tree.nodes[index].apex;
    struct Item {
        uint32_t node, level;
    };
    Item stack[lookahead + 1];  // each step takes one item and puts back two
    uint32_t top = 0;
    stack[top++] = {tree.nodes[index].first, 1};
    stack[top++] = {index + 1, 1};
    while (top > 0) {
        const Item item = stack[--top];
        const WindingNode<T, D>& g = tree.nodes[item.node];
        bool inside = true;
        for (std::size_t a = 0; a < D; ++a)
            inside = inside && p[a] >= std::min(g.lo[a], o[a]) && p[a] <= std::max(g.hi[a], o[a]);
        if (!inside)
            continue;
        if (item.level == lookahead || g.count > 0)
            return false;
        stack[top++] = {g.first, item.level + 1};
        stack[top++] = {item.node + 1, item.level + 1};
    }
    return true;
}

// ------------------------------------------------------------------ ray query (3D)

// A second exact route, taken first for points in the root's box. Let C be
// the cone from the mesh's boundary to infinity along an axis direction e (the
// root's closure with its apex moved to infinity: fan_sum's terms with
// o/|o| = e). M - C has no boundary, so its winding number is an integer: 0
// far along -e, changed by +-1 at each sheet a path crosses. Along the ray
// from p in direction d = -e it crosses only triangles of M (C runs parallel
// to the ray, away from it), so
//     w(p) = w_C(p) + sum over the triangles the ray meets of sign(n . d).
// A closed mesh costs the ray alone; an open one adds its boundary's terms.
// Every sign the count uses is made certain against a bound on its rounding,
// on p-relative coordinates a = v - p rounded once per vertex (exact for a
// float mesh, taken in double): the 2D cross products E(a, b) = (a x b)_k of
// the triangle edges (where the ray pierces the projected triangle) and the
// triple product (on which side of p). These are exact signs for the mesh of
// the rounded a, a copy of the mesh moved by rounding only; E(b, a) = -E(a, b)
// bit for bit (no contraction into fused multiply-adds, -ffp-contract=off),
// so a ray through a shared edge counts once. The cone's term of a boundary edge a -> b has
// det = -s E(a, b), the same number, so the cone's cut and the count agree.
// Where any such sign is within its bound (p on or near the surface, its ray
// grazing an edge or vertex, p near the cone) the query falls back to the
// closure traversal; so does a single-leaf tree, which adds the sum's terms.

template <typename T>
constexpr T roundoff = std::numeric_limits<T>::epsilon() / 2;

// Sign of x known from a computed value x with |error| <= bound: 0 if unsure
// (also for NaN from overflow).
template <typename T>
inline int certain_sign(T x, T bound) {
    return x > bound ? 1 : (x < -bound ? -1 : 0);
}

// Atan2 arguments kept in the right half-plane, angles in (-pi/2, pi/2], so
// that the product of two has an angle in (-pi, pi] with no turn to count:
// one left of the imaginary axis is negated (exact), and `turns` takes the
// pi it lost (its angle was in [pi/2, pi], y >= 0 as atan2 takes -0) or
// gained (in (-pi, -pi/2)).
template <typename T>
inline void to_right_half(T& x, T& y, T& turns) {
    constexpr T pi = two_pi<T> / T(2);
    const bool left = x < T(0);
    turns += left ? (y < T(0) ? -pi : pi) : T(0);
    x = left ? -x : x;
    y = left ? -y : y;
}

// a b + c; with `fused` in one rounding (a fused multiply-add instruction:
// only where the CPU has one, see cone_sum).
template <bool fused, typename T>
[[gnu::always_inline]] inline T mul_add(T a, T b, T c) {
    if constexpr (fused)
        return __builtin_fma(a, b, c);
    else
        return a * b + c;
}

// One step of multiplying atan2 arguments together: z[j] = z[j] z[j + m] for
// j < m, back in the right half-plane, so that angle(z[j]) + turns[j] stays
// the sum of the angles multiplied in. Near the negative axis the product's
// y has the sign of both its summands (both angles near pi/2, or both near
// -pi/2), so rounding cannot move it across (fused or not: a sum of two
// numbers of one sign); the branch and the angle come from the same rounded
// product. `fresh`: the factors have no turns yet (turns is only written).
template <bool fresh, bool fused = false, typename T>
[[gnu::always_inline]] inline void multiply_terms(T* zx, T* zy, T* turns, uint32_t m) {
    for (uint32_t j = 0; j < m; ++j) {
        const T x1 = zx[j], y1 = zy[j], x2 = zx[j + m], y2 = zy[j + m];
        T px = mul_add<fused>(x1, x2, -(y1 * y2)), py = mul_add<fused>(x1, y2, y1 * x2);
        T t = fresh ? T(0) : turns[j] + turns[j + m];
        to_right_half(px, py, t);
        turns[j] = t;
        zx[j] = px;
        zy[j] = py;
    }
}

// Terms per chunk of the cone sum: each chunk's terms end in atan2s
// products, so more terms per chunk take fewer atan2s per term; 128 keeps a
// chunk's arrays within the first-level cache.
constexpr uint32_t cone_chunk = 128;
// atan2s per chunk, each of the product of cone_chunk / atan2s terms. More
// terms per product would let products of terms near p underflow more often
// (the doubt below then sends the point to the closures): scaled coordinates
// are at most 2 in size, so a product of 16 terms underflows only if p is
// near several boundary vertices at once.
constexpr uint32_t cone_atan2s = 8;
static_assert(cone_atan2s <= lanes && cone_chunk % cone_atan2s == 0 &&
              ((cone_chunk / cone_atan2s) & (cone_chunk / cone_atan2s - 1)) == 0);
// A term x + iy with |y| <= small_term * x (x > 0) has an angle below
// pi / (2 * 16.07): products of cone_chunk / cone_atan2s = 16 of them stay
// in the right half-plane, with a margin of 0.008 that no rounding of the
// products (a few units of 1e-16 each) can use up, and need no turns.
constexpr double small_term = 0.0977;

// The boundary walks of the root, the rays' cone, as cone_terms takes them.
template <typename S>
struct ConeWalks {
    const S* xu;  ///< entries' coordinates along u, v and the ray's axis k
    const S* xv;
    const S* xk;
    const S* weight;        ///< 0 on the edge from one walk to the next
    uint32_t count;         ///< entries; count - 1 edges
    const uint32_t* ends;   ///< the edges of weight 0, ascending
    uint32_t end_count;
};

// Products of terms with angles below atan(small_term), j < m: no turns.
template <bool fused, typename T>
[[gnu::always_inline]] inline void multiply_small_terms(T* zx, T* zy, uint32_t m) {
    for (uint32_t j = 0; j < m; ++j) {
        const T x1 = zx[j], y1 = zy[j], x2 = zx[j + m], y2 = zy[j + m];
        zx[j] = mul_add<fused>(x1, x2, -(y1 * y2));
        zy[j] = mul_add<fused>(x1, y2, y1 * x2);
    }
}

// Cone terms of the walks, with the axis permuted so that (u, v, k) is a
// right-handed frame and the ray runs along s e_k. Coordinates relative to p
// are multiplied by `scale`, a power of two that brings them near 1: exact,
// and the products of terms below then stay in range. E(a, b) is then
// scale^2 times the count's E, the same sign; where the scaled E underflows
// it is within its bound: a term at the cut is unsure. Sets `unsure` if a
// term near the cut of atan2 (den not certainly positive) has a det of
// uncertain sign: there the side of the cone decides +-pi. `fused`: den and
// the products of terms take fused multiply-adds, fewer roundings than the
// bounds below allow for; E stays as the ray count computes it.
template <bool fused, typename S, typename T>
[[gnu::always_inline]] inline T cone_terms(const ConeWalks<S>& walks, T pu, T pv, T pk, T s, T scale,
                                           bool& unsure) {
    static_assert(std::is_same_v<T, double>, "the range checks below are for double");
    constexpr T u = roundoff<T>;
    constexpr T tiny = std::numeric_limits<T>::min();
    constexpr uint32_t atan2s = cone_atan2s;
    // s and -s folded into the scales (exact: s = +-1): the k coordinate
    // comes out as s ak, so alpha = |a| - (s ak) below, and the v coordinate
    // as -s av, so E(a, b) over it is -s E(a, b) at once, as the terms take
    // it; their products a.b are unchanged.
    const T scale_v = -s * scale, scale_k = s * scale;
    const uint32_t* next_end = walks.ends;
    const uint32_t* const ends_end = walks.ends + walks.end_count;
    T sums[lanes] = {}, doubt[lanes] = {};
    for (uint32_t first = 0; first + 1 < walks.count; first += cone_chunk) {
        const uint32_t n = std::min(cone_chunk, walks.count - 1 - first);
        const S *x = walks.xu + first, *y = walks.xv + first, *z = walks.xk + first, *w = walks.weight + first;
        T au[cone_chunk + 1], av[cone_chunk + 1], length[cone_chunk + 1], alpha[cone_chunk + 1];
        for (uint32_t i = 0; i <= n; ++i) {
            au[i] = (T(x[i]) - pu) * scale;
            av[i] = (T(y[i]) - pv) * scale_v;
            const T ak = (T(z[i]) - pk) * scale_k;
            length[i] = std::sqrt(mul_add<fused>(ak, ak, mul_add<fused>(av[i], av[i], au[i] * au[i])));
            // |a| + (o . a) with o = -s e_k, the cone's direction: the
            // Van Oosterom-Strackee denominator |a||b| + (o.a)|b| + (o.b)|a| + a.b
            // is alpha_a alpha_b + (a.b)_uv. alpha is within 4u|a| and
            // alpha_a alpha_b + (a.b)_uv within 32u|a||b| of their values.
            alpha[i] = length[i] - ak;
        }
        // A last, shorter chunk ends in copies of its last entry: edges from
        // a point to itself, with E = 0 exactly and den > 0, angle 0.
        for (uint32_t i = n + 1; i <= cone_chunk; ++i) {
            au[i] = au[n];
            av[i] = av[n];
            length[i] = length[n];
            alpha[i] = alpha[n];
        }
        const auto den_of = [&](uint32_t i) {
            return mul_add<fused>(alpha[i], alpha[i + 1], mul_add<fused>(au[i], au[i + 1], av[i] * av[i + 1]));
        };
        const auto e_of = [&](uint32_t i) {  // -s E(a, b), E as the ray count takes it
            return au[i] * av[i + 1] - av[i] * au[i + 1];
        };
        const auto den_bound_of = [&](uint32_t i) {
            return mul_add<fused>(T(64) * u, length[i] * length[i + 1], tiny);
        };
        // The terms as atan2 arguments (x + iy); an edge of weight 0 (from
        // one walk to the next) as 1 + 0i, angle 0, as is the padding.
        T tx[cone_chunk], ty[cone_chunk], turns[cone_chunk];
        // Most terms have den certainly positive and are small: those need
        // neither the corner test nor the doubt flag nor turns. A chunk with
        // any other term is taken again with the tests, giving the same terms.
        uint64_t near = 0, large = 0;  // 64 bits, as the compares of doubles give them
        // A chunk within one walk: its terms i and i + cone_chunk / 2
        // multiplied at once (as multiply_small_terms would), if all are small.
        bool multiplied = false;
        if (next_end == ends_end || *next_end >= first + n) {
            constexpr uint32_t half = cone_chunk / 2;
            for (uint32_t i = 0; i < half; ++i) {
                const T e1 = e_of(i), den1 = den_of(i), e2 = e_of(i + half), den2 = den_of(i + half);
                near |= uint64_t(!(den1 > den_bound_of(i)) | !(den2 > den_bound_of(i + half)));
                large |= uint64_t(!(std::fabs(e1) <= T(small_term) * den1) |
                                  !(std::fabs(e2) <= T(small_term) * den2));
                tx[i] = mul_add<fused>(den1, den2, -(e1 * e2));
                ty[i] = mul_add<fused>(den1, e2, e1 * den2);
            }
            multiplied = (near | large) == 0;
            near = large = 0;
        }
        if (!multiplied) {
            for (uint32_t i = 0; i < n; ++i) {
                const T e = e_of(i);
                const T den = den_of(i);
                tx[i] = den;
                ty[i] = e;
                near |= uint64_t(!(den > den_bound_of(i)));
                large |= uint64_t(!(std::fabs(e) <= T(small_term) * den));
            }
            // Edges from one walk to the next, as 1 + 0i: their terms above
            // may have flagged the chunk, which then only takes the longer way.
            for (; next_end != ends_end && *next_end < first + n; ++next_end) {
                tx[*next_end - first] = T(1);
                ty[*next_end - first] = T(0);
            }
            if (near != 0) {
                T flag[cone_chunk];
                for (uint32_t i = 0; i < n; ++i) {
                    const T p1 = au[i] * av[i + 1], p2 = av[i] * au[i + 1];
                    const T e = p1 - p2;
                    const T e_bound = T(4) * u * (std::fabs(p1) + std::fabs(p2)) + tiny;
                    const T den = den_of(i);
                    const T den_bound = den_bound_of(i);
                    // (0, 0), a corner at p, is angle 0 as in polynomial_atan2.
                    const bool zero = (w[i] == S(0)) | ((e == T(0)) & (den == T(0)));
                    tx[i] = zero ? T(1) : den;
                    ty[i] = zero ? T(0) : e;
                    flag[i] = (w[i] != S(0)) & !(den > den_bound) & !(std::fabs(e) > e_bound) ? T(1) : T(0);
                }
                for (uint32_t i = n; i < cone_chunk; ++i)
                    flag[i] = T(0);
                // in lanes: one running sum would not vectorise
                for (uint32_t i = 0; i < cone_chunk; i += lanes)
                    for (uint32_t j = 0; j < lanes; ++j)
                        doubt[j] += flag[i + j];
            }
            for (uint32_t i = n; i < cone_chunk; ++i) {
                tx[i] = T(1);
                ty[i] = T(0);
            }
        }
        // cone_chunk / atan2s terms in one atan2: the angle of their product plus its turns.
        if (multiplied || (near | large) == 0) {
            for (uint32_t m = multiplied ? cone_chunk / 4 : cone_chunk / 2; m >= atan2s; m /= 2)
                multiply_small_terms<fused>(tx, ty, m);
            for (uint32_t j = 0; j < atan2s; ++j)
                turns[j] = T(0);
        } else {
            if (near != 0) {
                for (uint32_t i = 0; i < cone_chunk; ++i)
                    turns[i] = T(0);
                for (uint32_t i = 0; i < n; ++i)
                    to_right_half(tx[i], ty[i], turns[i]);
                multiply_terms<false, fused>(tx, ty, turns, cone_chunk / 2);
            } else {  // every term has den > 0 already
                multiply_terms<true, fused>(tx, ty, turns, cone_chunk / 2);
            }
            for (uint32_t m = cone_chunk / 4; m >= atan2s; m /= 2)
                multiply_terms<false, fused>(tx, ty, turns, m);
        }
        for (uint32_t j = 0; j < atan2s; ++j) {
            sums[j] += detail::polynomial_atan2(ty[j], tx[j]) + turns[j];
            // Products of cone_chunk / atan2s terms must neither overflow nor underflow
            // (nor lose precision to subnormals on the way).
            const T size = std::fabs(tx[j]) + std::fabs(ty[j]);
            doubt[j] += (size < T(1e-280)) | !(size < T(1e280)) ? T(1) : T(0);
        }
    }
    unsure = unsure || add_lanes(doubt) != T(0);
    return add_lanes(sums);
}

template <typename S>
KEL_TARGET_CLONES double cone_sum_plain(const ConeWalks<S>& walks, double pu, double pv, double pk, double s,
                                        double scale, bool& unsure) {
    return cone_terms<false>(walks, pu, pv, pk, s, scale, unsure);
}

#ifdef KEL_FUSED_CLONE
template <typename S>
__attribute__((target("avx2,fma"))) double cone_sum_fused(const ConeWalks<S>& walks, double pu, double pv,
                                                          double pk, double s, double scale, bool& unsure) {
    return cone_terms<true>(walks, pu, pv, pk, s, scale, unsure);
}
#endif

std::atomic<bool> fused_allowed{true};

// The cone terms with fused multiply-adds where the CPU has them (the
// wheel is built for any x86-64), else with the plain arithmetic.
template <typename S>
double cone_sum(const ConeWalks<S>& walks, double pu, double pv, double pk, double s, double scale,
                bool& unsure) {
#ifdef KEL_FUSED_CLONE
    static const bool has_fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (has_fma && fused_allowed.load(std::memory_order_relaxed))
        return cone_sum_fused(walks, pu, pv, pk, s, scale, unsure);
#endif
    return cone_sum_plain(walks, pu, pv, pk, s, scale, unsure);
}

// Signed count of the leaf's triangles that the ray from p along s e_k meets;
// false if a sign it needs is unsure.
template <typename S, typename T>
inline bool ray_leaf(const WindingTree<S, 3>& tree, const WindingNode<S, 3>& node,
                     const std::array<T, 3>& p, int k, T s, int& count) {
    constexpr T u = roundoff<T>;
    constexpr T tiny = std::numeric_limits<T>::min();
    const int iu = (k + 1) % 3, iv = (k + 2) % 3;
    const S* vertices = tree.vertices.data();
    for (uint32_t t = node.first; t < node.first + node.count; ++t) {
        const uint32_t* tri = tree.simplices.data() + 3 * t;
        if (tri[0] == tri[1] || tri[1] == tri[2] || tri[2] == tri[0])
            continue;  // two corners in one place: no area, term 0
        T cu[3], cv[3], ck[3];
        for (int j = 0; j < 3; ++j) {
            const S* v = vertices + 3 * tri[j];
            cu[j] = T(v[iu]) - p[iu];
            cv[j] = T(v[iv]) - p[iv];
            ck[j] = T(v[k]) - p[k];
        }
        T e[3], bound[3];
        int sign[3];
        for (int j = 0; j < 3; ++j) {  // e[j] = E(c[j + 1], c[j + 2]), opposite corner j
            const int a = (j + 1) % 3, b = (j + 2) % 3;
            const T p1 = cu[a] * cv[b], p2 = cv[a] * cu[b];
            e[j] = p1 - p2;
            bound[j] = T(4) * u * (std::fabs(p1) + std::fabs(p2)) + tiny;
            sign[j] = certain_sign(e[j], bound[j]);
        }
        // Two sure signs that differ: p's projection is outside.
        const bool plus = sign[0] > 0 || sign[1] > 0 || sign[2] > 0;
        const bool minus = sign[0] < 0 || sign[1] < 0 || sign[2] < 0;
        if (plus && minus)
            continue;
        if (sign[0] == 0 || sign[1] == 0 || sign[2] == 0)
            return false;
        // Inside: the triple product (p-relative) has the sign of the hit's
        // k-coordinate times the projected orientation. Its bound is loose on
        // purpose: near the plane the sum's own terms decide, in the fallback.
        const T depth = e[0] * ck[0] + e[1] * ck[1] + e[2] * ck[2];
        T size[3];
        for (int j = 0; j < 3; ++j)
            size[j] = std::fabs(cu[j]) + std::fabs(cv[j]) + std::fabs(ck[j]);
        const T depth_bound = T(64) * u * (size[0] * size[1] * size[2]) + tiny;
        const int side = certain_sign(depth, depth_bound);
        if (side == 0)
            return false;
        const int orientation = sign[0];
        if (T(side * orientation) * s > T(0))
            count += s > T(0) ? orientation : -orientation;
    }
    return true;
}

// w(p) by the ray along s e_k and the cone along -s e_k; false if unsure.
// Computed in double also for a float tree: p-relative float coordinates are
// then exact, and the cone's terms, of the order of pi each, keep the float
// result within its bound where float terms would not.
template <bool counting, typename T>
bool ray_query(const WindingTree<T, 3>& tree, const std::array<double, 3>& p, int k, double s,
               double& out, WindingQueryCost* cost) {
    const int iu = (k + 1) % 3, iv = (k + 2) % 3;
    uint32_t stack[max_depth + 2];
    uint32_t top = 0;
    stack[top++] = 0;
    int count = 0;
    while (top > 0) {
        const uint32_t index = stack[--top];
        const WindingNode<T, 3>& node = tree.nodes[index];
        if constexpr (counting)
            ++cost->nodes;
        // Boxes are vertex extremes, compared exactly: a box left out holds
        // no triangle the ray could meet.
        const auto lo = [&](int a) { return double(node.lo[a]); };
        const auto hi = [&](int a) { return double(node.hi[a]); };
        const bool met = p[iu] >= lo(iu) && p[iu] <= hi(iu) && p[iv] >= lo(iv) && p[iv] <= hi(iv) &&
                         (s > 0 ? hi(k) >= p[k] : lo(k) <= p[k]);
        if (!met)
            continue;
        if (node.count > 0) {
            if constexpr (counting)
                cost->simplex_terms += node.count;
            if (!ray_leaf(tree, node, p, k, s, count))
                return false;
        } else {
            // The second child is taken after the first one's subtree: fetch it meanwhile.
            __builtin_prefetch(&tree.nodes[node.first]);
            stack[top++] = node.first;
            stack[top++] = index + 1;
        }
    }
    double cone = 0;
    const WindingNode<T, 3>& root = tree.nodes[0];
    if (root.boundary_count > 0) {
        const WindingBoundary<T, 3>& b = tree.boundary;
        const uint32_t f = root.boundary_first;
        bool unsure = false;
        // A power of two near 1 / the root box's extent: p is in the box, so
        // its coordinates relative to p come near 1.
        double extent = 0;
        for (int a = 0; a < 3; ++a)
            extent = std::max(extent, double(root.hi[a]) - double(root.lo[a]));
        int exponent = 0;
        std::frexp(extent, &exponent);
        const double scale =
            extent > 0 && extent < std::numeric_limits<double>::infinity() ? std::ldexp(1.0, -exponent) : 1.0;
        const ConeWalks<T> walks{b.position[iu].data() + f,
                                 b.position[iv].data() + f,
                                 b.position[k].data() + f,
                                 b.weight.data() + f,
                                 root.boundary_count,
                                 tree.cone_walk_ends.data(),
                                 static_cast<uint32_t>(tree.cone_walk_ends.size())};
        cone = cone_sum(walks, p[iu], p[iv], p[k], s, scale, unsure);
        if (unsure)
            return false;
        if constexpr (counting)
            cost->closure_terms += root.boundary_count - 1;
    }
    out = cone / two_pi<double> + double(count);
    return true;
}

// The ray leaves the root's box through its nearest face, along the tree's
// cone axis if the mesh has a boundary.
template <typename T>
void ray_direction(const WindingTree<T, 3>& tree, const std::array<double, 3>& p, int& k,
                   double& s) {
    const WindingNode<T, 3>& root = tree.nodes[0];
    double best = std::numeric_limits<double>::infinity();
    for (int a = 0; a < 3; ++a) {
        if (tree.cone_axis < 3 && uint32_t(a) != tree.cone_axis)
            continue;
        if (p[a] - double(root.lo[a]) < best) {
            best = p[a] - double(root.lo[a]);
            k = a;
            s = -1;
        }
        if (double(root.hi[a]) - p[a] < best) {
            best = double(root.hi[a]) - p[a];
            k = a;
            s = 1;
        }
    }
}

// The cone axis of an open mesh: the one along which the boundary's walls
// stay nearest the root box's faces, away from the points inside, where its
// terms are ill-conditioned (a terrain's rim goes up and down, not across).
template <typename T>
uint32_t cone_axis(const WindingTree<T, 3>& tree) {
    const WindingNode<T, 3>& root = tree.nodes[0];
    const WindingBoundary<T, 3>& b = tree.boundary;
    uint32_t axis = 3;
    double best = std::numeric_limits<double>::infinity();
    for (uint32_t k = 0; k < 3; ++k) {
        double score = 0;
        for (uint32_t i = root.boundary_first; i < root.boundary_first + root.boundary_count; ++i) {
            double nearest = 1;
            for (uint32_t a : {(k + 1) % 3, (k + 2) % 3}) {
                const double extent = double(root.hi[a]) - double(root.lo[a]);
                const double x = b.position[a][i];
                const double d = std::min(x - double(root.lo[a]), double(root.hi[a]) - x);
                nearest = std::min(nearest, extent > 0 ? d / extent : 0.0);
            }
            score += nearest;
        }
        if (score < best) {
            best = score;
            axis = k;
        }
    }
    return axis;
}

template <bool counting, typename T, std::size_t D>
T traverse(const WindingTree<T, D>& tree, const std::array<T, D>& p, WindingQueryCost* cost) {
    if (tree.nodes.empty())
        return T(0);
    if constexpr (D == 3) {
        if (tree.nodes.size() > 1 && contains(tree.nodes[0], p)) {
            const std::array<double, 3> q = {double(p[0]), double(p[1]), double(p[2])};
            int k = 0;
            double s = 1, w = 0;
            ray_direction(tree, q, k, s);
            if (ray_query<counting>(tree, q, k, s, w, cost))
                return T(w);
        }
    }
    uint32_t stack[max_depth + 2];
    uint32_t top = 0;
    stack[top++] = 0;
    // Leaf terms and closure terms apart: a query at a point of a single-leaf
    // tree then adds exactly as the brute-force sum does.
    T leaves = T(0), closures = T(0);
    while (top > 0) {
        const uint32_t index = stack[--top];
        const WindingNode<T, D>& node = tree.nodes[index];
        if constexpr (counting)
            ++cost->nodes;
        if (!contains(node, p) || (node.count == 0 && closure_holds(tree, index, p))) {
            if (node.boundary_count > 0) {
                closures += closure_sum(tree, node, p);
                if constexpr (counting)
                    cost->closure_terms += D == 2 ? node.boundary_count : node.boundary_count - 1;
            }
        } else if (node.count > 0) {
            leaves = leaf_sum(leaves, tree, node, p);
            if constexpr (counting)
                cost->simplex_terms += node.count;
        } else {
            stack[top++] = node.first;
            stack[top++] = index + 1;
        }
    }
    return (leaves + closures) / two_pi<T>;
}

}  // namespace

namespace {

// The mesh's distinct vertices into the tree, its simplices as their indices
// there: both builds start from these.
template <typename T, std::size_t Dim>
std::vector<uint32_t> merged_simplices(WindingTree<T, Dim>& tree, const T* vertices, uint32_t n,
                                       const uint32_t* simplices, uint32_t m) {
    const std::vector<uint32_t> index = merge_vertices<T, Dim>(vertices, n, tree.vertices);
    std::vector<uint32_t> merged(std::size_t(m) * Dim);
    for (std::size_t i = 0; i < merged.size(); ++i)
        merged[i] = index[simplices[i]];
    return merged;
}

// What the queries need beyond the nodes: the cone's axis of an open mesh.
template <typename T, std::size_t Dim>
void finish_tree(WindingTree<T, Dim>& tree) {
    if constexpr (Dim == 3)
        if (!tree.nodes.empty() && tree.nodes[0].boundary_count > 0) {
            tree.cone_axis = cone_axis(tree);
            const WindingNode<T, Dim>& root = tree.nodes[0];
            for (uint32_t i = 0; i + 1 < root.boundary_count; ++i)
                if (tree.boundary.weight[root.boundary_first + i] == T(0))
                    tree.cone_walk_ends.push_back(i);
        }
}

}  // namespace

template <typename T, std::size_t Dim>
WindingTree<T, Dim> build_winding_tree(const T* vertices, uint32_t n, const uint32_t* simplices,
                                       uint32_t m, uint32_t leaf_size) {
    WindingTree<T, Dim> tree;
    Builder<T, Dim>(tree, merged_simplices(tree, vertices, n, simplices, m), leaf_size).run();
    finish_tree(tree);
    return tree;
}

template <typename T, std::size_t Dim>
WindingTree<T, Dim> build_winding_tree(const T* vertices, uint32_t n, const uint32_t* simplices, uint32_t m,
                                       uint32_t leaf_size, uint32_t levels, const WindingTaskRunner& run) {
    WindingTree<T, Dim> tree;
    Builder<T, Dim>(tree, merged_simplices(tree, vertices, n, simplices, m), leaf_size).run(levels, run);
    finish_tree(tree);
    return tree;
}

template <typename T, std::size_t Dim>
T winding_number(const WindingTree<T, Dim>& tree, const std::array<T, Dim>& p) {
    return traverse<false>(tree, p, nullptr);
}

template <typename T, std::size_t Dim>
void winding_numbers(const WindingTree<T, Dim>& tree, const T* points, uint32_t count, T* out) {
    for (uint32_t i = 0; i < count; ++i) {
        std::array<T, Dim> p;
        for (std::size_t a = 0; a < Dim; ++a)
            p[a] = points[Dim * i + a];
        out[i] = traverse<false>(tree, p, nullptr);
    }
}

bool allow_fused_winding_arithmetic(bool allowed) {
    return fused_allowed.exchange(allowed);
}

template <typename T, std::size_t Dim>
WindingQueryCost winding_query_cost(const WindingTree<T, Dim>& tree, const std::array<T, Dim>& p) {
    WindingQueryCost cost;
    traverse<true>(tree, p, &cost);
    return cost;
}

#define KEL_INSTANTIATE(T, D)                                                                \
    template WindingTree<T, D> build_winding_tree<T, D>(const T*, uint32_t, const uint32_t*, \
                                                        uint32_t, uint32_t);                 \
    template WindingTree<T, D> build_winding_tree<T, D>(const T*, uint32_t, const uint32_t*, \
                                                        uint32_t, uint32_t, uint32_t,        \
                                                        const WindingTaskRunner&);           \
    template T winding_number<T, D>(const WindingTree<T, D>&, const std::array<T, D>&);      \
    template void winding_numbers<T, D>(const WindingTree<T, D>&, const T*, uint32_t, T*);   \
    template WindingQueryCost winding_query_cost<T, D>(const WindingTree<T, D>&,             \
                                                       const std::array<T, D>&);
KEL_INSTANTIATE(float, 2)
KEL_INSTANTIATE(double, 2)
KEL_INSTANTIATE(float, 3)
KEL_INSTANTIATE(double, 3)
#undef KEL_INSTANTIATE

}  // namespace kel
