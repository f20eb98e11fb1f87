// Sparse coverage of one feature (kel/cell_lists.h): the closed-form kernel
// over the feature's part windows, band by band, scanned straight into
// coordinate lists. Every band walks the segments from its own first row, as
// a block of that band would; windows only narrow the columns, which changes
// no value.
#include "kel/cell_lists.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "kel/cf2d.h"
#include "kel/scheduler.h"

namespace kel {

std::vector<CellBox> disjoint_boxes(std::vector<CellBox> boxes) {
    const auto overlap = [](const CellBox& a, const CellBox& b) {
        return a.r0 < b.r1 && b.r0 < a.r1 && a.c0 < b.c1 && b.c0 < a.c1;
    };
    std::sort(boxes.begin(), boxes.end(), [](const CellBox& a, const CellBox& b) { return a.r0 < b.r0; });
    std::vector<CellBox> out;  // pairwise disjoint at every step
    for (CellBox m : boxes) {
        for (size_t i = 0; i < out.size();) {
            if (!overlap(out[i], m)) {
                ++i;
                continue;
            }
            m = {std::min(m.r0, out[i].r0), std::max(m.r1, out[i].r1), std::min(m.c0, out[i].c0),
                 std::max(m.c1, out[i].c1)};
            out.erase(out.begin() + std::ptrdiff_t(i));
            i = 0;  // the grown box may reach boxes already passed
        }
        out.push_back(m);
    }
    std::sort(out.begin(), out.end(), [](const CellBox& a, const CellBox& b) { return a.c0 < b.c0; });
    return out;
}

namespace {

/// One thread's memory for bands: the dense band (all zeros between bands)
/// and the band's segments.
struct Scratch {
    std::vector<double> dense;
    std::vector<uint32_t> pairs;
};

/// Scratch kept from call to call: fresh memory for every band would cost
/// more in page faults than the kernel takes to fill it.
class ScratchPool {
public:
    static std::unique_ptr<Scratch> take() {
        {
            const std::lock_guard<std::mutex> held(mutex());
            if (!kept().empty()) {
                std::unique_ptr<Scratch> s = std::move(kept().back());
                kept().pop_back();
                return s;
            }
        }
        return std::make_unique<Scratch>();
    }

    /// Scratch comes back only with its dense band all zeros.
    static void give(std::unique_ptr<Scratch> s) {
        const std::lock_guard<std::mutex> held(mutex());
        kept().push_back(std::move(s));
    }

private:
    // Never destroyed: threads may still hold scratch while the process exits.
    static std::mutex& mutex() {
        static auto* m = new std::mutex;
        return *m;
    }
    static std::vector<std::unique_ptr<Scratch>>& kept() {
        static auto* k = new std::vector<std::unique_ptr<Scratch>>;
        return *k;
    }
};

/// The first cell index at or below frame coordinate v (cells of size 2/n),
/// held to [-1, n]: a bound for the kernel's own index, which rounds.
int64_t cell_floor(double v, uint32_t n) {
    const double q = std::floor((std::clamp(v, -1.0, 1.0) + 1.0) * (double(n) * 0.5));
    return std::clamp<int64_t>(int64_t(q), -1, int64_t(n));
}

/// What one call computes: the feature's mesh in the frame, its disjoint part
/// windows and its bands of rows, with each band's segments.
struct FeatureCells {
    const double* vertices;
    uint32_t num_vertices;
    const uint32_t* segments;
    uint32_t num_segments;
    GridFrame frame;            // whole frame; origin and window set per call of the kernel
    int64_t out_row, out_col;   // the frame's first cell in the caller's grid
    int32_t feature;
    std::vector<CellBox> boxes;  // disjoint, by first column
    int64_t first_row, end_row, band_rows, num_bands;
    std::vector<uint32_t> band_start, band_segments;  // the segments of band b, in order: CSR
    std::vector<int64_t> col_lo, col_hi;              // columns a segment can add to, per segment
    double threshold;

