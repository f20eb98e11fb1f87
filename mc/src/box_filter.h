// The box filter's weight and the warning about a radius below half a cell.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "kel/filter.h"
#include "kel/logger.h"

namespace kel {

template <typename T>
template <int D>
inline T Filter<T>::weight(const T* d) const {
    static_assert(D == 2 || D == 3, "the box filter is defined in 2D and 3D");
    // Open box: an offset on its boundary, or NaN, does not count.
    bool inside = true;
    for (int a = 0; a < D; ++a)
        inside = inside && radius > std::abs(d[a]);
    T volume;
    if constexpr (D == 2)
        volume = (radius * T(4)) * radius;
    else
        volume = ((radius * T(8)) * radius) * radius;
    // Both quotients are loop-invariant for a fixed filter: the compiler hoists them.
    return inside ? T(1) / volume : T(0) / volume;
}

/// Logs one warning, for the first axis whose half-cell `half_cells[a]` exceeds
/// the filter radius, unless `num_samples` (as requested) is 16 or more.
template <typename T, std::size_t D>
void warn_small_filter_radius(const char* name, uint32_t num_samples,
                              const std::array<T, D>& half_cells, const Filter<T>& filter) {
    if (num_samples >= 16)
        return;
    for (std::size_t a = 0; a < D; ++a) {
        if (half_cells[a] > filter.radius) {
            log(LogLevel::Warn,
                "%s: The filter radius (%f) is smaller than half a voxel in dimension %d (%f). "
                "For low sample counts, this might lead to voxels without valid samples. "
                "Consider increasing the sample count or the filter radius.",
                name, static_cast<double>(filter.radius), static_cast<int>(a),
                static_cast<double>(half_cells[a]));
            return;
        }
    }
}

}  // namespace kel
