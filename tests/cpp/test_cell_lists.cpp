// Cell lists of a feature: the joining of part windows, and the listed cells
// against dense calls of the kernel over the same bands, bit for bit (the
// Python tests see the lists only through kel.geo's rounding and sums).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <vector>

#include "kel/cell_lists.h"
#include "kel/cf2d.h"
#include "kernel_calls.h"

namespace {

using kel::CellWindow;

bool overlap(const CellWindow& a, const CellWindow& b) {
    return a.r0 < b.r1 && b.r0 < a.r1 && a.c0 < b.c1 && b.c0 < a.c1;
}

bool inside(const CellWindow& a, const CellWindow& in) {
    return a.r0 >= in.r0 && a.r1 <= in.r1 && a.c0 >= in.c0 && a.c1 <= in.c1;
}

struct BoxCase {
    const char* name;
    std::vector<CellWindow> windows;
    size_t joined;  // windows in the result
};

class DisjointBoxes : public ::testing::TestWithParam<BoxCase> {};

TEST_P(DisjointBoxes, AreDisjointBoundingBoxesOfTheirInputs) {
    const BoxCase& c = GetParam();
    const std::vector<CellWindow> out = kel::disjoint_windows(c.windows);
    ASSERT_EQ(out.size(), c.joined);
    for (size_t i = 0; i < out.size(); ++i) {
        for (size_t j = i + 1; j < out.size(); ++j)
            EXPECT_FALSE(overlap(out[i], out[j])) << "results " << i << " and " << j;
        if (i) {
            EXPECT_LE(out[i - 1].c0, out[i].c0) << "not by first column at " << i;
        }
    }
    // Every input lies in exactly one result, and each result is the
    // bounding box of the inputs in it: no cell is added beyond that.
    std::vector<CellWindow> bounds(out.size(), CellWindow{INT64_MAX, INT64_MIN, INT64_MAX, INT64_MIN});
    for (const CellWindow& b : c.windows) {
        size_t holders = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            if (!inside(b, out[i])) continue;
            ++holders;
            bounds[i] = {std::min(bounds[i].r0, b.r0), std::max(bounds[i].r1, b.r1), std::min(bounds[i].c0, b.c0),
                         std::max(bounds[i].c1, b.c1)};
        }
        EXPECT_EQ(holders, 1u) << "window at row " << b.r0 << ", column " << b.c0;
    }
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(std::tie(out[i].r0, out[i].r1, out[i].c0, out[i].c1),
                  std::tie(bounds[i].r0, bounds[i].r1, bounds[i].c0, bounds[i].c1))
            << "result " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sets, DisjointBoxes,
    ::testing::Values(
        BoxCase{"none", {}, 0}, BoxCase{"one", {{2, 5, 3, 9}}, 1},
        BoxCase{"apart", {{0, 4, 0, 4}, {10, 12, 1, 3}, {0, 4, 6, 8}}, 3},
        // Sharing an edge is not overlapping: no cell is in both.
        BoxCase{"touching", {{0, 4, 0, 4}, {4, 8, 0, 4}, {0, 4, 4, 8}}, 3},
        BoxCase{"nested", {{0, 10, 0, 10}, {2, 3, 2, 3}}, 1},
        BoxCase{"crossing", {{0, 10, 4, 6}, {4, 6, 0, 10}}, 1},
        // The third joins the first two, and the grown window then reaches the
        // fourth, which the first pass left alone.
        BoxCase{"chain", {{0, 2, 0, 2}, {5, 7, 5, 7}, {1, 6, 1, 6}, {1, 3, 6, 12}, {20, 22, 0, 30}}, 2},
        // Two columns of windows on either side of a wide one joined below them.
        BoxCase{"bridge", {{0, 3, 0, 3}, {0, 3, 20, 23}, {2, 4, 1, 22}, {10, 11, 10, 11}}, 2}),
    [](const ::testing::TestParamInfo<BoxCase>& p) { return std::string(p.param.name); });

// ---- Cells against dense calls ----------------------------------------------

constexpr uint32_t kRows = 40, kCols = 60;
constexpr int64_t kOutRow = 100, kOutCol = 2000;  // the frame's place in the lists' grid