    /// The call's parts' windows held to the bands' rows and the frame's
    /// columns, joined; each band's segments listed.
    explicit FeatureCells(const CellListsCall& call);

    /// Segments whose cells (and the runs of whole cells the kernel fills
    /// from them toward the frame's middle column) can reach the band's rows
    /// and the box's columns. Leaving out the others changes no value: they
    /// add nothing there.
    void segments_of(int64_t band, const CellBox& box, std::vector<uint32_t>& out) const {
        out.clear();
        for (uint32_t k = band_start[size_t(band)]; k < band_start[size_t(band) + 1]; ++k) {
            const uint32_t s = band_segments[k];
            if (col_lo[s] < box.c1 && col_hi[s] >= box.c0) {
                out.push_back(segments[2 * size_t(s)]);
                out.push_back(segments[2 * size_t(s) + 1]);
            }
        }
    }

    /// Rows [b0, b1) of band `band`.
    std::pair<int64_t, int64_t> rows_of(int64_t band) const {
        const int64_t b0 = first_row + band * band_rows;
        return {b0, std::min(b0 + band_rows, end_row)};
    }

    /// Calls visit(box, h, at) for each box in the band (by first column):
    /// its rows in the dense band (from the band's first row) and where they start.
    template <typename Visit>
    void for_each_box(int64_t b0, int64_t b1, Visit&& visit) const {
        size_t at = 0;
        for (const CellBox& box : boxes) {
            if (!(box.r0 < b1 && box.r1 > b0)) continue;
            const int64_t h = std::min(b1, box.r1) - b0;
            visit(box, h, at);
            at += size_t(h) * size_t(box.c1 - box.c0);
        }
    }

    /// The kernel over band `band` into `dense` (all zeros before); returns
    /// false for a band without boxes.
    bool compute_band(int64_t band, std::vector<double>& dense, std::vector<uint32_t>& pairs) const {
        const auto [b0, b1] = rows_of(band);
        size_t need = 0;
        for_each_box(b0, b1, [&](const CellBox& box, int64_t h, size_t) { need += size_t(h) * size_t(box.c1 - box.c0); });
        if (!need) return false;
        if (dense.size() < need) dense.resize(need, 0.0);
        // Each box's rows from the band's first row, as one block of the band would be computed.
        for_each_box(b0, b1, [&](const CellBox& box, int64_t h, size_t at) {
            segments_of(band, box, pairs);
            GridFrame f = frame;
            f.origin[0] = uint32_t(b0);
            f.origin[1] = uint32_t(box.c0);
            f.window[0] = uint32_t(h);
            f.window[1] = uint32_t(box.c1 - box.c0);
            const OccupancyCall<double> call{Mesh<double>{vertices, num_vertices, pairs.data(),
                                                          uint32_t(pairs.size() / 2)},
                                             f, dense.data() + at};
            voxelize_cf_2d<double>(call);
        });
        return true;
    }

    /// Cells of the computed band above the threshold; the box's rows above
    /// its first (other boxes' cells) do not count.
    size_t count_band(int64_t band, const std::vector<double>& dense) const {
        const auto [b0, b1] = rows_of(band);
        size_t n = 0;
        const double limit = threshold;
        for_each_box(b0, b1, [&](const CellBox& box, int64_t h, size_t at) {
            const int64_t skip = std::max<int64_t>(box.r0 - b0, 0), w = box.c1 - box.c0;
            const double* v = dense.data() + at + size_t(skip) * size_t(w);
            const size_t cells = size_t(h - skip) * size_t(w);
            for (size_t j = 0; j < cells; ++j)
                n += v[j] > limit;
        });
        return n;
    }

