// Statistics of raster values over a feature's cells (see kel/zonal_stats.h).
#include "kel/zonal_stats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace kel::zonal {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <typename V>
double read(const void* data, int64_t at) {
    return double(static_cast<const V*>(data)[at]);
}

/// The reader of one element type.
using Reader = double (*)(const void*, int64_t);

Reader reader_for(ValueType type) {
    switch (type) {
        case ValueType::Int8: return &read<int8_t>;
        case ValueType::UInt8: return &read<uint8_t>;
        case ValueType::Int16: return &read<int16_t>;
        case ValueType::UInt16: return &read<uint16_t>;
        case ValueType::Int32: return &read<int32_t>;
        case ValueType::UInt32: return &read<uint32_t>;
        case ValueType::Int64: return &read<int64_t>;
        case ValueType::UInt64: return &read<uint64_t>;
        case ValueType::Float32: return &read<float>;
        case ValueType::Float64: return &read<double>;
        case ValueType::Bool: return &read<bool>;
    }
    throw std::invalid_argument("unknown raster element type");
}

/// A plane's value at (step, row, col), or NaN where it is left out.
struct Source {
    const Plane& plane;
    Reader get;

    explicit Source(const Plane& p) : plane(p), get(reader_for(p.type)) {}

    double at(int64_t step, int64_t row, int64_t col) const {
        const Plane& p = plane;
        row -= p.first_row;
        if (p.mask && p.mask[step * p.mask_step_stride + row * p.mask_row_stride + col * p.mask_col_stride])
            return kNaN;
        const double x = get(p.data, step * p.step_stride + row * p.row_stride + col * p.col_stride);
        return p.has_nodata && x == p.nodata ? kNaN : x;
    }
};

/// What a line of a band adds to: the task's partials, one per step.
struct LineSums {
    const Source* values;
    const Source* weights;  // null: every weight is 1
    Partial* partials;
    Histogram* histograms;  // one per step, or null: none wanted
    int64_t steps;
    double threshold;
    bool moments;  // variances wanted: their updates divide, the sums do not
};

/// How many steps ahead a line's values are fetched, and how much of it (the rest of a
/// long line streams in as it is read).
constexpr int64_t kAheadSteps = 4;
constexpr int64_t kAheadBytes = 512;

/// The line's cells that count at every step (a positive fraction above the threshold):
/// their columns from col0 and fractions, written to `at` and `c`; returns how many.
int64_t counted(const LineSums& s, const double* fractions, int64_t width, int32_t* at, double* c) {
    int64_t n = 0;
    for (int64_t j = 0; j < width; ++j) {
        const double f = fractions[j];
        if (!(f > s.threshold) || !(f > 0)) continue;
        at[n] = int32_t(j);
        c[n++] = f;
    }
    return n;
}

/// A line's cells into the partials, the raster's elements read as V. Without weights
/// (every weight 1) only the plain sums and moments are kept: the weighted ones would
/// be the same operations on the same numbers, and are copied from them after the scan.
template <typename V, bool Weighted, bool Moments>
void add_line_as(const LineSums& s, int32_t row, int32_t col0, const double* fractions, int64_t width) {
    const Plane& plane = s.values->plane;
    const int64_t r = row - plane.first_row;
    // The cells that count are found once for every step.
    constexpr int64_t kChunk = 256;
    int32_t at[kChunk];
    double c[kChunk];
    for (int64_t from = 0; from < width; from += kChunk) {
        const int64_t n = counted(s, fractions + from, std::min(kChunk, width - from), at, c);
        if (n == 0) continue;
        const int64_t first = col0 + from;
        // Step by step along the line: each step's values lie side by side, where the
        // steps of one cell may lie a plane apart. Each step sees the cells in order.
        const V* line = static_cast<const V*>(plane.data) + r * plane.row_stride + first * plane.col_stride;
        // A short line of many steps starts a cache miss a plane away at every step, which the
        // hardware does not foresee: its cache lines a few steps ahead are fetched meanwhile.
        const bool ahead = s.steps > 1 && plane.col_stride == 1;
        const int64_t line_bytes = std::min<int64_t>((at[n - 1] + 1) * int64_t(sizeof(V)), kAheadBytes);
        for (int64_t step = 0; step < s.steps; ++step) {
            if (ahead && step + kAheadSteps < s.steps) {
                const char* next = reinterpret_cast<const char*>(line + (step + kAheadSteps) * plane.step_stride);
                for (int64_t b = 0; b < line_bytes; b += 64) __builtin_prefetch(next + b);
            }
            Partial& p = s.partials[step];
            Histogram* h = s.histograms ? s.histograms + step : nullptr;
            const V* values = line + step * plane.step_stride;
            const uint8_t* mask = plane.mask ? plane.mask + step * plane.mask_step_stride +
                                                   r * plane.mask_row_stride + first * plane.mask_col_stride
                                             : nullptr;
            for (int64_t k = 0; k < n; ++k) {
                const int64_t j = at[k];
                if (mask && mask[j * plane.mask_col_stride]) continue;
                const double x = double(values[j * plane.col_stride]);
                if (std::isnan(x) || (plane.has_nodata && x == plane.nodata)) continue;
                const double ck = c[k];
                p.count += ck;
                p.sum += x * ck;
                double cw = ck;
                if constexpr (Weighted) {
                    cw = ck * s.weights->at(0, row, int32_t(first + j));
                    p.weighted_count += cw;
                    p.weighted_sum += x * cw;
                    if constexpr (Moments) p.weighted.add(x, cw);
                }
                if (h) h->add(x, ck, cw);
                if constexpr (Moments) p.plain.add(x, ck);
                p.low = std::min(p.low, x);
                p.high = std::max(p.high, x);
            }
        }
    }
}

