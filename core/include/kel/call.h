// The call records of the kernels. Every kernel takes the record of its
// operation (occupancy, forward or backward mode) and, for Monte Carlo, a
// Sampling record: what to compute over, and how to sample, each said once.
// Records borrow the caller's arrays for one call; kernels keep nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "kel/filter.h"
#include "kel/types.h"

namespace kel {

/// Which vertex component runs along which array axis of a grid.
enum class AxisOrder : uint8_t {
    Natural,   ///< component k along array axis k (the closed-form kernels)
    Reversed,  ///< component 0 along the last array axis (the Monte-Carlo kernels)
};

/// The arithmetic of the closed-form kernels.
enum class CellArithmetic : uint8_t {
    /// Degeneracy thresholds of 1e-12 in frame units; whole-cell fills added
    /// piece by piece (kel_ext's functions).
    Fixed,
    /// Thresholds of 1e-14 of the cell (its size or face; kel::cell_eps), so that
    /// errors do not grow with the resolution; cells that no boundary piece
    /// touches hold exact integers (kel/line_fills.h).
    CellExact,
};

/// The frame of a grid over [-1,1]^dim: its cells per array axis, and the
/// window of it that the call's arrays hold (the whole grid unless set).
struct GridFrame {
    uint32_t dim = 0;                      ///< 2 or 3
    uint32_t extents[3] = {1, 1, 1};       ///< array order: (h, w) or (d, h, w)
    AxisOrder order = AxisOrder::Natural;  ///< how vertex components map to array axes
    uint32_t origin[3] = {0, 0, 0};        ///< the window's first cell per array axis
    uint32_t window[3] = {0, 0, 0};        ///< the window's cells per array axis; 0: the whole extent
    CellArithmetic arithmetic = CellArithmetic::Fixed;  ///< closed form only; Monte Carlo ignores it

    /// Cells of the window along array axis i.
    uint32_t window_extent(uint32_t i) const { return window[i] ? window[i] : extents[i]; }
    /// One past the window's last cell along array axis i.
    uint32_t window_end(uint32_t i) const { return origin[i] + window_extent(i); }
    /// Whether the window is the whole grid.
    bool is_whole() const {
        for (uint32_t i = 0; i < dim; ++i)
            if (origin[i] != 0 || window_extent(i) != extents[i])
                return false;
        return true;
    }
    /// Offset in the window's array of cell `index` (array order, inside the window).
    size_t offset(const uint32_t* index) const {
        size_t o = 0;
        for (uint32_t i = 0; i < dim; ++i)
            o = o * window_extent(i) + (index[i] - origin[i]);
        return o;
    }

    /// Array axis of vertex component k.
    uint32_t axis_of(uint32_t k) const { return order == AxisOrder::Natural ? k : dim - 1 - k; }
    /// Cells along the axis of vertex component k.
    uint32_t cells_along(uint32_t k) const { return extents[axis_of(k)]; }
    /// Number of cells (at most max_uint32: the module layer rejects larger grids).
    uint32_t cells() const {
        uint32_t c = 1;
        for (uint32_t i = 0; i < dim; ++i)
            c *= extents[i];
        return c;
    }
};

/// The window of a 3D frame as the kernels address it: cell (X, Y, Z) of the
/// grid is element ((X - x0) * h + (Y - y0)) * w + (Z - z0) of the window's
/// array, for cells inside it.
struct Window {
    uint32_t x0, x1, y0, y1, z0, z1;  ///< [begin, end) per array axis
    uint32_t h, w;                    ///< the window's extents along axes 1 and 2

    explicit Window(const GridFrame& f)
        : x0(f.origin[0]),
          x1(f.window_end(0)),
          y0(f.origin[1]),
          y1(f.window_end(1)),
          z0(f.origin[2]),
          z1(f.window_end(2)),
          h(y1 - y0),
          w(z1 - z0) {}

