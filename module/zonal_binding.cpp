// kel._native.zonal_summaries: a feature's statistics of a raster read where
// it lies (kel/zonal_stats.h). The kel package checks its arguments first;
// the checks here keep every read inside the arrays.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "kel/zonal_stats.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kel::binding {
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
    for (double q : quantiles)
        if (!(q >= 0 && q <= 1)) throw std::invalid_argument("quantiles must lie in [0, 1]");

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
    const double nan = std::nan("");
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
        out[Mode] = out[Minority] = nan;
        out[Variety] = double(z.values.size());
        // The most covered value (the greatest of equals), the least covered (the least of equals):
        // values run in ascending order.
        size_t most = 0, least = 0;
        for (size_t i = 1; i < z.values.size(); ++i) {
            if (z.coverage[i] >= z.coverage[most]) most = i;
            if (z.coverage[i] < z.coverage[least]) least = i;
        }
        if (!z.values.empty()) {
            out[Mode] = z.values[most];
            out[Minority] = z.values[least];
        }
        for (size_t k = 0; k < quantiles.size(); ++k)
            out[NumScalars + k] = z.count > 0 ? zonal::weighted_quantile(z.values, z.coverage, quantiles[k]) : nan;
    }
    nb::ndarray<nb::numpy, double, nb::ndim<2>> table(scalars, {steps, width}, owner);

    nb::list histograms;
    if (histogram) {
        for (zonal::Summary& z : summaries) {
            nb::list h;
            for (std::vector<double>* v : {&z.values, &z.coverage, &z.weighted_coverage}) {
                auto* data = new double[v->size()];
                std::copy(v->begin(), v->end(), data);
                nb::capsule own(data, [](void* p) noexcept { delete[] static_cast<double*>(p); });
                h.append(nb::ndarray<nb::numpy, double, nb::ndim<1>>(data, {v->size()}, own));
            }
            histograms.append(nb::tuple(h));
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

}  // namespace

void def_zonal(nb::module_& m) {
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
