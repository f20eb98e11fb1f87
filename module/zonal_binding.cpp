// kel._native.zonal_summaries: a feature's statistics of a raster read where
// it lies (kel/zonal_stats.h). The kel package checks its arguments first;
// the checks here keep every read inside the arrays.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "arrays.h"
#include "kel/cell_lists.h"
#include "kel/scheduler.h"
#include "kel/zonal_stats.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kel::binding {

CellListsCall checked_feature_call(const In<double>& vertices, const In<uint32_t>& segments,
                                   const std::vector<int64_t>& shape, const std::vector<int64_t>& origin,
                                   const In<int64_t>& windows, const std::vector<int64_t>& bands, double threshold,
                                   int32_t feature);  // native.cpp

namespace {

using AnyArray = nb::ndarray<nb::ro, nb::device::cpu>;
template <typename T>
using Column = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

zonal::ValueType value_type(const nb::dlpack::dtype& t, const char* name) {
    using zonal::ValueType;
    const auto code = nb::dlpack::dtype_code(t.code);
    if (t.lanes != 1) throw std::invalid_argument(std::string(name) + " must hold plain numbers");
    if (code == nb::dlpack::dtype_code::Bool) return ValueType::Bool;
    if (code == nb::dlpack::dtype_code::Float) {
        if (t.bits == 32) return ValueType::Float32;
        if (t.bits == 64) return ValueType::Float64;
    }
    if (code == nb::dlpack::dtype_code::Int) {
        switch (t.bits) {
            case 8: return ValueType::Int8;
            case 16: return ValueType::Int16;
            case 32: return ValueType::Int32;
            case 64: return ValueType::Int64;
            default: break;
        }
    }
    if (code == nb::dlpack::dtype_code::UInt) {
        switch (t.bits) {
            case 8: return ValueType::UInt8;
            case 16: return ValueType::UInt16;
            case 32: return ValueType::UInt32;
            case 64: return ValueType::UInt64;
            default: break;
        }
    }
    throw std::invalid_argument(std::string(name) + " must hold integers, floats or booleans of a standard size");
}

/// A (steps, rows, cols) array as a plane; `mask` (same shape, one byte per
/// element) marks the cells left out.
zonal::Plane plane_of(const AnyArray& a, const std::optional<AnyArray>& mask, std::optional<double> nodata,
                      const char* name) {
    if (a.ndim() != 3) throw std::invalid_argument(std::string(name) + " must be (steps, rows, cols)");
    zonal::Plane p;
    p.data = a.data();
    p.type = value_type(a.dtype(), name);
    p.steps = int64_t(a.shape(0));
    p.step_stride = a.stride(0);
    p.row_stride = a.stride(1);
    p.col_stride = a.stride(2);
    if (mask) {
        const AnyArray& m = *mask;
        if (m.ndim() != 3 || m.dtype().bits != 8 || m.shape(0) != a.shape(0) || m.shape(1) != a.shape(1) ||
            m.shape(2) != a.shape(2))
            throw std::invalid_argument(std::string(name) + "'s mask must be one byte per cell of the same shape");
        p.mask = static_cast<const uint8_t*>(m.data());
        p.mask_step_stride = m.stride(0);
        p.mask_row_stride = m.stride(1);
        p.mask_col_stride = m.stride(2);
    }
    if (nodata) {
        p.has_nodata = true;
        p.nodata = *nodata;
    }
    return p;
}

/// Columns of the scalar results, in this order, then one per quantile.
enum Scalar { Count, Sum, WeightedCount, WeightedSum, Min, Max, Variance, WeightedVariance, Mode, Minority, Variety,
              NumScalars };

/// Mode, minority, variety and each quantile of a settled histogram into a row of the table
/// (quantiles NaN where nothing counted).
void write_distribution(std::span<const zonal::ValueCover> h, double count, const std::vector<double>& quantiles,
                        double* out) {
    const zonal::Distribution d = zonal::describe(h);
    out[Mode] = d.mode;
    out[Minority] = d.minority;
    out[Variety] = d.variety;
    for (size_t k = 0; k < quantiles.size(); ++k)
        out[NumScalars + k] = count > 0 ? zonal::weighted_quantile(h, quantiles[k]) : std::nan("");
}

/// (values, coverage, weighted coverage) arrays of a settled histogram.
nb::tuple histogram_arrays(std::span<const zonal::ValueCover> h) {
    nb::list arrays;
    for (double zonal::ValueCover::*field :
         {&zonal::ValueCover::value, &zonal::ValueCover::coverage, &zonal::ValueCover::weighted}) {
        auto* data = new double[h.size()];
        for (size_t i = 0; i < h.size(); ++i) data[i] = h[i].*field;
        nb::capsule own(data, [](void* p) noexcept { delete[] static_cast<double*>(p); });
        arrays.append(nb::ndarray<nb::numpy, double, nb::ndim<1>>(data, {h.size()}, own));
    }
    return nb::tuple(arrays);
}

void check_quantiles(const std::vector<double>& quantiles) {
    for (double q : quantiles)
        if (!(q >= 0 && q <= 1)) throw std::invalid_argument("quantiles must lie in [0, 1]");
}

nb::tuple zonal_summaries(const AnyArray& raster, const std::optional<AnyArray>& mask, std::optional<double> nodata,
                          const std::optional<AnyArray>& weights, const std::optional<AnyArray>& weights_mask,
                          std::optional<double> weights_nodata, const Column<int32_t>& row, const Column<int32_t>& col,
                          const Column<double>& fraction, const std::vector<double>& quantiles, bool histogram,
                          bool valid) {
    const zonal::Plane values = plane_of(raster, mask, nodata, "raster");
    std::optional<zonal::Plane> weight_plane;
    if (weights) {
        weight_plane = plane_of(*weights, weights_mask, weights_nodata, "weights");
        if (weights->shape(0) != 1 || weights->shape(1) != raster.shape(1) || weights->shape(2) != raster.shape(2))
            throw std::invalid_argument("weights must be one plane of the raster's rows and columns");
    }
    const size_t n = row.shape(0);
    if (col.shape(0) != n || fraction.shape(0) != n)
        throw std::invalid_argument("row, col and fraction must be of one length");
    const int64_t rows = int64_t(raster.shape(1)), cols = int64_t(raster.shape(2));
    for (size_t i = 0; i < n; ++i)
        if (row(i) < 0 || row(i) >= rows || col(i) < 0 || col(i) >= cols)
            throw std::invalid_argument("a cell lies outside the raster");
    check_quantiles(quantiles);

    const zonal::FeatureCells cells{row.data(), col.data(), fraction.data(), n};
    const zonal::Wanted wanted{histogram || !quantiles.empty(), valid};
    std::vector<zonal::Summary> summaries;
    {
        nb::gil_scoped_release unlocked;
        zonal::summarize(values, weight_plane ? &*weight_plane : nullptr, cells, wanted, summaries);
    }
    const size_t steps = summaries.size(), width = NumScalars + quantiles.size();
    auto* scalars = new double[steps * width];
    nb::capsule owner(scalars, [](void* p) noexcept { delete[] static_cast<double*>(p); });
    for (size_t s = 0; s < steps; ++s) {
        const zonal::Summary& z = summaries[s];
        double* out = scalars + s * width;
        out[Count] = z.count;
        out[Sum] = z.sum;
        out[WeightedCount] = z.weighted_count;
        out[WeightedSum] = z.weighted_sum;
        out[Min] = z.min;
        out[Max] = z.max;
        out[Variance] = z.variance;
        out[WeightedVariance] = z.weighted_variance;
        write_distribution(z.histogram.entries, z.count, quantiles, out);
    }
    nb::ndarray<nb::numpy, double, nb::ndim<2>> table(scalars, {steps, width}, owner);

    nb::list histograms;
    if (histogram) {
        for (zonal::Summary& z : summaries) {
            histograms.append(histogram_arrays(z.histogram.entries));
        }
    }
    nb::object counted = nb::none();
    if (valid) {
        auto* flags = new bool[steps * n];
        for (size_t s = 0; s < steps; ++s)
            for (size_t i = 0; i < n; ++i) flags[s * n + i] = summaries[s].valid[i] != 0;
        nb::capsule own(flags, [](void* p) noexcept { delete[] static_cast<bool*>(p); });
        counted = nb::cast(nb::ndarray<nb::numpy, bool, nb::ndim<2>>(flags, {steps, n}, own));
    }
    return nb::make_tuple(table, histograms, counted);
}

/// Statistics accumulated while the features' cells are scanned, band by
/// band on the scheduler, without cell lists: the features' bands are
/// prepared once, then scanned over the raster (whole, or strip by strip
/// of rows, each band within one strip), each feature's band sums merged
/// in the order of its bands. With `histogram`, each feature's coverage per
/// distinct value too, merged in the same order: the same bits for any
/// number of threads, and as the feature's cell lists give them. A
/// feature's mode, minority, variety and `quantiles` are taken as its last
/// band is merged, and its histograms then let go unless `keep`.
class ZonalScan {
public:
    ZonalScan(const nb::list& features, size_t num_features, int64_t steps, bool histogram,
              const std::vector<double>& quantiles, bool keep)
        : steps_(steps), histogram_(histogram || keep), keep_(keep), quantiles_(quantiles) {
        if (steps < 1) throw std::invalid_argument("steps must be at least 1");
        check_quantiles(quantiles);
        arrays_.reserve(features.size());
        for (nb::handle f : features) {
            const nb::tuple t = nb::cast<nb::tuple>(f);
            if (t.size() != 8)
                throw std::invalid_argument("each feature is (vertices, segments, shape, origin, windows, bands, "
                                            "threshold, feature)");
            arrays_.push_back({nb::cast<In<double>>(t[0]), nb::cast<In<uint32_t>>(t[1]), nb::cast<In<int64_t>>(t[4])});
            const Arrays& a = arrays_.back();
            const int32_t feature = nb::cast<int32_t>(t[7]);
            const auto shape = nb::cast<std::vector<int64_t>>(t[2]), origin = nb::cast<std::vector<int64_t>>(t[3]);
            if (shape.size() == 2 && origin.size() == 2) col_end_ = std::max(col_end_, origin[1] + shape[1]);
            if (feature < 0 || size_t(feature) >= num_features) throw std::invalid_argument("feature out of range");
            calls_.emplace_back(checked_feature_call(a.vertices, a.segments, shape, origin, a.windows,
                                                     nb::cast<std::vector<int64_t>>(t[5]), nb::cast<double>(t[6]),
                                                     feature));
            feature_of_.push_back(feature);
        }
        for (uint32_t c = 0; c < calls_.size(); ++c)
            for (int64_t b = 0; b < calls_[c].num_bands(); ++b) {
                const auto [r0, r1] = calls_[c].rows(b);
                bands_.push_back({int64_t(feature_of_[c]), int64_t(c), b, r0, r1, int64_t(calls_[c].window_cells(b))});
            }
        sums_.assign(num_features * size_t(steps), zonal::Partial{});
        const size_t width = NumScalars + quantiles_.size();
        described_.assign(sums_.size() * width, std::nan(""));
        bands_left_.assign(num_features, 0);
        for (const auto& b : bands_) ++bands_left_[size_t(b[0])];
        if (histogram_) {
            histograms_.resize(sums_.size());
            for (size_t f = 0; f < num_features; ++f)
                if (bands_left_[f] == 0) describe(f);  // no cells
        }
    }