/// Two parts in frame coordinates (component 0 along rows): a quadrilateral
/// with a hole left of the frame's middle column, and one with steep sides
/// right of it.
struct Feature {
    std::vector<double> vertices{
        -0.83, -0.81, -0.12, -0.77, -0.09, -0.18, -0.71, -0.22,  // outer
        -0.60, -0.60, -0.50, -0.40, -0.40, -0.55,                 // hole, turning the other way
        0.265, 0.3467, 0.81, 0.37, 0.785, 0.8433, 0.305, 0.82,  // right
    };
    std::vector<uint32_t> segments{0, 1, 1, 2, 2, 3, 3, 0, 4, 5, 5, 6, 6, 4, 7, 8, 8, 9, 9, 10, 10, 7};
};

// The parts' windows in cells, two cells of margin or more around each.
constexpr CellWindow kQuad{1, 21, 3, 28}, kRight{23, 38, 38, 58};

struct Listed {
    int32_t feature, row, col;
    double fraction;
    bool operator==(const Listed&) const = default;
};

struct ListCase {
    const char* name;
    std::vector<CellWindow> windows;
    int64_t first_row, end_row, band_rows;
    double threshold;
    std::vector<CellWindow> listed;  // where the listed cells lie: the windows joined
};

/// The reference: each band computed densely over all columns with every
/// segment, its cells above the threshold in `listed`, by row then column.
std::vector<Listed> dense_reference(const Feature& f, const ListCase& c, int32_t feature) {
    std::vector<Listed> out;
    const kel::Mesh<double> mesh = kel_test::mesh(f.vertices, f.segments, 2);
    for (int64_t b0 = c.first_row; b0 < c.end_row; b0 += c.band_rows) {
        const int64_t b1 = std::min(b0 + c.band_rows, c.end_row);
        kel::GridFrame frame = kel_test::cf_frame({kRows, kCols});
        frame.origin[0] = uint32_t(b0);
        frame.window[0] = uint32_t(b1 - b0);
        std::vector<double> band(size_t(b1 - b0) * kCols, 0.0);
        kel::voxelize_cf_2d<double>({mesh, frame, band.data()});
        for (int64_t r = b0; r < b1; ++r)
            for (int64_t col = 0; col < kCols; ++col) {
                const double v = band[size_t(r - b0) * kCols + size_t(col)];
                const bool in = std::any_of(c.listed.begin(), c.listed.end(), [&](const CellWindow& l) {
                    return r >= l.r0 && r < l.r1 && col >= l.c0 && col < l.c1;
                });
                if (in && v > c.threshold)
                    out.push_back({feature, int32_t(r + kOutRow), int32_t(col + kOutCol), v});
            }
    }
    return out;
}

kel::CellListsCall call_of(const Feature& f, const ListCase& c, const std::vector<int64_t>& windows,
                           int32_t feature) {
    kel::CellListsCall call;
    call.mesh = kel_test::mesh(f.vertices, f.segments, 2);
    call.grid = kel_test::cf_frame({kRows, kCols});
    call.out_row = kOutRow;
    call.out_col = kOutCol;
    call.windows = windows.data();
    call.num_windows = windows.size() / 4;
    call.first_row = c.first_row;
    call.end_row = c.end_row;
    call.band_rows = c.band_rows;
    call.threshold = c.threshold;
    call.feature = feature;
    return call;
}

std::vector<int64_t> flat(const std::vector<CellWindow>& windows) {
    std::vector<int64_t> w;
    for (const CellWindow& b : windows)
        w.insert(w.end(), {b.r0, b.r1, b.c0, b.c1});
    return w;
}

std::vector<Listed> listed(kel::CellLists& lists) {
    const kel::Cells& c = lists.cells;
    std::vector<Listed> out(c.size());
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = {c.feature.data[i], c.row.data[i], c.col.data[i], c.fraction.data[i]};
    return out;
}

