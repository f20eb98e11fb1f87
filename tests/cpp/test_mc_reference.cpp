// Seeded Monte-Carlo results stay bit for bit what they were: each kernel's
// output for a fixed seed, shape and grid is pinned by a 64-bit FNV-1a digest
// of its bytes, stored in tests/data/reference/mc_seeded.txt. Rewrite that file
// (KEL_WRITE_REFERENCE=1 ./test_mc_reference) only for an intended change of
// the samples or their arithmetic.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kel/mc_seeded.h"
#include "mc_data.h"

namespace {

const std::string reference_path = kel_test::data_path("reference/mc_seeded.txt");

template <typename T>
uint64_t digest(const std::vector<T>& values) {
    uint64_t h = 1469598103934665603ull;
    const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
    for (size_t i = 0; i < values.size() * sizeof(T); ++i) {
        h ^= bytes[i];
        h *= 1099511628211ull;
    }
    return h;
}

template <typename T>
std::vector<T> random_values(size_t count, uint32_t seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<T> values(count);
    for (auto& v : values)
        v = T(u(engine));
    return values;
}

// Coordinates scaled uniformly into [-0.8, 0.8] per axis (dim per vertex).
template <typename T>
std::vector<T> fitted(const std::vector<double>& coordinates, size_t dim) {
    std::vector<double> lo(dim, 1e300), hi(dim, -1e300);
    for (size_t i = 0; i < coordinates.size(); ++i) {
        lo[i % dim] = std::min(lo[i % dim], coordinates[i]);
        hi[i % dim] = std::max(hi[i % dim], coordinates[i]);
    }
    double extent = 0;
    for (size_t a = 0; a < dim; ++a)
        extent = std::max(extent, hi[a] - lo[a]);
    std::vector<T> out(coordinates.size());
    for (size_t i = 0; i < coordinates.size(); ++i)
        out[i] = T((coordinates[i] - 0.5 * (lo[i % dim] + hi[i % dim])) * 1.6 / extent);
    return out;
}

// Digest of every seeded kernel's output, by name: both precisions, 2D with
// each sampling flag combination, 3D with and without adaptive sampling.
template <typename T>
void add_digests(std::map<std::string, uint64_t>& out) {
    const std::string p = sizeof(T) == 4 ? "f32" : "f64";
    const kel::Filter<T> filter{kel::FilterKind::Box, T(0.09), T(0)};

    const kel_test::Polygon polygon = kel_test::load_polygon("che_110m");
    const std::vector<T> v2 = fitted<T>(polygon.vertices, 2);
    const auto n2 = uint32_t(v2.size() / 2), m2 = uint32_t(polygon.segments.size() / 2);
    const uint32_t h = 19, w = 23;
    const std::vector<T> tangent2 = random_values<T>(v2.size(), 1), adjoint2 = random_values<T>(h * w, 2);
    for (const kel::SamplingFlags flags : {0, 1, 2, 3}) {
        const kel::SamplingOptions options{5, flags};
        const std::string f = "_flags" + std::to_string(flags);
        std::vector<T> occ(h * w), d_occ(h * w), d_v(v2.size());
        kel::voxelize_mc_2d_seeded(3u, v2.data(), n2, polygon.segments.data(), m2, occ.data(), h, w, options,
                                   filter);
        kel::voxelize_forward_mc_2d_seeded(4u, v2.data(), n2, polygon.segments.data(), m2, occ.data(), h, w,
                                           tangent2.data(), d_occ.data(), options, filter);
        kel::voxelize_backward_mc_2d_seeded(5u, v2.data(), n2, polygon.segments.data(), m2, occ.data(), h, w,
                                            d_v.data(), adjoint2.data(), options, filter);
        out["mc_2d_" + p + f] = digest(occ);
        out["forward_mc_2d_" + p + f] = digest(d_occ);
        out["backward_mc_2d_" + p + f] = digest(d_v);
    }

    const kel_test::Mesh mesh = kel_test::load_obj("spot");
    const std::vector<T> v3 = fitted<T>(mesh.vertices, 3);
    const auto n3 = uint32_t(v3.size() / 3), m3 = uint32_t(mesh.triangles.size() / 3);
    const uint32_t d = 7, hh = 9, ww = 8;
    const std::vector<T> tangent3 = random_values<T>(v3.size(), 3), adjoint3 = random_values<T>(d * hh * ww, 4);
    for (const kel::SamplingFlags flags : {0, 1}) {
        const std::string f = "_flags" + std::to_string(flags);
        std::vector<T> occ(d * hh * ww);
        kel::voxelize_mc_3d_seeded(6u, v3.data(), n3, mesh.triangles.data(), m3, occ.data(), d, hh, ww,
                                   kel::SamplingOptions{4, flags}, filter);
        out["mc_3d_" + p + f] = digest(occ);
    }
    std::vector<T> occ(d * hh * ww), d_occ(d * hh * ww), d_v(v3.size());
    kel::voxelize_forward_mc_3d_seeded(7u, v3.data(), n3, mesh.triangles.data(), m3, occ.data(), d, hh, ww,
                                       tangent3.data(), d_occ.data(), 2, filter);
    kel::voxelize_backward_mc_3d_seeded(8u, v3.data(), n3, mesh.triangles.data(), m3, occ.data(), d, hh, ww,
                                        d_v.data(), adjoint3.data(), 2, filter);
    out["forward_mc_3d_" + p] = digest(d_occ);
    out["backward_mc_3d_" + p] = digest(d_v);
}

TEST(MonteCarloReference, SeededResultsAreUnchanged) {
    std::map<std::string, uint64_t> now;
    add_digests<float>(now);
    add_digests<double>(now);
    if (const char* write = std::getenv("KEL_WRITE_REFERENCE"); write && std::string(write) == "1") {
        std::ofstream file(reference_path);
        file << "# name digest (FNV-1a 64 of the output bytes)\n";
        for (const auto& [name, value] : now)
            file << name << ' ' << value << '\n';
        GTEST_SKIP() << "reference written to " << reference_path;
    }
    std::ifstream file(reference_path);
    ASSERT_TRUE(file) << reference_path;
    std::map<std::string, uint64_t> stored;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream in(line);
        std::string name;
        uint64_t value = 0;
        in >> name >> value;
        stored[name] = value;
    }
    ASSERT_EQ(stored.size(), now.size());
    for (const auto& [name, value] : now)
        EXPECT_EQ(value, stored[name]) << name;
}

}  // namespace
