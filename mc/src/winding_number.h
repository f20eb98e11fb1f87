// Generalized winding numbers of a point with respect to a segment soup (2D)
// or a triangle soup (3D), and the normalisation they are built on.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace kel {

/// v divided componentwise by its length; a zero vector gives NaN components.
template <typename T, std::size_t D>
inline std::array<T, D> normalize(const std::array<T, D>& v) {
    T length2 = T(0);
    for (std::size_t i = 0; i < D; ++i)
        length2 += v[i] * v[i];
    const T length = std::sqrt(length2);
    std::array<T, D> r;
    for (std::size_t i = 0; i < D; ++i)
        r[i] = v[i] / length;
    return r;
}

/// Normalises v in place like `normalize`; returns false (v unchanged) when v
/// has no direction in precision T: zero, or its squared length underflows.
template <typename T, std::size_t D>
inline bool normalize_if_nonzero(std::array<T, D>& v) {
    T length2 = T(0);
    for (std::size_t i = 0; i < D; ++i)
        length2 += v[i] * v[i];
    if (!(length2 > T(0)))
        return false;
    const T length = std::sqrt(length2);
    for (std::size_t i = 0; i < D; ++i)
        v[i] = v[i] / length;
    return true;
}

/// Winding number of p with respect to `count` oriented segments (#S by 2
/// indices into #V by 2 `vertices`): +1 inside counter-clockwise loops.
/// A segment with an end point at p contributes 0.
template <typename T>
T winding_number_2d(const T* vertices, const uint32_t* simplices, uint32_t count,
                    const std::array<T, 2>& p);

/// Winding number of p with respect to `count` triangles (#F by 3 indices into
/// #V by 3 `vertices`): +1 inside meshes with outward normals (B-A)x(C-A).
/// A triangle with a corner at p contributes 0.
template <typename T>
T winding_number_3d(const T* vertices, const uint32_t* simplices, uint32_t count,
                    const std::array<T, 3>& p);

}  // namespace kel