    ZonalScan(const ZonalScan&) = delete;
    ZonalScan& operator=(const ZonalScan&) = delete;

    /// Every band: (feature, call, band, first row, end row, cells of its windows), by call then band.
    nb::ndarray<nb::numpy, int64_t, nb::ndim<2>> bands() const {
        auto* data = new int64_t[bands_.size() * 6];
        for (size_t i = 0; i < bands_.size(); ++i) std::copy(bands_[i].begin(), bands_[i].end(), data + 6 * i);
        nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<int64_t*>(p); });
        return nb::ndarray<nb::numpy, int64_t, nb::ndim<2>>(data, {bands_.size(), 6}, owner);
    }

    /// Scans the bands numbered `which` (rows of `bands()`; each feature's in
    /// ascending order over the calls of one scan and the next) over
    /// `raster`, whose row 0 is the grid's row `first_row`.
    void scan(const AnyArray& raster, const std::optional<AnyArray>& mask, std::optional<double> nodata,
              const std::optional<AnyArray>& weights, const std::optional<AnyArray>& weights_mask,
              std::optional<double> weights_nodata, int64_t first_row, const Column<int64_t>& which, bool moments,
              int threads) {
        zonal::Plane values = plane_of(raster, mask, nodata, "raster");
        values.first_row = first_row;
        if (values.steps != steps_) throw std::invalid_argument("raster: steps differ from the scan's");
        std::optional<zonal::Plane> weight_plane;
        if (weights) {
            weight_plane = plane_of(*weights, weights_mask, weights_nodata, "weights");
            if (weights->shape(0) != 1 || weights->shape(2) != raster.shape(2))
                throw std::invalid_argument("weights must be one plane of the raster's columns");
            weight_plane->first_row = first_row;
        }
        const int64_t rows = int64_t(raster.shape(1)), cols = int64_t(raster.shape(2));
        std::vector<zonal::BandTask> tasks;
        tasks.reserve(which.shape(0));
        for (size_t i = 0; i < which.shape(0); ++i) {
            const int64_t k = which(i);
            if (k < 0 || size_t(k) >= bands_.size()) throw std::invalid_argument("band number out of range");
            const auto& b = bands_[size_t(k)];
            if (b[3] < first_row || b[4] > first_row + rows)
                throw std::invalid_argument("a band's rows lie outside the raster's");
            tasks.push_back({uint32_t(b[1]), b[2]});
        }
        if (weights && weights->shape(1) != raster.shape(1))
            throw std::invalid_argument("weights must have the raster's rows");
        // Every cell of a band lies within its frame's columns.
        if (cols < col_end_) throw std::invalid_argument("raster: fewer columns than the features' frames");
        RunEnd end = RunEnd::Done;
        {
            nb::gil_scoped_release unlocked;
            // Histograms hold up to a value per cell: the tasks go in groups of a bounded number of
            // cells, each group's merged into the features' before the next is scanned.
            const size_t most_cells =
                histogram_ ? std::max(kGroupCells, size_t(std::max(threads, 1)) << 21) / size_t(steps_) + 1
                           : SIZE_MAX;
            for (size_t from = 0; from < tasks.size() && end == RunEnd::Done;) {
                size_t to = from, cells = 0;
                for (; to < tasks.size() && (to == from || cells < most_cells); ++to)
                    cells += calls_[tasks[to].call].window_cells(tasks[to].band);
                end = scan_group(std::span(tasks).subspan(from, to - from), values,
                                 weight_plane ? &*weight_plane : nullptr, moments, threads);
                from = to;
            }
        }
        if (end == RunEnd::Stopped) throw nb::python_error();
    }

    /// (features, steps, 11 + len(quantiles)) in zonal_summaries' columns; mode, minority, variety and
    /// the quantiles NaN without histograms (or before a feature's last band).
    nb::ndarray<nb::numpy, double, nb::ndim<3>> table() const {
        const size_t n = sums_.size(), width = NumScalars + quantiles_.size();
        auto* data = new double[n * width];
        nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<double*>(p); });
        std::copy(described_.begin(), described_.end(), data);
        for (size_t i = 0; i < n; ++i) sums_[i].write(data + i * width);
        return nb::ndarray<nb::numpy, double, nb::ndim<3>>(data, {n / size_t(steps_), size_t(steps_), width}, owner);
    }

    /// Each feature's (values, coverage, weighted coverage) per step, as zonal_summaries' histograms.
    nb::list histograms() {
        if (!keep_) throw std::invalid_argument("histograms: the scan keeps none");
        nb::list out;
        for (zonal::Histogram& h : histograms_) {
            h.settle();
            out.append(histogram_arrays(h.entries));
        }
        return out;
    }

