// Random numbers of the Monte-Carlo kernels: one MT19937 engine per kernel
// call and its conversion to uniform numbers in [0, 1).
#pragma once

#include <cstdint>
#include <optional>
#include <random>

namespace kel {

/// The engine of one kernel call: the standard 32-bit Mersenne Twister.
using Engine = std::mt19937;

/// A fresh engine seeded with `seed` by the standard seeding rule.
inline Engine seed_engine(uint32_t seed) { return Engine(seed); }

/// A fresh engine seeded with one value of the platform's non-deterministic source.
inline Engine seed_engine() {
    std::random_device source;
    return seed_engine(static_cast<uint32_t>(source()));
}

/// The engine of one kernel call: seeded by `seed` when given, otherwise
/// from the platform's source.
inline Engine make_engine(const std::optional<uint32_t>& seed) {
    return seed ? seed_engine(*seed) : seed_engine();
}

/// Single precision from one engine output x: (x >> 8) * 2^-24, in [0, 1 - 2^-24].
inline float uniform01(uint32_t x) { return static_cast<float>(x >> 8) * 0x1p-24f; }

/// Double precision from two engine outputs, `a` drawn first: the high 32 of
/// 53 bits come from `b`, the low 21 are the top of `a`; times 2^-53.
inline double uniform01(uint32_t a, uint32_t b) {
    const uint64_t bits = (static_cast<uint64_t>(b) << 21) | (a >> 11);
    return static_cast<double>(bits) * 0x1p-53;
}

/// Engine outputs consumed by one uniform number of precision T.
template <typename T>
inline constexpr unsigned long long draws_per_uniform = sizeof(T) == sizeof(float) ? 1 : 2;

/// Draws one uniform number of precision T from `engine`.
template <typename T>
T uniform01(Engine& engine);

template <>
inline float uniform01<float>(Engine& engine) {
    return uniform01(static_cast<uint32_t>(engine()));
}

template <>
inline double uniform01<double>(Engine& engine) {
    // Two separate statements: the order of the draws is fixed.
    const auto a = static_cast<uint32_t>(engine());
    const auto b = static_cast<uint32_t>(engine());
    return uniform01(a, b);
}

}  // namespace kel
