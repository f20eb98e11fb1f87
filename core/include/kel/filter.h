// Reconstruction filter of the Monte-Carlo kernels.
#pragma once

#include <cstdint>

namespace kel {

/// Filter kinds. The box is the only one; the kind keeps the record open to others.
enum class FilterKind : int32_t { Box = 0 };

/// Filter record handed to every Monte-Carlo kernel.
template <typename T>
struct Filter {
    FilterKind kind;  ///< Box
    T radius;         ///< half-width of the box in world units
    T sigma;          ///< unused by the box; set to 0

    /// Weight of the offset d (cell centre minus sample), D = 2 or 3 components:
    /// 1/(2 radius)^D inside the open box, 0 outside (or for NaN offsets).
    template <int D>
    T weight(const T* d) const;
};

}  // namespace kel