private:
    /// Cells (times steps) of the tasks scanned at once when histograms are gathered.
    static constexpr size_t kGroupCells = size_t(1) << 22;

    /// Feature f's distribution at every step, from its merged histograms.
    void describe(size_t f) {
        const size_t steps = size_t(steps_), width = NumScalars + quantiles_.size();
        for (size_t s = 0; s < steps; ++s) {
            zonal::Histogram& h = histograms_[f * steps + s];
            h.settle();
            write_distribution(h.entries, sums_[f * steps + s].count, quantiles_,
                               described_.data() + (f * steps + s) * width);
            if (!keep_) zonal::Histogram().entries.swap(h.entries);  // its memory too
        }
    }

    /// Scans `tasks` and merges their sums (and histograms) into their features', in the tasks' order.
    RunEnd scan_group(std::span<const zonal::BandTask> tasks, const zonal::Plane& values,
                      const zonal::Plane* weights, bool moments, int threads) {
        const size_t steps = size_t(steps_);
        std::vector<zonal::Partial> partials(tasks.size() * steps);
        std::vector<zonal::Histogram> histograms(histogram_ ? partials.size() : 0);
        const RunEnd end = zonal::scan_bands(calls_, tasks, values, weights, partials, moments, threads,
                                             [](size_t) {
                                                 nb::gil_scoped_acquire held;
                                                 return PyErr_CheckSignals() == 0;
                                             },
                                             histograms);
        if (end != RunEnd::Done) return end;
        for (size_t t = 0; t < tasks.size(); ++t) {
            const size_t f = size_t(feature_of_[tasks[t].call]);
            for (size_t s = 0; s < steps; ++s) {
                sums_[f * steps + s].merge(partials[t * steps + s]);
                if (histogram_) {
                    histograms_[f * steps + s].append(histograms[t * steps + s]);
                    zonal::Histogram().entries.swap(histograms[t * steps + s].entries);
                }
            }
            if (--bands_left_[f] == 0 && histogram_) describe(f);
        }
        return end;
    }

    struct Arrays {
        In<double> vertices;
        In<uint32_t> segments;
        In<int64_t> windows;
    };
    int64_t steps_, col_end_ = 0;
    std::vector<Arrays> arrays_;  // borrowed by the calls
    std::vector<FeatureBands> calls_;
    std::vector<int32_t> feature_of_;
    std::vector<std::array<int64_t, 6>> bands_;
    std::vector<zonal::Partial> sums_;
    bool histogram_, keep_;
    std::vector<double> quantiles_;
    std::vector<zonal::Histogram> histograms_;
    std::vector<double> described_;  // per feature and step: mode, minority, variety and quantiles in their columns
    std::vector<int64_t> bands_left_;  // per feature, bands not yet merged
};

}  // namespace

