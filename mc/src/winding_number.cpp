#include "kel/winding_number.h"

#include "kel/types.h"

namespace kel {

namespace {

template <typename T>
constexpr T two_pi = T(6.283185307179586);

}  // namespace

template <typename T>
T winding_number_2d(const T* vertices, const uint32_t* simplices, uint32_t count,
                    const std::array<T, 2>& p) {
    T sum = T(0);
    for (uint32_t s = 0; s < count; ++s) {
        const T* A = vertices + 2 * simplices[2 * s];
        const T* B = vertices + 2 * simplices[2 * s + 1];
        std::array<T, 2> a{A[0] - p[0], A[1] - p[1]};
        std::array<T, 2> b{B[0] - p[0], B[1] - p[1]};
        // A sample on an end point has no angle there; its term is 0 rather
        // than NaN (test_mc_primitives.cpp, PointOnAVertexGetsTheInteriorAngle).
        if (!normalize_if_nonzero(a) || !normalize_if_nonzero(b))
            continue;
        const T cross = b[1] * a[0] - b[0] * a[1];
        const T dot = b[0] * a[0] + b[1] * a[1];
        sum += std::atan2(cross, dot);
    }
    return sum / two_pi<T>;
}

template <typename T>
T winding_number_3d(const T* vertices, const uint32_t* simplices, uint32_t count,
                    const std::array<T, 3>& p) {
    T sum = T(0);
    for (uint32_t s = 0; s < count; ++s) {
        const T* A = vertices + 3 * simplices[3 * s];
        const T* B = vertices + 3 * simplices[3 * s + 1];
        const T* C = vertices + 3 * simplices[3 * s + 2];
        Vec3<T> a{A[0] - p[0], A[1] - p[1], A[2] - p[2]};
        Vec3<T> b{B[0] - p[0], B[1] - p[1], B[2] - p[2]};
        Vec3<T> c{C[0] - p[0], C[1] - p[1], C[2] - p[2]};
        // As in 2D: a corner at the sample contributes 0, not NaN.
        if (!normalize_if_nonzero(a) || !normalize_if_nonzero(b) || !normalize_if_nonzero(c))
            continue;
        // Half the signed solid angle: tan(omega/2) = c.(a x b) / (1 + a.b + b.c + c.a).
        const Vec3<T> k = cross_compensated(a, b);
        const T num = c[0] * k[0] + c[1] * k[1] + c[2] * k[2];
        const T ab = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
        const T bc = b[0] * c[0] + b[1] * c[1] + b[2] * c[2];
        const T ca = c[0] * a[0] + c[1] * a[1] + c[2] * a[2];
        const T den = ((ab + T(1)) + bc) + ca;
        sum += std::atan2(num, den);
    }
    return sum / two_pi<T>;
}

template float winding_number_2d<float>(const float*, const uint32_t*, uint32_t,
                                        const std::array<float, 2>&);
template double winding_number_2d<double>(const double*, const uint32_t*, uint32_t,
                                          const std::array<double, 2>&);
template float winding_number_3d<float>(const float*, const uint32_t*, uint32_t,
                                        const std::array<float, 3>&);
template double winding_number_3d<double>(const double*, const uint32_t*, uint32_t,
                                          const std::array<double, 3>&);

}  // namespace kel