/// Equal cells, fractions compared bit for bit (a close value is a fault).
void expect_same(const std::vector<Listed>& got, const std::vector<Listed>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(std::tie(got[i].feature, got[i].row, got[i].col), std::tie(want[i].feature, want[i].row, want[i].col))
            << "cell " << i;
        EXPECT_EQ(std::memcmp(&got[i].fraction, &want[i].fraction, sizeof(double)), 0)
            << "cell " << i << ": " << got[i].fraction << " for " << want[i].fraction;
    }
}

class CellListsOfBands : public ::testing::TestWithParam<ListCase> {};

TEST_P(CellListsOfBands, AreTheDenseBandsCellsAboveTheThreshold) {
    const ListCase& c = GetParam();
    const Feature f;
    const std::vector<Listed> want = dense_reference(f, c, 7);
    ASSERT_GT(want.size(), 20u) << "the case lists too few cells to check anything";
    const std::vector<int64_t> windows = flat(c.windows);
    for (const int threads : {1, 2, 5}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        kel::CellLists lists;
        kel::coverage_cells_cf(call_of(f, c, windows, 7), lists, threads);
        expect_same(listed(lists), want);
    }
}

TEST_P(CellListsOfBands, ManyFeaturesEachGetTheirOwnCells) {
    const ListCase& c = GetParam();
    const Feature f;
    const std::vector<int64_t> windows = flat(c.windows);
    // Appending after cells already listed leaves those alone.
    std::vector<kel::CellListsCall> calls;
    std::vector<kel::CellLists> lists(4);
    std::vector<kel::CellLists*> into;
    for (int32_t k = 0; k < 4; ++k) {
        calls.push_back(call_of(f, c, windows, k));
        into.push_back(&lists[size_t(k)]);
    }
    kel::coverage_cells_cf(calls[3], lists[3], 1);
    kel::coverage_cells_cf_many(calls, into, 3);
    for (int32_t k = 0; k < 4; ++k) {
        std::vector<Listed> want = dense_reference(f, c, k);
        if (k == 3) want.insert(want.end(), want.begin(), want.end());
        SCOPED_TRACE(testing::Message() << "feature " << k);
        expect_same(listed(lists[size_t(k)]), want);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, CellListsOfBands,
    ::testing::Values(
        ListCase{"whole_frame_one_band", {{0, kRows, 0, kCols}}, 0, kRows, kRows, 0.0, {{0, kRows, 0, kCols}}},
        ListCase{"parts_one_band", {kQuad, kRight}, 0, kRows, kRows, 0.0, {kQuad, kRight}},
        ListCase{"parts_bands_of_7", {kRight, kQuad}, 0, kRows, 7, 0.0, {kQuad, kRight}},
        ListCase{"parts_bands_of_1", {kQuad, kRight}, 0, kRows, 1, 0.0, {kQuad, kRight}},
        // Bands over some rows only: the parts are cut at both ends.
        ListCase{"rows_5_to_30_by_4", {kQuad, kRight}, 5, 30, 4, 0.0, {{5, 21, 3, 28}, {23, 30, 38, 58}}},
        // Only the left part's window: the right part's cells are not listed.
        ListCase{"one_part", {kQuad}, 0, kRows, 6, 0.0, {kQuad}},
        // Overlapping windows are joined into their bounding box.
        ListCase{"overlapping", {{1, 12, 3, 20}, {8, 21, 10, 28}, kRight}, 0, kRows, 5, 0.0, {kQuad, kRight}},
        // Windows reaching past the frame are held to it.
        ListCase{"past_the_frame", {{-5, 21, -9, 28}, {23, 90, 38, 99}}, 0, kRows, 9, 0.0,
                 {{0, 21, 0, 28}, {23, kRows, 38, kCols}}},
        // Windows inside the parts, starting within bands: cells there come
        // from segments outside them (the runs the kernel fills toward the
        // middle column), and the bands' rows above them are not listed.
        ListCase{"inside_the_parts", {{5, 15, 10, 20}, {28, 34, 45, 50}}, 0, kRows, 4, 0.0,
                 {{5, 15, 10, 20}, {28, 34, 45, 50}}},
        ListCase{"threshold_half", {kQuad, kRight}, 0, kRows, 7, 0.5, {kQuad, kRight}}),
    [](const ::testing::TestParamInfo<ListCase>& p) { return std::string(p.param.name); });

}  // namespace
