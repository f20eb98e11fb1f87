// Winding numbers, summed over the simplices in index order. The geometry of
// each term is computed for a batch of simplices at a time in straight-line
// loops that vectorise (with AVX2 and FMA where the processor has them); the
// atan2 terms are then added one by one in order, so the result is the same
// as a term-by-term loop.
#include "winding_number.h"

#include "winding_terms.h"

namespace kel {

namespace {

// Sums the terms of all simplices in batches (the terms vectorise), adding
// them one by one in simplex order.
template <typename T, int D, typename TermsOf>
T batched_winding_number(const T* vertices, const uint32_t* simplices, uint32_t count,
                         const std::array<T, D>& p, TermsOf terms_of) {
    Corners<T, D, D> corners;
    Terms<T> terms;
    T sum = T(0);
    for (uint32_t first = 0; first < count; first += batch) {
        const uint32_t n = count - first < batch ? count - first : batch;
        gather(vertices, simplices, first, n, p, corners);
        terms_of(corners, n, terms);
        sum = add_terms(sum, terms, n);
    }
    return sum / two_pi<T>;
}

}  // namespace

template <typename T>
T winding_number_2d(const T* vertices, const uint32_t* simplices, uint32_t count,
                    const std::array<T, 2>& p) {
    return batched_winding_number<T, 2>(
        vertices, simplices, count, p,
        [](const Corners<T, 2, 2>& c, uint32_t n, Terms<T>& t) { angle_terms(c, n, t); });
}

template <typename T>
T winding_number_3d(const T* vertices, const uint32_t* simplices, uint32_t count,
                    const std::array<T, 3>& p) {
    return batched_winding_number<T, 3>(
        vertices, simplices, count, p,
        [](const Corners<T, 3, 3>& c, uint32_t n, Terms<T>& t) { solid_angle_terms(c, n, t); });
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