template <typename V>
void add_line_of(const LineSums& s, int32_t row, int32_t col0, const double* fractions, int64_t width) {
    if (s.weights)
        return s.moments ? add_line_as<V, true, true>(s, row, col0, fractions, width)
                         : add_line_as<V, true, false>(s, row, col0, fractions, width);
    return s.moments ? add_line_as<V, false, true>(s, row, col0, fractions, width)
                     : add_line_as<V, false, false>(s, row, col0, fractions, width);
}

void add_line(void* context, int32_t row, int32_t col0, const double* fractions, int64_t width) {
    const LineSums& s = *static_cast<const LineSums*>(context);
    switch (s.values->plane.type) {
        case ValueType::Int8: return add_line_of<int8_t>(s, row, col0, fractions, width);
        case ValueType::UInt8: return add_line_of<uint8_t>(s, row, col0, fractions, width);
        case ValueType::Int16: return add_line_of<int16_t>(s, row, col0, fractions, width);
        case ValueType::UInt16: return add_line_of<uint16_t>(s, row, col0, fractions, width);
        case ValueType::Int32: return add_line_of<int32_t>(s, row, col0, fractions, width);
        case ValueType::UInt32: return add_line_of<uint32_t>(s, row, col0, fractions, width);
        case ValueType::Int64: return add_line_of<int64_t>(s, row, col0, fractions, width);
        case ValueType::UInt64: return add_line_of<uint64_t>(s, row, col0, fractions, width);
        case ValueType::Float32: return add_line_of<float>(s, row, col0, fractions, width);
        case ValueType::Float64: return add_line_of<double>(s, row, col0, fractions, width);
        case ValueType::Bool: return add_line_of<bool>(s, row, col0, fractions, width);
    }
}

}  // namespace

void Partial::merge(const Partial& o) {
    count += o.count;
    sum += o.sum;
    weighted_count += o.weighted_count;
    weighted_sum += o.weighted_sum;
    low = std::min(low, o.low);
    high = std::max(high, o.high);
    plain.merge(o.plain);
    weighted.merge(o.weighted);
}

void Partial::write(double* out) const {
    const bool any = count > 0;
    out[0] = count;
    out[1] = sum;
    out[2] = weighted_count;
    out[3] = weighted_sum;
    out[4] = any ? low : kNaN;
    out[5] = any ? high : kNaN;
    out[6] = plain.variance();
    out[7] = weighted.variance();
}

void Histogram::settle() {
    if (settled == entries.size()) return;
    // Stable throughout: a value's coverage is summed in the order its cells came.
    const auto less = [](const ValueCover& a, const ValueCover& b) { return a.value < b.value; };
    const auto at = [this](size_t i) { return entries.begin() + std::ptrdiff_t(i); };
    // Pieces in order: the settled entries, entries added since, each appended run.
    std::vector<size_t> bounds{0};
    if (settled > 0) bounds.push_back(settled);
    const size_t added_end = runs.empty() ? entries.size() : runs.front();
    if (added_end > settled) {
        std::stable_sort(at(settled), at(added_end), less);
        bounds.push_back(added_end);
    }
    for (size_t r : runs)
        if (r > bounds.back()) bounds.push_back(r);
    if (entries.size() > bounds.back()) bounds.push_back(entries.size());
    // Adjacent pieces merged pairwise until one is left: each merge keeps the first piece's equals first.
    while (bounds.size() > 2) {
        std::vector<size_t> next{bounds[0]};
        for (size_t i = 0; i + 2 < bounds.size(); i += 2) {
            std::inplace_merge(at(bounds[i]), at(bounds[i + 1]), at(bounds[i + 2]), less);
            next.push_back(bounds[i + 2]);
        }
        if (next.back() != bounds.back()) next.push_back(bounds.back());
        bounds.swap(next);
    }
    runs.clear();
    std::unordered_map<double, size_t>().swap(index);  // entries move: cells added later start afresh
    indexed_cells = 0;
    indexed = true;
    size_t n = 0;
    for (const ValueCover& e : entries) {
        if (n > 0 && entries[n - 1].value == e.value) {
            entries[n - 1].coverage += e.coverage;
            entries[n - 1].weighted += e.weighted;
        } else {
            entries[n++] = e;
        }
    }
    entries.resize(n);
    settled = n;
}

