// Bit set over the cells of a grid, and the boundary mask of adaptive sampling.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "kel/allocator.h"
#include "kel/call.h"
#include "mc_grid.h"

namespace kel {

/// Fixed-size bit set; bit i lives in word i / 64 at position i mod 64.
/// The set does not remember its allocator: `init` and `release` take the same one.
struct BitSet {
    uint32_t word_count = 0;
    uint64_t* words = nullptr;

    /// Allocates (n + 63) / 64 zeroed words; allocation failure throws.
    void init(uint64_t n, Allocator& allocator) {
        word_count = static_cast<uint32_t>((n + 63) / 64);
        const uint64_t bytes = static_cast<uint64_t>(word_count) * 8;
        words = static_cast<uint64_t*>(allocator.allocate(bytes));
        allocator.fill(words, 0, bytes);
    }
    void set(uint32_t i) { words[i / 64] |= uint64_t(1) << (i % 64); }
    bool test(uint32_t i) const { return (words[i / 64] >> (i % 64)) & 1u; }
    /// Gives the words back and forgets them.
    void release(Allocator& allocator) {
        allocator.release(words);
        words = nullptr;
        word_count = 0;
    }
};

/// The cells [begin, end) along each component that a call samples.
template <std::size_t D>
struct SampledBox {
    std::array<uint32_t, D> begin, end;

    /// Cells along component a.
    uint32_t extent(std::size_t a) const { return end[a] - begin[a]; }
    /// Number of cells.
    uint64_t size() const {
        uint64_t n = 1;
        for (std::size_t a = 0; a < D; ++a)
            n *= extent(a);
        return n;
    }
};

/// Sets the bit of every cell of `box` whose half-open interval meets, on
/// every axis, the bounding box of a simplex widened by `radius`; simplices are
/// #S by D indices into #V by D `vertices`. Cell (x, y, z) has bit
/// (z' ny + y') nx + x' of its offsets (x', y', z') in the box and its extents
/// (nx, ny), x first whatever the array order: the order of the occupancy walk.
template <typename T, std::size_t D>
void mark_boundary_cells(const T* vertices, const uint32_t* simplices, uint32_t count,
                         const FrameCells<T, D>& grid, const SampledBox<D>& box, T radius, BitSet& mask) {
    static_assert(D == 2 || D == 3);
    constexpr uint32_t dim = D;
    for (uint32_t s = 0; s < count; ++s) {
        std::array<T, D> lo, hi;
        lo.fill(std::numeric_limits<T>::infinity());
        hi.fill(-std::numeric_limits<T>::infinity());
        for (uint32_t j = 0; j < dim; ++j) {
            const T* v = vertices + dim * simplices[dim * s + j];
            for (std::size_t a = 0; a < D; ++a) {
                if (lo[a] > v[a])
                    lo[a] = v[a];
                if (v[a] > hi[a])
                    hi[a] = v[a];
            }
        }
        std::array<int64_t, D> begin, end;
        bool empty = false;
        for (std::size_t a = 0; a < D; ++a) {
            lo[a] -= radius;
            hi[a] += radius;
            const int32_t il = saturate_i32(std::floor(grid_coordinate(lo[a], grid.size[a])));
            const int32_t ih = saturate_i32(std::floor(grid_coordinate(hi[a], grid.size[a])));
            begin[a] = std::max<int64_t>(il, box.begin[a]);
            end[a] = std::min<int64_t>(int64_t(ih) + 1, box.end[a]);
            empty = empty || begin[a] >= end[a];
        }
        if (empty)
            continue;
        const uint32_t nx = box.extent(0), ny = box.extent(1);
        const int64_t z0 = D == 3 ? box.begin[D - 1] : 0;
        const int64_t z_begin = D == 3 ? begin[D - 1] : 0, z_end = D == 3 ? end[D - 1] : 1;
        for (int64_t z = z_begin; z < z_end; ++z)
            for (int64_t y = begin[1]; y < end[1]; ++y)
                for (int64_t x = begin[0]; x < end[0]; ++x)
                    mask.set((static_cast<uint32_t>(z - z0) * ny + static_cast<uint32_t>(y - box.begin[1])) * nx +
                             static_cast<uint32_t>(x - box.begin[0]));
    }
}

}  // namespace kel
