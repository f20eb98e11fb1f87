// Winding tree against the brute-force sum on the points of a Monte-Carlo
// occupancy pass: stratified samples in every cell of a grid over [-1, 1]^d,
// the shape fitted into [-0.9, 0.9]^d (as tests/meshdata.py fit_into_grid).
//
//   bench_winding_tree [--grids 64,128] [--runs 5] [--brute 1500] [--check 200]
//                      [--dump DIR]
//
// Per shape, grid and precision: build time and size of the tree, query time
// over all points (best and median of the runs; thread CPU time, so other
// load on the machine counts less), the brute-force sum's time per point on
// `--brute` random points of the set (the brute force over all points would
// take hours), their ratio, and the largest error of tree and brute force
// against a long-double sum on `--check` of those points that lie in the
// shape's bounding box grown by 5% (outside it both sums are close to 0).
// --dump writes the 3D points of the first grid and the double tree's winding
// numbers there (points_<mesh>.f64, winding_<mesh>.f64, raw little-endian),
// for bench/bench_winding_tree_igl.py.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "winding_number.h"
#include "kel/winding_tree.h"
#include "mc_data.h"
#include "winding_reference.h"

namespace {

double cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

struct Stats {
    double best, median;
};

Stats stats(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return {times.front(), times[times.size() / 2]};
}

struct Shape {
    std::string name;
    std::size_t dim;
    std::vector<double> vertices;  // fitted into [-0.9, 0.9]^dim
    std::vector<uint32_t> simplices;
};

void fit_into_grid(std::vector<double>& v, std::size_t dim) {
    std::array<double, 3> lo{}, hi{};
    for (std::size_t a = 0; a < dim; ++a) {
        lo[a] = hi[a] = v[a];
        for (std::size_t i = a; i < v.size(); i += dim) {
            lo[a] = std::min(lo[a], v[i]);
            hi[a] = std::max(hi[a], v[i]);
        }
    }
    double extent = 0;
    for (std::size_t a = 0; a < dim; ++a)
        extent = std::max(extent, hi[a] - lo[a]);
    const double scale = 1.8 / extent;
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = (v[i] - (lo[i % dim] + hi[i % dim]) / 2) * scale;
}

// Jittered strata per cell: 2 x 2 x 4 for 16 samples in 3D, 2 x 4 for 8 in 2D.
template <std::size_t D>
std::array<uint32_t, D> strata(uint32_t samples) {
    std::array<uint32_t, D> s;
    s.fill(1);
    for (uint32_t k = samples, a = 0; k > 1; k /= 2, a = (a + 1) % D)
        s[a] *= 2;
    return s;
}

// The samples of cells [first_cell, first_cell + count) in flat order, x fastest.
template <typename T, std::size_t D>
void cell_samples(uint32_t n, uint32_t samples, uint64_t first_cell, uint64_t count,
                  std::mt19937_64& engine, std::vector<T>& out) {
    const std::array<uint32_t, D> s = strata<D>(samples);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double size = 2.0 / n;
    out.clear();
    for (uint64_t c = first_cell; c < first_cell + count; ++c) {
        std::array<uint64_t, D> cell;
        uint64_t rest = c;
        for (std::size_t a = 0; a < D; ++a) {
            cell[a] = rest % n;
            rest /= n;
        }
        for (uint32_t j = 0; j < samples; ++j) {
            uint32_t rest_j = j;
            for (std::size_t a = 0; a < D; ++a) {
                const uint32_t stratum = rest_j % s[a];
                rest_j /= s[a];
                const double t = (stratum + u(engine)) / s[a];
                out.push_back(T(-1.0 + (double(cell[a]) + t) * size));
            }
        }
    }
}

struct Options {
    std::vector<uint32_t> grids{64, 128};
    int runs = 5;
    uint32_t brute = 1500;
    uint32_t check = 200;
    std::string dump;
};

template <typename T, std::size_t D>
void run(const Shape& shape, uint32_t n, uint32_t samples, const Options& options, bool dump) {
    const std::vector<T> vertices(shape.vertices.begin(), shape.vertices.end());
    const auto nv = static_cast<uint32_t>(vertices.size() / D);
    const auto m = static_cast<uint32_t>(shape.simplices.size() / D);
    uint64_t cells = 1;
    for (std::size_t a = 0; a < D; ++a)
        cells *= n;
    const uint64_t points = cells * samples;

    std::vector<double> build_times;
    kel::WindingTree<T, D> tree;
    for (int r = 0; r < options.runs; ++r) {
        const double t0 = cpu_seconds();
        tree = kel::build_winding_tree<T, D>(vertices.data(), nv, shape.simplices.data(), m);
        build_times.push_back(cpu_seconds() - t0);
    }

    // Tree over all points, a slab of cells at a time (the samples of 128^3
    // cells would take 800 MB); only the queries are timed.
    const uint64_t slab = cells / n;
    std::vector<T> buffer, out;
    std::vector<double> query_times;
    std::vector<T> sample_points;  // the brute-force subset, from the first run
    std::vector<T> sample_tree;
    std::mt19937_64 pick(7);
    const double keep = double(options.brute) / double(points);
    std::ofstream points_file, winding_file;
    if (dump) {
        points_file.open(options.dump + "/points_" + shape.name + ".f64", std::ios::binary);
        winding_file.open(options.dump + "/winding_" + shape.name + ".f64", std::ios::binary);
    }
    for (int r = 0; r < options.runs; ++r) {
        std::mt19937_64 engine(12345);
        double seconds = 0;
        for (uint64_t first = 0; first < cells; first += slab) {
            cell_samples<T, D>(n, samples, first, slab, engine, buffer);
            const auto count = static_cast<uint32_t>(buffer.size() / D);
            out.resize(count);
            const double t0 = cpu_seconds();
            kel::winding_numbers(tree, buffer.data(), count, out.data());
            seconds += cpu_seconds() - t0;
            if (r == 0) {
                std::uniform_real_distribution<double> u(0.0, 1.0);
                for (uint32_t i = 0; i < count; ++i)
                    if (u(pick) < keep) {
                        sample_points.insert(sample_points.end(), buffer.begin() + D * i,
                                             buffer.begin() + D * (i + 1));
                        sample_tree.push_back(out[i]);
                    }
                if (dump) {
                    const std::vector<double> p(buffer.begin(), buffer.end());
                    const std::vector<double> w(out.begin(), out.end());
                    points_file.write(reinterpret_cast<const char*>(p.data()),
                                      std::streamsize(p.size() * sizeof(double)));
                    winding_file.write(reinterpret_cast<const char*>(w.data()),
                                       std::streamsize(w.size() * sizeof(double)));
                }
            }
        }
        query_times.push_back(seconds);
    }

    // Brute force on the subset, and errors against the long-double sum.
    const auto subset = static_cast<uint32_t>(sample_tree.size());
    std::vector<double> brute_times;
    std::vector<T> brute(subset);
    const int brute_runs = std::max(1, options.runs / 2);
    for (int r = 0; r < brute_runs; ++r) {
        const double t0 = cpu_seconds();
        for (uint32_t i = 0; i < subset; ++i) {
            std::array<T, D> p;
            std::copy(sample_points.begin() + D * i, sample_points.begin() + D * (i + 1),
                      p.begin());
            brute[i] = kel_test::brute_force<T, D>(vertices, shape.simplices, p);
        }
        brute_times.push_back(cpu_seconds() - t0);
    }
    const std::vector<long double> exact(vertices.begin(), vertices.end());
    std::array<double, D> lo, hi;
    for (std::size_t a = 0; a < D; ++a) {
        lo[a] = hi[a] = shape.vertices[a];
        for (std::size_t i = a; i < shape.vertices.size(); i += D) {
            lo[a] = std::min(lo[a], shape.vertices[i]);
            hi[a] = std::max(hi[a], shape.vertices[i]);
        }
        const double margin = 0.05 * (hi[a] - lo[a]);
        lo[a] -= margin;
        hi[a] += margin;
    }
    double tree_error = 0, brute_error = 0, tree_brute = 0;
    uint32_t checked = 0;
    for (uint32_t i = 0; i < subset; ++i) {
        tree_brute = std::max(tree_brute, double(std::abs(sample_tree[i] - brute[i])));
        std::array<T, D> p;
        std::copy(sample_points.begin() + D * i, sample_points.begin() + D * (i + 1), p.begin());
        bool inside = checked < options.check;
        for (std::size_t a = 0; a < D; ++a)
            inside = inside && double(p[a]) >= lo[a] && double(p[a]) <= hi[a];
        if (!inside)
            continue;
        ++checked;
        const long double ref = kel_test::reference<T, D>(exact, shape.simplices, p);
        tree_error = std::max(tree_error, double(std::abs(sample_tree[i] - ref)));
        brute_error = std::max(brute_error, double(std::abs(brute[i] - ref)));
    }

    const Stats b = stats(build_times), q = stats(query_times), f = stats(brute_times);
    const double tree_per_point_best = q.best / double(points);
    const double tree_per_point_median = q.median / double(points);
    const double brute_per_point_best = f.best / subset;
    const double brute_per_point_median = f.median / subset;
    const double megabytes =
        double(tree.vertices.size() * sizeof(T) + tree.simplices.size() * sizeof(uint32_t) +
               tree.nodes.size() * sizeof(tree.nodes[0]) +
               tree.boundary.weight.size() * (D + 1) * sizeof(T)) /
        1e6;
    std::printf(
        "%-17s %4u^%zu x%-3u %s %9.2e %7.1f %7.1f %5.1f | %8.3f %8.3f %6.2f | %9.1f %9.1f | "
        "%6.0f %6.0f | %8.1e %8.1e %8.1e\n",
        shape.name.c_str(), n, D, samples, std::is_same_v<T, float> ? "f32" : "f64", double(points),
        b.best * 1e3, b.median * 1e3, megabytes, q.best, q.median, 1e-6 / tree_per_point_best,
        brute_per_point_best * 1e6, brute_per_point_median * 1e6,
        brute_per_point_best / tree_per_point_best, brute_per_point_median / tree_per_point_median,
        tree_error, brute_error, tree_brute);
    std::fflush(stdout);
}

std::vector<uint32_t> parse_list(const char* text) {
    std::vector<uint32_t> values;
    for (const char* p = text; *p;) {
        char* end = nullptr;
        values.push_back(static_cast<uint32_t>(std::strtoul(p, &end, 10)));
        p = *end == ',' ? end + 1 : end;
    }
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--grids")
            options.grids = parse_list(argv[i + 1]);
        else if (key == "--runs")
            options.runs = std::atoi(argv[i + 1]);
        else if (key == "--brute")
            options.brute = static_cast<uint32_t>(std::atoi(argv[i + 1]));
        else if (key == "--check")
            options.check = static_cast<uint32_t>(std::atoi(argv[i + 1]));
        else if (key == "--dump")
            options.dump = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }

