// Statistics of raster values over one feature's cells, as the cells' lists
// give them (row, column, fraction of the cell inside): coverage-weighted
// sums and moments, extremes and the coverage of each distinct value, read
// from the raster where it lies (any numeric type, any strides), one pass
// over the cells per step of a raster with leading dimensions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <unordered_map>
#include <vector>

#include "kel/cell_lists.h"
#include "kel/scheduler.h"

namespace kel::zonal {

/// The element types a raster may hold.
enum class ValueType : uint8_t { Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float32, Float64, Bool };

/// Values of `steps` planes of rows x columns, each element at
/// data + step * step_stride + row * row_stride + col * col_stride (strides in elements).
struct Plane {
    const void* data = nullptr;
    ValueType type = ValueType::Float64;
    int64_t steps = 1, step_stride = 0, row_stride = 0, col_stride = 1;
    const uint8_t* mask = nullptr;  ///< cells left out where nonzero (same layout, its own strides), or null
    int64_t mask_step_stride = 0, mask_row_stride = 0, mask_col_stride = 0;
    bool has_nodata = false;  ///< cells equal to nodata are left out (NaN always is)
    double nodata = 0.0;
    int64_t first_row = 0;  ///< the grid row of the planes' row 0 (a strip of a larger raster)
};

/// One feature's cells: #N rows, columns and fractions.
struct FeatureCells {
    const int32_t* row = nullptr;
    const int32_t* col = nullptr;
    const double* fraction = nullptr;
    size_t size = 0;
};

/// What a step's accumulation keeps beyond the sums.
struct Wanted {
    bool histogram = false;  ///< coverage per distinct value (mode, quantiles, frac, ...)
    bool valid = false;      ///< which cells counted (for per-cell lists)
};

/// A distinct value and its summed coverage: of the fractions c_i, and of c_i w_i.
struct ValueCover {
    double value, coverage, weighted;
};

/// Coverage per distinct value, gathered cell by cell without the cells'
/// places. Entries come in the order of their cells; `settle` sorts them
/// by value (stably) and sums each value's in that order, so that gathering
/// in pieces, appended and settled in the cells' order, gives the bits of
/// gathering at once: the same left fold of the same numbers.
struct Histogram {
    std::vector<ValueCover> entries;  ///< ascending and distinct up to `settled`; then as added
    size_t settled = 0;
    std::vector<size_t> runs;  ///< where each settled histogram appended since then starts
    /// While cells are added: the entry of each value seen, so that few values take one entry each.
    /// Where most cells bring a new value (a continuous field), or past kMostIndexed values, the
    /// cells are appended as they come instead (and sorted when settling).
    std::unordered_map<double, size_t> index;
    size_t indexed_cells = 0;
    bool indexed = true;
    static constexpr size_t kMostIndexed = size_t(1) << 20;

    /// A cell's value and coverage. Equal values' coverage is summed in the order of the cells either way.
    void add(double value, double coverage, double weighted) {
        if (indexed) {
            ++indexed_cells;
            const auto [at, fresh] = index.try_emplace(value, entries.size());
            if (!fresh) {
                ValueCover& e = entries[at->second];
                e.coverage += coverage;
                e.weighted += weighted;
                return;
            }
            if (index.size() > kMostIndexed || (index.size() >= 1024 && 2 * index.size() > indexed_cells)) {
                indexed = false;
                std::unordered_map<double, size_t>().swap(index);
            }
        }
        entries.push_back({value, coverage, weighted});
    }
    /// Appends a settled histogram of later cells; settles when the entries
    /// have doubled since the last time, so that its size stays within
    /// about twice the distinct values. Appended runs are merged, not sorted.
    void append(const Histogram& later);
    /// Sorts the entries by value and sums equal ones, in their order.
    void settle();
};

/// What a settled histogram says of a feature's values.
struct Distribution {
    double mode, minority, variety;  ///< the most covered value (greatest of equals), the least
                                     ///< covered (least of equals), how many; NaN, NaN, 0 when none
};
Distribution describe(std::span<const ValueCover> settled);

/// The weighted quantile q (0..1) of a settled histogram's values with
/// positive coverage: linear between values, each value's position set by
/// the coverage of the values below it and its own.
double weighted_quantile(std::span<const ValueCover> settled, double q);

/// A feature's statistics for one step. A cell counts when its fraction is
/// positive and its value is neither masked, NaN nor nodata; weights that are
/// masked, NaN or nodata make the weighted sums NaN.
struct Summary {
    double count = 0, sum = 0;            ///< sum of fractions c_i, of x_i c_i
    double weighted_count = 0, weighted_sum = 0;  ///< sum of c_i w_i, of x_i c_i w_i
    double min = 0, max = 0;              ///< of counted values (NaN when none)
    double variance = 0, weighted_variance = 0;  ///< population, weights c_i (and c_i w_i)
    Histogram histogram;                  ///< counted values' coverage, settled (when histogram)
    std::vector<uint8_t> valid;           ///< per cell, whether it counted (when valid)
};

/// Running weighted mean and sum of squared deviations (West's update):
/// stable where a plain sum of squares would cancel; two merge as Chan's
/// pairwise update does.
struct Moments {
    double weight = 0, mean = 0, squares = 0;

    void add(double x, double w) {
        const double total = weight + w;
        if (total == 0) return;  // a zero weight before any other adds nothing
        const double delta = x - mean;
        const double step = delta * w / total;
        mean += step;
        squares += weight * delta * step;
        weight = total;
    }

    void merge(const Moments& o) {
        if (o.weight == 0) return;
        if (weight == 0) {
            *this = o;
            return;
        }
        const double total = weight + o.weight, delta = o.mean - mean;
        mean += delta * o.weight / total;
        squares += o.squares + delta * delta * weight * o.weight / total;
        weight = total;
    }

    double variance() const { return weight > 0 ? squares / weight : std::numeric_limits<double>::quiet_NaN(); }
};

/// The sums of a feature (or of one band of it) for one step, kept while
/// cells are scanned; the sums of consecutive bands merge into the feature's.
struct Partial {
    double count = 0, sum = 0, weighted_count = 0, weighted_sum = 0;
    double low = std::numeric_limits<double>::infinity(), high = -std::numeric_limits<double>::infinity();
    Moments plain, weighted;

    void merge(const Partial& o);
    /// count, sum, weighted_count, weighted_sum, min, max, variance,
    /// weighted_variance (NaN where nothing counted) into `out`.
    void write(double* out) const;
};

/// One task of a scan: band `band` of `calls[call]`.
struct BandTask {
    uint32_t call;
    int64_t band;
};

/// Scans each task's band (its rows must lie in the planes' rows) and
/// accumulates every step of `raster` over its cells into
/// partials[task * raster.steps + step], tasks spread over `threads` threads
/// of the scheduler (kel/scheduler.h; `poll` may stop it between tasks).
/// Without `moments` the partials' variances are left out (NaN). With
/// `histograms` (one per task and step, as the partials), each band's
/// coverage per distinct value too, settled.
RunEnd scan_bands(std::span<const FeatureBands> calls, std::span<const BandTask> tasks, const Plane& raster,
                  const Plane* weights, std::span<Partial> partials, bool moments, int threads,
                  const std::function<bool(size_t)>& poll = {}, std::span<Histogram> histograms = {});

/// Accumulates the statistics of every step of `raster` over `cells`
/// (`weights`, optional, a single plane of the same rows and columns).
/// The summaries are appended to `out`, one per step.
void summarize(const Plane& raster, const Plane* weights, const FeatureCells& cells, const Wanted& wanted,
               std::vector<Summary>& out);


}  // namespace kel::zonal