void Histogram::append(const Histogram& later) {
    if (later.entries.empty()) return;
    if (later.settled != later.entries.size()) throw std::logic_error("Histogram::append: a histogram not settled");
    runs.push_back(entries.size());
    entries.insert(entries.end(), later.entries.begin(), later.entries.end());
    if (entries.size() >= 2 * settled + 1024) settle();
}

Distribution describe(std::span<const ValueCover> h) {
    Distribution d{kNaN, kNaN, double(h.size())};
    if (h.empty()) return d;
    // Values run in ascending order: >= keeps the greatest of equal coverage, < the least.
    size_t most = 0, least = 0;
    for (size_t i = 1; i < h.size(); ++i) {
        if (h[i].coverage >= h[most].coverage) most = i;
        if (h[i].coverage < h[least].coverage) least = i;
    }
    d.mode = h[most].value;
    d.minority = h[least].value;
    return d;
}

RunEnd scan_bands(std::span<const FeatureBands> calls, std::span<const BandTask> tasks, const Plane& raster,
                  const Plane* weights, std::span<Partial> partials, bool moments, int threads,
                  const std::function<bool(size_t)>& poll, std::span<Histogram> histograms) {
    if (partials.size() != tasks.size() * size_t(raster.steps))
        throw std::invalid_argument("scan_bands: one partial per task and step");
    if (!histograms.empty() && histograms.size() != partials.size())
        throw std::invalid_argument("scan_bands: one histogram per task and step");
    const Source values(raster);
    const Source weight_source(weights ? *weights : raster);
    const RunEnd end = run_tasks(tasks.size(), unsigned(std::max(threads, 1)), [&](size_t t) {
        const BandTask& task = tasks[t];
        const FeatureBands& bands = calls[task.call];
        Histogram* band_histograms = histograms.empty() ? nullptr : histograms.data() + t * size_t(raster.steps);
        LineSums sums{&values, weights ? &weight_source : nullptr, partials.data() + t * size_t(raster.steps),
                      band_histograms, raster.steps, bands.threshold(), moments};
        bands.scan(task.band, &add_line, &sums);
        if (band_histograms)
            for (int64_t step = 0; step < raster.steps; ++step) band_histograms[step].settle();
    }, poll);
    if (!weights) {  // every weight 1: the weighted sums are the plain ones
        for (Partial& p : partials) {
            p.weighted_count = p.count;
            p.weighted_sum = p.sum;
            p.weighted = p.plain;
        }
    }
    return end;
}

double weighted_quantile(std::span<const ValueCover> h, double q) {
    const size_t n = h.size();
    if (n == 0) return kNaN;
    // Position of value i: i w_i + (n - 1) (w_0 + ... + w_{i-1}); the
    // quantile q sits at q (n - 1) sum(w), between the values around it.
    std::vector<double> position(n);
    double below = 0;
    for (size_t i = 0; i < n; ++i) {
        position[i] = double(i) * h[i].coverage + double(n - 1) * below;
        below += h[i].coverage;
    }
    const double target = q * below * double(n - 1);
    const size_t right = size_t(std::upper_bound(position.begin(), position.end(), target) - position.begin());
    if (right == 0) return h[0].value;
    if (right == n) return h[n - 1].value;
    const size_t left = right - 1;
    return h[left].value +
           (target - position[left]) * (h[right].value - h[left].value) / (position[right] - position[left]);
}

void summarize(const Plane& raster, const Plane* weights, const FeatureCells& cells, const Wanted& wanted,
               std::vector<Summary>& out) {
    const Source values(raster);
    const Source weight_source(weights ? *weights : raster);  // read only when weights are given
    for (int64_t step = 0; step < raster.steps; ++step) {
        Summary s;
        Moments plain, weighted;
        double low = std::numeric_limits<double>::infinity(), high = -low;
        if (wanted.valid) s.valid.assign(cells.size, 0);
        for (size_t i = 0; i < cells.size; ++i) {
            const double c = cells.fraction[i];
            if (!(c > 0)) continue;
            const int64_t r = cells.row[i], k = cells.col[i];
            const double x = values.at(step, r, k);
            if (std::isnan(x)) continue;
            const double w = weights ? weight_source.at(0, r, k) : 1.0;
            const double cw = c * w;
            s.count += c;
            s.sum += x * c;
            s.weighted_count += cw;
            s.weighted_sum += x * cw;
            plain.add(x, c);
            weighted.add(x, cw);
            low = std::min(low, x);
            high = std::max(high, x);
            if (wanted.histogram) s.histogram.add(x, c, cw);
            if (wanted.valid) s.valid[i] = 1;
        }
        const bool any = s.count > 0;
        s.min = any ? low : kNaN;
        s.max = any ? high : kNaN;
        s.variance = plain.variance();
        s.weighted_variance = weighted.variance();
        s.histogram.settle();
        out.push_back(std::move(s));
    }
}

}  // namespace kel::zonal