    std::vector<Shape> shapes;
    for (const char* name : {"boot", "spot", "mountain"}) {
        const kel_test::Mesh mesh = kel_test::load_obj(name);
        shapes.push_back({name, 3, mesh.vertices, mesh.triangles});
    }
    {
        const kel_test::Polygon polygon = kel_test::load_polygon("aus_10m_mainland");
        shapes.push_back({"aus_10m_mainland", 2, polygon.vertices, polygon.segments});
    }
    for (Shape& shape : shapes)
        fit_into_grid(shape.vertices, shape.dim);

    std::printf(
        "times: CPU seconds of one thread; tree over all points, brute force per point on a "
        "random subset\n%-17s %-10s %s %9s %7s %7s %5s | %8s %8s %6s | %9s %9s | %6s %6s | %8s "
        "%8s %8s\n",
        "shape", "grid", "   ", "points", "build", "ms med", "MB", "tree s", "s med", "Mpt/s",
        "brute us", "us med", "ratio", "med", "tree err", "brute er", "tree-bf");
    for (const Shape& shape : shapes)
        for (std::size_t g = 0; g < options.grids.size(); ++g) {
            const bool dump = !options.dump.empty() && g == 0 && shape.dim == 3;
            if (shape.dim == 2) {
                if (g > 0)
                    continue;  // one 2D grid: 64^2 cells, 8 samples
                run<float, 2>(shape, 64, 8, options, false);
                run<double, 2>(shape, 64, 8, options, false);
            } else {
                run<float, 3>(shape, options.grids[g], 16, options, false);
                run<double, 3>(shape, options.grids[g], 16, options, dump);
            }
        }
    return 0;
}
