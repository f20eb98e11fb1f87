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
#include <sstream>
#include <string>
#include <vector>

#include "kel/mc.h"
#include "kernel_calls.h"
#include "mc_data.h"
#include "mc_inputs.h"

namespace {

// Resolved once; write mode writes this same file and a normal run reads it.
const std::string reference_path = kel_test::data_path("reference/mc_seeded.txt");

template <typename T>
uint64_t digest(const std::vector<T>& values) {
    // FNV-1a 64-bit starts from the standard offset basis. For each byte it xors the byte in and
    // multiplies by the FNV prime, wrapping modulo 2^64. Because raw bytes are hashed, any bit
    // change in any value alters the digest, a flipped sign of zero included, and the result
    // follows the machine's byte order.
    uint64_t h = 1469598103934665603ull;
    const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
    for (size_t i = 0; i < values.size() * sizeof(T); ++i) {
        h ^= bytes[i];
        h *= 1099511628211ull;
    }
    return h;
}

// Digest of every seeded kernel's output, by name: both precisions, 2D with
// each sampling flag combination, 3D with and without adaptive sampling.
template <typename T>
void add_digests(std::map<std::string, uint64_t>& out) {
    // The precision tag keeps float and double entries apart in the shared map, as in
    // mc_2d_f32_flags3.
    const std::string p = sizeof(T) == 4 ? "f32" : "f64";
    const T radius = T(0.09);

    const kel_test::Polygon polygon = kel_test::load_polygon("che_110m");
    const std::vector<T> v2 = kel_test::fitted<T>(polygon.vertices, 2);
    const kel::Mesh<T> m2 = kel_test::mesh(v2, polygon.segments, 2);
    // The 2D grid is 19 rows by 23 columns, passed to mc_frame rows first.
    const uint32_t h = 19, w = 23;
    const kel::GridFrame f2 = kel_test::mc_frame({h, w});
    // The tangent and adjoint inputs come from fixed seeds, so they repeat exactly between runs,
    // and so do the outputs built from them.
    const std::vector<T> tangent2 = kel_test::random_values<T>(v2.size(), 1);
    const std::vector<T> adjoint2 = kel_test::random_values<T>(h * w, 2);
    // All four flag values are covered in 2D, which gives twelve 2D keys per precision.
    for (const kel::SamplingFlags flags : {0, 1, 2, 3}) {
        const std::string f = "_flags" + std::to_string(flags);
        std::vector<T> occ(h * w), d_occ(h * w), d_v(v2.size());
        kel::voxelize_mc_2d(kel::OccupancyCall<T>{m2, f2, occ.data()}, kel_test::sampling(5, flags, radius, 3u));
        kel::voxelize_forward_mc_2d(kel::ForwardCall<T>{m2, f2, tangent2.data(), d_occ.data()},
                                    kel_test::sampling(5, flags, radius, 4u));
        kel::voxelize_backward_mc_2d(kel::BackwardCall<T>{m2, f2, adjoint2.data(), d_v.data()},
                                     kel_test::sampling(5, flags, radius, 5u));
        out["mc_2d_" + p + f] = digest(occ);
        out["forward_mc_2d_" + p + f] = digest(d_occ);
        out["backward_mc_2d_" + p + f] = digest(d_v);
    }

    const kel_test::Mesh mesh = kel_test::load_obj("spot");
    const std::vector<T> v3 = kel_test::fitted<T>(mesh.vertices, 3);
    const kel::Mesh<T> m3 = kel_test::mesh(v3, mesh.triangles, 3);
    const uint32_t d = 7, hh = 9, ww = 8;
    const kel::GridFrame f3 = kel_test::mc_frame({d, hh, ww});
    const std::vector<T> tangent3 = kel_test::random_values<T>(v3.size(), 3);
    const std::vector<T> adjoint3 = kel_test::random_values<T>(d * hh * ww, 4);
    // In 3D only flags 0 and 1 are pinned for occupancy. The forward and backward kernels below
    // run once, with flags 0.
    for (const kel::SamplingFlags flags : {0, 1}) {
        const std::string f = "_flags" + std::to_string(flags);
        std::vector<T> occ(d * hh * ww);
        kel::voxelize_mc_3d(kel::OccupancyCall<T>{m3, f3, occ.data()}, kel_test::sampling(4, flags, radius, 6u));
        out["mc_3d_" + p + f] = digest(occ);
    }
    std::vector<T> d_occ(d * hh * ww), d_v(v3.size());
    kel::voxelize_forward_mc_3d(kel::ForwardCall<T>{m3, f3, tangent3.data(), d_occ.data()},
                                kel_test::sampling(2, 0, radius, 7u));
    kel::voxelize_backward_mc_3d(kel::BackwardCall<T>{m3, f3, adjoint3.data(), d_v.data()},
                                 kel_test::sampling(2, 0, radius, 8u));
    out["forward_mc_3d_" + p] = digest(d_occ);
    out["backward_mc_3d_" + p] = digest(d_v);
}

TEST(MonteCarloReference, SeededResultsAreUnchanged) {
    // std::map keeps the names sorted, so a written file always lists them in the same order.
    std::map<std::string, uint64_t> now;
    add_digests<float>(now);
    add_digests<double>(now);
    // When KEL_WRITE_REFERENCE is exactly "1", the digests replace the file and the test is
    // skipped, so a writing run never counts as a pass.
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
    // Blank lines and lines starting with # are ignored. Every other line holds a name followed by
    // its decimal digest.
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream in(line);
        std::string name;
        uint64_t value = 0;
        in >> name >> value;
        stored[name] = value;
    }
    // Equal sizes catch added or dropped kernels. A name absent from the file then reads as 0
    // through operator[] and fails its comparison.
    ASSERT_EQ(stored.size(), now.size());
    for (const auto& [name, value] : now)
        EXPECT_EQ(value, stored[name]) << name;
}

}  // namespace