    /// The computed band's cells written to `cells` from `at` on (room
    /// reserved), row by row across the boxes so that they come sorted;
    /// `dense` is all zeros again after. Returns the end.
    size_t scan_band(int64_t band, std::vector<double>& dense, Cells& cells, size_t at) const {
        const auto [b0, b1] = rows_of(band);
        int32_t* __restrict features = cells.feature.data;
        int32_t* __restrict rows = cells.row.data;
        int32_t* __restrict cols = cells.col.data;
        double* __restrict fractions = cells.fraction.data;
        const double limit = threshold;
        const int32_t index = feature;
        size_t n = at;
        for (int64_t r = b0; r < b1; ++r) {
            for_each_box(b0, b1, [&](const CellBox& box, int64_t h, size_t start) {
                if (r >= b0 + h) return;
                const int64_t w = box.c1 - box.c0;
                double* line = dense.data() + start + size_t(r - b0) * size_t(w);
                if (r >= box.r0) {  // rows above the box are other boxes' cells
                    const int32_t row = int32_t(r + out_row), col0 = int32_t(box.c0 + out_col);
                    for (int64_t j = 0; j < w; ++j) {
                        const double v = line[j];
                        if (v > limit) {
                            features[n] = index;
                            rows[n] = row;
                            cols[n] = col0 + int32_t(j);
                            fractions[n] = v;
                            ++n;
                        }
                    }
                }
                std::memset(line, 0, size_t(w) * sizeof(double));
            });
        }
        return n;
    }