void def_zonal(nb::module_& m) {
    nb::class_<ZonalScan>(m, "ZonalScan", "statistics accumulated while features' cells are scanned")
        .def(nb::init<const nb::list&, size_t, int64_t, bool, const std::vector<double>&, bool>(), "features"_a,
             "num_features"_a, "steps"_a, "histogram"_a = false, "quantiles"_a = std::vector<double>{},
             "keep"_a = false)
        .def("bands", &ZonalScan::bands)
        .def("scan", &ZonalScan::scan, "raster"_a, "mask"_a.none(), "nodata"_a.none(), "weights"_a.none(),
             "weights_mask"_a.none(), "weights_nodata"_a.none(), "first_row"_a, "which"_a, "moments"_a, "threads"_a)
        .def("table", &ZonalScan::table)
        .def("histograms", &ZonalScan::histograms);
    // (scalars, histograms, valid) of one feature's cells over every step of
    // `raster` (steps, rows, cols; any numeric type and strides). scalars is
    // (steps, 11 + len(quantiles)): count, sum, weighted_count, weighted_sum,
    // min, max, variance, weighted_variance, mode, minority, variety, then
    // each quantile; histograms, when asked, a (values, coverage,
    // weighted_coverage) tuple per step; valid, when asked, (steps, #cells)
    // booleans of the cells that counted.
    m.def("zonal_summaries", &zonal_summaries, "raster"_a, "mask"_a.none(), "nodata"_a.none(), "weights"_a.none(),
          "weights_mask"_a.none(), "weights_nodata"_a.none(), "row"_a, "col"_a, "fraction"_a, "quantiles"_a,
          "histogram"_a, "valid"_a);
}

}  // namespace kel::binding
