// Call records of the kernels built from test vectors.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "kel/call.h"

namespace kel_test {

/// A grid frame with `extents` in array order.
inline kel::GridFrame frame(std::initializer_list<uint32_t> extents, kel::AxisOrder order) {
    kel::GridFrame f;
    f.dim = uint32_t(extents.size());
    uint32_t i = 0;
    for (const uint32_t e : extents)
        f.extents[i++] = e;
    f.order = order;
    return f;
}

/// The frame of a closed-form grid (component k along axis k).
inline kel::GridFrame cf_frame(std::initializer_list<uint32_t> extents) {
    return frame(extents, kel::AxisOrder::Natural);
}

/// The frame of a Monte-Carlo grid (component 0 along the last axis).
inline kel::GridFrame mc_frame(std::initializer_list<uint32_t> extents) {
    return frame(extents, kel::AxisOrder::Reversed);
}

/// The mesh of `vertices` (dim values per vertex) and `simplices` (dim indices each).
template <typename T>
kel::Mesh<T> mesh(const std::vector<T>& vertices, const std::vector<uint32_t>& simplices, uint32_t dim) {
    return {vertices.data(), uint32_t(vertices.size() / dim), simplices.data(), uint32_t(simplices.size() / dim)};
}

/// Box-filter sampling with `count` samples per cell or simplex.
template <typename T>
kel::Sampling<T> sampling(uint32_t count, kel::SamplingFlags flags, T radius,
                          std::optional<uint32_t> seed = std::nullopt) {
    return {kel::SamplingOptions{count, flags}, kel::Filter<T>{kel::FilterKind::Box, radius, T(0)}, seed};
}

}  // namespace kel_test