    /// Every band, in order, on `threads` threads (this one among them).
    /// `poll` (kel/scheduler.h) may stop the call between bands: the lists
    /// are then as they were before it.
    RunEnd run(Cells& out, int threads, const std::function<bool(size_t)>& poll = {}) const {
        const size_t before = out.size();
        size_t most = 0;  // every cell of every window: room reserved, not memory used
        for (const CellBox& b : boxes)
            most += size_t(b.r1 - b.r0) * size_t(b.c1 - b.c0);
        out.reserve(out.size() + most);
        const int64_t workers = std::min<int64_t>(std::max(threads, 1), num_bands);
        if (workers <= 1) {
            std::unique_ptr<Scratch> scratch = ScratchPool::take();
            for (int64_t b = 0; b < num_bands; ++b) {
                if (b > 0 && poll && !poll(size_t(b))) {
                    ScratchPool::give(std::move(scratch));
                    out.resize(before);
                    return RunEnd::Stopped;
                }
                if (compute_band(b, scratch->dense, scratch->pairs))
                    out.resize(scan_band(b, scratch->dense, out, out.size()));
            }
            ScratchPool::give(std::move(scratch));
            return RunEnd::Done;
        }
        // Threads compute bands in order and count their cells; a band's
        // place in the lists is known once the bands before it are counted,
        // and then any thread writes its cells there (the room was reserved
        // above). Threads wait only when every dense band in use is waiting
        // for its place.
        struct Done {
            std::unique_ptr<Scratch> scratch;
            size_t count;
        };
        struct Ready {
            int64_t band;
            std::unique_ptr<Scratch> scratch;
            size_t at;
        };
        const size_t most_dense = size_t(workers) * 2;
        int64_t next = 0, placed = 0;
        size_t in_use = 0, filled = out.size();
        std::map<int64_t, Done> counted;
        std::vector<Ready> ready;
        bool failed = false, stopping = false;
        std::exception_ptr error;
        std::mutex lock;
        std::condition_variable wake;
        const auto work = [&]() {
            std::unique_lock<std::mutex> held(lock);
            // Runs `step` without the lock; false when it threw (the error is
            // kept for the caller and every thread stops).
            const auto unlocked = [&](auto&& step) {
                held.unlock();
                try {
                    step();
                } catch (...) {
                    held.lock();
                    error = std::current_exception();
                    failed = true;
                    return false;
                }
                held.lock();
                return true;
            };
            while (!failed && !stopping) {
                if (!ready.empty()) {  // writing frees dense bands: first
                    Ready job = std::move(ready.back());
                    ready.pop_back();
                    if (!unlocked([&] {
                            scan_band(job.band, job.scratch->dense, out, job.at);
                            ScratchPool::give(std::move(job.scratch));
                        }))
                        break;
                    --in_use;
                    wake.notify_all();
                    continue;
                }
                if (next < num_bands && in_use < most_dense) {
                    const int64_t b = next++;
                    ++in_use;
                    Done done{nullptr, 0};
                    if (!unlocked([&] {
                            done.scratch = ScratchPool::take();
                            if (compute_band(b, done.scratch->dense, done.scratch->pairs))
                                done.count = count_band(b, done.scratch->dense);
                        }))
                        break;
                    counted.emplace(b, std::move(done));
                    for (auto it = counted.find(placed); it != counted.end(); it = counted.find(placed)) {
                        ready.push_back({placed, std::move(it->second.scratch), filled});
                        filled += it->second.count;
                        counted.erase(it);
                        ++placed;
                    }
                    wake.notify_all();
                    continue;
                }
                if (placed == num_bands && in_use == 0) break;
                wake.wait(held);
            }
            wake.notify_all();
        };
        // Each of the scheduler's tasks is one such loop; a stop reaches
        // the loops through `stopping`. Dense bands not yet scanned are not
        // all zeros: they are freed, not kept.
        const auto stop_here = [&](size_t done) {
            if (!poll || poll(done)) return true;
            {
                const std::lock_guard<std::mutex> held(lock);
                stopping = true;
            }
            wake.notify_all();
            return false;
        };
        const RunEnd end = run_tasks(size_t(workers), unsigned(workers), [&](size_t) { work(); }, stop_here);
        if (error) std::rethrow_exception(error);
        out.resize(end == RunEnd::Stopped ? before : filled);
        return end;
    }
};

FeatureCells::FeatureCells(const CellListsCall& call)
    : vertices(call.mesh.vertices),
      num_vertices(call.mesh.num_vertices),
      segments(call.mesh.simplices),
      num_segments(call.mesh.num_simplices),
      frame(call.grid),
      out_row(call.out_row),
      out_col(call.out_col),
      feature(call.feature),
      first_row(call.first_row),
      end_row(call.end_row),
      band_rows(call.band_rows),
      num_bands(call.end_row > call.first_row ? (call.end_row - call.first_row + call.band_rows - 1) / call.band_rows
                                              : 0),
      threshold(call.threshold) {
    const int64_t* w = call.windows;
    for (size_t k = 0; k < call.num_windows; ++k) {
        const CellBox b{std::max(w[4 * k], first_row), std::min(w[4 * k + 1], end_row),
                        std::max<int64_t>(w[4 * k + 2], 0), std::min(w[4 * k + 3], int64_t(frame.extents[1]))};
        if (b.r0 < b.r1 && b.c0 < b.c1) boxes.push_back(b);
    }
    boxes = disjoint_boxes(std::move(boxes));
    const uint32_t rows = frame.extents[0], cols = frame.extents[1];
    const int64_t middle = cols / 2;  // the kernel's reference column
    std::vector<int64_t> band_lo(num_segments), band_hi(num_segments);
    col_lo.resize(num_segments);
    col_hi.resize(num_segments);
    band_start.assign(size_t(num_bands) + 1, 0);
    for (uint32_t i = 0; i < num_segments; ++i) {
        const double* p = vertices + 2 * size_t(segments[2 * size_t(i)]);
        const double* q = vertices + 2 * size_t(segments[2 * size_t(i) + 1]);
        // Two cells of margin on either side cover the kernel's rounding.
        const int64_t r_lo = cell_floor(std::min(p[0], q[0]), rows) - 2;
        const int64_t r_hi = cell_floor(std::max(p[0], q[0]), rows) + 2;
        col_lo[i] = std::min(cell_floor(std::min(p[1], q[1]), cols) - 2, middle);
        col_hi[i] = std::max(cell_floor(std::max(p[1], q[1]), cols) + 2, middle);
        band_lo[i] = std::max<int64_t>(0, (std::max(r_lo, first_row) - first_row) / band_rows);
        band_hi[i] = r_hi < first_row ? -1 : std::min(num_bands - 1, (r_hi - first_row) / band_rows);
        for (int64_t b = band_lo[i]; b <= band_hi[i]; ++b)
            ++band_start[size_t(b) + 1];
    }
    for (size_t b = 0; b < size_t(num_bands); ++b)
        band_start[b + 1] += band_start[b];
    band_segments.resize(band_start.back());
    std::vector<uint32_t> fill(band_start.begin(), band_start.end() - 1);
    for (uint32_t i = 0; i < num_segments; ++i)
        for (int64_t b = band_lo[i]; b <= band_hi[i]; ++b)
            band_segments[fill[size_t(b)]++] = i;
}

}  // namespace

RunEnd coverage_cells_cf(const CellListsCall& call, CellLists& into, int threads,
                         const std::function<bool(size_t)>& poll) {
    const std::lock_guard<std::mutex> held(into.busy);
    const FeatureCells job(call);
    return job.run(into.cells, threads, poll);
}

RunEnd coverage_cells_cf_many(std::span<const CellListsCall> calls, std::span<CellLists* const> into, int threads,
                              const std::function<bool(size_t)>& poll) {
    return run_tasks(calls.size(), unsigned(std::max(threads, 1)), [&](size_t i) {
        const std::lock_guard<std::mutex> held(into[i]->busy);
        const FeatureCells job(calls[i]);
        job.run(into[i]->cells, 1);
    }, poll);
}

struct FeatureBands::Impl {
    explicit Impl(const CellListsCall& call) : cells(call) {}
    FeatureCells cells;
};

FeatureBands::FeatureBands(const CellListsCall& call) : impl_(std::make_unique<Impl>(call)) {}
FeatureBands::~FeatureBands() = default;
FeatureBands::FeatureBands(FeatureBands&&) noexcept = default;
FeatureBands& FeatureBands::operator=(FeatureBands&&) noexcept = default;

int64_t FeatureBands::num_bands() const { return impl_->cells.num_bands; }

std::pair<int64_t, int64_t> FeatureBands::rows(int64_t band) const {
    const auto [b0, b1] = impl_->cells.rows_of(band);
    return {b0 + impl_->cells.out_row, b1 + impl_->cells.out_row};
}

size_t FeatureBands::window_cells(int64_t band) const {
    const auto [b0, b1] = impl_->cells.rows_of(band);
    size_t n = 0;
    impl_->cells.for_each_box(b0, b1, [&](const CellBox& box, int64_t h, size_t) { n += size_t(h) * size_t(box.c1 - box.c0); });
    return n;
}

double FeatureBands::threshold() const { return impl_->cells.threshold; }

void FeatureBands::scan(int64_t band, LineVisit visit, void* context) const {
    const FeatureCells& f = impl_->cells;
    std::unique_ptr<Scratch> scratch = ScratchPool::take();
    if (f.compute_band(band, scratch->dense, scratch->pairs)) {
        const auto [b0, b1] = f.rows_of(band);
        // Row by row across the windows, as scan_band lists them; the dense band is all zeros again after.
        for (int64_t r = b0; r < b1; ++r) {
            f.for_each_box(b0, b1, [&](const CellBox& box, int64_t h, size_t start) {
                if (r >= b0 + h) return;
                const int64_t w = box.c1 - box.c0;
                double* line = scratch->dense.data() + start + size_t(r - b0) * size_t(w);
                if (r >= box.r0)  // rows above the box are other boxes' cells
                    visit(context, int32_t(r + f.out_row), int32_t(box.c0 + f.out_col), line, w);
                std::memset(line, 0, size_t(w) * sizeof(double));
            });
        }
    }
    ScratchPool::give(std::move(scratch));
}

}  // namespace kel