    /// Offset of the window's first cell of column (X, Y).
    size_t column(uint32_t X, uint32_t Y) const { return (size_t(X - x0) * h + (Y - y0)) * w; }
    /// Whether cell Z of a column lies in the window.
    bool holds_z(uint32_t Z) const { return Z >= z0 && Z < z1; }
};

/// The cells of a frame along each vertex component (rather than each
/// array axis), with their sizes in precision T: what every kernel's geometry
/// works with, whatever its family's axis order.
template <typename T, std::size_t D>
struct FrameCells {
    std::array<uint32_t, D> cells;  ///< cells along vertex component k
    std::array<T, D> size;          ///< cell size 2 / cells[k] along component k

    explicit FrameCells(const GridFrame& frame) {
        for (std::size_t k = 0; k < D; ++k) {
            cells[k] = frame.cells_along(uint32_t(k));
            size[k] = T(2) / T(cells[k]);
        }
    }
};

/// The boundary mesh of a call.
template <typename T>
struct Mesh {
    const T* vertices = nullptr;          ///< #V by dim vertex positions, row-major
    uint32_t num_vertices = 0;            ///< #V
    const uint32_t* simplices = nullptr;  ///< #S by dim vertex indices (each below #V), row-major
    uint32_t num_simplices = 0;           ///< #S
};

/// Occupancy: adds the grid of `mesh` into `occupancy`.
template <typename T>
struct OccupancyCall {
    Mesh<T> mesh;
    GridFrame grid;
    T* occupancy = nullptr;  ///< the grid's cells in array order, added into
};

/// Forward mode: adds J * d_vertices into d_occupancy.
template <typename T>
struct ForwardCall {
    Mesh<T> mesh;
    GridFrame grid;
    const T* d_vertices = nullptr;  ///< #V by dim vertex tangent
    T* d_occupancy = nullptr;       ///< grid tangent, added into
};

/// Backward mode: adds J^T * d_occupancy into d_vertices.
template <typename T>
struct BackwardCall {
    Mesh<T> mesh;
    GridFrame grid;
    const T* d_occupancy = nullptr;  ///< grid adjoint
    T* d_vertices = nullptr;         ///< #V by dim vertex adjoint, added into
};

/// How a Monte-Carlo kernel samples.
template <typename T>
struct Sampling {
    SamplingOptions options;       ///< samples per cell (occupancy) or per simplex (derivatives), flags
    Filter<T> filter;              ///< reconstruction filter
    std::optional<uint32_t> seed;  ///< engine seed; empty: one value from the platform's random source
    /// Occupancy only: cut each cell at the edges of the filter boxes that cross
    /// it and sample the pieces apart, so that a constant field comes out exact
    /// whatever the box's reach in cells (the plain splat is exact only where
    /// box edges fall on cell or stratum edges).
    bool cut_at_box_edges = false;
    /// Occupancy: only cells [first, end) along array axis 0 draw samples (they
    /// still splat into every cell of the window they reach); a band of a
    /// grid draws its own rows' samples into a window of them and their reach.
    std::array<uint32_t, 2> sampled_rows = {0, UINT32_MAX};
    /// Occupancy, adaptive: the simplices (#near by dim vertex indices) that
    /// can mark the sampled cells as near the mesh, when the caller has
    /// narrowed them to a band's; none: every simplex of the call's mesh.
    const uint32_t* near_simplices = nullptr;
    uint32_t num_near = 0;
    /// Backward mode: the vertex adjoints of `num_bands` bands of cells in
    /// one pass over the samples. A cell's terms go to band_adjoints[b] of
    /// the band b that holds it (window cells [band_ends[b - 1],
    /// band_ends[b]) in array order, from 0), in the order a pass over that
    /// band's rows alone adds them; none: every term to the call's d_vertices.
    T* const* band_adjoints = nullptr;
    const size_t* band_ends = nullptr;
    uint32_t num_bands = 0;
};

}  // namespace kel
