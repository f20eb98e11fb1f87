// Sparse coverage of one feature: the closed-form 2D kernel run over the
// windows of a feature's parts in bands of rows, its cells above a threshold
// appended to coordinate lists. No dense array of the feature's whole window
// exists: a country with islands on both sides of the grid covers two small
// windows, not the width between them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "kel/call.h"
#include "kel/scheduler.h"

namespace kel {

/// Cells [r0, r1) x [c0, c1) of a frame.
struct CellBox {
    int64_t r0, r1, c0, c1;
};

/// The boxes joined until none overlap: each result is the bounding box of a
/// group of boxes, so that no cell lies in two of them. Sorted by first column.
std::vector<CellBox> disjoint_boxes(std::vector<CellBox> boxes);

/// Memory of cell lists. Large lists get mapped regions that are kept when
/// released and handed out again (fresh pages cost the system's clearing of
/// them on first touch); small ones use malloc.
namespace cell_memory {

/// Memory for `bytes` of values.
void* allocate(size_t bytes);
/// Gives back what allocate or grow returned (null: nothing).
void release(void* values) noexcept;
/// `values` (`used` bytes of them) with room for `bytes`; a mapped region
/// grows where it lies, without copying.
void* grow(void* values, size_t used, size_t bytes);
/// Keeps the first `used` bytes of values; a region's unused end is given back.
void trim(void* values, size_t used);
/// Starts (true) or ends (false) a run in which released lists are kept up
/// to a larger bound (a caller releasing each feature's lists before the
/// next ones); when the last run ends, what is kept beyond the smaller bound
/// is given back to the system.
void reuse_released(bool start);

}  // namespace cell_memory

/// A growing array of cell values, handed over to its next owner without a copy.
template <typename T>
struct CellColumn {
    T* data = nullptr;
    size_t size = 0, capacity = 0;

    CellColumn() = default;
    CellColumn(const CellColumn&) = delete;
    CellColumn& operator=(const CellColumn&) = delete;
    ~CellColumn() { cell_memory::release(data); }

    /// Room for `n` values. Room that is never written costs no memory.
    void reserve(size_t n) {
        if (n <= capacity) return;
        n = std::max(n, capacity * 2);
        data = static_cast<T*>(cell_memory::grow(data, size * sizeof(T), n * sizeof(T)));
        capacity = n;
    }

    /// The values and their count, now the caller's (freed with
    /// cell_memory::release; never null); the column is empty again.
    std::pair<T*, size_t> hand_over() {
        if (!data) reserve(1);
        cell_memory::trim(data, size * sizeof(T));
        T* owned = std::exchange(data, nullptr);
        const size_t n = std::exchange(size, 0);
        capacity = 0;
        return {owned, n};
    }
};

/// Touched cells: feature, grid row and column, fraction.
struct Cells {
    CellColumn<int32_t> feature, row, col;
    CellColumn<double> fraction;

    size_t size() const { return row.size; }
    void resize(size_t n) { feature.size = row.size = col.size = fraction.size = n; }
    void reserve(size_t n) {
        feature.reserve(n);
        row.reserve(n);
        col.reserve(n);
        fraction.reserve(n);
    }
};

/// Cell lists that calls append to.
struct CellLists {
    Cells cells;
    std::mutex busy;  ///< held by a call while it appends, and by whoever takes the lists

    size_t size() {
        const std::lock_guard<std::mutex> held(busy);
        return cells.size();
    }
};

/// One feature's cells to compute: its segments in a 2D frame, its parts'
/// windows and the bands of rows they are computed in.
struct CellListsCall {
    Mesh<double> mesh;           ///< the feature's segments, in the frame's coordinates
    GridFrame grid;              ///< 2D, natural axis order; the whole frame (origin and window unused)
    int64_t out_row = 0;         ///< the frame's first cell in the lists' grid, added to every row
    int64_t out_col = 0;         ///< ... and to every column (rows and columns must fit 32 bits)
    const int64_t* windows = nullptr;  ///< #K by 4 (r0, r1, c0, c1): the parts' windows, may overlap
    size_t num_windows = 0;            ///< #K
    int64_t first_row = 0, end_row = 0;  ///< the bands' rows [first_row, end_row), within the frame
    int64_t band_rows = 1;               ///< rows per band (at least 1)
    double threshold = 0.0;              ///< cells above it are listed
    int32_t feature = 0;                 ///< the feature column's value
};

/// Appends the call's cells to `into`, by row then column, on `threads`
/// threads of the scheduler (kel/scheduler.h: `poll` may stop it between
/// bands, and `into` is then as it was). Every band walks the segments from its own
/// first row, as a dense call of that band would: the values are bit for bit
/// those of voxelize_cf_2d over the band's rows and the windows' columns.
RunEnd coverage_cells_cf(const CellListsCall& call, CellLists& into, int threads,
                         const std::function<bool(size_t)>& poll = {});

/// The same for many features of few bands each, `calls[i]` into `*into[i]`,
/// one feature per task of the scheduler (kel/scheduler.h: `poll` may stop
/// it between features, leaving the later lists empty).
RunEnd coverage_cells_cf_many(std::span<const CellListsCall> calls, std::span<CellLists* const> into, int threads,
                              const std::function<bool(size_t)>& poll = {});

/// A feature's bands of rows, prepared once (each band's segments), then
/// computed one at a time without lists: each band's cells are handed to a
/// visitor line by line and forgotten. Bands and their values are those of
/// coverage_cells_cf on the same call.
class FeatureBands {
public:
    /// visit(context, row, first column, fractions, width): one row of one
    /// window of a band (the lists' grid's row and columns), in the lists'
    /// order; fractions at or below the call's threshold are not cells.
    using LineVisit = void (*)(void* context, int32_t row, int32_t col0, const double* fractions, int64_t width);

    explicit FeatureBands(const CellListsCall& call);
    ~FeatureBands();
    FeatureBands(FeatureBands&&) noexcept;
    FeatureBands& operator=(FeatureBands&&) noexcept;

    int64_t num_bands() const;
    /// Rows [first, end) of a band, in the lists' grid.
    std::pair<int64_t, int64_t> rows(int64_t band) const;
    /// Cells of a band's windows (an upper bound of its cells).
    size_t window_cells(int64_t band) const;
    double threshold() const;
    /// Computes band `band` and visits its lines; safe on several threads at once.
    void scan(int64_t band, LineVisit visit, void* context) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kel
