// Inputs of the seeded Monte-Carlo tests: shapes fitted into the grid and
// reproducible tangents and adjoints.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace kel_test {

/// `count` values uniform in [-1, 1) from a standard engine seeded with `seed`.
template <typename T>
std::vector<T> random_values(std::size_t count, uint32_t seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<T> values(count);
    for (auto& v : values)
        v = T(u(engine));
    return values;
}

/// Coordinates (dim per vertex) scaled uniformly and centred into [-0.8, 0.8] per axis.
template <typename T>
std::vector<T> fitted(const std::vector<double>& coordinates, std::size_t dim) {
    std::vector<double> lo(dim, 1e300), hi(dim, -1e300);
    for (std::size_t i = 0; i < coordinates.size(); ++i) {
        lo[i % dim] = std::min(lo[i % dim], coordinates[i]);
        hi[i % dim] = std::max(hi[i % dim], coordinates[i]);
    }
    double extent = 0;
    for (std::size_t a = 0; a < dim; ++a)
        extent = std::max(extent, hi[a] - lo[a]);
    std::vector<T> out(coordinates.size());
    for (std::size_t i = 0; i < coordinates.size(); ++i)
        out[i] = T((coordinates[i] - 0.5 * (lo[i % dim] + hi[i % dim])) * 1.6 / extent);
    return out;
}

}  // namespace kel_test
